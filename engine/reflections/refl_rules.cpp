// The resolution and rejection rules shared by the record builders, and the
// build tail they share: the finite pass, the selection and the copy into the
// reflection record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "reflections/refl_internal.hpp"

namespace {
// A reflection at a limit survives. A limit is known only to the rounding of
// its road: XCRY RESO keeps it in single precision (half a unit in the last
// place: 2^-24 of it), and tolvekmap writes it into RESO with six decimals
// (5e-7 A); d itself comes from the reciprocal metric, a few units in the
// last place of a double. A reflection within that rounding of a limit is at
// it (RESO 5.05, stored as 5.0500002, keeps the 5.05 A reflection).
double limit_slack(double limit) {
  return std::fabs(limit) * 0x1p-23 + 5e-7;
}

// The kept rows are copied into the record side by side on the threads, this
// many a range at least (fresh arrays: the copy is mostly first touches).
constexpr long kCopyGrain = 16384;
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
  r.absences = tq_make_absence_rule();
  r.measure = fo ? fo : io;
  r.measure_id = fo ? COID_FOBS : io ? COID_IOBS : 0;
  reject->absent_tally = {};
  r.absent_tally = &reject->absent_tally;
  return r;
}

bool tq_reject_rules::above_fo_min(int i) const {
  ++seen.tested;
  if (!fo) return true;
  if (fo_from_intensities) {
    if (fo[i] > 0) return true;
    ++seen.nonpositive;
    return false;
  }
  if (tally) ++tally->tested;
  if (fo[i] >= fo_min) return true;
  ++seen.below_min;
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
  return keep_at(i, h, k, l, tq_calc_d_spacing(h, k, l, m));
}

bool tq_reject_rules::keep_at(int i, int h, int k, int l, double d) const {
  if (absences.absent(h, k, l)) {
    ++seen.tested;
    ++seen.absent;
    if (absent_tally) {
      tq_absent_tally& t = *absent_tally;
      ++t.count;
      t.item = measure_id;
      if (measure) t.largest = std::max(t.largest, std::fabs(double(measure[i])));
    }
    return false;
  }
  if (!above_fo_min(i)) return false;
  return keep_tested(i, d);
}

bool tq_reject_rules::keep_tested(int i, double d) const {
  const int reached = seen.tested - seen.below_min - seen.nonpositive;
  if (reached == 1 || d < seen.dmin) seen.dmin = d;
  if (reached == 1 || d > seen.dmax) seen.dmax = d;
  if (d < high - limit_slack(high) || d > low + limit_slack(low))
    return ++seen.outside, false;
  if (fsig_on && std::fabs(sigf[i]) > 1e-5 && std::fabs(fo[i] / sigf[i]) < fsig)
    return ++seen.sigma, false;
  if (frms_on && std::fabs(fo[i]) > frms * rmsF) return ++seen.rms, false;
  if (isig_on && std::fabs(sigi[i]) > 1e-5 && std::fabs(io[i] / sigi[i]) < isig)
    return ++seen.sigma, false;
  if (irms_on && std::fabs(io[i]) > irms * rmsI) return ++seen.rms, false;
  return true;
}

