// mmCIF files: a _refln loop written by gemmi mtz2cif, item names and their
// alternatives, intensities only, records over several lines, and the
// write-read round trip.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "refl_test_util.hpp"

namespace {

const std::string kHead = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n";

TEST_F(EngineTest, MmcifFromGemmiAgreesWithTheMtz) {
  const refl_reference ref(data_path("reflections/phaser_1_cif.ref"));
  run_section(kHead + "READ refl cif file " + data_path("reflections/phaser_1.cif") +
              " coid FOBS SIGF FP SIGFP FM SIGFM\nXEND\n");
  tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_EQ(rd->nrefl, std::stoi(ref.get("nrefl")));
  for (std::size_t c = 0; c < ref.columns.size(); ++c) {
    int id = 0;
    tq_get_string_coid(ref.columns[c].c_str(), &id);
    double sum = 0.0;
    for (int i = 0; i < rd->nrefl; ++i) sum += refl_value(rd, id, i);
    // gemmi writes 6 significant digits
    EXPECT_NEAR(sum, ref.sums[c], 1e-5 * std::max(1.0, std::fabs(ref.sums[c])) + 0.01)
        << ref.columns[c];
  }
}

TEST_F(EngineTest, MmcifItemsAndRecords) {
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(std::strlen(eol) == 1 ? "LF" : "CR LF");
    std::string text =
        "data_x\nloop_\n_symmetry_equiv.id\n_symmetry_equiv.pos_as_xyz\n1 x,y,z\n#\n"
        "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.intensity_meas\n"
        "_refln.intensity_sigma\n_refln.status\n_refln.fom\n_refln.weight\n_refln.F_calc_au\n"
        "1 0 0 4.0 2.0 f 0.1 0.9 ?\n"
        "0 1 0 0.0 1.0 o 0.2 0.8\n# a comment inside a record\n 3.5\n"
        "0 0 1 -3.0 1.0 1 0.3 0.7 2.5\n#END\n9 9 9 1 1 1 1 1 1\n";
    std::string lines;
    for (char c : text) lines += c == '\n' ? std::string(eol) : std::string(1, c);
    const std::string path = write_text("items.cif", lines);
    mmcifdata* o = tq_alloc_mmcifdata();
    tq_read_refdata_mmcif_file(path.c_str(), o);
    ASSERT_EQ(o->nrefl, 3);
    EXPECT_EQ(o->k[1], 1);
    EXPECT_EQ(o->TEST[0], 1);
    EXPECT_EQ(o->TEST[1], 0);
    EXPECT_EQ(o->TEST[2], 1);
    EXPECT_FLOAT_EQ(o->value[COID_FOM][0], 0.9f);   // the later of fom and weight
    EXPECT_TRUE(std::isnan(o->value[COID_FC][0]));  // "?": missing
    EXPECT_FLOAT_EQ(o->value[COID_FC][1], 3.5f);    // on the record's second line
    // The intensities as the file gives them; the build makes amplitudes.
    EXPECT_EQ(o->value[COID_FOBS], nullptr);
    EXPECT_FLOAT_EQ(o->value[COID_IOBS][2], -3.0f);
    EXPECT_FLOAT_EQ(o->value[COID_SIGI][0], 2.0f);
    tq_free_mmcifdata(o);
    warned([&] {
      run_section("XCRY\nSPGN P 1\nCELL 30 40 50\nREAD refl cif file " + path +
                  " coid FOBS SIGF\nXEND\n");
    });
    // F = sqrt(4), sigF = 2 / (2 * 2); intensities of 0 or below give F = 0,
    // rejected.
    const tqrefdata* rd = tq_get_tqrefdata();
    ASSERT_EQ(rd->nrefl, 1);
    EXPECT_FLOAT_EQ(rd->FOBS[0], 2.0f);
    EXPECT_FLOAT_EQ(rd->SIGF[0], 0.5f);
    std::remove(path.c_str());
  }

