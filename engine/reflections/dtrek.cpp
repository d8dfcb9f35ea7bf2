// d*TREK reflection files: a count line, header lines, one column name per
// line, then records of integer columns followed by real columns. The first
// two real columns hold an intensity and its sigma: the build makes them
// amplitudes by the rule of every format (FOBS and SIGF, which name them
// or are given no label), and an intensity item that names them (or IOBS
// and SIGI given no label) reads the intensities as the file holds them;
// the writer squares the amplitudes it is given.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "crystal/crystal.hpp"
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

const char* const kReader = "tq_read_refdata_dtrek_file():";

void clear(dtrekdata* o) {
  if (o->int_columns) {
    for (int c = 0; c < o->ncolumns_alloc[0]; ++c)
      if (o->int_columns[c]) xfree(o->int_columns[c]);
    xfree(o->int_columns);
  }
  if (o->float_columns) {
    for (int c = 0; c < o->ncolumns_alloc[1]; ++c)
      if (o->float_columns[c]) xfree(o->float_columns[c]);
    xfree(o->float_columns);
  }
  o->int_columns = nullptr;
  o->float_columns = nullptr;
  o->ncolumns_alloc[0] = o->ncolumns_alloc[1] = 0;
  o->column_names.clear();
  o->nrefl = o->nint = o->nfloat = o->nstring = 0;
  o->amplitudes = false;
  for (double& c : o->cell) c = 0.0;
  o->cell_given = false;
  o->spg_number = 0;
}

// Column tables of the given sizes, every column null.
void make_tables(dtrekdata* o, int nint, int nfloat) {
  if (nint > 0) {
    o->int_columns =
        static_cast<int**>(xmalloc(sizeof(int*) * static_cast<std::size_t>(nint), "prrdf_ic"));
    for (int c = 0; c < nint; ++c) o->int_columns[c] = nullptr;
  }
  if (nfloat > 0) {
    o->float_columns = static_cast<float**>(
        xmalloc(sizeof(float*) * static_cast<std::size_t>(nfloat), "prrdf_fc"));
    for (int c = 0; c < nfloat; ++c) o->float_columns[c] = nullptr;
  }
  o->ncolumns_alloc[0] = nint;
  o->ncolumns_alloc[1] = nfloat;
}

// The column the engine's writer gives each item it writes beside the
// intensity pair (fIntensity, fSigmaI: FOBS and SIGF squared). A read that
// gives such an item no label takes that column when the file has it, so a
// file read with the items it was written with is read whole (its free
// flags too); null for an item the writer names no column for.
const char* written_name(int id) {
  switch (id) {
    case COID_TEST: return "nTEST";
    case COID_IOBS: return "fI";
    case COID_SIGI: return "fSI";
    case COID_PHIB: return "fPhiB";
    case COID_HLA: return "fHLA";
    case COID_HLB: return "fHLB";
    case COID_HLC: return "fHLC";
    case COID_HLD: return "fHLD";
    case COID_FOM: return "fFOM";
    case COID_FC: return "fFC";
    case COID_PHIC: return "fPHIC";
    case COID_MAP_PHASE: return "fMAPPHASE";
    case COID_MAP_FOM: return "fMAPFOM";
    case COID_MAP_COEFFA: return "fMAPCOEFAMPLI";
    case COID_MAP_COEFFP: return "fMAPCOEFPHASE";
    default: return nullptr;
  }
}

// The reader's next whole line (a CR LF end taken off).
struct line_source {
  FILE* fp;
  const char* file;
  bool next(std::string& line) const { return tq_refl_text_line(fp, line, kReader, file); }
};

void clean(std::string& line) {
  tq_trim_leading_blanks(line);
  tq_trim_trailing_blanks(line);
}

