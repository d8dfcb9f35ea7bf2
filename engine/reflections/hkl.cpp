// HKL reflection files: one fixed-column line per reflection,
// "HKL h k l amplitude sigma phase fom"; a phase above 360.1 means none.
#include <cmath>
#include <climits>
#include <cstring>

#include "crystal/crystal.hpp"
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

void clear_arrays(hkldata* o) {
  tq_refl_release(o->h);
  tq_refl_release(o->k);
  tq_refl_release(o->l);
  tq_refl_release(o->fobs);
  tq_refl_release(o->sigf);
  tq_refl_release(o->phase);
  tq_refl_release(o->fom);
  o->nrefl = 0;
}

// The line layout: start and width of the seven fields.
constexpr int kField[7][2] = {{4, 4}, {8, 4}, {12, 4}, {16, 8}, {24, 8}, {32, 8}, {40, 8}};

}  // namespace

hkldata* tq_alloc_hkldata() {
  return tq_new_record<hkldata>("pnrh_hkl");
}

void tq_free_hkldata(hkldata* obj) {
  tq_refl_free_file_record(obj, clear_arrays);
}

hkldata* tq_new_hkldata() {
  return tq_refl_new_file_record(tq_alloc_hkldata, tq_set_refdata_hkl);
}

void tq_delete_hkldata() {
  tq_refl_delete_file_slot(&tqrefdata::hkldata, tq_free_hkldata);
}

void tq_parser_hkl_record(const char* line, int* h, int* k, int* l, float* fobs, float* sigf,
                          float* phase, float* fom) {
  const std::size_t len = std::strlen(line);
  int* ints[3] = {h, k, l};
  float* reals[4] = {fobs, sigf, phase, fom};
  for (int f = 0; f < 7; ++f) {
    const std::size_t start = static_cast<std::size_t>(kField[f][0]);
    const std::string field =
        start < len ? std::string(line + start, std::min<std::size_t>(kField[f][1], len - start))
                    : std::string();
    // A field is a number only when the whole of it is one (blanks aside).
    long long v = 0;
    const bool ok = f < 3 ? tq_whole_integer(field.c_str(), &v) && v >= INT_MIN && v <= INT_MAX
                          : tq_whole_real(field.c_str(), reals[f - 3]);
    if (!ok) tq_fail("tq_parser_hkl_record():", "Failed to parse line: %s \n", line);
    if (f < 3) *ints[f] = static_cast<int>(v);
  }
}