  expect_read_fails<mmcifdata>(
      {
          {"no_loop", "data_x\n_cell.length_a 10\n", "does not have a \"loop_\" line"},
          {"no_l", "loop_\n_refln.index_h\n_refln.index_k\n1 2\n", "does not define L column"},
          {"fo_no_sigma",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n1 2 3 4\n",
           "defines Fo, but does not define sigma\\(F\\)"},
          {"quote_not_closed",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.details\n_refln.index_l\n"
           "1 2 'a b 3\n",
           "tq_parser_mmcif_record\\(\\):\nA value in quotes is not closed on its line \nIn file "
           ".*, line 6: \"1 2 'a b 3\""},
          {"quote_inside_word",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.details\n_refln.index_l\n"
           "1 2 'a'b 3\n",
           "A value in quotes is not closed on its line"},
          {"text_field_not_closed",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.details\n_refln.index_l\n"
           "1 2\n;text\n3\n",
           "The text field that begins on line 7 of file .* is not closed by a line beginning "
           "with \";\""},
          {"bad_index", "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n? 2 3\n",
           "Failed to read H"},
          {"end_inside_record",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n1 2\n#END\n",
           "missing some reflection data"},
          {"items_only", "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n",
           "does not have reflections"},
          {"every_row_left_out",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.status\n1 2 3 x\n"
           "2 3 4 -\n",
           "holds no reflection to read: every row of its _refln loop has a _refln.status that "
           "says it takes no part \\(2 rows\\)"},
          {"status_past_short",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.status\n1 2 3 65537\n",
           "tq_parser_mmcif_record\\(\\):\ntest 65537 does not fit its field"},
          {"wave_id_past_short",
           "loop_\n_refln.wavelength_id\n_refln.index_h\n_refln.index_k\n_refln.index_l\n"
           "40000 1 2 3\n",
           "wave id 40000 does not fit its field"},
          {"index_int_min",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n1 -2147483648 3\n",
           "K -2147483648 does not fit its field"},
          {"bare_cr", "data_x\rloop_\r_refln.index_h\r_refln.index_k\r_refln.index_l\r1 2 3\r",
           "has a carriage return inside a line"},
          {"value_not_a_number",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
           "_refln.F_meas_sigma_au\n1 2 3 4.0 abc\n",
           "tq_parser_mmcif_record\\(\\):\nFailed to read the value abc of "
           "_refln.F_meas_sigma_au"},
          // A number is the whole token, an index a whole number: no head
          // of a token is read for it.
          {"value_letter_o",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
           "_refln.F_meas_sigma_au\n1 2 3 12O.5 1\n",
           "Failed to read the value 12O\\.5 of _refln.F_meas_au"},
          {"value_comma",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
           "_refln.F_meas_sigma_au\n1 2 3 8,432 1\n",
           "Failed to read the value 8,432 of _refln.F_meas_au"},
          {"value_tail",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
           "_refln.F_meas_sigma_au\n1 2 3 4 1.5abc\n",
           "Failed to read the value 1\\.5abc of _refln.F_meas_sigma_au"},
          {"value_quoted",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
           "_refln.F_meas_sigma_au\n1 2 3 '4' 1\n",
           "Failed to read the value '4' of _refln.F_meas_au"},
          {"index_fraction", "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n-9.7 2 3\n",
           "Failed to read H"},
          {"index_tail", "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n1 -9abc 3\n",
           "Failed to read K"},
          {"index_trailing_sign",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n-7 6 2-\n", "Failed to read L"},
          {"index_two_numbers",
           "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n-7 6-2 3\n", "Failed to read K"},
          // Core CIF names are the same items: read and refused alike. A
          // category that only begins as _refln_ does ("_refln_sys_abs.") is
          // another category, and a bare "_refln_" no item.
          {"core_no_l", "loop_\n_refln_index_h\n_refln_index_k\n_refln_sys_abs.index_l\n1 2 3\n",
           "does not define L column"},
          {"core_bare_prefix", "loop_\n_refln_index_h\n_refln_index_k\n_refln_\n1 2 3\n",
           "does not define L column"},
          {"core_io_no_sigma",
           "loop_\n_refln_index_h\n_refln_index_k\n_refln_index_l\n_refln_F_squared_meas\n"
           "1 2 3 4\n",
           "defines Io, but does not define sigma\\(I\\)"},
          {"core_value_not_a_number",
           "loop_\n_refln_index_h\n_refln_index_k\n_refln_index_l\n_refln_F_squared_meas\n"
           "_refln_F_squared_sigma\n1 2 3 4 nan\n",
           "Failed to read the value nan of _refln.intensity_sigma"},
          {"core_cut_in_a_record",
           "loop_\n_refln_index_h\n_refln_index_k\n_refln_index_l\n_refln_F_squared_meas\n"
           "_refln_F_squared_sigma\n1 2 3 4\n",
           "missing some reflection data"},
      },
      ".cif", tq_alloc_mmcifdata, tq_read_refdata_mmcif_file);
}

// Values by CIF's rules (quoted with blanks, a text field, comments, a line
// of a tab after the rows) and every PDBx status code, in the file of
// tools/gen_refl_mmcif_rules.py: the rows as gemmi reads them, those whose
// status says they take no part (x < - h l) left out and counted, and none
// of them written back; those of no known code (? . q, and F O X in upper
// case) kept with their flag missing, as gemmi's flag is, used without TEST
// and rejected with it.
TEST_F(EngineTest, MmcifValuesAndStatusByCifRules) {
  std::ifstream ref(data_path("reflections/cif_rules.ref"));
  struct row {
    int h, k, l;
    float f, sf;
    std::string status;
    double flag;  // gemmi's free flag: 0 free, 1 work set, NaN missing
  };
  std::vector<row> rows;
  for (std::string line; std::getline(ref, line);) {
    std::istringstream ss(line);
    std::string key, flag;
    row r{};
    if (ss >> key && key == "row" && ss >> r.h >> r.k >> r.l >> r.f >> r.sf >> r.status >> flag) {
      r.flag = flag == "nan" ? std::nan("") : std::stod(flag);
      rows.push_back(r);
    }
  }
  ASSERT_EQ(rows.size(), 15u);
  const std::string path = data_path("reflections/cif_rules.cif");
  mmcifdata* o = tq_alloc_mmcifdata();
  const std::string said = warned([&] { tq_read_refdata_mmcif_file(path.c_str(), o); });
  EXPECT_EQ(said, "Warning: 5 reflections of the mmCIF file \"" + path +
                      "\" have a _refln.status that says they take no part: 1 \"x\" "
                      "(unreliable), 1 \"<\" (below the intensity threshold), 1 \"-\" "
                      "(systematically absent), 1 \"h\" (beyond the high-resolution cut-off), 1 "
                      "\"l\" (beyond the low-resolution cut-off); they are left out\n");
  int i = 0;
  ASSERT_NE(o->flag_missing, nullptr);
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    if (r.status.size() == 1 && std::strchr("x<-hl", r.status[0])) continue;
    ASSERT_LT(i, o->nrefl);
    EXPECT_EQ(o->h[i], r.h);
    EXPECT_EQ(o->k[i], r.k);
    EXPECT_EQ(o->l[i], r.l);
    EXPECT_FLOAT_EQ(o->value[COID_FOBS][i], r.f);
    EXPECT_FLOAT_EQ(o->value[COID_SIGF][i], r.sf);
    EXPECT_EQ(o->flag_missing[i], std::isnan(r.flag) ? 1 : 0);
    // The engine's flag 1 is gemmi's (CCP4's) free flag 0.
    if (!std::isnan(r.flag)) {
      EXPECT_EQ(o->TEST[i], r.flag == 0 ? 1 : 0);
    }
    ++i;
  }
  EXPECT_EQ(o->nrefl, 10);
  tq_free_mmcifdata(o);
  // Without TEST the rows of no known status are used.
  warned([&] {
    run_section("XCRY\nSPGN P 1\nCELL 30 40 50\nREAD refl cif file " + path +
                " coid FOBS SIGF\nXEND\n");
  });
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 10);

  const std::string out = temp_path("rules_out.cif");
  const std::string with_test = warned([&] {
    run_section("XCRY\nSPGN P 1\nCELL 30 40 50\nREAD refl cif file " + path +
                " coid FOBS SIGF TEST\nWRIT refl cif file " + out + " coid FOBS SIGF TEST\nXEND\n");
  });
  EXPECT_NE(with_test.find("6 reflections of the mmCIF file \"" + path +
                           "\" have a _refln.status of no known code"),
            std::string::npos)
      << with_test;
  EXPECT_EQ(tq_get_tqrefdata()->nrefl, 4);
  std::ifstream f(out);
  int written = 0;
  for (std::string l; std::getline(f, l);) {
    std::istringstream ss(l);
    int wave, crys, h;
    if (ss >> wave >> crys >> h) {
      ++written;
      EXPECT_TRUE(h == 1 || h == 2 || h == 3 || h == 9) << l;
    }
  }
  EXPECT_EQ(written, 4);
  std::remove(out.c_str());
}