// The four counts of the first line that is not blank: integer, real and
// text columns, header lines. A file without them stops, naming the format
// `told`.
void read_counts(const line_source& in, int counts[4], const tq_told_format* told) {
  std::string line;
  bool got = false;
  while (in.next(line)) {
    clean(line);
    if (line.empty()) continue;
    const char* p = line.c_str();
    long long v[4];
    got = true;
    for (long long& x : v)
      if (got && !(p = tq_refl_scan_int(p, &x))) got = false;
    // Every real column pair needs its intensity and sigma; every count must
    // be a count.
    if (got) {
      const bool ok = v[0] >= 0 && v[1] >= 2 && v[2] >= 0 && v[3] >= 0 && v[0] <= 10000 &&
                      v[1] <= 10000 && v[2] <= 10000 && v[3] <= tq_refl_kIndexMax;
      if (!ok)
        tq_fail(kReader, "Invalid column counts %lld %lld %lld %lld in file %s\n", v[0], v[1], v[2],
                v[3], in.file);
      for (int i = 0; i < 4; ++i) counts[i] = static_cast<int>(v[i]);
    }
    break;
  }
  if (got) return;
  // A file of another format is named as such.
  tq_fail(kReader, "Failed to read the first line in file %s\n%s\n", in.file,
          tq_refl_read_as_advice(told, TQ_FMT_DTREK,
                                 "Its first line gives four counts: the integer, real and text "
                                 "columns and the header lines.")
              .c_str());
}

// A header line that names the crystal (CRYSTAL_UNIT_CELL=a b c alpha beta
// gamma;, CRYSTAL_SPACEGROUP=n;) into the object; other lines, and values
// that do not read, are left alone. The format ends a header line with ";";
// a line without it (as this engine wrote them before) reads the same.
void take_header_line(std::string line, dtrekdata* o) {
  clean(line);
  if (!line.empty() && line.back() == ';') line.pop_back();
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string key = line.substr(0, eq);
  tq_trim_trailing_blanks(key);
  const char* p = line.c_str() + eq + 1;
  if (key == "CRYSTAL_UNIT_CELL") {
    double c[6];
    for (int i = 0; i < 6 && p; ++i) p = tq_scan_whole_real(p, &c[i]);
    o->cell_given = true;
    for (int i = 0; i < 6; ++i) o->cell[i] = p ? c[i] : std::nan("");
  } else if (key == "CRYSTAL_SPACEGROUP") {
    long long n = 0;
    if (tq_refl_scan_int(p, &n) && n > 0 && n <= 230) o->spg_number = static_cast<int>(n);
  }
}

}  // namespace

dtrekdata* tq_alloc_dtrekdata() {
  return tq_new_record<dtrekdata>("pnrd_dtr");
}

void tq_free_dtrekdata(dtrekdata* obj) {
  tq_refl_free_file_record(obj, clear);
}

dtrekdata* tq_new_dtrekdata() {
  return tq_refl_new_file_record(tq_alloc_dtrekdata, tq_set_refdata_dtrek);
}

void tq_delete_dtrekdata() {
  tq_refl_delete_file_slot(&tqrefdata::dtrekdata, tq_free_dtrekdata);
}

void tq_parser_dtrek_record(const char* line, int nint, int nfloat, int* ints, float* reals) {
  static const char* name = "tq_parser_dtrek_record():";
  const char* p = line;
  auto skip_white = [&]() {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  };
  auto skip_token = [&]() {
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    skip_white();
  };
  skip_white();
  for (int i = 0; i < nint; ++i) {
    long long v = 0;
    if (!*p || !tq_refl_scan_int(p, &v))
      tq_fail(name, "Failed to read the %d-th integer \n", i + 1);
    // Indices and flags are negated and compared by magnitude later on.
    if (v < -tq_refl_kIndexMax || v > tq_refl_kIndexMax)
      tq_fail(name, "The %d-th integer is outside +-%lld \n", i + 1, tq_refl_kIndexMax);
    ints[i] = static_cast<int>(v);
    skip_token();
  }
  for (int i = 0; i < nfloat; ++i) {
    if (!*p || !tq_scan_whole_real(p, &reals[i])) {
      const char* e = p;
      while (*e && !std::isspace(static_cast<unsigned char>(*e))) ++e;
      tq_fail(name, "Failed to read the %d-th float \"%.*s\" (a decimal number) in line:\n%s\n",
              i + 1, static_cast<int>(e - p), p, line);
    }
    skip_token();
  }
}

