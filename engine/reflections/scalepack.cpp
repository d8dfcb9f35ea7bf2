// Scalepack reflection files: two header lines, the cell line with the
// space-group name, then "h k l I sigI [I(-h-k-l) sigI(-h-k-l)]" per line.
// Intensities become amplitudes when read and turn back into intensities when
// written (tq_amplitude_from_intensity and its inverse).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "crystal/crystal.hpp"
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

void clear_arrays(scalepackdata* o) {
  tq_refl_release(o->h);
  tq_refl_release(o->k);
  tq_refl_release(o->l);
  tq_refl_release(o->fobs);
  tq_refl_release(o->sigf);
  tq_refl_release(o->fobs_mate);
  tq_refl_release(o->sigf_mate);
  o->nrefl = 0;
}

const char* skip_token(const char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

const char* const kRecordParser = "tq_parser_scalepack_record():";

[[noreturn]] void bad_record(const char* line) {
  tq_fail(kRecordParser, "Failed to parse line: %s \n", line);
}

// The cell and the space-group name of the third line.
void read_cell_line(const std::string& line, scalepackdata* obj) {
  float c[6];
  const char* q = line.c_str();
  for (int i = 0; i < 6 && q; ++i) q = tq_scan_whole_real(q, &c[i]);
  if (q)
    std::memcpy(obj->cell, c, sizeof c);
  else
    tq_warn("Failed to read cell from scalepack reflection file: %s", obj->file_name.c_str());
  const char* p = line.c_str();
  for (int t = 0; t < 6; ++t) p = skip_token(p);
  std::string spg = p;
  while (!spg.empty() && std::isspace(static_cast<unsigned char>(spg.back()))) spg.pop_back();
  if (spg.size() > 79) spg.resize(79);  // the name field holds 79 characters
  obj->spg_name = spg;
}

}  // namespace

scalepackdata* tq_alloc_scalepackdata() {
  return tq_new_record<scalepackdata>("pnrs_spd");
}

void tq_free_scalepackdata(scalepackdata* obj) {
  tq_refl_free_file_record(obj, clear_arrays);
}

scalepackdata* tq_new_scalepackdata() {
  return tq_refl_new_file_record(tq_alloc_scalepackdata, tq_set_refdata_scalepack);
}

void tq_delete_scalepackdata() {
  tq_refl_delete_file_slot(&tqrefdata::scalepackdata, tq_free_scalepackdata);
}

void tq_parser_scalepack_record(const char* line, int* h, int* k, int* l, float* i1, float* s1,
                                float* i2, float* s2) {
  int* idx[3] = {h, k, l};
  const char* q = line;
  for (int* out : idx) {
    long long v = 0;
    if (!(q = tq_refl_scan_int(q, &v))) bad_record(line);
    // The Friedel mate's indices are the negated ones.
    if (v < -tq_refl_kIndexMax || v > tq_refl_kIndexMax)
      tq_fail(kRecordParser, "Index outside +-%lld in line: %s \n", tq_refl_kIndexMax, line);
    *out = static_cast<int>(v);
  }
  // Each number is its whole token.
  auto two_reals = [&](const char* from, float* a, float* b) {
    if (!(from = tq_scan_whole_real(from, a)) || !tq_scan_whole_real(from, b)) bad_record(line);
  };
  two_reals(q, i1, s1);
  const char* p = line;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  for (int t = 0; t < 5; ++t) p = skip_token(p);
  if (*p) {
    two_reals(p, i2, s2);
  } else {
    *i2 = 0.0f;
    *s2 = -1.0f;
  }
}

