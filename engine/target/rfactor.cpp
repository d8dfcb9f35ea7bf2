// R factors of the scaled model amplitudes against Fo, overall and by
// resolution bin, the SIM-target R factors with a fitted linear scale, and the
// R factors the minimisers report in their iteration rows.
//
// They read the scale model (scaling/) and the target's reflection weight, so
// they live here, above both; the record itself is the reflections layer's.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

double damped(double arg) {
  return arg > 50.0 ? 0.0 : std::exp(-arg);
}

// The model's arrays of one partition, when they cover the current data.
const double* partition_row(const tqsftable& t, int j, int nrefl) {
  if (!t.rows || j >= t.ntable || t.nrefl != nrefl) return nullptr;
  return t.rows[j];
}

// Work or free set as a list of indices: the set itself, or every reflection.
struct refl_set {
  const int* idx;
  int n;
};

// A split with its bins must cover the current data before R is binned;
// without one the default split is made: by the flag column when there is
// one (0 free for MTZ data, 1 otherwise), else at random.
void ensure_split(tqcross* c, const tqrefdata* rd) {
  if (c->bin_count && c->nrefl == rd->nrefl && c->order && c->nbin_alloc == c->nbin) return;
  tq_set_work_free_reflection(rd->TEST ? 1 : 0,
                              static_cast<short>(rd->format == TQ_FMT_MTZ ? 0 : 1));
}

}  // namespace