int tq_read_refdata_dtrek_file(const char* path, dtrekdata* obj, const tq_told_format* told) {
  clear(obj);
  obj->file_name = path ? path : "";
  const char* file = obj->file_name.c_str();
  // Reading never writes: the file is opened read-only.
  FILE* fp = tq_open_input(file);
  if (!fp)
    tq_fail(kReader, "Failed to open d*trek reflection file: %s\n%s\n", file,
            tq_open_failure(file).c_str());
  const line_source lines{fp, file};
  std::string line;
  int counts[4] = {};
  read_counts(lines, counts, told);
  obj->nint = counts[0];
  obj->nfloat = counts[1];
  obj->nstring = counts[2];
  for (int i = 0; i < counts[3]; ++i) {
    if (!lines.next(line)) break;
    take_header_line(line, obj);
  }
  const int nnames = obj->nint + obj->nfloat + obj->nstring;
  while (static_cast<int>(obj->column_names.size()) < nnames && lines.next(line)) {
    clean(line);
    if (!line.empty()) obj->column_names.push_back(line);
  }
  if (static_cast<int>(obj->column_names.size()) < nnames)
    tq_fail(kReader, "File %s ends before its %d column names \n", file, nnames);

  std::vector<std::vector<int>> ints(static_cast<std::size_t>(obj->nint));
  std::vector<std::vector<float>> reals(static_cast<std::size_t>(obj->nfloat));
  std::vector<int> iv(static_cast<std::size_t>(obj->nint));
  std::vector<float> fv(static_cast<std::size_t>(obj->nfloat));
  while (lines.next(line)) {
    tq_parser_dtrek_record(line.c_str(), obj->nint, obj->nfloat, iv.data(), fv.data());
    for (int c = 0; c < obj->nint; ++c)
      ints[static_cast<std::size_t>(c)].push_back(iv[static_cast<std::size_t>(c)]);
    for (int c = 0; c < obj->nfloat; ++c)
      reals[static_cast<std::size_t>(c)].push_back(fv[static_cast<std::size_t>(c)]);
  }
  std::fclose(fp);
  const int n =
      obj->nint > 0 ? static_cast<int>(ints[0].size()) : static_cast<int>(reals[0].size());
  obj->nrefl = n;
  make_tables(obj, obj->nint, obj->nfloat);
  for (int c = 0; c < obj->nint; ++c)
    obj->int_columns[c] = tq_refl_array_of<int>(ints[static_cast<std::size_t>(c)], "prrdf_i");
  for (int c = 0; c < obj->nfloat; ++c)
    obj->float_columns[c] = tq_refl_array_of<float>(reals[static_cast<std::size_t>(c)], "prrdf_f");
  return 0;
}

void tq_print_dtrekdata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->dtrekdata) return;
  const dtrekdata* o = rd->dtrekdata;
  std::printf("\n\n");
  std::printf("d*trek reflection data file: %s \n", o->file_name.c_str());
  std::printf(" ");
  std::printf("%d %d %d\n", o->nint, o->nfloat, o->nstring);
  for (const std::string& nm : o->column_names) std::printf("%s\n", nm.c_str());
  for (int i = 0; i < o->nrefl; ++i) {
    for (int c = 0; c < o->nint; ++c) std::printf("%d ", o->int_columns[c][i]);
    // The intensities: as read, or the amplitudes of an object made for
    // writing squared.
    float in = 0, sin = 0;
    if (o->nfloat >= 2 && o->amplitudes)
      tq_intensity_from_amplitude(o->float_columns[0][i], o->float_columns[1][i], &in, &sin);
    else if (o->nfloat >= 2)
      in = o->float_columns[0][i], sin = o->float_columns[1][i];
    for (int c = 0; c < o->nfloat; ++c)
      std::printf("%f ", c == 0 ? in : c == 1 ? sin : o->float_columns[c][i]);
    std::printf("\n");
  }
  std::printf(" ");
}

namespace {

// Six decimals from 1 up; below that, where fixed decimals would keep few
// digits or none (intensities of amplitudes on a small scale), the seven
// significant digits of single precision. The reader takes exponents.
void write_real(FILE* fp, float v) {
  if (v == 0.0f || !std::isfinite(v) || std::fabs(v) >= 1.0f)
    std::fprintf(fp, "%f ", v);
  else
    std::fprintf(fp, "%.7g ", v);
}

}  // namespace

