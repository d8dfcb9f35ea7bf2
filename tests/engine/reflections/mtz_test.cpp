// MTZ reading through the XCRY section against python3-gemmi's reading of the
// same files, byte order, corrupt files, and the write-read round trip.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "refl_test_util.hpp"

namespace {

std::string xcry_script(const refl_reference& ref, const std::string& file) {
  return "XCRY\nSPGN " + ref.get("spgn") + "\nCELL " + ref.get("cell") + "\nRESO " +
         ref.get("reso") + "\nREAD refl mtz file \"" + file + "\" coid " + ref.get("coid") +
         "\nXEND\n";
}

void expect_matches_reference(const refl_reference& ref) {
  tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_NE(rd, nullptr);
  ASSERT_EQ(rd->nrefl, std::stoi(ref.get("nrefl")));
  ASSERT_EQ(rd->nreject_info, std::stoi(ref.get("nfile")));
  std::vector<int> ids;
  for (const std::string& c : ref.columns) {
    int id = 0;
    tq_get_string_coid(c.c_str(), &id);
    ids.push_back(id);
  }
  for (std::size_t c = 0; c < ids.size(); ++c) {
    double sum = 0.0;
    for (int i = 0; i < rd->nrefl; ++i) sum += refl_value(rd, ids[c], i);
    EXPECT_NEAR(sum, ref.sums[c], 1e-7 * std::max(1.0, std::fabs(ref.sums[c]))) << ref.columns[c];
  }
  for (const auto& [r, vals] : ref.rows)
    for (std::size_t c = 0; c < ids.size(); ++c)
      EXPECT_NEAR(refl_value(rd, ids[c], r), vals[c], 1e-6 * std::max(1.0, std::fabs(vals[c])))
          << "row " << r << " column " << ref.columns[c];
}

class MtzReference : public EngineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MtzReference, XcryReadAgreesWithGemmi) {
  refl_reference ref(data_path(std::string("reflections/") + GetParam() + ".ref"));
  run_section(xcry_script(ref, data_path(ref.get("file"))));
  expect_matches_reference(ref);
  // Harvest entries of the build and the completion.
  tqrefdata* rd = tq_get_tqrefdata();
  const tqharvest* hv = tq_get_tqharvest();
  EXPECT_TRUE(hv->has_nrefl && hv->has_complete_ratio && hv->has_data_reject_amplitude);
  EXPECT_EQ(hv->nrefl, rd->nrefl);
  EXPECT_DOUBLE_EQ(hv->complete_ratio, double(rd->nrefl) / std::stoi(ref.get("nfile")));
  EXPECT_EQ(hv->data_reject_amplitude, 1.0);
  EXPECT_FALSE(hv->has_data_reject_sigma || hv->has_data_reject_rms);
  EXPECT_EQ(hv->high_res, tq_get_tqresol()->high_res);
  EXPECT_EQ(hv->low_res, tq_get_tqresol()->low_res);
  // Completion: weights, derived values and the resolution narrowed to the data.
  ASSERT_NE(rd->WT, nullptr);
  ASSERT_NE(rd->smod, nullptr);
  for (int i = 0; i < rd->nrefl; ++i) {
    ASSERT_EQ(rd->WT[i], 1.0f);
    ASSERT_LE(rd->smin, rd->smod[i]);
    ASSERT_GE(rd->smax, rd->smod[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MtzReference,
                         ::testing::Values("1cbs_map", "1cbs_fobs", "phaser_map", "phaser_anom"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

TEST_F(EngineTest, BigEndianFileReadsLikeLittleEndian) {
  mtzdata* le = tq_alloc_mtzdata();
  mtzdata* be = tq_alloc_mtzdata();
  tq_read_refdata_mtz_file(data_path("mtz/phaser_1.mtz").c_str(), le);
  tq_read_refdata_mtz_file(data_path("reflections/phaser_1_be.mtz").c_str(), be);
  ASSERT_EQ(le->nref, be->nref);
  ASSERT_EQ(le->ncol, be->ncol);
  ASSERT_EQ(le->crystal.size(), be->crystal.size());
  int compared = 0;
  for (std::size_t c = 0; c < le->crystal.size(); ++c)
    for (std::size_t d = 0; d < le->crystal[c]->dataset.size(); ++d)
      for (std::size_t k = 0; k < le->crystal[c]->dataset[d]->column.size(); ++k) {
        const mtzcolumn* a = le->crystal[c]->dataset[d]->column[k];
        const mtzcolumn* b = be->crystal[c]->dataset[d]->column[k];
        EXPECT_EQ(a->label, b->label);
        EXPECT_EQ(0, std::memcmp(a->values, b->values, sizeof(float) * le->nref)) << a->label;
        ++compared;
      }
  EXPECT_EQ(compared, 21);
  tq_free_mtzdata(le);
  tq_free_mtzdata(be);
}

TEST_F(EngineTest, ObjectLayoutAndColumnLookup) {
  mtzdata* obj = tq_alloc_mtzdata();
  tq_read_refdata_mtz_file(data_path("mtz/1cbs_map.mtz").c_str(), obj);
  // Two datasets (HKL_base with H K L FREE, and the refined data) in two crystals.
  ASSERT_EQ(obj->ncrystal, 2);
  EXPECT_EQ(obj->crystal[0]->crystal_name, "HKL_base");
  EXPECT_EQ(obj->crystal[1]->crystal_name, "1cbs");
  EXPECT_EQ(obj->crystal[0]->dataset[0]->column.size(), 4u);
  EXPECT_EQ(obj->crystal[1]->dataset[0]->name, "unknown150319");
  ASSERT_TRUE(obj->symm);
  EXPECT_EQ(obj->symm->spgroup, 19);
  EXPECT_EQ(obj->symm->nsymm, 4);
  EXPECT_EQ(obj->symm->spgname, "P 21 21 21");
  struct {
    const char* label;
    int found;
    int c, d, k;
  } cases[] = {
      {"FWT", 1, 1, 0, 6},
      {"fwt", 0, -1, -1, -1},  // labels are case-sensitive
      {"UNKNOWN150319/PHWT", 0, -1, -1, -1},
      {"unknown150319/PHWT", 1, 1, 0, 7},
      {"1cbs/unknown150319/FOM", 1, 1, 0, 10},
      {"HKL_base/HKL_base/FREE", 1, 0, 0, 3},
      {"H", 1, 0, 0, 0},
      {"F", 0, -1, -1, -1},
      {"HKL_base/FWT", 0, -1, -1, -1},
  };
  for (const auto& t : cases) {
    int c = -1, d = -1, k = -1;
    EXPECT_EQ(tq_find_mtz_column(obj, t.label, &c, &d, &k), t.found) << t.label;
    EXPECT_EQ(c, t.c) << t.label;
    EXPECT_EQ(d, t.d) << t.label;
    EXPECT_EQ(k, t.k) << t.label;
  }
  tq_free_mtzdata(obj);
}

// A read given labels keeps the values of the columns they name (by label or
// by dataset path, as the lookup finds them) and no others; every column is
// still described. The kept values are those of a read of the whole file.
TEST_F(EngineTest, ReadWithLabelsKeepsOnlyTheNamedColumns) {
  mtzdata* whole = tq_alloc_mtzdata();
  tq_read_refdata_mtz_file(data_path("mtz/1cbs_map.mtz").c_str(), whole);
  mtzdata* some = tq_alloc_mtzdata();
  const std::vector<std::string> labels = {"H", "K", "L", "unknown150319/PHWT", "FWT", "NOSUCH"};
  const auto before = tq_get_xmalloc_current_bytes();
  tq_read_refdata_mtz_file(data_path("mtz/1cbs_map.mtz").c_str(), some, &labels);
  ASSERT_EQ(some->nref, whole->nref);
  ASSERT_EQ(some->ncol, whole->ncol);
  // Five columns of values are held, not the file's seventeen.
  EXPECT_LT(tq_get_xmalloc_current_bytes() - before,
            6u * sizeof(float) * static_cast<std::size_t>(some->nref));
  int kept = 0;
  for (std::size_t c = 0; c < some->crystal.size(); ++c)
    for (std::size_t d = 0; d < some->crystal[c]->dataset.size(); ++d) {
      const auto& cols = some->crystal[c]->dataset[d]->column;
      const auto& all = whole->crystal[c]->dataset[d]->column;
      ASSERT_EQ(cols.size(), all.size());
      for (std::size_t k = 0; k < cols.size(); ++k) {
        const std::string& label = cols[k]->label;
        const bool named =
            label == "H" || label == "K" || label == "L" || label == "PHWT" || label == "FWT";
        EXPECT_EQ(cols[k]->values != nullptr, named) << label;
        if (!cols[k]->values) continue;
        ++kept;
        for (int i = 0; i < some->nref; ++i)
          ASSERT_EQ(std::memcmp(&cols[k]->values[i], &all[k]->values[i], sizeof(float)), 0)
              << label << " " << i;
      }
    }
  EXPECT_EQ(kept, 5);
  tq_free_mtzdata(some);
  tq_free_mtzdata(whole);
}

TEST_F(EngineTest, SecondReadReplacesTheFirst) {
  mtzdata* obj = tq_alloc_mtzdata();
  tq_read_refdata_mtz_file(data_path("mtz/1cbs_map.mtz").c_str(), obj);
  const auto after_first = tq_get_xmalloc_current_bytes();
  tq_read_refdata_mtz_file(data_path("mtz/1cbs_map.mtz").c_str(), obj);
  EXPECT_EQ(tq_get_xmalloc_current_bytes(), after_first);
  tq_read_refdata_mtz_file(data_path("mtz/phaser_1.mtz").c_str(), obj);
  EXPECT_EQ(obj->nref, 1090);
  EXPECT_EQ(obj->ncrystal, 1);
  tq_free_mtzdata(obj);
}

// ---------------------------------------------------------------------------
// Corrupt files: each one a mutation of a real fixture.

struct mtz_bytes {
  std::vector<unsigned char> b;
  explicit mtz_bytes(const char* fixture) : b(read_bytes(data_path(fixture))) {}
  std::size_t header() const {
    int32_t p;
    std::memcpy(&p, &b[4], 4);
    return static_cast<std::size_t>(p - 1) * 4;
  }
  // Replaces the first header record that begins with `prefix`.
  void set_record(const char* prefix, const std::string& text) {
    for (std::size_t at = header(); at + 80 <= b.size(); at += 80)
      if (std::memcmp(&b[at], prefix, std::strlen(prefix)) == 0) {
        std::string r = text;
        r.resize(80, ' ');
        std::memcpy(&b[at], r.data(), 80);
        return;
      }
    ADD_FAILURE() << "no record " << prefix;
  }
  void set_int(std::size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }
};

struct corrupt_case {
  const char* name;
  const char* fixture;
  void (*mutate)(mtz_bytes&);
  const char* message;
};

const corrupt_case kCorrupt[] = {
    {"empty", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b.clear(); },
     "Failed to get file number format information"},
    {"cut_in_first_line", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b.resize(10); },
     "Failed to get file number format information"},
    {"cut_in_data", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b.resize(5000); },
     "lies outside the file"},
    {"cut_in_header", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b.resize(m.header() + 400); },
     "Invalid number of columns 21"},
    {"cut_before_end", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b.resize(m.header() + 80 * 36); },
     "appears broken"},
    {"cut_after_end", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b.resize(m.b.size() - 80); },
     "appears broken"},
    {"cut_mid_record", "mtz/1cbs_map.mtz",
     [](mtz_bytes& m) { m.b.resize(m.header() + 80 * 30 + 17); }, "appears broken"},
    {"zero_stamp", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b[8] = m.b[9] = 0; },
     "Not valid machine number format information"},
    {"unknown_float_code", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b[8] = 0x22; },
     "Donot know how to handle this file arch code: 2"},
    {"not_mtz", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.b[0] = 'X'; }, "is not a valid mtz file"},
    {"header_past_end", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.set_int(4, 1 << 28); },
     "lies outside the file"},
    {"header_negative", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.set_int(4, -5); },
     "bits for int is not read correctly"},
    {"header_in_first_line", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.set_int(4, 3); },
     "lies outside the file"},
    {"negative_nref", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL       21        -1090        0"); },
     "Negative number of reflections"},
    {"huge_ncol", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL 2000000000 1090 0"); }, "do not match"},
    {"ncol_one_short", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL 20 1090 0"); }, "do not match"},
    {"two_columns", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.set_record("NCOL", "NCOL 2 1090 0"); },
     "less than 3 columns"},
    {"nref_overflow", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL 21 2147483647 0"); }, "do not match"},
    {"huge_nbatch", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL 21 1090 1000000"); },
     "Invalid number of batches"},
    {"bad_ncol_word", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL x21 1090 0"); },
     "Failed to get number of columns"},
    {"huge_ndif", "mtz/phaser_1.mtz", [](mtz_bytes& m) { m.set_record("NDIF", "NDIF 999999999"); },
     "Invalid number of datasets"},
    {"huge_nsymm", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("SYMINF", "SYMINF 99999999 2 P 4 'P21' 2"); },
     "Invalid number of symmetry operations"},
    {"wrong_version", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("VERS", "VERS MTZ:V2.0"); }, "Only supports MTZ:V1.1"},
    {"crystal_before_project", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("PROJECT", "REMARK"); },
     "CRYSTAL record comes before the first PROJECT"},
    {"two_datasets_one_id", "mtz/1cbs_map.mtz",
     [](mtz_bytes& m) { m.set_record("DATASET       1", "DATASET       0 second"); },
     "same dataset ID 0"},
    {"short_column_record", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("COLUMN FOM", "COLUMN FOM W"); },
     "Not a valid format on COLUMN line"},
    {"bad_cell_word", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("CELL", "CELL 25 25 abc 90 100 90"); },
     "Failed to get cell data from CELL"},
    // A header number is its whole word: no head of a word is read for it,
    // and a whole number must fit an int.
    {"cell_word_with_tail", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("CELL", "CELL 25 25 25O 90 100 90"); },
     "Failed to get cell data from CELL"},
    {"nref_word_with_tail", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL 21 1090x 0"); },
     "Failed to get number of reflection data from NCOL"},
    {"ndif_beyond_int", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NDIF", "NDIF 4294967297"); },
     "Failed to get number of dataset from NDIF"},
    {"dcell_id_fraction", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("DCELL", "DCELL 0.7 25 25 25 90 100 90"); },
     "Failed to get dcell ID from DCEL"},
    // Header numbers are decimal: no hexadecimal, no words for infinities
    // or NaN (a column's range of NaN or Inf aside: InfiniteColumnRanges).
    {"cell_hexadecimal", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("CELL", "CELL 25 0x19 25 90 100 90"); },
     "Failed to get cell data from CELL"},
    {"cell_infinity", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("CELL", "CELL 25 25 infinity 90 100 90"); },
     "Failed to get cell data from CELL"},
    {"column_maximum_inf_tail", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("COLUMN FOM", "COLUMN FOM W 0.0007 infx 1"); },
     "Failed to get maximum value from COLU"},
    {"column_minimum_two_signs", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("COLUMN FOM", "COLUMN FOM W --inf 0.9995 1"); },
     "Failed to get minimum value from COLU"},
    {"column_minimum_with_comma", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("COLUMN FOM", "COLUMN FOM W 0.0007,5 0.9995 1"); },
     "Failed to get minimum value from COLU"},
    {"columns_without_data", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) {
       // Header straight after the first line, no reflections, a huge column count.
       std::vector<unsigned char> head(m.b.begin(), m.b.begin() + 80);
       head.insert(head.end(), m.b.begin() + static_cast<long>(m.header()), m.b.end());
       m.b = head;
       m.set_int(4, 21);
       m.set_record("NCOL", "NCOL 1000000000 0 0");
     },
     "Invalid number of columns 1000000000"},
    {"more_symm_than_declared", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("SYMINF", "SYMINF 1 2 P 4 'P21' 2"); },
     "more symmetry operations"},
    // A COLUMN record fewer than NCOL declares: the labels would shift onto
    // the wrong data.
    {"column_record_missing", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("COLUMN FOM", "REMARK no column here"); },
     "declares 21 columns but describes 20 with COLUMN records"},
    // NCOL and NREF changed with the same product: the data length agrees,
    // the column records do not.
    {"ncol_nref_same_product", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL 42 545 0"); },
     "declares 42 columns but describes 21 with COLUMN records"},
    {"ncol_nref_same_product_fewer", "mtz/phaser_1.mtz",
     [](mtz_bytes& m) { m.set_record("NCOL", "NCOL 7 3270 0"); }, "more COLU lines than declared"},
};