void tq_reject_rules::fail_none_kept(const char* who, const char* text) const {
  const rule_tally& t = seen;
  if (t.tested == 0)
    tq_fail(who,
            "%sThe file gave no reflection to keep: it holds none, or every one lacks a value "
            "the read asked for (or is 0 0 0).\n",
            text);
  // Each rule that turned reflections away: how many, in words, and what to
  // change; the remedy given is that of the rule that took the most.
  struct cause {
    int count;
    std::string what;
    const char* todo;
  };
  char buf[300];
  std::vector<cause> causes;
  std::snprintf(buf, sizeof buf, "have Fo below the minimum %g", fo_min);
  causes.push_back({t.below_min, buf, "lower the Fo minimum (XCRY REJECT amplitude minimum=)"});
  // No Fo minimum keeps these: an amplitude is made of an intensity above 0 only.
  causes.push_back({t.nonpositive,
                    "have an intensity of 0 or below, of which no amplitude is made (F = 0)",
                    "read data with intensities above 0 (check that the file and its columns "
                    "are the measured intensities), or give FOBS amplitudes made of these "
                    "intensities by a program that treats weak and negative ones (French and "
                    "Wilson's method)"});
  // The data's span shown within itself (3 decimals, the lowest d rounded up
  // and the highest down), so that it never seems to touch a limit it misses.
  std::snprintf(buf, sizeof buf,
                "lie outside the resolution limits in force, %g to %g A, while the data span "
                "%.3f to %.3f A",
                high, low, std::ceil(t.dmin * 1000.0) / 1000.0,
                std::floor(t.dmax * 1000.0) / 1000.0);
  causes.push_back({t.outside, buf,
                    "give XCRY RESO limits that overlap the data (one number on RESO is the "
                    "high-resolution limit and leaves the low one at 99999 A)"});
  std::snprintf(buf, sizeof buf, "fall under the sigma cut-off %g", fsig_on ? fsig : isig);
  causes.push_back({t.sigma, buf, "lower the sigma cut-off (XCRY REJECT sigcut=)"});
  std::snprintf(buf, sizeof buf, "lie over the rms cut-off %g", frms_on ? frms : irms);
  causes.push_back({t.rms, buf, "raise the rms cut-off (XCRY REJECT rmscut=)"});
  causes.push_back({t.absent, "are systematically absent in the space group",
                    "check the space group (XCRY SPGNAME) against the data"});
  std::string said;
  const cause* most = &causes[0];
  for (const cause& c : causes) {
    if (c.count == 0) continue;
    said += (said.empty() ? "" : "; ") + std::to_string(c.count) + " " + c.what;
    if (c.count > most->count) most = &c;
  }
  tq_fail(who, "%sOf the %d reflections read, %s: none is left. To keep them, %s.\n", text,
          t.tested, said.c_str(), most->todo);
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
  if (nlist <= 0) return 0;
  // The d-spacings, the costly part, side by side on the threads; the rules
  // then run in order, counting what they turn away.
  tq_scratch<double> d(static_cast<std::size_t>(nlist), "pbrt_d");
  tq_parallel_for(nlist, kCopyGrain, [&](long q0, long q1) {
    for (long q = q0; q < q1; ++q) {
      const int i = list ? list[q] : static_cast<int>(q);
      d[static_cast<std::size_t>(q)] = tq_calc_d_spacing(h[i], k[i], l[i], m);
    }
  });
  int n = 0;
  for (int q = 0; q < nlist; ++q) {
    const int i = list ? list[q] : q;
    // keep() tests the Fo minimum first, so that it counts what it turns away.
    if (h[i] == 0 && k[i] == 0 && l[i] == 0) continue;
    if (keep_at(i, h[i], k[i], l[i], d[static_cast<std::size_t>(q)])) kept[n++] = i;
  }
  return n;
}

void tq_refl_warn_dropped(const char* format, const std::string& file, int count,
                          const char* cause, const std::vector<std::string>& items) {
  if (count <= 0) return;
  std::string in;
  for (const std::string& w : items) in += " " + w;
  tq_warn("%d reflection%s of the %s file%s%s%s %s %s (in%s); %s rejected and counted among "
          "the rejected reflections",
          count, count == 1 ? "" : "s", format, file.empty() ? "" : " \"", file.c_str(),
          file.empty() ? "" : "\"", count == 1 ? "has" : "have", cause, in.c_str(),
          count == 1 ? "it is" : "they are");
}