int tq_read_refdata_scalepack_file(const char* path, scalepackdata* obj) {
  static const char* name = "tq_read_refdata_scalepack_file():";
  clear_arrays(obj);
  obj->file_name = path ? path : "";
  FILE* fp = std::fopen(obj->file_name.c_str(), "r");
  if (!fp) tq_fail(name, "Failed to open scalepack reflection file: %s\n", obj->file_name.c_str());
  const char* file = obj->file_name.c_str();
  std::string line;
  tq_refl_text_line(fp, line, name, file);
  tq_refl_text_line(fp, line, name, file);
  obj->spg_name.clear();
  if (tq_refl_text_line(fp, line, name, file)) read_cell_line(line, obj);
  std::vector<int> h, k, l;
  std::vector<float> v[4];
  while (tq_refl_text_line(fp, line, name, file)) {
    int a = 0, b = 0, c = 0;
    float x[4];
    tq_parser_scalepack_record(line.c_str(), &a, &b, &c, &x[0], &x[1], &x[2], &x[3]);
    h.push_back(a);
    k.push_back(b);
    l.push_back(c);
    for (int j = 0; j < 4; ++j) v[j].push_back(x[j]);
  }
  std::fclose(fp);
  const int n = static_cast<int>(h.size());
  obj->nrefl = n;
  obj->h = tq_refl_array_of<int>(h, "prrsf_h");
  obj->k = tq_refl_array_of<int>(k, "prrsf_k");
  obj->l = tq_refl_array_of<int>(l, "prrsf_l");
  obj->fobs = tq_refl_array<float>(n, "prrsf_f");
  obj->sigf = tq_refl_array<float>(n, "prrsf_sf");
  obj->fobs_mate = tq_refl_array<float>(n, "prrsf_fm");
  obj->sigf_mate = tq_refl_array<float>(n, "prrsf_sfm");
  // A record without a second pair was given 0 and -1 for it: no intensity.
  int absent = 0;
  for (int i = 0; i < n; ++i)
    absent +=
        v[2][static_cast<std::size_t>(i)] == 0.0f && v[3][static_cast<std::size_t>(i)] == -1.0f;
  const int nonpositive =
      tq_amplitudes_from_intensities(n, v[0].data(), v[1].data(), obj->fobs, obj->sigf) +
      tq_amplitudes_from_intensities(n, v[2].data(), v[3].data(), obj->fobs_mate, obj->sigf_mate) -
      absent;
  tq_refl_warn_nonpositive_intensities("scalepack", obj->file_name, nonpositive, 2 * n - absent);
  return 0;
}

void tq_print_scalepackdata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->scalepackdata) return;
  const scalepackdata* o = rd->scalepackdata;
  std::printf("\n\n");
  std::printf("scalepack reflection data file: %s \n", o->file_name.c_str());
  std::printf(" ");
  std::printf("%8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %s \n", o->cell[0], o->cell[1], o->cell[2],
              o->cell[3], o->cell[4], o->cell[5], o->spg_name.c_str());
  for (int i = 0; i < o->nrefl; ++i) {
    float in = 0, sin = 0, im = 0, sim = 0;
    tq_intensity_from_amplitude(o->fobs[i], o->sigf[i], &in, &sin);
    if (o->fobs_mate && o->sigf_mate && o->fobs_mate[i] > 0 && o->sigf_mate[i] > 0) {
      tq_intensity_from_amplitude(o->fobs_mate[i], o->sigf_mate[i], &im, &sim);
      std::printf("%3d %3d %3d %10.3f %10.3f %10.3f %10.3f \n", o->h[i], o->k[i], o->l[i], in, sin,
                  im, sim);
    } else {
      std::printf("%3d %3d %3d %10.3f %10.3f \n", o->h[i], o->k[i], o->l[i], in, sin);
    }
  }
  std::printf(" ");
}