class CorruptMtz : public EngineTest, public ::testing::WithParamInterface<corrupt_case> {};

TEST_P(CorruptMtz, IsRefusedWithAClearError) {
  const corrupt_case& c = GetParam();
  mtz_bytes m(c.fixture);
  c.mutate(m);
  const std::string path = temp_path(std::string(c.name) + ".mtz");
  write_bytes(path, m.b);
  REFL_EXPECT_FATAL(
      {
        mtzdata* obj = tq_alloc_mtzdata();
        tq_read_refdata_mtz_file(path.c_str(), obj);
      },
      c.message);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, CorruptMtz, ::testing::ValuesIn(kCorrupt),
                         [](const ::testing::TestParamInfo<corrupt_case>& i) {
                           return std::string(i.param.name);
                         });

// NCOL declares three batches, one batch header (with a title longer than a
// short string) follows: the stop names the record and frees the batches
// read and to come.
TEST_F(EngineTest, StopInTheBatchHeadersReleasesThem) {
  mtz_bytes m("mtz/phaser_1.mtz");
  m.set_record("NCOL", "NCOL       21         1090        3");
  std::size_t end = m.header();
  while (end + 80 <= m.b.size() && std::memcmp(&m.b[end], "MTZENDOFHEADERS", 15) != 0) end += 80;
  ASSERT_LT(end + 80, m.b.size() + 1);
  std::string batch;
  for (std::string r : {"MTZBATS", "BH     1     0     0     0",
                        "TITLE a batch title long enough to live on the heap, not in the string",
                        "BHCH  X  Y  Z"}) {
    r.resize(80, ' ');
    batch += r;
  }
  m.b.insert(m.b.begin() + static_cast<long>(end), batch.begin(), batch.end());
  const std::string path = temp_path("batches_short.mtz");
  write_bytes(path, m.b);
  EXPECT_FATAL_RELEASED(run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                                    path + " coid FOBS=FP SIGF=SIGFP\nXEND\n"),
                        "Not a valid format under MTZB");
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------
// Missing-value marks and builder rules.