void tq_write_refdata_dtrek_file(const dtrekdata* obj, const char* path) {
  static const char* name = "tq_write_refdata_dtrek_file():";
  if (!obj) return;
  tqcell* cell = tq_need(tq_get_tqcell(), name, "tqcell object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), name, "tqspg object has not been created yet \n");
  if (obj->nfloat < 2) tq_fail(name, "A d*trek file needs its intensity and sigma columns \n");
  // The intensities are the amplitudes squared, in single precision: an
  // amplitude above about 1.8e19 has none, and "inf" would be written.
  for (int i = 0; i < obj->nrefl; ++i) {
    float in = 0, sin = 0;
    const float f = obj->float_columns[0][i], sf = obj->float_columns[1][i];
    tq_intensity_from_amplitude(f, sf, &in, &sin);
    if ((std::isfinite(f) && !std::isfinite(in)) || (std::isfinite(sf) && !std::isfinite(sin))) {
      auto index = [&](int c) { return c < obj->nint ? obj->int_columns[c][i] : 0; };
      double largest = 0.0;
      for (int j = 0; j < obj->nrefl; ++j)
        for (int c = 0; c < 2; ++c)
          if (std::isfinite(obj->float_columns[c][j]))
            largest = std::max(largest, std::fabs(double(obj->float_columns[c][j])));
      const double factor =
          std::pow(10.0, std::ceil(std::log10(std::max(1.0, largest * largest * 4.0 / 3.4e38)) / 2.0));
      tq_fail(name,
              "Reflection %d %d %d does not fit a d*trek record: its intensity (the amplitude %g "
              "squared) or its sigma (twice the amplitude times its sigma %g) is beyond the "
              "range of a single-precision number. Write the data as MTZ or mmCIF, which hold "
              "the amplitudes, or divide the amplitudes by %g or more first.\n",
              index(0), index(1), index(2), f, sf, factor);
    }
  }
  FILE* fp = tq_open_output(path, true);
  if (!fp) tq_fail(name, "Failed to open file \"%s\" ", path);
  std::fprintf(fp, "%d %d %d %d \n", obj->nint, obj->nfloat, obj->nstring, 2);
  // Header lines end with ";", as the format's readers expect.
  std::fprintf(fp, "CRYSTAL_SPACEGROUP=%d;\n", spg->spg_id);
  std::fprintf(fp, "CRYSTAL_UNIT_CELL=%.4f %.4f %.4f %.4f %.4f %.4f;\n", cell->cell[0],
               cell->cell[1], cell->cell[2], cell->cell[3], cell->cell[4], cell->cell[5]);
  for (const std::string& nm : obj->column_names) std::fprintf(fp, "%s\n", nm.c_str());
  for (int i = 0; i < obj->nrefl; ++i) {
    for (int c = 0; c < obj->nint; ++c) std::fprintf(fp, "%d ", obj->int_columns[c][i]);
    float in = 0, sin = 0;
    tq_intensity_from_amplitude(obj->float_columns[0][i], obj->float_columns[1][i], &in, &sin);
    write_real(fp, in);
    write_real(fp, sin);
    for (int c = 2; c < obj->nfloat; ++c) write_real(fp, obj->float_columns[c][i]);
    std::fprintf(fp, "\n");
  }
  if (!tq_close_output(fp)) tq_fail(name, "Failed to write file \"%s\" \n", path);
}

void tq_make_dtrek_obj(dtrekdata* obj, const int* wanted, const std::string* labels,
                       const tq_map_coeffs& map) {
  static const char* name = "tq_make_dtrek_obj():";
  (void)labels;
  if (!obj) tq_fail(name, "dtrekdata object is NULL.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, "refdata object has not been created yet\n");
  if (!rd->FOBS) tq_fail(name, "There is no Fobs data defined yet.\n");
  if (!rd->SIGF) tq_fail(name, "There is no Sigma(Fobs) data defined yet.\n");
  clear(obj);
  const int n = rd->nrefl;
  const bool want_test = wanted && wanted[COID_TEST];
  auto want = [&](int id) { return wanted && wanted[id]; };
  auto warn = [](const char* what) {
    tq_warn("need to write out %s, which has not been set up yet, ignored.", what);
  };
  const double *fa = nullptr, *fb = nullptr;
  tq_refl_model_ab(n, &fa, &fb);

  // Real columns: name, float source or double source (and FC/PHIC marker).
  struct real_col {
    const char* name;
    const float* f;
    const double* d;
    int calc;  // 1 amplitude, 2 phase of the model
  };
  std::vector<real_col> cols = {{"fIntensity", rd->FOBS, nullptr, 0},
                                {"fSigmaI", rd->SIGF, nullptr, 0}};
  auto add = [&](int id, const float* src, const char* what) {
    if (!want(id)) return;
    if (src)
      cols.push_back({written_name(id), src, nullptr, 0});
    else
      warn(what);
  };
  add(COID_IOBS, rd->IOBS, "Io");
  add(COID_SIGI, rd->SIGI, "sigma(Io)");
  add(COID_PHIB, rd->PHIB, "PhiB");
  add(COID_HLA, rd->HLA, "HLA");
  add(COID_HLB, rd->HLB, "HLB");
  add(COID_HLC, rd->HLC, "HLC");
  add(COID_HLD, rd->HLD, "HLD");
  if (want(COID_FOM)) {
    if (map.fom)
      cols.push_back({written_name(COID_FOM), nullptr, map.fom, 0});
    else if (rd->FOM)
      cols.push_back({written_name(COID_FOM), rd->FOM, nullptr, 0});
    else
      warn("FOM");
  }
  if ((want(COID_FC) || want(COID_PHIC)) && !(fa && fb)) warn("Fc and/or Phic");
  if (want(COID_FC) && fa && fb) cols.push_back({written_name(COID_FC), nullptr, nullptr, 1});
  if (want(COID_PHIC) && fa && fb) cols.push_back({written_name(COID_PHIC), nullptr, nullptr, 2});
  if (want(COID_MAP_PHASE)) {
    if (map.phase)
      cols.push_back({written_name(COID_MAP_PHASE), nullptr, map.phase, 0});
    else
      warn("Map Phase");
  }
  if (want(COID_MAP_FOM)) {
    if (map.fom)
      cols.push_back({written_name(COID_MAP_FOM), nullptr, map.fom, 0});
    else
      warn("Map FOM");
  }
  if (want(COID_MAP_COEFF)) {
    if (map.amp && map.phase) {
      cols.push_back({written_name(COID_MAP_COEFFA), nullptr, map.amp, 0});
      cols.push_back({written_name(COID_MAP_COEFFP), nullptr, map.phase, 0});
    } else {
      warn("Map Phase");
    }
  } else {
    // The halves asked for one by one go in the same columns.
    if (want(COID_MAP_COEFFA)) {
      if (map.amp)
        cols.push_back({written_name(COID_MAP_COEFFA), nullptr, map.amp, 0});
      else
        warn("Map Amplitude");
    }
    if (want(COID_MAP_COEFFP)) {
      if (map.phase)
        cols.push_back({written_name(COID_MAP_COEFFP), nullptr, map.phase, 0});
      else
        warn("Map Phase");
    }
  }
  obj->nrefl = n;
  obj->amplitudes = true;
  obj->nint = want_test ? 4 : 3;
  obj->nfloat = static_cast<int>(cols.size());
  obj->nstring = 0;
  obj->column_names = {"nH", "nK", "nL"};
  if (want_test) obj->column_names.push_back(written_name(COID_TEST));
  for (const real_col& c : cols) obj->column_names.push_back(c.name);
  make_tables(obj, obj->nint, obj->nfloat);
  const int* hkl[3] = {rd->h, rd->k, rd->l};
  for (int c = 0; c < 3; ++c) obj->int_columns[c] = tq_refl_copy_of<int>(hkl[c], n, "pmdo_hkl");
  if (want_test) obj->int_columns[3] = tq_refl_test_flags<int>(rd, n, "pmdo_test");
  for (int c = 0; c < obj->nfloat; ++c) {
    float* dst = obj->float_columns[c] = tq_refl_array<float>(n, "pmdo_col");
    const real_col& rc = cols[static_cast<std::size_t>(c)];
    for (int i = 0; i < n; ++i) {
      if (rc.f)
        dst[i] = rc.f[i];
      else if (rc.d)
        dst[i] = static_cast<float>(rc.d[i]);
      else {
        double amp = 0.0, phase = 0.0;
        tq_amp_phase(fa[i], fb[i], &amp, &phase);
        dst[i] = static_cast<float>(rc.calc == 1 ? amp : phase);
      }
    }
  }
}

void tq_build_tqrefdata_dtrek(tqrefdata* rd, tqrefreject* reject, int report) {
  static const char* name = " tq_build_tqrefdata_dtrek():";
  if (!rd) tq_fail(name, " The reflection data object has not been created yet \n");
  const dtrekdata* obj = rd->dtrekdata;
  if (!obj) tq_fail(name, " d*trek reflection data object has been created yet. \n");

  // Sources of the wanted ids by label: integer columns, then real columns.
  // The file's intensity pair (its first two real columns) is the layout's
  // own: FOBS and SIGF that name it, or are given no label, are the
  // amplitudes made of it (below); IOBS and SIGI given no label name it.
  const float* fsrc[TQ_NCOID + 1] = {};
  const int* isrc[TQ_NCOID + 1] = {};
  bool found[TQ_NCOID + 1] = {};
  bool of_pair = false;  // FOBS or SIGF asks for the amplitudes of the intensity pair
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) {
    if (!rd->wanted[id]) continue;
    auto column_of = [&](const std::string& column) {
      for (int c = 0; c < obj->nint + obj->nfloat && !column.empty(); ++c)
        if (obj->column_names[static_cast<std::size_t>(c)] == column) return c;
      return -1;
    };
    std::string label = rd->label[id];
    if (label.empty() && written_name(id) && column_of(written_name(id)) >= 0)
      label = written_name(id);
    int col = column_of(label);
    const bool amplitude = id == COID_FOBS || id == COID_SIGF;
    if (label.empty() && obj->nfloat >= 2 &&
        (amplitude || id == COID_IOBS || id == COID_SIGI))
      col = obj->nint + (id == COID_FOBS || id == COID_IOBS ? 0 : 1);
    if (col < 0) {
      tq_refl_warn_missing_label("d*trek", id,
                                 !label.empty()     ? label
                                 : written_name(id) ? written_name(id)
                                                    : tq_coid_word(id),
                                 obj->column_names);
      continue;
    }
    const bool is_int = col < obj->nint;
    const bool int_id = id == COID_TEST || id == COID_IC || id == COID_BATCH;
    if (int_id && !is_int) tq_fail(name, "integer data is readed from an float field \n");
    if (!int_id && is_int) tq_fail(name, "float data is readed from an integer field \n");
    if (id == COID_PHIM || id == COID_MAP_COEFF) continue;
    found[id] = true;
    if (amplitude && col - obj->nint < 2) {
      of_pair = true;
      continue;
    }
    if (is_int)
      isrc[id] = obj->int_columns[col];
    else
      fsrc[id] = obj->float_columns[col - obj->nint];
  }
  tqresol* res = tq_need(tq_get_tqresol(), name, " Resolution object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), name, " tqcell object has not been created yet \n");
  if (!reject) tq_fail(name, " Reflection rejection schema object has not been created yet\n");
  if (obj->nint < 1) tq_fail(name, " d*trek reflection data does not have H column. \n");
  if (obj->nint < 2) tq_fail(name, " d*trek reflection data does not have K column. \n");
  if (obj->nint < 3) tq_fail(name, " d*trek reflection data does not have l column. \n");

  if (rd->wanted[COID_MAP_COEFF] && (!found[COID_MAP_COEFFA] || !found[COID_MAP_COEFFP]))
    tq_warn("d*trek reflection data does not have MAP_COEFF columns.");
  const int* h = obj->int_columns[0];
  const int* k = obj->int_columns[1];
  const int* l = obj->int_columns[2];
  // An amplitude column the file gives by another name is read as it is;
  // else FOBS and SIGF are made of the intensity pair by the rule of every
  // format, as every d*TREK file gives intensities.
  const float* fo = of_pair ? nullptr : fsrc[COID_FOBS];
  const float* sigf = fo ? fsrc[COID_SIGF] : nullptr;
  tq_reject_rules rules =
      tq_make_reject_rules(reject, res, cell, fo, sigf, fsrc[COID_IOBS], fsrc[COID_SIGI]);
  if (report) rules.report();
  tq_refl_columns cols;
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) {
    if (fsrc[id]) cols.checked.push_back({id, fsrc[id]});
    if (rd->wanted[id] && found[id] && (fsrc[id] || isrc[id]))
      cols.copied.push_back({.id = id, .f = fsrc[id], .i = isrc[id]});
  }
  tq_refl_made_amplitudes made;
  if (!fo && obj->nfloat >= 2)
    tq_refl_amplitudes_of_intensities(
        rd, rules,
        {obj->nrefl, obj->float_columns[0], obj->float_columns[1], "d*trek", obj->file_name},
        made, cols);
  const tq_refl_kept kept =
      tq_refl_keep_rows(rules, obj->nrefl, h, k, l, cols.checked, "d*trek", obj->file_name);
  tq_refl_fill_record(rd, rules, name, kept, h, k, l, cols.copied, obj->nrefl, report);
}