int tq_read_refdata_hkl_file(const char* path, hkldata* obj) {
  static const char* name = "tq_read_refdata_hkl_file():";
  // A second file read into the same object replaces its arrays.
  clear_arrays(obj);
  obj->file_name = path ? path : "";
  FILE* fp = std::fopen(obj->file_name.c_str(), "r");
  if (!fp) tq_fail(name, "Failed to open hkl reflection file: %s \n", obj->file_name.c_str());

  // Lines before the first HKL record are skipped.
  const char* file = obj->file_name.c_str();
  std::string line;
  bool have_first = false;
  // The first line with text, for the stop when no line is an HKL record.
  std::string first_text;
  int first_text_line = 0, nline = 0;
  while (tq_refl_text_line(fp, line, name, file)) {
    tq_trim_leading_blanks(line);
    ++nline;
    if (first_text_line == 0 && !line.empty()) {
      first_text = line;
      first_text_line = nline;
    }
    if (line.size() >= 3 && !tq_strn_differs_nocase(line, "HKL", 3)) {
      have_first = true;
      break;
    }
  }
  if (!have_first && first_text_line > 0) {
    std::fclose(fp);
    tq_fail("tq_parser_hkl_record():",
            "Failed to parse line: %s \nFile %s has no line beginning with HKL (line %d is the "
            "first with text): an HKL file holds one \"HKL h k l F sigma phase fom\" record a "
            "line in fixed columns; a file of bare h k l columns (the SHELX layout) is not one: "
            "convert it to MTZ or mmCIF and read that\n",
            first_text.c_str(), file, first_text_line);
  }

  tqintbucket* bh = tq_create_int_bucket(5000, 500);
  tqintbucket* bk = tq_create_int_bucket(5000, 500);
  tqintbucket* bl = tq_create_int_bucket(5000, 500);
  tqfloatbucket* bf[4] = {tq_create_float_bucket(5000, 500), tq_create_float_bucket(5000, 500),
                          tq_create_float_bucket(5000, 500), tq_create_float_bucket(5000, 500)};
  int n = 0;
  auto take = [&](const char* rec) {
    int h = 0, k = 0, l = 0;
    float v[4] = {};
    tq_parser_hkl_record(rec, &h, &k, &l, &v[0], &v[1], &v[2], &v[3]);
    if (v[2] > 360.1f) v[3] = 0.0f;
    tq_insert_int_bucket(bh, h);
    tq_insert_int_bucket(bk, k);
    tq_insert_int_bucket(bl, l);
    for (int j = 0; j < 4; ++j) tq_insert_float_bucket(bf[j], v[j]);
    ++n;
  };
  if (have_first) {
    take(line.c_str());
    while (tq_refl_text_line(fp, line, name, file)) take(line.c_str());
  }
  std::fclose(fp);

  obj->nrefl = n;
  obj->h = tq_refl_array<int>(n, "prrhf_h");
  obj->k = tq_refl_array<int>(n, "prrhf_k");
  obj->l = tq_refl_array<int>(n, "prrhf_l");
  obj->fobs = tq_refl_array<float>(n, "prrhf_i");
  obj->sigf = tq_refl_array<float>(n, "prrhf_si");
  obj->phase = tq_refl_array<float>(n, "prrhf_pi");
  obj->fom = tq_refl_array<float>(n, "prrhf_fom");
  float* dst[4] = {obj->fobs, obj->sigf, obj->phase, obj->fom};
  tq_rewind_int_bucket(bh);
  tq_rewind_int_bucket(bk);
  tq_rewind_int_bucket(bl);
  for (auto* b : bf) tq_rewind_float_bucket(b);
  for (int i = 0; i < n; ++i) {
    tq_get_next_int_bucket(bh, &obj->h[i]);
    tq_get_next_int_bucket(bk, &obj->k[i]);
    tq_get_next_int_bucket(bl, &obj->l[i]);
    for (int j = 0; j < 4; ++j) tq_get_next_float_bucket(bf[j], &dst[j][i]);
  }
  tq_delete_int_bucket(bh);
  tq_delete_int_bucket(bk);
  tq_delete_int_bucket(bl);
  for (auto* b : bf) tq_delete_float_bucket(b);
  return 0;
}

void tq_print_hkldata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->hkldata) return;
  const hkldata* o = rd->hkldata;
  std::printf("\n\n");
  std::printf("begin to print HKL reflection data file: \n");
  std::printf("HKL reflection data file: %s \n", o->file_name.c_str());
  std::printf("nref: %d \n", o->nrefl);
  for (int i = 0; i < o->nrefl; ++i)
    std::printf("HKL %4d%4d%4d%8.1f%8.1f%8.1f%8.4f \n", o->h[i], o->k[i], o->l[i], o->fobs[i],
                o->sigf[i], o->phase[i], o->fom[i]);
}