// CIF lays a loop's values out freely: a record may begin on the line where
// the one before it ends, and nothing left on a line is passed over.
TEST_F(EngineTest, MmcifRecordsShareALine) {
  const std::string head =
      "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n_refln.F_meas_au\n"
      "_refln.F_meas_sigma_au\n";
  const std::string path =
      write_text("shared.cif", head + "1 2 3 4 1 2 2 2 5 1\n3 3 3 6\n 1 -1 0 0 7 1 # note\n");
  mmcifdata* o = tq_alloc_mmcifdata();
  tq_read_refdata_mmcif_file(path.c_str(), o);
  ASSERT_EQ(o->nrefl, 4);
  EXPECT_EQ(o->h[1], 2);
  EXPECT_FLOAT_EQ(o->value[COID_FOBS][1], 5.0f);
  EXPECT_FLOAT_EQ(o->value[COID_FOBS][2], 6.0f);
  EXPECT_EQ(o->h[3], -1);
  EXPECT_FLOAT_EQ(o->value[COID_FOBS][3], 7.0f);
  tq_free_mmcifdata(o);
  std::remove(path.c_str());
  // What is left on a line is a record's start, read as such.
  expect_read_fails<mmcifdata>({{"junk_after_record", (head + "1 2 3 4 1 x\n").c_str(),
                                 "Failed to read H"},
                                {"part_record_after", (head + "1 2 3 4 1 5 6\n").c_str(),
                                 "missing some reflection data in the last record"}},
                               ".cif", tq_alloc_mmcifdata, tq_read_refdata_mmcif_file);
}