TEST_F(EngineTest, NumericValmMarksMissingValues) {
  mtz_bytes m("mtz/phaser_1.mtz");
  m.set_record("VALM", "VALM -9.99e2");
  // FOM (column 7) of reflections 5 and 6 set to the mark.
  const float mark = -999.0f;
  std::memcpy(&m.b[80 + (5 * 21 + 6) * 4], &mark, 4);
  std::memcpy(&m.b[80 + (6 * 21 + 6) * 4], &mark, 4);
  const std::string path = temp_path("valm.mtz");
  write_bytes(path, m.b);
  run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nRESO 2.5\nREAD refl mtz file " + path +
              " coid FOM\nXEND\n");
  tqrefdata* rd = tq_get_tqrefdata();
  EXPECT_EQ(rd->nrefl, 1088);
  EXPECT_EQ(rd->reject_info[5], 0);
  EXPECT_EQ(rd->reject_info[6], 0);
  for (int i = 0; i < rd->nrefl; ++i) ASSERT_NE(rd->FOM[i], mark);
  std::remove(path.c_str());
}

// gemmi writes the range of a column holding an infinite value as -Inf or
// Inf (tools/gen_mtz_read_cases.py: EXTRA holds both, FP one +inf among the
// 1140 reflections to 4 A): the file is read whether such a column is read
// or not; an infinite value in a column read is said and its reflection
// left out.
TEST_F(EngineTest, InfiniteColumnRanges) {
  const std::string path = data_path("reflections/inf_ranges.mtz");
  const struct {
    const char* coid;
    int nrefl;
    std::string err;
  } cases[] = {
      {"PHIB=PHWT TEST=FREE", 1140, ""},
      {"FOBS=FP SIGF=SIGFP TEST=FREE", 1139,
       "Warning: 1 reflection of the mtz file \"" + path +
           "\" has an infinite value (in FOBS=FP); it is rejected and counted among the "
           "rejected reflections\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coid);
    tq_renew_tolvek();
    std::string said;
    const tq_warning_sink old = tq_set_warning_sink([&](const std::string& l) { said += l; });
    captured([&] {
      run_section("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61\nREAD refl mtz file " + path +
                  " coid " + c.coid + "\nXEND\n");
    });
    tq_set_warning_sink(old);
    EXPECT_EQ(said, c.err);
    EXPECT_EQ(tq_get_tqrefdata()->nrefl, c.nrefl);
  }
  // The ranges as read: the file's words, which gemmi reads as infinities too.
  mtzdata* obj = tq_alloc_mtzdata();
  captured([&] { tq_read_refdata_mtz_file(path.c_str(), obj); });
  const mtzcolumn* extra = tq_mtz_column_of(obj, "EXTRA");
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->minvalue, -INFINITY);
  EXPECT_EQ(extra->maxvalue, INFINITY);
  EXPECT_EQ(tq_mtz_column_of(obj, "FP")->maxvalue, INFINITY);
  tq_free_mtzdata(obj);
}

