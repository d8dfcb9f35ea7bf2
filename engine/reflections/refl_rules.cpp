// The resolution and rejection rules shared by the record builders.
#include <algorithm>
#include <cmath>

#include "crystal/crystal.hpp"
#include "reflections/refl_internal.hpp"

namespace {
// A reflection at a limit survives; the limits may come from an earlier
// completion (1/|s| computed through the reciprocal metric), so the test
// allows for rounding between the two computations of d.
constexpr double kLimitTolerance = 1e-9;
}  // namespace

tq_reject_rules tq_make_reject_rules(tqrefreject* reject, const tqresol* res,
                                     const tqcell* cell, const float* fo, const float* sigf,
                                     const float* io, const float* sigi) {
  tq_reject_rules r;
  r.fsig = reject->Fsig;
  r.frms = reject->Frms;
  r.isig = reject->Isig;
  r.irms = reject->Irms;
  r.fo_min = reject->Fo_min;
  r.fsig_on = r.fsig > 0;
  r.frms_on = r.frms > 0;
  r.isig_on = r.isig > 0;
  r.irms_on = r.irms > 0;
  r.high = res->high_res;
  r.low = res->low_res;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.m[i * 3 + j] = cell->orth2frac[i * 4 + j];
  r.fo = fo;
  r.sigf = sigf;
  r.io = io;
  r.sigi = sigi;
  reject->fo_min_tally = {};
  r.tally = &reject->fo_min_tally;
  return r;
}

bool tq_reject_rules::above_fo_min(int i) const {
  if (!fo) return true;
  if (tally) ++tally->tested;
  if (fo[i] >= fo_min) return true;
  // An amplitude of 0 (an intensity of 0 or below, said when it was read)
  // stays out whatever minimum is set: only those above 0 are counted.
  if (tally && fo[i] > 0) {
    tally->least = tally->below == 0 ? fo[i] : std::min(tally->least, double(fo[i]));
    ++tally->below;
  }
  return false;
}

void tq_reject_rules::report() const {
  if (fsig_on) tq_set_hv_data_reject_sigma(fsig);
  if (frms_on) tq_set_hv_data_reject_rms(frms);
  tq_set_hv_data_reject_amplitude(fo_min);
}

void tq_reject_rules::set_rms(int n, const int* list) {
  if (!fo || !sigf) fsig_on = frms_on = false;
  if (!io || !sigi) isig_on = irms_on = false;
  if (n <= 0 || (!frms_on && !irms_on)) return;
  double sf = 0.0, si = 0.0;
  for (int q = 0; q < n; ++q) {
    const int i = list ? list[q] : q;
    if (frms_on) sf += static_cast<double>(fo[i]) * fo[i];
    if (irms_on) si += static_cast<double>(io[i]) * io[i];
  }
  rmsF = std::sqrt(sf / n);
  rmsI = std::sqrt(si / n);
}

bool tq_reject_rules::keep(int i, int h, int k, int l) const {
  if (!above_fo_min(i)) return false;
  return keep_tested(i, h, k, l);
}

bool tq_reject_rules::keep_tested(int i, int h, int k, int l) const {
  const double d = tq_calc_d_spacing(h, k, l, m);
  if (d < high * (1.0 - kLimitTolerance) || d > low * (1.0 + kLimitTolerance)) return false;
  if (fsig_on && std::fabs(sigf[i]) > 1e-5 && std::fabs(fo[i] / sigf[i]) < fsig) return false;
  if (frms_on && std::fabs(fo[i]) > frms * rmsF) return false;
  if (isig_on && std::fabs(sigi[i]) > 1e-5 && std::fabs(io[i] / sigi[i]) < isig) return false;
  if (irms_on && std::fabs(io[i]) > irms * rmsI) return false;
  return true;
}

void tq_report_build_counts(int nfile, int nkept) {
  tq_set_hv_nrefl(nkept);
  tq_set_hv_complete_ratio(nfile > 0 ? static_cast<double>(nkept) / nfile : 0.0);
  std::printf("Total number of reflections input    : %-10d \n", nfile);
  std::printf("Total number of reflections used     : %-10d \n", nkept);
  std::printf("Total number of reflections rejected : %-10d \n", nfile - nkept);
}

int tq_reject_rules::select(int nfile, const int* h, const int* k, const int* l, int* kept) const {
  return select_listed(nfile, nullptr, h, k, l, kept);
}

int tq_reject_rules::select_listed(int nlist, const int* list, const int* h, const int* k,
                                   const int* l, int* kept) const {
  int n = 0;
  for (int q = 0; q < nlist; ++q) {
    const int i = list ? list[q] : q;
    if (!above_fo_min(i)) continue;
    if (h[i] == 0 && k[i] == 0 && l[i] == 0) continue;
    if (keep_tested(i, h[i], k[i], l[i])) kept[n++] = i;
  }
  return n;
}

void tq_refl_warn_dropped(const char* format, const std::string& file, int count,
                          const char* cause, const std::vector<std::string>& items) {
  if (count <= 0) return;
  std::string in;
  for (const std::string& w : items) in += " " + w;
  std::fflush(stdout);
  std::fprintf(stderr,
               "Warning: %d reflection%s of the %s file%s%s%s %s %s (in%s); %s rejected and "
               "counted among the rejected reflections\n",
               count, count == 1 ? "" : "s", format, file.empty() ? "" : " \"", file.c_str(),
               file.empty() ? "" : "\"", count == 1 ? "has" : "have", cause, in.c_str(),
               count == 1 ? "it is" : "they are");
}

int tq_refl_finite_rows(int n, const std::vector<tq_refl_source>& sources, int* rows,
                        const char* format, const std::string& file) {
  // The reflections dropped for an infinite value (and no missing one), and
  // the items it was found in.
  int ninf = 0;
  std::vector<bool> inf_in(sources.size(), false);
  int nrow = 0;
  for (int i = 0; i < n; ++i) {
    bool has_nan = false, has_inf = false;
    for (const tq_refl_source& s : sources) {
      has_nan = has_nan || std::isnan(s.v[i]);
      has_inf = has_inf || std::isinf(s.v[i]);
    }
    if (!has_nan && !has_inf) rows[nrow++] = i;
    if (has_nan || !has_inf) continue;
    ++ninf;
    for (std::size_t s = 0; s < sources.size(); ++s)
      if (std::isinf(sources[s].v[i])) inf_in[s] = true;
  }
  std::vector<std::string> items;
  for (std::size_t s = 0; s < sources.size(); ++s)
    if (inf_in[s]) items.push_back(tq_coid_word(sources[s].id));
  tq_refl_warn_dropped(format, file, ninf, "an infinite value", items);
  return nrow;
}