void tq_calc_rfactor() {
  static const char* name = " tq_calc_rfactor():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), name, "tqtargetfunc object has not been created yet.\n");
  if (std::fabs(tf->sw) <= 1e-5) return;
  tqcross* c = tq_need(tq_get_tqcross(), name, "Cross-validation object has not been created \n");
  tqrfactor* rf =
      tq_need(tq_get_tqrfactor(), name, " tqrfactor object has not been created yet.\n");
  tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), name, "Partition system object has not been created \n");
  tqscale* sc = tq_need(tq_get_tqscale(), name, "Linear scaling object has not been created \n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name,
                          "Tolvek: reflection data object has not been created yet \n");
  tqstructfact* sf = tq_need(tq_get_tqstructfact(), name,
                             "Tolvek: structure factor object has not been created yet \n");
  if (rd->nrefl <= 0 || !rd->FOBS || !rd->smod || !rd->s)
    tq_fail(name, "Tolvek: reflection data with Fo have not been built yet \n");
  ensure_split(c, rd);

  const int n = rd->nrefl;
  const double* u = sc->overall_u_aniso;
  // The partitions in the scale model whose rows cover the data, found once;
  // a partition with B = 0 takes its factor exp(-0) = 1 without the call.
  struct part_term {
    const double* a;
    const double* b;
    double k, bfac;
    bool flat;
  };
  const int np = sp->npart < sc->npart ? sp->npart : sc->npart;
  tq_scratch<part_term> parts(static_cast<std::size_t>(np > 0 ? np : 1), "prfc_parts");
  int nterm = 0;
  for (int j = 0; j < np; ++j) {
    if (!sc->need_part_k_scale || !sc->need_part_b_scale || !sc->need_part_k_scale[j] ||
        !sc->need_part_b_scale[j])
      continue;
    const double* ra = partition_row(sf->a_raw, j, n);
    const double* rb = partition_row(sf->b_raw, j, n);
    if (!ra || !rb) continue;
    parts[nterm++] = part_term{ra, rb, sc->part_k[j], sc->part_b[j], sc->part_b[j] == 0.0};
  }
  const bool need_b = sc->need_iso_b_overall_scale != 0;
  const bool need_b1 = sc->need_iso_b1_overall_scale != 0;
  const bool need_u = sc->need_aniso_u_overall_scale != 0;
  const double ok = sc->overall_k, ob = sc->overall_b, ok1 = sc->overall_k1, ob1 = sc->overall_b1;
  auto fcalc = [&](int i) {
    const double d = rd->smod[i] * rd->smod[i] / 4.0;
    const double sx = rd->s[i][0], sy = rd->s[i][1], sz = rd->s[i][2];
    const double e = need_b ? damped(ob * d) : 1.0;
    const double p = need_b1 ? damped(ob1 * d) : 0.0;
    const double g = need_u ? damped(u[0] * sx * sx + u[1] * sy * sy + u[2] * sz * sz +
                                     2 * u[3] * sx * sy + 2 * u[4] * sx * sz + 2 * u[5] * sy * sz)
                            : 1.0;
    double a = 0.0, b = 0.0;
    for (int t = 0; t < nterm; ++t) {
      const part_term& pt = parts[t];
      const double w = pt.k * (pt.flat ? 1.0 : damped(pt.bfac * d));
      a += w * pt.a[i];
      b += w * pt.b[i];
    }
    const double k = ok * e * (1.0 - ok1 * p) * g;
    return std::sqrt((k * a) * (k * a) + (k * b) * (k * b));
  };
  // Every reflection's Fc first, side by side on threads (each on its own);
  // the sums below read them in their order.
  tq_scratch<double> fc_all(static_cast<std::size_t>(n), "prfc_fc");
  double* const fc_made = fc_all.get();
  tq_parallel_for(n, 2048, [&](long i0, long i1) {
    for (long i = i0; i < i1; ++i) fc_made[i] = fcalc(static_cast<int>(i));
  });

  const bool debug = tq_get_verbsys_debug() != 0;
  tq_scratch<double> num(static_cast<std::size_t>(c->nbin), "prfc_num");
  tq_scratch<double> den(static_cast<std::size_t>(c->nbin), "prfc_den");
  auto r_over = [&](refl_set set, double* bins) {
    for (int b = 0; b < c->nbin; ++b) num[b] = den[b] = 0.0;
    double sn = 0.0, sd = 0.0;
    for (int q = 0; q < set.n; ++q) {
      const int i = set.idx[q];
      if (rd->WT && rd->WT[i] < 1e-5) continue;
      const double fo = rd->FOBS[i], diff = std::fabs(fo - fc_made[i]);
      sn += diff;
      sd += fo;
      num[c->refl_bin[i]] += diff;
      den[c->refl_bin[i]] += fo;
    }
    // A bin with no reflection of the set has no R: it is marked -1.0,
    // the record's "not computed", and printed as absent.
    for (int b = 0; b < c->nbin; ++b) bins[b] = den[b] > 0.0 ? num[b] / den[b] : -1.0;
    // Likewise a set with no counted reflection (every weight zero).
    return sd > 0.0 ? sn / sd : -1.0;
  };

  const refl_set work = c->work ? refl_set{c->work, c->nwork} : refl_set{c->order, c->nrefl};
  rf->r = r_over(work, c->bin_r);
  if (rf->r >= 0.0) tq_set_hv_r(rf->r);
  if (debug) {
    std::printf("DEBUG RFACT: RFactor = %10.5f", rf->r);
    for (int b = 0; b < c->nbin; ++b)
      std::printf("DEBUG RFACT: %4d %15.10f %15.10f", b, num[b], den[b]);
  }
  if (c->free) {
    rf->rfree = r_over(refl_set{c->free, c->nfree}, c->bin_rfree);
    if (rf->rfree >= 0.0) {
      tq_set_hv_rfree(rf->rfree);
      tq_set_hv_rfree_error(std::sqrt(rf->rfree / c->nrefl));
    }
    if (debug) {
      std::printf("DEBUG RFACT: RFree = %10.5f", rf->rfree);
      for (int b = 0; b < c->nbin; ++b)
        std::printf("DEBUG RFREE: %4d %15.10f %15.10f", b, num[b], den[b]);
    }
  }
}