// The refusal of unmerged data counts the file's batch headers, whichever
// dataset their numbers name (gemmi and cctbx count the 45 of
// tools/gen_mtz_read_cases.py's file; its datasets hold one of them).
TEST_F(EngineTest, UnmergedFileCountsItsBatchHeaders) {
  const std::string path = data_path("reflections/unmerged_45_batches.mtz");
  REFL_EXPECT_FATAL(
      run_section("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61\nREAD refl mtz file " + path +
                  " coid FOBS=FP SIGF=SIGFP\nXEND\n"),
      "holds unmerged data \\(45 batch headers and column M/ISYM of type Y\\)");
}

TEST_F(EngineTest, WantedColumnMissingIsWarnedAndLeftOut) {
  std::string said;
  const tq_warning_sink old = tq_set_warning_sink([&](const std::string& l) { said += l; });
  testing::internal::CaptureStdout();
  run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
              data_path("mtz/phaser_1.mtz") + " coid FOBS SIGF MAP_COEFFA IOBS\nXEND\n");
  const std::string out = testing::internal::GetCapturedStdout();
  tq_set_warning_sink(old);
  // One warning for each column, naming the item the label was asked for.
  EXPECT_NE(said.find("Warning: the mtz file has no column \"I\" (requested for IOBS)"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("Warning: the mtz file has no column \"MAP_COEFFA\" (requested for "
                      "MAP_COEFFA)"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("mtz does not have"), std::string::npos) << said;
  EXPECT_NE(out.find("Total number of reflections input    : 1090"), std::string::npos);
  tqrefdata* rd = tq_get_tqrefdata();
  EXPECT_NE(rd->FOBS, nullptr);
  EXPECT_EQ(rd->IOBS, nullptr);
  EXPECT_EQ(rd->MAP_COEFFA, nullptr);
  EXPECT_EQ(rd->wanted[COID_IOBS], 0);
}

// Indices are whole numbers an int holds: 3e9 would wrap, 1.5 would be
// rounded to an index never measured.
TEST_F(EngineTest, IndicesBeyondIntOrNotWholeAreRefused) {
  const struct {
    const char* name;
    int column;  // 0 H, 1 K, 2 L
    float value;
    const char* message;
  } cases[] = {
      {"h_3e9", 0, 3e9f, "index H = 3e\\+09, which is not an integer within \\+-2147483647"},
      {"k_minus_3e9", 1, -3e9f, "index K = -3e\\+09, which is not"},
      {"l_half", 2, 1.5f, "index L = 1.5, which is not"},
      {"h_2pow31", 0, 2147483648.0f, "index H = 2.14748e\\+09, which is not"},
      {"h_inf", 0, INFINITY, "index H = inf, which is not"},
  };
  for (const auto& c : cases) {
    mtz_bytes m("mtz/phaser_1.mtz");
    std::memcpy(&m.b[80 + (3 * 21 + c.column) * 4], &c.value, 4);  // reflection 4
    const std::string path = temp_path(std::string(c.name) + ".mtz");
    write_bytes(path, m.b);
    REFL_EXPECT_FATAL(run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                                  path + "\nXEND\n"),
                      std::string("Reflection 4 of the mtz file has the ") + c.message);
    std::remove(path.c_str());
  }
}