void tq_make_hkl_obj(hkldata* obj, const int* wanted, const std::string* labels) {
  static const char* name = "tq_make_hkl_obj():";
  if (!obj) tq_fail(name, "hkldata object is NULL.\n");
  if (!wanted || !labels) tq_fail(name, "column lables are not set up yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, "refdata object has not been created yet.\n");
  if (!wanted[COID_FOBS] || !wanted[COID_SIGF])
    tq_fail(name, "HKL format has to include Fo and Sigma(Fo) \n");
  if (!rd->FOBS) tq_fail(name, "There is no Fobs data defined yet.\n");
  if (!rd->SIGF) tq_fail(name, "There is no sigma(Fobs) data defined yet.\n");
  clear_arrays(obj);
  const int n = rd->nrefl;
  obj->nrefl = n;
  obj->h = tq_refl_copy_of<int>(rd->h, n, "pmho_h");
  obj->k = tq_refl_copy_of<int>(rd->k, n, "pmho_k");
  obj->l = tq_refl_copy_of<int>(rd->l, n, "pmho_l");
  obj->fobs = tq_refl_copy_of<float>(rd->FOBS, n, "pmho_Fo");
  obj->sigf = tq_refl_copy_of<float>(rd->SIGF, n, "pmho_sF");
  obj->phase = tq_refl_array<float>(n, "pmho_PhiB");
  obj->fom = tq_refl_array<float>(n, "pmho_FOM");
  for (int i = 0; i < n; ++i) {
    obj->phase[i] = rd->PHIB ? rd->PHIB[i] : 1000.0f;
    obj->fom[i] = rd->FOM ? rd->FOM[i] : 0.0f;
  }
}

void tq_write_refdata_hkl_file(const hkldata* obj, const char* path) {
  if (!obj) return;
  // The reader takes the fields by position: a number wider than its field
  // would shift the columns after it, so it is refused here.
  auto fits = [](double v, double lo, double hi) { return v > lo && v < hi; };
  for (int i = 0; i < obj->nrefl; ++i) {
    bool ok = fits(obj->h[i], -999.5, 9999.5) && fits(obj->k[i], -999.5, 9999.5) &&
              fits(obj->l[i], -999.5, 9999.5);
    for (double v : {double(obj->fobs[i]), double(obj->sigf[i]), double(obj->phase[i])})
      ok = ok && fits(v, -99999.95, 999999.95);
    ok = ok && fits(obj->fom[i], -99.99995, 999.99995);
    if (!ok)
      tq_fail("tq_write_refdata_hkl_file():",
              "Reflection %d %d %d does not fit the fixed fields of an HKL record. \n", obj->h[i],
              obj->k[i], obj->l[i]);
  }
  FILE* fp = tq_open_output(path, false);
  if (!fp)
    tq_fail("tq_write_refdata_hkl_file():", "Failed to open hkl reflection file \"%s\"\n", path);
  for (int i = 0; i < obj->nrefl; ++i)
    std::fprintf(fp, "HKL %4d%4d%4d%8.1f%8.1f%8.1f%8.4f \n", obj->h[i], obj->k[i], obj->l[i],
                 obj->fobs[i], obj->sigf[i], obj->phase[i], obj->fom[i]);
  if (!tq_close_output(fp))
    tq_fail("tq_write_refdata_hkl_file():", "Failed to write hkl reflection file \"%s\"\n", path);
}

void tq_build_tqrefdata_hkl(tqrefdata* rd, tqrefreject* reject, int report) {
  static const char* name = " tq_build_tqrefdata_hkl():";
  if (!rd) tq_fail(name, " The reflection data object has not been created yet \n");
  const hkldata* obj = rd->hkldata;
  if (!obj) tq_fail(name, " HKL reflection data object has been created yet. \n");
  const auto [res, cell] = tq_refl_build_needs(name, reject);
  if (obj->nrefl > 0) tq_refl_need_indices(name, " HKL reflection data", obj->h, obj->k, obj->l);

  const float* src[TQ_NCOID + 1] = {};
  src[COID_FOBS] = obj->fobs;
  src[COID_SIGF] = obj->sigf;
  src[COID_PHIB] = obj->phase;
  src[COID_FOM] = obj->fom;
  static const struct {
    int id;
    const char* word;
  } kChecked[] = {{COID_FOBS, "FOBS"}, {COID_SIGF, "SIGF"}, {COID_IOBS, "IOBS"},
                  {COID_SIGI, "SIGI"}, {COID_PHIB, "PHIO"}, {COID_HLA, "HLA"},
                  {COID_HLB, "HLB"},   {COID_HLC, "HLC"},   {COID_HLD, "HLD"},
                  {COID_FOM, "FOM"},   {COID_TEST, "TEST"}};
  std::vector<std::string> have;
  for (const auto& c : kChecked)
    if (src[c.id]) have.push_back(c.word);
  for (const auto& c : kChecked)
    if (rd->wanted[c.id] && !src[c.id]) {
      tq_refl_warn_missing_label("HKL", c.id, c.word, have);
    }

  const float* fo = rd->wanted[COID_FOBS] ? src[COID_FOBS] : nullptr;
  const float* sf = rd->wanted[COID_SIGF] ? src[COID_SIGF] : nullptr;
  tq_reject_rules rules = tq_make_reject_rules(reject, res, cell, fo, sf, nullptr, nullptr);
  if (report) rules.report();
  std::vector<tq_refl_source> checked;
  std::vector<tq_refl_column> columns;
  for (int id : {COID_FOBS, COID_SIGF, COID_PHIB, COID_FOM})
    if (rd->wanted[id] && src[id]) {
      checked.push_back({id, src[id]});
      columns.push_back({.id = id, .f = src[id]});
    }
  const tq_refl_kept kept =
      tq_refl_keep_rows(rules, obj->nrefl, obj->h, obj->k, obj->l, checked, "HKL", obj->file_name);
  tq_refl_fill_record(rd, rules, name, kept, obj->h, obj->k, obj->l, columns, obj->nrefl, report);
}
