// The fitted scale model as one factor per partition and reflection, applied
// to the model structure factors; moving an overall isotropic B into the
// atoms and the stored structure factors.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scale_internal.hpp"
#include "scaling/scaling.hpp"

namespace {

// Turns the fitted parameters in the tqscale record into one multiplier per partition and
// reflection, and applies it to the raw A and B tables to fill the scaled ones. The multipliers
// are stored values, so tq_set_ls_scale_factor has to run after a parameter change and before
// tq_scale_structfactor, which compares the table's counts and not the parameters behind it. Other
// routines move an overall B out of the record into the atoms and the structure factor tables, or
// damp the raw tables in place. The records are shared, so each such change is seen by whatever
// reads them next.
const char* const kNoScale = "tqscale object has not been created \n";

// A per-partition table of per-reflection rows made for npart x nrefl; a
// table made for other counts is freed and made again.
void ensure_sftable(tqsftable& t, int npart, int nrefl, const char* tag, const char* rowtag) {
  if (t.rows && (t.ntable != npart || t.nrefl != nrefl)) {
    // The loop runs to the table's own old count, since npart may already be larger or smaller
    // than the number of rows held.
    for (int i = 0; i < t.ntable; ++i)
      if (t.rows[i]) xfree(t.rows[i]);
    xfree(t.rows);
    t.rows = nullptr;
    t.ntable = 0;
  }
  if (!t.rows) {
    t.rows = static_cast<double**>(xmalloc(sizeof(double*) * npart, tag));
    // Null rows let the loop below tell which rows still need memory, both in a new table and in a
    // kept one with gaps.
    for (int i = 0; i < npart; ++i) t.rows[i] = nullptr;
    t.ntable = npart;
  }
  for (int i = 0; i < npart; ++i)
    if (!t.rows[i]) t.rows[i] = static_cast<double*>(xmalloc(sizeof(double) * nrefl, rowtag));
  t.nrefl = nrefl;
}

// A row counts as present only if its table was made for the current reflection count, so callers
// may index it up to nrefl. The index i must not be negative, as just its upper end is tested.
bool has_row(const tqsftable& t, int i, int nrefl) {
  return t.rows && i < t.ntable && t.rows[i] && t.nrefl == nrefl;
}

}  // namespace

double tq_get_linear_scale_factor(int i, double smod, const double* s) {
  tqscale* sc = tq_get_tqscale();
  if (!sc)
    tq_fail(" tq_get_linear_scale_factor(): ", "tqscale object has not been created yet. \n");
  // With smod = 1/d, this is the s squared over 4 that multiplies a B. For d = 2, smod is 0.5 and
  // q is 0.0625, so a B of 20 gives the argument 1.25.
  const double q = smod * smod / 4.0;
  const double* u = sc->overall_u_aniso;
  const double fB = sc->need_iso_b_overall_scale ? tq_scale_damped(sc->overall_b * q) : 1.0;
  // An unused Babinet term is 0 here, not 1, so that the bracket in the result becomes 1 whatever
  // overall_k1 holds.
  const double fBab = sc->need_iso_b1_overall_scale ? tq_scale_damped(sc->overall_b1 * q) : 0.0;
  // The order of u is 11, 22, 33, 12, 13, 23; each off-diagonal term counts twice because the
  // tensor is symmetric. There is no division by 4, so these are U values with B = 4U.
  const double fU = sc->need_aniso_u_overall_scale
                        ? tq_scale_damped(u[0] * s[0] * s[0] + u[1] * s[1] * s[1] +
                                          u[2] * s[2] * s[2] + 2 * u[3] * s[0] * s[1] +
                                          2 * u[4] * s[0] * s[2] + 2 * u[5] * s[1] * s[2])
                        : 1.0;
  // A partition outside the record's range, or one without both its k and B flags, keeps the
  // factor 1.
  double e = 1.0;
  if (sc->need_part_k_scale && i >= 0 && i < sc->npart && sc->need_part_k_scale[i] &&
      sc->need_part_b_scale[i])
    e = sc->part_k[i] * tq_scale_damped(sc->part_b[i] * q);
  // With overall_k 2, overall_k1 0.5, fBab 0.8 and the other factors 1, the result is 2 * (1 -
  // 0.4) = 1.2.
  return sc->overall_k * fB * (1.0 - sc->overall_k1 * fBab) * fU * e;
}