TEST_F(EngineTest, BuilderFatalCases) {
  const std::string file = data_path("mtz/phaser_1.mtz");
  REFL_EXPECT_FATAL(run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                                file + " coid H=HH\nXEND\n"),
                    "mtz does not have \"H\" column defined");
  REFL_EXPECT_FATAL(
      run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nRESO 0.5 0.6\nREAD refl mtz file " +
                  file + "\nXEND\n"),
      "There is no reflection survived");
}

TEST_F(EngineTest, RejectionCutsAndFoMinimum) {
  // Default Fo minimum 1.0 applies only when FOBS is read; a sigma cut of 3
  // drops |Fo/sigF| < 3; an rms cut drops the strong outliers.
  const std::string base = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n";
  const std::string read = "READ refl mtz file " + data_path("mtz/phaser_1.mtz");
  mtzdata* obj = tq_alloc_mtzdata();
  tq_read_refdata_mtz_file(data_path("mtz/phaser_1.mtz").c_str(), obj);
  int c, d, k;
  tq_find_mtz_column(obj, "FP", &c, &d, &k);
  const float* fp = obj->crystal[c]->dataset[d]->column[k]->values;
  tq_find_mtz_column(obj, "SIGFP", &c, &d, &k);
  const float* sig = obj->crystal[c]->dataset[d]->column[k]->values;
  int below1 = 0, weak = 0;
  double s2 = 0.0;
  for (int i = 0; i < obj->nref; ++i) {
    below1 += fp[i] < 1.0f;
    weak += fp[i] >= 1.0f && std::fabs(fp[i] / sig[i]) < 3.0;
    s2 += double(fp[i]) * fp[i];
  }
  const double rms = std::sqrt(s2 / obj->nref);
  int strong = 0;
  for (int i = 0; i < obj->nref; ++i) strong += fp[i] >= 1.0f && std::fabs(fp[i]) > 2.0 * rms;
  tq_free_mtzdata(obj);
  ASSERT_GT(below1, 0);
  ASSERT_GT(weak, 0);
  ASSERT_GT(strong, 0);

  run_section(base + read + "\nXEND\n");
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 1090);
  // Each run on a fresh engine: completion narrows the resolution limits
  // to the data, and a later section would start from those.
  tq_renew_tolvek();
  run_section(base + read + " coid FOBS SIGF\nXEND\n");
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 1090 - below1);
  tq_renew_tolvek();
  run_section(base + "REJE amplitude sigcut=3\n" + read + " coid FOBS SIGF\nXEND\n");
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 1090 - below1 - weak);
  tq_renew_tolvek();
  run_section(base + "REJE amplitude rmscut = 2\n" + read + " coid FOBS SIGF\nXEND\n");
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 1090 - below1 - strong);
}