int tq_refl_finite_rows(int n, const std::vector<tq_refl_source>& sources, int* rows,
                        const char* format, const std::string& file, const int* list,
                        std::optional<float> missing) {
  auto is_missing = [&](float v) { return std::isnan(v) || (missing && v == *missing); };
  // The reflections dropped for an infinite value (and no missing one), and
  // the items it was found in.
  int ninf = 0;
  std::vector<bool> inf_in(sources.size(), false);
  int nrow = 0;
  for (int q = 0; q < n; ++q) {
    const int i = list ? list[q] : q;
    bool has_missing = false, has_inf = false;
    for (const tq_refl_source& s : sources) {
      has_missing = has_missing || is_missing(s.v[i]);
      has_inf = has_inf || std::isinf(s.v[i]);
    }
    if (!has_missing && !has_inf) rows[nrow++] = i;
    if (has_missing || !has_inf) continue;
    ++ninf;
    for (std::size_t s = 0; s < sources.size(); ++s)
      if (std::isinf(sources[s].v[i])) inf_in[s] = true;
  }
  std::vector<std::string> items;
  for (std::size_t s = 0; s < sources.size(); ++s)
    if (inf_in[s])
      items.push_back(std::string(tq_coid_word(sources[s].id)) +
                      (sources[s].label ? std::string("=") + sources[s].label : std::string()));
  tq_refl_warn_dropped(format, file, ninf, "an infinite value", items);
  return nrow;
}

tq_refl_kept tq_refl_keep_rows(tq_reject_rules& rules, int nfile, const int* h, const int* k,
                               const int* l, const std::vector<tq_refl_source>& checked,
                               const char* format, const std::string& file, const int* list,
                               std::optional<float> missing) {
  tq_refl_kept kept;
  tq_scratch<int> finite(static_cast<std::size_t>(nfile), "pbrt_fn");
  kept.nfinite = tq_refl_finite_rows(nfile, checked, finite.get(), format, file, list, missing);
  rules.set_rms(kept.nfinite, finite.get());
  kept.rows.reset(static_cast<std::size_t>(nfile), "pbrt_kp");
  kept.nkept = rules.select_listed(kept.nfinite, finite.get(), h, k, l, kept.rows.get());
  return kept;
}

namespace {

// Free flags read as reals (an MTZ column) become the 16-bit flags of the
// record only when each is a whole number that fits: 65536 would wrap to 0,
// the free set, and 0.4 would round to it. The stop names the column, how
// many flags of the kept reflections fail and the first of them.
void check_real_flags(const tqrefdata* rd, const char* name, const int* rows, int n,
                      const tq_refl_column& c) {
  int bad = 0, first = -1;
  for (int q = 0; q < n; ++q) {
    const double v = c.f[rows[q]];
    if (v >= -32768.0 && v <= 32767.0 && v == std::trunc(v)) continue;
    if (bad++ == 0) first = q;
  }
  if (bad == 0) return;
  const std::string column =
      c.label && *c.label ? std::string(" (column ") + c.label + ")" : std::string();
  tq_fail(name,
          " %d free flag%s of TEST%s %s not a whole number within -32768..32767, the range of "
          "a free flag; the first is %.10g, of reflection %d %d %d. Give TEST= a column of "
          "free flags. \n",
          bad, bad == 1 ? "" : "s", column.c_str(), bad == 1 ? "is" : "are",
          static_cast<double>(c.f[rows[first]]), rd->h[first], rd->k[first], rd->l[first]);
}

}  // namespace