void tq_calc_rfactor_sim() {
  static const char* name = " tq_calc_rfactor_sim():";
  tqcross* c = tq_need(tq_get_tqcross(), name, "Cross-validation object has not been created \n");
  tqrfactor* rf =
      tq_need(tq_get_tqrfactor(), name, " tqrfactor object has not been created yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name,
                          "Tolvek: reflection data object has not been created yet \n");
  tqstructfact* sf = tq_need(tq_get_tqstructfact(), name,
                             "Tolvek: structure factor object has not been created yet \n");
  const int n = rd->nrefl;
  const double* ra = partition_row(sf->a_raw, 0, n);
  const double* rb = partition_row(sf->b_raw, 0, n);
  if (n <= 0 || !rd->FOBS || !ra || !rb)
    tq_fail(name, "Tolvek: structure factors of the reflection data have not been computed yet \n");
  ensure_split(c, rd);
  auto r_over = [&](refl_set set) {
    double fofc = 0.0, fcfc = 0.0;
    for (int q = 0; q < set.n; ++q) {
      const int i = set.idx[q];
      if (rd->WT && rd->WT[i] < 1e-5) continue;
      const double fc = std::sqrt(ra[i] * ra[i] + rb[i] * rb[i]);
      fofc += std::fabs(rd->FOBS[i]) * fc;
      fcfc += fc * fc;
    }
    const double k = fcfc > 0.0 ? fofc / fcfc : 0.0;
    double sn = 0.0, sd = 0.0;
    for (int q = 0; q < set.n; ++q) {
      const int i = set.idx[q];
      if (rd->WT && rd->WT[i] < 1e-5) continue;
      const double fc = std::sqrt(ra[i] * ra[i] + rb[i] * rb[i]);
      sn += std::fabs(rd->FOBS[i] - k * fc);
      sd += rd->FOBS[i];
    }
    return sd > 0.0 ? sn / sd : -1.0;  // no counted reflection: no R
  };
  const bool debug = tq_get_verbsys_debug() != 0;
  rf->r = r_over(c->work ? refl_set{c->work, c->nwork} : refl_set{c->order, c->nrefl});
  if (debug) std::printf("DEBUG RFACT SIM: RFactor = %8.5f", rf->r);
  if (c->free) {
    rf->rfree = r_over(refl_set{c->free, c->nfree});
    if (debug) std::printf("DEBUG RFACT SIM: RFree = %8.5f", rf->rfree);
  }
}

void tq_refresh_rfactor() {
  tq_calc_rfactor();
}

void tq_calc_rfactor_hbin() {
  tqcross* c =
      tq_need(tq_get_tqcross(),
              "tq_calc_rfactor_hbin():", "Cross-validation object has not been created \n");
  if (!c->bin_r || c->nbin_alloc <= 0) return;
  const int b = c->nbin_alloc - 1;
  tq_set_hv_r_hb(c->bin_r[b]);
  if (c->nfree > 0 && c->bin_rfree[b] >= 0.0 && c->bin_count[b] > 0) {
    tq_set_hv_rfree_hb(c->bin_rfree[b]);
    tq_set_hv_rfree_error_hb(std::sqrt(c->bin_rfree[b] / c->bin_count[b]));
  }
}

void tq_get_rfactors(double* rfree, double* r, int* has_r, int* has_rfree) {
  *has_r = 0;
  *has_rfree = 0;
  if (!tq_tolvek_exists()) return;
  const tqrfactor* rf = tq_get_tqrfactor();
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  if (!rf || !tf || !(std::fabs(tf->sw) > 1e-5) || rf->rfree < 0.0) return;
  *rfree = rf->rfree;
  *has_rfree = 1;
  if (rf->r >= 0.0) {
    *r = rf->r;
    *has_r = 1;
  }
}

void tq_report_rfactors_for_minimizer(double* rfree, double* r, int* has_r, int* has_rfree) {
  tq_calc_rfactor();
  *rfree = 0.0;
  *r = 0.0;
  tq_get_rfactors(rfree, r, has_r, has_rfree);
}