// ---------------------------------------------------------------------------
// Round trip: READ then WRIT, read back by the engine and by gemmi.

TEST_F(EngineTest, WriteThenReadBackUnchanged) {
  const std::string out = temp_path("roundtrip.mtz");
  run_section("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61\nRESO 2.05 30\nREAD refl mtz file " +
              data_path("mtz/1cbs_map.mtz") +
              " coid FOBS=FP SIGF=SIGFP TEST=FREE PHIB=PHWT FOM\nWRIT refl mtz file " + out +
              " coid FOBS SIGF TEST PHIB=PHWT FOM\nXEND\n");
  tqrefdata* a = tq_get_tqrefdata();
  const int n = a->nrefl;
  std::vector<std::vector<double>> before;
  const int ids[] = {COID_H, COID_K, COID_L, COID_FOBS, COID_SIGF, COID_TEST, COID_PHIB, COID_FOM};
  for (int id : ids) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = refl_value(a, id, i);
    before.push_back(v);
  }
  // Header layout of what was written.
  const std::vector<unsigned char> bytes = read_bytes(out);
  ASSERT_GT(bytes.size(), 80u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "MTZ ", 4));
  EXPECT_EQ(bytes[8], 0x44);
  EXPECT_EQ(bytes[9], 0x41);
  int32_t hpos;
  std::memcpy(&hpos, &bytes[4], 4);
  EXPECT_EQ(hpos, n * 8 + 21);

  tq_renew_tolvek();
  run_section("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61\nREAD refl mtz file " + out +
              " coid FOBS SIGF TEST PHIB=PHWT FOM\nXEND\n");
  tqrefdata* b = tq_get_tqrefdata();
  ASSERT_EQ(b->nrefl, n);
  for (std::size_t c = 0; c < std::size(ids); ++c)
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(refl_value(b, ids[c], i), before[c][static_cast<std::size_t>(i)]) << c << " " << i;

  // gemmi reads the same cell, space group, labels and values.
  int status = 0;
  const std::string report = run_command(
      "/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/gemmi_check.py mtz " + out, &status);
  if (status == 77) GTEST_SKIP() << "python3-gemmi not installed";
  ASSERT_EQ(status, 0) << report;
  std::istringstream in(report);
  std::map<std::string, std::string> got;
  for (std::string line; std::getline(in, line);) {
    std::size_t sp = line.find(' ');
    got[line.substr(0, sp)] += line.substr(sp + 1) + ";";
  }
  EXPECT_EQ(got["spg"], "19;");
  EXPECT_EQ(got["cell"], "45.65 47.56 77.61 90 90 90;");
  EXPECT_EQ(got["nrefl"], std::to_string(n) + ";");
  EXPECT_EQ(got["labels"], "H:H K:H L:H FP:F SIGFP:Q PHWT:P FOM:R FreeR_flag:I;");
  // Sums of each column from gemmi against the engine's arrays.
  std::istringstream sums(got["sums"]);
  const int order[] = {0, 1, 2, 3, 4, 6, 7, 5};  // file order: ... PHIB FOM TEST
  for (int c : order) {
    double g = 0.0, e = 0.0;
    sums >> g;
    for (double v : before[static_cast<std::size_t>(c)]) e += v;
    EXPECT_NEAR(g, e, 1e-6 * std::max(1.0, std::fabs(e))) << c;
  }
  std::remove(out.c_str());
}