void tq_make_scalepack_obj(scalepackdata* obj, const int* wanted, const std::string* labels) {
  static const char* name = "tq_make_scalepack_obj():";
  if (!obj) tq_fail(name, "scalepackdata object is NULL.\n");
  if (!wanted || !labels) tq_fail(name, "column lables are not set up yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, "refdata object has not been created yet\n");
  if (!rd->FOBS) tq_fail(name, "There is no Fobs data defined yet.\n");
  if (!rd->SIGF) tq_fail(name, "There is no Sigma(Fobs) data defined yet.\n");
  clear_arrays(obj);
  const int n = rd->nrefl;
  obj->nrefl = n;
  obj->h = tq_refl_copy_of<int>(rd->h, n, "pmso_h");
  obj->k = tq_refl_copy_of<int>(rd->k, n, "pmso_k");
  obj->l = tq_refl_copy_of<int>(rd->l, n, "pmso_l");
  obj->fobs = tq_refl_copy_of<float>(rd->FOBS, n, "pmso_f");
  obj->sigf = tq_refl_copy_of<float>(rd->SIGF, n, "pmso_sf");
  if (tqspg* spg = tq_get_tqspg()) obj->spg_name = spg->full_spg_name;
  if (tqcell* cell = tq_get_tqcell())
    for (int i = 0; i < 6; ++i) obj->cell[i] = static_cast<float>(cell->cell[i]);
}

namespace {

// The writer's stop for reflection i, which does not fit a record's fixed
// fields: the cause (an index, or an intensity or sigma too large for its
// 8-character field) and what to do.
[[noreturn]] void fail_unfit(const char* who, const scalepackdata* obj, int i, bool index_fits) {
#define TQ_UNFIT "Reflection %d %d %d does not fit the fixed fields of a scalepack record. \n"
  if (!index_fits)
    tq_fail(who,
            TQ_UNFIT "Its indices lie outside -99..999, the widths of the index fields; write "
                     "the data as MTZ or mmCIF.\n",
            obj->h[i], obj->k[i], obj->l[i]);
  // The largest intensity written (amplitudes squared), against the field.
  constexpr double kFieldMax = 99999.9;
  double largest = 0.0;
  for (int j = 0; j < obj->nrefl; ++j) {
    largest = std::max(largest, double(obj->fobs[j]) * obj->fobs[j]);
    if (obj->fobs_mate && obj->sigf_mate)
      largest = std::max(largest, double(obj->fobs_mate[j]) * obj->fobs_mate[j]);
  }
  const double factor = std::ceil(std::sqrt(largest / kFieldMax) * 10.0) / 10.0;
  tq_fail(who,
          TQ_UNFIT "Scalepack holds intensities (the amplitudes squared) and their sigmas in "
                   "fields of 8 characters, up to %.1f; the largest intensity here is %.6g. "
                   "Write the data as MTZ or mmCIF, which take any value, or divide the "
                   "amplitudes by %.1f or more first.\n",
          obj->h[i], obj->k[i], obj->l[i], kFieldMax, largest, std::max(factor, 1.0));
#undef TQ_UNFIT
}

}  // namespace

void tq_write_refdata_scalepack_file(const scalepackdata* obj, const char* path) {
  static const char* name = "tq_write_refdata_scalepack_file():";
  if (!obj) return;
  tqcell* cell = tq_need(tq_get_tqcell(), name, "tqcell object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), name, "tqspg object has not been created yet \n");
  // The reader splits records at blanks: every number must leave at least
  // one blank in its fixed-width field, or the file would not read back.
  const bool mates = obj->fobs_mate && obj->sigf_mate;
  auto fits_index = [](int v) { return v >= -99 && v <= 999; };
  auto fits_value = [](double v) { return v > -9999.95 && v < 99999.95; };
  for (int i = 0; i < obj->nrefl; ++i) {
    bool ok = fits_index(obj->h[i]) && fits_index(obj->k[i]) && fits_index(obj->l[i]);
    float in = 0, sin = 0;
    tq_intensity_from_amplitude(obj->fobs[i], obj->sigf[i], &in, &sin);
    ok = ok && fits_value(in) && fits_value(sin);
    if (mates) {
      tq_intensity_from_amplitude(obj->fobs_mate[i], obj->sigf_mate[i], &in, &sin);
      ok = ok && fits_value(in) && fits_value(sin);
    }
    if (!ok) fail_unfit(name, obj, i, fits_index(obj->h[i]) && fits_index(obj->k[i]) &&
                                          fits_index(obj->l[i]));
  }
  FILE* fp = tq_open_output(path, false);
  if (!fp) tq_fail(name, "Failed to open file \"%s\" ", path);
  std::fprintf(fp, "1\n");
  std::fprintf(fp, "-987\n");
  std::fprintf(fp, "%8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %s \n", cell->cell[0], cell->cell[1],
               cell->cell[2], cell->cell[3], cell->cell[4], cell->cell[5],
               spg->full_spg_name.c_str());
  for (int i = 0; i < obj->nrefl; ++i) {
    float in = 0, sin = 0;
    tq_intensity_from_amplitude(obj->fobs[i], obj->sigf[i], &in, &sin);
    if (mates) {
      float im = 0, sim = 0;
      tq_intensity_from_amplitude(obj->fobs_mate[i], obj->sigf_mate[i], &im, &sim);
      std::fprintf(fp, "%4d%4d%4d%8.1f%8.1f%8.1f%8.1f\n", obj->h[i], obj->k[i], obj->l[i], in, sin,
                   im, sim);
    } else {
      std::fprintf(fp, "%4d%4d%4d%8.1f%8.1f\n", obj->h[i], obj->k[i], obj->l[i], in, sin);
    }
  }
  if (!tq_close_output(fp)) tq_fail(name, "Failed to write file \"%s\" \n", path);
}

void tq_build_tqrefdata_scalepack(tqrefdata* rd, tqrefreject* reject, int report) {
  static const char* name = " tq_build_tqrefdata_scalepack():";
  if (!rd) tq_fail(name, " The reflection data object has not been created yet \n");
  const scalepackdata* obj = rd->scalepackdata;
  if (!obj) tq_fail(name, " ScalePack reflection data object has been created yet. \n");
  const auto [res, cell] = tq_refl_build_needs(name, reject);
  if (obj->nrefl > 0)
    tq_refl_need_indices(name, " ScalePack reflection data", obj->h, obj->k, obj->l);
  std::vector<std::string> have;
  if (obj->fobs) have.push_back("FOBS");
  if (obj->sigf) have.push_back("SIGF");
  if (rd->wanted[COID_FOBS] && !obj->fobs) {
    tq_refl_warn_missing_label("scalepack", COID_FOBS, "FOBS", have);
  }
  if (rd->wanted[COID_SIGF] && !obj->sigf) {
    tq_refl_warn_missing_label("scalepack", COID_SIGF, "SIGF", have);
  }

  // FOBS and SIGF are sources whether or not they are wanted.
  tq_reject_rules rules =
      tq_make_reject_rules(reject, res, cell, obj->fobs, obj->sigf, nullptr, nullptr);
  if (report) rules.report();
  const int nfile = obj->nrefl;
  std::vector<tq_refl_source> checked;
  if (obj->fobs) checked.push_back({COID_FOBS, obj->fobs});
  if (obj->sigf) checked.push_back({COID_SIGF, obj->sigf});
  // Each kept reflection may bring its Friedel mate, so the copy is this
  // reader's own.
  const tq_refl_kept kept_rows = tq_refl_keep_rows(rules, nfile, obj->h, obj->k, obj->l, checked,
                                                   "scalepack", obj->file_name);
  const int nkept = kept_rows.nkept;
  const int* kept = kept_rows.rows.get();
  if (nkept == 0) rules.fail_none_kept(name, " There is no reflection survived. \n");

  const bool want_f = rd->wanted[COID_FOBS] && obj->fobs;
  const bool want_s = rd->wanted[COID_SIGF] && obj->sigf;
  const int cap = 2 * nkept;
  rd->h = tq_refl_array<int>(cap, "pbps_h");
  rd->k = tq_refl_array<int>(cap, "pbps_k");
  rd->l = tq_refl_array<int>(cap, "pbps_l");
  if (want_f) rd->FOBS = tq_refl_array<float>(cap, "pbps_f");
  if (want_s) rd->SIGF = tq_refl_array<float>(cap, "pbps_sf");
  const double fmin = std::max(0.1, rules.fo_min), smin = std::max(0.1, reject->Fsig);
  int n = 0;
  for (int q = 0; q < nkept; ++q) {
    const int i = kept[q];
    rd->h[n] = obj->h[i];
    rd->k[n] = obj->k[i];
    rd->l[n] = obj->l[i];
    if (want_f) rd->FOBS[n] = obj->fobs[i];
    if (want_s) rd->SIGF[n] = obj->sigf[i];
    ++n;
    const bool mate = obj->fobs_mate && obj->sigf_mate && std::isfinite(obj->fobs_mate[i]) &&
                      std::isfinite(obj->sigf_mate[i]) &&
                      ((rd->wanted[COID_FOBS] && obj->fobs_mate[i] > fmin) ||
                       (rd->wanted[COID_SIGF] && obj->sigf_mate[i] > smin));
    if (mate) {
      rd->h[n] = -obj->h[i];
      rd->k[n] = -obj->k[i];
      rd->l[n] = -obj->l[i];
      if (want_f) rd->FOBS[n] = obj->fobs_mate[i];
      if (want_s) rd->SIGF[n] = obj->sigf_mate[i];
      ++n;
    }
  }
  rd->nrefl = n;
  if (report) tq_report_build_counts(2 * nfile, n);
}