TEST_F(EngineTest, MmcifRecordOverLines) {
  // H K L, F_meas_au and the status at loop positions 1, 2, 4, 3 and 5 of
  // five items; the record goes on past a comment line, as the reader reads
  // it (the line numbers go on), and the status is what the row says.
  std::FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  std::fputs("-1 2\n# inside\r\n  3 7 F\nnext\n", fp);
  std::rewind(fp);
  int pos_of[28] = {}, ints[28] = {};
  float reals[28] = {};
  pos_of[2] = 1;
  pos_of[3] = 2;
  pos_of[4] = 4;
  pos_of[5] = 3;
  pos_of[9] = 5;
  std::string line;
  tq_mmcif_lines in{fp, "inline", line};
  ASSERT_TRUE(in.next());
  tq_mmcif_status status;
  tq_parser_mmcif_record(in, 5, pos_of, ints, reals, &status);
  EXPECT_EQ(ints[2], -1);
  EXPECT_EQ(ints[3], 2);
  EXPECT_EQ(ints[4], 7);
  EXPECT_FLOAT_EQ(reals[5], 3.0f);
  EXPECT_EQ(in.number, 3);
  // "F" is no PDBx code (they are lower case): the flag is missing.
  EXPECT_EQ(status.kind, tq_mmcif_status::unknown);
  char rest[16] = {};
  ASSERT_NE(std::fgets(rest, sizeof rest, fp), nullptr);  // the record's lines only are read
  EXPECT_STREQ(rest, "next\n");
  // The codes as the reader takes them, row by row.
  const struct {
    const char* code;
    tq_mmcif_status::kind_t kind;
    int flag;
  } codes[] = {{"f", tq_mmcif_status::flag, 1},    {"o", tq_mmcif_status::flag, 0},
               {"'f'", tq_mmcif_status::flag, 1},  {"O", tq_mmcif_status::unknown, 0},
               {"x", tq_mmcif_status::not_used, 0}, {"X", tq_mmcif_status::unknown, 0},
               {"?", tq_mmcif_status::unknown, 0},  {"3", tq_mmcif_status::flag, 3}};
  for (const auto& c : codes) {
    SCOPED_TRACE(c.code);
    std::rewind(fp);
    line = std::string("1 2 5.0 3 ") + c.code;
    in.cur = 0;
    tq_parser_mmcif_record(in, 5, pos_of, ints, reals, &status);
    EXPECT_EQ(status.kind, c.kind);
    if (c.kind == tq_mmcif_status::flag) {
      EXPECT_EQ(ints[9], c.flag);
    }
  }
  std::fclose(fp);
}