void tq_refl_copy_columns(tqrefdata* rd, const char* name, const int* rows, int n,
                          const std::vector<tq_refl_column>& columns) {
  for (const tq_refl_column& c : columns) {
    if (c.id == COID_TEST && !c.s && !c.i) check_real_flags(rd, name, rows, n, c);
    if (c.id == COID_TEST) {
      short* a = rd->TEST = tq_refl_array<short>(n, "pbrt_test");
      for (int q = 0; q < n; ++q) {
        const int i = rows[q];
        if (c.s) {
          a[q] = c.s[i];
        } else if (c.i) {
          if (!tq_refl_fits<short>(c.i[i]))
            tq_fail(name, " TEST value %d of reflection %d %d %d does not fit its 16-bit field \n",
                    c.i[i], rd->h[q], rd->k[q], rd->l[q]);
          a[q] = static_cast<short>(c.i[i]);
        } else {
          a[q] = static_cast<short>(c.f[i]);  // a whole number that fits (check_real_flags)
        }
      }
    } else if (int** islot = tq_coid_int_slot(rd, c.id)) {
      int* a = *islot = tq_refl_array<int>(n, "pbrt_int");
      tq_parallel_for(n, kCopyGrain, [&](long q0, long q1) {
        for (long q = q0; q < q1; ++q) a[q] = c.i ? c.i[rows[q]] : static_cast<int>(c.f[rows[q]]);
      });
    } else if (float** fslot = tq_coid_float_slot(rd, c.id)) {
      float* a = *fslot = tq_refl_array<float>(n, "pbrt_col");
      tq_parallel_for(n, kCopyGrain, [&](long q0, long q1) {
        for (long q = q0; q < q1; ++q) a[q] = c.f[rows[q]];
      });
    }
  }
}

void tq_refl_fill_record(tqrefdata* rd, const tq_reject_rules& rules, const char* name,
                         const tq_refl_kept& kept, const int* h, const int* k, const int* l,
                         const std::vector<tq_refl_column>& columns, int nfile, int report) {
  const int n = kept.nkept;
  if (n == 0) rules.fail_none_kept(name, " There is no reflection survived. \n");
  const int* rows = kept.rows.get();
  rd->nrefl = n;
  rd->h = tq_refl_array<int>(n, "pbrt_h");
  rd->k = tq_refl_array<int>(n, "pbrt_k");
  rd->l = tq_refl_array<int>(n, "pbrt_l");
  tq_parallel_for(n, kCopyGrain, [&](long q0, long q1) {
    for (long q = q0; q < q1; ++q) {
      rd->h[q] = h[rows[q]];
      rd->k[q] = k[rows[q]];
      rd->l[q] = l[rows[q]];
    }
  });
  tq_refl_copy_columns(rd, name, rows, n, columns);
  if (report) tq_report_build_counts(nfile, n);
}

void tq_refl_columns::take_amplitudes(const float* f, const float* sf) {
  auto amplitude = [](int id) { return id == COID_FOBS || id == COID_SIGF; };
  std::erase_if(checked, [&](const tq_refl_source& c) { return amplitude(c.id); });
  std::erase_if(copied, [&](const tq_refl_column& c) { return amplitude(c.id); });
  checked.insert(checked.begin(), {{COID_FOBS, f}, {COID_SIGF, sf}});
  copied.insert(copied.begin(), {{.id = COID_FOBS, .f = f}, {.id = COID_SIGF, .f = sf}});
}

bool tq_refl_amplitudes_of_intensities(tqrefdata* rd, tq_reject_rules& rules,
                                       const tq_refl_intensities& given,
                                       tq_refl_made_amplitudes& made, tq_refl_columns& columns) {
  const int n = given.n;
  const float *io = given.io, *sigi = given.sigi;
  if (rules.fo || !io || !sigi || n <= 0) return false;
  made.f.reset(static_cast<std::size_t>(n), "pbrt_fo");
  made.sf.reset(static_cast<std::size_t>(n), "pbrt_sf");
  made.nonpositive = tq_amplitudes_from_intensities(n, io, sigi, made.f.get(), made.sf.get());
  rules.fo = made.f.get();
  rules.sigf = made.sf.get();
  rules.fo_from_intensities = true;
  rules.measure = rules.fo;
  rules.measure_id = COID_FOBS;
  columns.take_amplitudes(rules.fo, rules.sigf);
  if (given.format && made.nonpositive > 0 &&
      (rd->read_id == 0 || rd->amplitudes_said != rd->read_id)) {
    rd->amplitudes_said = rd->read_id;
    tq_refl_warn_nonpositive_intensities(given.format, given.file, made.nonpositive, n);
  }
  return true;
}