// A write that fails in the middle (the file may not grow past 64 kB) stops
// the run and leaves nothing in the folder: neither the file nor a temporary.
TEST_F(EngineTest, FailedWriteLeavesNoFile) {
  const std::string dir = temp_folder("mtz_fail_dir");
  const std::string out = dir + "/cut.mtz";
  REFL_EXPECT_FATAL(
      {
        limit_file_size(65536);
        run_section("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61\nREAD refl mtz file " +
                    data_path("mtz/1cbs_map.mtz") +
                    " coid FOBS=FP SIGF=SIGFP\nWRIT refl mtz file " + out +
                    " coid FOBS SIGF\nXEND\n");
      },
      "tq_write_refdata_mtz_file\\(\\):\nFailed to (write|close)");
  EXPECT_TRUE(folder_entries(dir).empty()) << folder_entries(dir).front();
  // Nor does an unwritable destination leave anything.
  REFL_EXPECT_FATAL(
      run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                  data_path("mtz/phaser_1.mtz") + " coid FOBS SIGF\nWRIT refl mtz file " + dir +
                  "/no/such/folder.mtz coid FOBS\nXEND\n"),
      "Failed to open file");
  EXPECT_TRUE(folder_entries(dir).empty());
  ::rmdir(dir.c_str());
}