TEST_F(EngineTest, MmcifWriteReadRoundTrip) {
  const std::string out = temp_path("rt.cif");
  run_section(kHead + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
              " coid FOBS SIGF PHIB FOM\n" + "WRIT refl cif file " + out +
              " coid FOBS SIGF PHIB FOM TEST\nXEND\n");
  const tqrefdata* a = tq_get_tqrefdata();
  const int n = a->nrefl;
  std::vector<std::array<double, 5>> before;
  for (int i = 0; i < n; ++i)
    before.push_back({double(a->h[i]), a->FOBS[i], a->SIGF[i], a->PHIB[i], a->FOM[i]});
  std::ifstream f(out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(f, line)) lines.push_back(line);
  ASSERT_GE(lines.size(), 13u);
  // A data block named after the file holds the crystal's items and the loop.
  const std::string base = out.substr(out.find_last_of('/') + 1);
  EXPECT_EQ(lines[0], "data_" + base.substr(0, base.size() - 4));
  EXPECT_EQ(lines[1], "");
  const std::size_t r = static_cast<std::size_t>(
      std::find(lines.begin(), lines.end(), "_refln.wavelength_id") - lines.begin());
  ASSERT_LT(r + 9, lines.size());
  EXPECT_EQ(lines[r - 1], "loop_");
  EXPECT_EQ(lines[r + 5], "_refln.F_meas_au");
  EXPECT_EQ(lines[r + 7], "_refln.status");
  EXPECT_EQ(lines[r + 8], "_refln.phase_meas");
  EXPECT_EQ(lines[r + 9], "_refln.fom");

  // gemmi reads it as a reflection block with every reflection and value.
  int status = 0;
  const std::string said = run_command(
      "/usr/bin/python3 " TEST_ENGINE_DIR "/reflections/gemmi_check.py cif " + out, &status);
  if (status == 77) {
    std::printf("gemmi not installed: reflection block check skipped\n");
  } else {
    ASSERT_EQ(status, 0) << said;
    std::istringstream in(said);
    std::map<std::string, std::pair<int, double>> col;
    std::string key, blocks, nrefl, cell, spg, flags;
    for (std::string l; std::getline(in, l);) {
      std::istringstream ls(l);
      ls >> key;
      if (key == "blocks") ls >> blocks;
      if (key == "nrefl") ls >> nrefl;
      if (key == "cell") cell = l;
      if (key == "spg") spg = l;
      if (key == "status") flags = l;
      if (key == "column") {
        std::string tag;
        ls >> tag;
        ls >> col[tag].first >> col[tag].second;
      }
    }
    EXPECT_EQ(blocks, "1");
    EXPECT_EQ(nrefl, std::to_string(n));
    // The crystal as gemmi reads it: the cell and group given, and the
    // status codes (no free set here: every reflection "o").
    EXPECT_EQ(cell, "cell 25 25 25 90 100 90");
    EXPECT_EQ(spg, "spg 4");
    EXPECT_EQ(flags, "status free 0 other " + std::to_string(n));
    double sum_f = 0, sum_h = 0;
    for (int i = 0; i < n; ++i) sum_f += before[static_cast<std::size_t>(i)][1];
    for (int i = 0; i < n; ++i) sum_h += before[static_cast<std::size_t>(i)][0];
    EXPECT_EQ(col["F_meas_au"].first, 0);
    EXPECT_NEAR(col["F_meas_au"].second, sum_f, 5e-4 * n);
    EXPECT_EQ(col["index_h"].second, sum_h);
  }
  tq_renew_tolvek();
  run_section(kHead + "READ refl cif file " + out + " coid FOBS SIGF PHIB FOM TEST\nXEND\n");
  const tqrefdata* b = tq_get_tqrefdata();
  ASSERT_EQ(b->nrefl, n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(b->h[i], before[static_cast<std::size_t>(i)][0]);
    for (int c = 1; c < 5; ++c) {
      const double got = c == 1   ? b->FOBS[i]
                         : c == 2 ? b->SIGF[i]
                         : c == 3 ? b->PHIB[i]
                                  : b->FOM[i];
      ASSERT_NEAR(got, before[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)],
                  5e-4 + 1e-6 * std::fabs(got));
    }
    ASSERT_EQ(b->TEST[i], 0);
  }
  std::remove(out.c_str());
}