void tq_set_ls_scale_factor() {
  const char* who = "tq_set_ls_scale_factor():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet \n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet \n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, kNoScale);
  const int P = sp->npart, N = rd->nrefl;
  if (N > 0 && (!rd->smod || !rd->s))
    tq_fail(who, "The reflection data have not been built yet.\n");
  // The table follows the partition and reflection counts.
  if (sc->ls_scale_factor && (sc->nls_scale_factor != P || sc->nrefl != N)) {
    for (int i = 0; i < sc->nls_scale_factor; ++i)
      if (sc->ls_scale_factor[i]) xfree(sc->ls_scale_factor[i]);
    xfree(sc->ls_scale_factor);
    sc->ls_scale_factor = nullptr;
    sc->nls_scale_factor = 0;
  }
  if (P <= 0) return;
  if (!sc->ls_scale_factor) {
    sc->ls_scale_factor = static_cast<double**>(xmalloc(sizeof(double*) * P, "pslsf_ls"));
    for (int i = 0; i < P; ++i) sc->ls_scale_factor[i] = nullptr;
    sc->nls_scale_factor = P;
  }
  // The new count is stored only after the stale check above has compared the old one.
  sc->nrefl = N;
  for (int i = 0; i < P; ++i) {
    if (!sc->ls_scale_factor[i] && N > 0)
      sc->ls_scale_factor[i] = static_cast<double*>(xmalloc(sizeof(double) * N, "pslsf_lsi"));
    for (int j = 0; j < N; ++j)
      sc->ls_scale_factor[i][j] = tq_get_linear_scale_factor(i, rd->smod[j], rd->s[j]);
  }
  tq_note_scale_fitted();
}

void tq_scale_structfactor() {
  const char* who = "tq_scale_structfactor():";
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "refdata object has not been created yet \n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet \n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created \n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, kNoScale);
  const int P = sp->npart, N = rd->nrefl;
  if (P <= 0 || N <= 0) return;
  if (!sc->ls_scale_factor || sc->nls_scale_factor != P || sc->nrefl != N)
    tq_fail(who,
            "The scale factors have not been set for the current partitions and "
            "reflections.\n");
  // All partitions are checked before the scaled tables are resized or written, so a missing raw
  // row stops the run with the earlier scaled values intact.
  for (int i = 0; i < P; ++i)
    if (!has_row(sf->a_raw, i, N) || !has_row(sf->b_raw, i, N))
      tq_fail(who, "The structure factors of partition %d have not been computed yet.\n", i);
  ensure_sftable(sf->a_scaled, P, N, "pss_A", "pss_As");
  ensure_sftable(sf->b_scaled, P, N, "pss_B", "pss_Bs");
  for (int i = 0; i < P; ++i)
    for (int j = 0; j < N; ++j) {
      // A and B take the same factor, so a positive one changes the amplitude and keeps the phase.
      // The raw rows stay unscaled, which lets this be repeated with new factors.
      sf->a_scaled.rows[i][j] = sc->ls_scale_factor[i][j] * sf->a_raw.rows[i][j];
      sf->b_scaled.rows[i][j] = sc->ls_scale_factor[i][j] * sf->b_raw.rows[i][j];
    }
}

// Works in place, so repeated calls add up: b followed by -b restores the values apart from
// rounding.
void tq_apply_biso_to_fc(double b) {
  const char* who = "tq_apply_biso_to_fc():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet \n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet \n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  const int N = rd->nrefl;
  if (N > 0 && !rd->smod) return;
  tqsftable* pairs[6][2] = {{&sf->a_raw, &sf->b_raw},       {&sf->a_fine, &sf->b_fine},
                            {&sf->a_coarse, &sf->b_coarse}, {&sf->a_scaled, &sf->b_scaled},
                            {&sf->a_aux, &sf->b_aux},       {&sf->a_fixed, &sf->b_fixed}};
  for (int i = 0; i < sp->npart; ++i)
    for (auto& pr : pairs) {
      // A pair is damped only when both halves have a current row, so A and B never get out of
      // step.
      if (!has_row(*pr[0], i, N) || !has_row(*pr[1], i, N)) continue;
      for (int j = 0; j < N; ++j) {
        // For b = 20 and smod = 0.5 the factor is exp(-1.25), about 0.287; a negative b raises the
        // amplitudes instead.
        const double d = std::exp(-b * rd->smod[j] * rd->smod[j] / 4.0);
        pr[0]->rows[i][j] *= d;
        pr[1]->rows[i][j] *= d;
      }
    }
}