// The format object a write fills is the command's own: when the write
// stops (a destination that cannot be opened, a file that may not grow) the
// fatal stop frees it, so the teardown finds no block left and, in the
// sanitizer build, no string of it is lost.
TEST_F(EngineTest, FailedWriteReleasesItsFormatObject) {
  const std::string dir = temp_folder("mtz_release_dir");
  const std::string head = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                           data_path("mtz/phaser_1.mtz") + " coid FOBS SIGF\n";
  for (const char* format : {"mtz", "cns", "hkl", "sca", "dtrek", "mmcif"})
    EXPECT_FATAL_RELEASED(run_section(head + "WRIT refl " + format + " file " + dir +
                                      "/no/such/folder.x coid FOBS SIGF\nXEND\n"),
                          "Failed to open [a-z ]*file \"[^\"]*/no/such/folder.x\"")
        << format;
  EXPECT_FATAL_RELEASED(
      {
        limit_file_size(4096);
        run_section(head + "WRIT refl mtz file " + dir + "/cut.mtz coid FOBS SIGF\nXEND\n");
      },
      "tq_write_refdata_mtz_file\\(\\):\nFailed to (write|close)");
  EXPECT_TRUE(folder_entries(dir).empty());
  ::rmdir(dir.c_str());
}

TEST_F(EngineTest, HeaderFieldsNeverOverflow) {
  const std::string out = temp_path("long.mtz");
  const std::string label(31, 'X');
  REFL_EXPECT_FATAL(
      run_section("XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\nREAD refl mtz file " +
                  data_path("mtz/phaser_1.mtz") + " coid FOBS SIGF\nWRIT refl mtz file " + out +
                  " coid FOBS=" + label + "\nXEND\n"),
      "longer than the 30 characters");
  std::remove(out.c_str());
}

// A value too large for the fixed-point column range (here from an HKL file)
// is written in the exponent form and read back, instead of stopping the
// writer on a header record past 80 characters.
TEST_F(EngineTest, HugeColumnRangeIsWritten) {
  const std::string hkl = write_text("huge.hkl",
                                     "HKL   -6   3   5    1e38     3.1   -33.3  0.9894 \n"
                                     "HKL   -9   0   1  2.5e12     0.4     0.0  0.0100 \n"
                                     "HKL   -9   0   2     3.4     0.3   180.0  0.0784 \n");
  const std::string out = temp_path("huge.mtz");
  const std::string head = "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 30\n";
  run_section(head + "READ refl hkl file " + hkl + " coid FOBS SIGF\nWRIT refl mtz file " + out +
              " coid FOBS SIGF\nXEND\n");
  run_section(head + "READ refl mtz file " + out + " coid FOBS SIGF\nXEND\n");
  tqrefdata* rd = tq_get_tqrefdata();
  std::vector<double> f(rd->FOBS, rd->FOBS + rd->nrefl);
  std::sort(f.begin(), f.end());
  ASSERT_EQ(f.size(), 3u);
  EXPECT_NEAR(f[0], 3.4, 1e-5);
  EXPECT_FLOAT_EQ(f[1], 2.5e12);
  EXPECT_FLOAT_EQ(f[2], 1e38);
  std::remove(hkl.c_str());
  std::remove(out.c_str());
}

}  // namespace

// The record keeps the file's indices and the columns it names; the spare
// columns' values go after the first build, and every later build (a new
// resolution range, the same range again) reads only what it kept.
TEST_F(EngineTest, SpareColumnsGoAndRebuildsReadTheNamedOnes) {
  const std::string read = "READ refl mtz file \"" + data_path("mtz/1cbs_map.mtz") +
                           "\" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\n";
  tq_run_section_job("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 99\n" +
                     read + "XEND\n");
  tqrefdata* rd = tq_get_tqrefdata();
  const int n_all = rd->nrefl;
  const std::vector<float> fwt(rd->MAP_COEFFA, rd->MAP_COEFFA + n_all);
  const std::vector<int> l(rd->l, rd->l + n_all);
  const mtzdata* obj = rd->mtzdata;
  for (const char* label : {"H", "K", "L", "FWT", "PHWT", "FP", "FOM", "FREE", "DELFWT"}) {
    int c = 0, d = 0, k = 0;
    ASSERT_TRUE(tq_find_mtz_column(obj, label, &c, &d, &k)) << label;
    const bool named = std::string("H K L FWT PHWT").find(label) != std::string::npos;
    EXPECT_EQ(obj->crystal[c]->dataset[d]->column[k]->values != nullptr, named) << label;
  }

  tq_run_section_job("XCRY\nRESO 2.5 99\nXEND\n");
  EXPECT_LT(rd->nrefl, n_all / 2);
  int cut = 0;  // the 2.5 A set is the 1.8 A set's reflections within 2.5 A, in order
  for (int i = 0; i < rd->nrefl; ++i) {
    while (cut < n_all && (l[cut] != rd->l[i] || fwt[cut] != rd->MAP_COEFFA[i])) ++cut;
    ASSERT_LT(cut, n_all) << "reflection " << i << " of the 2.5 A set not in the 1.8 A set";
  }
  tq_run_section_job("XCRY\nRESO 1.8 99\nXEND\n");
  ASSERT_EQ(rd->nrefl, n_all);
  EXPECT_TRUE(std::equal(fwt.begin(), fwt.end(), rd->MAP_COEFFA));
}