TEST_F(EngineTest, MmcifWritesNonFiniteValuesAsMissing) {
  // No reader keeps a value that is not finite, so the written values are
  // made so after the write object is filled: an infinite amplitude and a
  // phase that is not a number.
  const std::string in = write_text(
      "nonfinite.hkl",
      "HKL    1   0   0    40.0     1.0    10.0  0.5000 \nHKL    0   2   0    30.0     1.0    "
      "20.0  0.6000 \n");
  run_section(kHead + "READ refl hkl file " + in + " coid FOBS SIGF PHIB\nXEND\n");
  ASSERT_EQ(tq_get_tqrefdata()->nrefl, 2);
  int wanted[TQ_COID_SLOTS] = {};
  std::string labels[TQ_COID_SLOTS];
  for (int id : {COID_H, COID_K, COID_L, COID_FOBS, COID_SIGF, COID_PHIB}) wanted[id] = 1;
  mmcifdata* o = tq_alloc_mmcifdata();
  tq_make_mmcif_obj(o, wanted, labels, tq_map_coeffs{});
  o->value[COID_FOBS][0] = INFINITY;
  o->value[COID_PHIB][0] = NAN;
  const std::string out = temp_path("nonfinite.cif");
  tq_write_refdata_mmcif_file(o, out.c_str());
  tq_free_mmcifdata(o);
  std::ifstream f(out);
  std::vector<std::string> rows;
  for (std::string l; std::getline(f, l);)
    if (!l.empty() && l[0] == ' ') rows.push_back(l);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], " 1  1    1    0    0             ?             1             ? ");
  EXPECT_EQ(rows[1].find('?'), std::string::npos);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace

namespace {

// The crystal items before the reflections are taken only when they read:
// a value that is no finite number, a group number past 230 or out of
// range, a missing mark, leave the item unset (the read goes on); a cell
// value of 0 or below is kept, for the check against XCRY to say.
TEST_F(EngineTest, MmcifCrystalItemsThatDoNotReadAreNotTaken) {
  const std::string path = write_text(
      "crystal_bad.cif",
      "data_x\n_cell.length_a 1e999\n_cell.length_b -4\n_cell.length_c 50.5(3)\n"
      "_cell.angle_alpha abc\n_cell.angle_beta\n_cell.angle_gamma 90\n"
      "_symmetry.space_group_name_H-M ?\n_symmetry.Int_Tables_number 99999999999999999999\n"
      "loop_\n_refln.index_h\n_refln.index_k\n_refln.index_l\n1 2 3\n");
  mmcifdata* o = tq_alloc_mmcifdata();
  tq_read_refdata_mmcif_file(path.c_str(), o);
  EXPECT_EQ(o->nrefl, 1);
  const double want[6] = {0, -4, 50.5, 0, 0, 90};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(o->cell[i], want[i]) << i;
  EXPECT_EQ(o->spg_name, "");
  EXPECT_EQ(o->spg_number, 0);
  tq_free_mmcifdata(o);
  std::remove(path.c_str());
}

}  // namespace

namespace {

// A core CIF file (small-molecule programs' layout) names the items without
// the period: each is its mmCIF alias, the two whose names differ further
// (_refln_observed_status, _refln_F_sigma) included, and so are the crystal
// items; an "x" status leaves its row out as in mmCIF.
TEST_F(EngineTest, MmcifReadsCoreCifNames) {
  const std::string path = write_text(
      "core.cif",
      "data_I\n_cell_length_a 7.2057\n_cell_length_b 11.0792\n_cell_length_c 41.2346\n"
      "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n"
      "_symmetry_space_group_name_H-M 'P 21 21 21'\n_symmetry_Int_Tables_number 19\n"
      "loop_\n _symmetry_equiv_pos_as_xyz\n 'x, y, z'\n\n"
      "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n _refln_F_meas\n"
      " _refln_F_sigma\n _refln_observed_status\n"
      "   2   0   0   98.7  2.5 o\n   4   0   0   12.9  1.3 x\n   6   0   0   60.5  1.2 o\n");
  mmcifdata* o = tq_alloc_mmcifdata();
  tq_read_refdata_mmcif_file(path.c_str(), o);
  ASSERT_EQ(o->nrefl, 2);
  EXPECT_EQ(o->h[1], 6);
  ASSERT_NE(o->value[COID_FOBS], nullptr);
  ASSERT_NE(o->value[COID_SIGF], nullptr);
  EXPECT_FLOAT_EQ(o->value[COID_FOBS][1], 60.5f);
  EXPECT_FLOAT_EQ(o->value[COID_SIGF][1], 1.2f);
  ASSERT_NE(o->TEST, nullptr);
  EXPECT_TRUE(o->cell_given);
  EXPECT_DOUBLE_EQ(o->cell[2], 41.2346);
  EXPECT_EQ(o->spg_name, "P 21 21 21");
  EXPECT_EQ(o->spg_number, 19);
  EXPECT_EQ(o->items.front(), "_refln_index_h");
  tq_free_mmcifdata(o);
  std::remove(path.c_str());
}

}  // namespace