void tq_assign_biso_to_each_atom() {
  tqscale* sc = tq_need(tq_get_tqscale(), "tq_assign_biso_to_each_atom():", kNoScale);
  if (sc->method == TQ_SCALE_NO_B) return;
  if (sc->method == TQ_SCALE_ANISO || sc->method == TQ_SCALE_MULTI) {
    double* u = sc->overall_u_aniso;
    // The mean of the diagonal is the isotropic part of U, and it moves to overall_b as 4c. A
    // diagonal of 0.5, 0.2, 0.2 gives c = 0.3, leaves 0.2, -0.1, -0.1 and adds 1.2 to B.
    const double c = (u[0] + u[1] + u[2]) / 3.0;
    u[0] -= c;
    u[1] -= c;
    u[2] -= c;
    sc->overall_b += 4.0 * c;
    tq_set_hv_overall_aniso_B(u);
  }
  tq_add_hv_overall_iso_B(sc->overall_b);
  tq_add_biso_to_each_atom(sc->overall_b);
  tq_apply_biso_to_fc(sc->overall_b);
  // Cleared last, because the three calls above read it, and cleared at all so that the B now in
  // the atoms is not applied again. The stored ls_scale_factor table still contains the old B
  // until tq_set_ls_scale_factor runs.
  sc->overall_b = 0.0;
}

// Passes the overall B plus the isotropic part of U to the atoms, negated when sign is -1 and as
// it is for any other value. The record and the structure factors are left alone, so a shift can
// be taken back while the parameters are unchanged.
void tq_shift_atom_b_factor(int* sign) {
  tqscale* sc = tq_need(tq_get_tqscale(), "tq_shift_atom_b_factor():", kNoScale);
  if (sc->method == TQ_SCALE_NO_B) return;
  const double* u = sc->overall_u_aniso;
  const double b = (sc->method == TQ_SCALE_ANISO || sc->method == TQ_SCALE_MULTI)
                       ? 4.0 * (u[0] + u[1] + u[2]) / 3.0
                       : 0.0;
  tq_add_biso_to_each_atom(*sign == -1 ? -(sc->overall_b + b) : sc->overall_b + b);
}

int tq_scale_sf_by_utrace(double utrace) {
  const char* who = "tq_scale_sf_by_utrace():";
  tqscale* sc = tq_need(tq_get_tqscale(), who, kNoScale);
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet \n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created \n");
  tqcross* c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created \n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet \n");
  const int* list;
  int n;
  if (sc->dataset == 2) {
    list = c->work;
    n = c->nwork;
  } else if (sc->dataset == 3) {
    list = c->order;
    n = c->nrefl;
  } else if (sc->dataset == 1) {
    list = c->free;
    n = c->nfree;
  } else {
    // The list and its length have no value on this branch, so the code below relies on tq_fail
    // not returning.
    tq_fail(who, "Not valid choice for choosing reflection data set. \n");
  }
  if (!list || n <= 0) return 0;
  const int N = rd->nrefl;
  for (int p = 0; p < n; ++p) {
    const int h = list[p];
    if (h < 0 || h >= N) continue;
    const double* s = rd->s[h];
    // utrace is on the U scale: 0.3 at a squared length of 0.25 gives 0.075, the same as a B of
    // 1.2 at q = 0.0625.
    const double d = tq_scale_damped(utrace * (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]));
    for (int i = 0; i < sp->npart; ++i) {
      if (!has_row(sf->a_raw, i, N) || !has_row(sf->b_raw, i, N)) continue;
      sf->a_raw.rows[i][h] *= d;
      sf->b_raw.rows[i][h] *= d;
    }
  }
  // This is the length of the list, including entries skipped as out of range.
  return n;
}

// Partition 0 has no entry in pk and pb, so their element 0 belongs to partition 1. Partition
// values are dropped when the record's arrays were made for another count, yet the return value is
// still the current partition count.
int save_back_ls_param(double* k, double* b, double* u, double* k1, double* b1, double* pk,
                       double* pb) {
  const char* who = "save_back_ls_param():";
  tqscale* sc = tq_need(tq_get_tqscale(), who, kNoScale);
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created \n");
  sc->overall_k = *k;
  sc->overall_b = *b;
  for (int c = 0; c < 6; ++c) sc->overall_u_aniso[c] = u[c];
  sc->overall_k1 = *k1;
  sc->overall_b1 = *b1;
  if (sc->part_k && sc->npart == sp->npart)
    for (int i = 1; i < sp->npart; ++i) {
      sc->part_k[i] = pk[i - 1];
      sc->part_b[i] = pb[i - 1];
    }
  return sp->npart;
}
