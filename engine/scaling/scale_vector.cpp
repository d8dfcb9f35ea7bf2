// The parameter vector the scale fit's minimisers move: the refined
// parameters of the scaling record in a fixed order (the anisotropic block
// reduced by the crystal system, tied components set together on upload),
// the bounds held after every upload, and the callbacks that upload a point
// and evaluate the target there.
#include <cmath>
#include <functional>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "scaling/scale_internal.hpp"
#include "scaling/scaling.hpp"

namespace {

// Maps the refined parameters of the scaling record to a flat vector and back. One walk over the
// record gives each parameter its index, and counting, download, upload, shifts and bounds all go
// through it, so they agree only while the flags, the crystal system and the partition count stay
// the same. The caller sizes its arrays with the count, and the evaluation callbacks then write a
// point into the shared record, clamp it and compute the target from there. After clamping, the
// record and the caller's vector can differ.
const char* const kNoScale = "tqscale object has not been created \n";
const char* const kNoPart = "tqsyspart object has not been created \n";
const char* const kNoSpg = "tqspg object has not been created yet \n";

tqscale* scale_or_stop(const char* who) {
  return tq_need(tq_get_tqscale(), who, kNoScale);
}
tqsyspart* part_or_stop(const char* who) {
  return tq_need(tq_get_tqsyspart(), who, kNoPart);
}

// Both flags must be nonzero; a parameter failing either has no entry in the vector, and uploads
// leave its record value alone.
bool refined(int need, int fit) {
  return need && fit;
}

// Visits the refined parameters in vector order: visit(pointer to the record
// value, or null for an anisotropic entry e with its ties).
template <class Scalar, class Aniso>
int walk_params(tqscale* sc, int npart, int cs, Scalar scalar, Aniso aniso) {
  // The index advances only for refined entries, so switching one off moves all later ones down.
  // With overall_k, overall_b, two tied sets and both scales of two partitions refined, they take
  // 0, 1, 2-3, then 4-5 for partition 0 and 6-7 for partition 1, and the count is 8.
  int n = 0;
  if (refined(sc->need_k_overall_scale, sc->fit_k_overall_scale)) scalar(n++, &sc->overall_k);
  if (refined(sc->need_iso_b_overall_scale, sc->fit_iso_b_overall_scale))
    scalar(n++, &sc->overall_b);
  if (refined(sc->need_iso_k1_overall_scale, sc->fit_iso_k1_overall_scale))
    scalar(n++, &sc->overall_k1);
  if (refined(sc->need_iso_b1_overall_scale, sc->fit_iso_b1_overall_scale))
    scalar(n++, &sc->overall_b1);
  if (refined(sc->need_aniso_u_overall_scale, sc->fit_aniso_u_overall_scale)) {
    const tq_aniso_ties& t = tq_scale_aniso_ties(cs);
    for (int e = 0; e < t.n; ++e) aniso(n++, t.nset[e], t.comp[e]);
  }
  for (int i = 0; i < npart; ++i) {
    if (refined(sc->need_part_k_scale[i], sc->fit_part_k_scale[i])) scalar(n++, &sc->part_k[i]);
    if (refined(sc->need_part_b_scale[i], sc->fit_part_b_scale[i])) scalar(n++, &sc->part_b[i]);
  }
  return n;
}

// The record and partition count for the parameter-vector routines; the
// per-partition arrays must match the partitions.
struct vec_ctx {
  tqscale* sc;
  int npart;
  int cs;
};
vec_ctx vector_context(const char* who) {
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  const int cs = tq_need(tq_get_tqspg(), who, kNoSpg)->crystal_system_id;
  // The walk indexes the per-partition arrays unchecked up to npart, so a missing or differently
  // sized set has to fail here first.
  if (!sc->part_k || sc->npart != sp->npart)
    tq_fail(who, "The scale parameters have not been set up for the %d partitions.\n", sp->npart);
  return {sc, sp->npart, cs};
}

void check_count(const char* who, int want, int n) {
  // A count that no longer matches would make the walk run past the caller's array or leave part
  // of it unused.
  if (want != n) tq_fail(who, "The variable dimension has been changed.\n");
}

}  // namespace

int tq_cnt_tqscale_nparm() {
  const vec_ctx c = vector_context("tq_cnt_tqscale_nparm():");
  // Empty visitors leave just the counting, so the count cannot drift from the order used by the
  // transfers.
  return walk_params(
      c.sc, c.npart, c.cs, [](int, double*) {}, [](int, int, const int*) {});
}

int tq_has_tqscale_refine_param() {
  const char* who = "tq_has_tqscale_refine_param():";
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  if (refined(sc->need_k_overall_scale, sc->fit_k_overall_scale) ||
      refined(sc->need_iso_b_overall_scale, sc->fit_iso_b_overall_scale) ||
      refined(sc->need_iso_k1_overall_scale, sc->fit_iso_k1_overall_scale) ||
      refined(sc->need_iso_b1_overall_scale, sc->fit_iso_b1_overall_scale) ||
      refined(sc->need_aniso_u_overall_scale, sc->fit_aniso_u_overall_scale))
    return 1;
  // Unlike vector_context, this treats absent or mismatched partition arrays as nothing to refine
  // instead of failing.
  if (!sc->need_part_k_scale || sc->npart != sp->npart) return 0;
  for (int i = 0; i < sp->npart; ++i)
    if (refined(sc->need_part_k_scale[i], sc->fit_part_k_scale[i]) ||
        refined(sc->need_part_b_scale[i], sc->fit_part_b_scale[i]))
      return 1;
  return 0;
}

int tq_download_tqscale_parm(int n, double* x) {
  const char* who = "tq_download_tqscale_parm():";
  const vec_ctx c = vector_context(who);
  check_count(who, tq_cnt_tqscale_nparm(), n);
  tqscale* sc = c.sc;
  // A tied set is read through its first component alone, which relies on its components being
  // equal, as an upload leaves them.
  walk_params(
      sc, c.npart, c.cs, [&](int i, double* v) { x[i] = *v; },
      [&](int i, int, const int* comp) { x[i] = sc->overall_u_aniso[comp[0]]; });
  return n;
}

// Writes the point exactly as given, without bounds; tq_upload_tqscale_parm adds the clamping.
void tq_upload_tqscale_parm_core(int n, double* x) {
  const char* who = "tq_upload_tqscale_parm_core():";
  const vec_ctx c = vector_context(who);
  check_count(who, tq_cnt_tqscale_nparm(), n);
  tqscale* sc = c.sc;
  walk_params(
      sc, c.npart, c.cs, [&](int i, double* v) { *v = x[i]; },
      [&](int i, int nset, const int* comp) {
        for (int k = 0; k < nset; ++k) sc->overall_u_aniso[comp[k]] = x[i];
      });
}

// Clamping changes the record but not x: with overall_b_max at 100, an entry of 120 is stored as
// 100 while x still holds 120.
void tq_upload_tqscale_parm(int n, double* x) {
  tq_upload_tqscale_parm_core(n, x);
  tq_limit_tqscale_parm();
}

// The bounds tq_limit_tqscale_parm holds each entry of the parameter vector
// to (infinite for the unbounded ones).
void tq_scale_parameter_bounds(int n, double* lo, double* hi) {
  const vec_ctx c = vector_context("tq_limit_tqscale_parm():");
  tqscale* sc = c.sc;
  // Everything starts unbounded, so overall_k, part_k and the anisotropic entries need no case
  // below.
  for (int i = 0; i < n; ++i) {
    lo[i] = -HUGE_VAL;
    hi[i] = HUGE_VAL;
  }
  walk_params(
      sc, c.npart, c.cs,
      [&](int i, double* v) {
        // The visitor receives only an address, so the parameter is recognised by comparing it
        // with the record's fields.
        if (v == &sc->overall_b) {
          lo[i] = sc->overall_b_min;
          hi[i] = sc->overall_b_max;
        } else if (v == &sc->overall_k1) {
          lo[i] = sc->overall_k1_min;
          hi[i] = sc->overall_k1_max;
        } else if (v == &sc->overall_b1) {
          lo[i] = sc->overall_b1_min;
          hi[i] = sc->overall_b1_max;
        } else if (!std::less<const double*>()(v, sc->part_b) &&
                   std::less<const double*>()(v, sc->part_b + c.npart)) {
          // std::less orders pointers into unrelated objects consistently, which the built-in
          // comparison does not guarantee.
          lo[i] = sc->part_b_min;
          hi[i] = sc->part_b_max;
        }
      },
      [](int, int, const int*) {});
}

int tq_limit_tqscale_parm() {
  const char* who = "tq_limit_tqscale_parm():";
  tqscale* sc = scale_or_stop(who);
  tqsyspart* sp = part_or_stop(who);
  // A NaN fails both comparisons and passes through unchanged.
  auto clamp = [](double& v, double lo, double hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
  };
  if (refined(sc->need_iso_b_overall_scale, sc->fit_iso_b_overall_scale))
    clamp(sc->overall_b, sc->overall_b_min, sc->overall_b_max);
  if (refined(sc->need_iso_k1_overall_scale, sc->fit_iso_k1_overall_scale))
    clamp(sc->overall_k1, sc->overall_k1_min, sc->overall_k1_max);
  if (refined(sc->need_iso_b1_overall_scale, sc->fit_iso_b1_overall_scale))
    clamp(sc->overall_b1, sc->overall_b1_min, sc->overall_b1_max);
  // Partition B values are skipped, not reported, when their array is missing or its size differs.
  if (sc->part_b && sc->npart == sp->npart)
    for (int i = 0; i < sp->npart; ++i)
      if (refined(sc->need_part_b_scale[i], sc->fit_part_b_scale[i]))
        clamp(sc->part_b[i], sc->part_b_min, sc->part_b_max);
  return sp->npart;
}

void tq_apply_ls_shifts(int* n, double* step, double* shifts) {
  const char* who = "tq_apply_ls_shifts():";
  const vec_ctx c = vector_context(who);
  check_count(who, tq_cnt_tqscale_nparm(), *n);
  tqscale* sc = c.sc;
  walk_params(
      sc, c.npart, c.cs, [&](int i, double* v) { *v += *step * shifts[i]; },
      [&](int i, int nset, const int* comp) {
        // The sum is taken once before the loop, since the loop overwrites comp[0]; recomputing it
        // inside would add the shift again for each tied component.
        const double v = sc->overall_u_aniso[comp[0]] + *step * shifts[i];
        for (int k = 0; k < nset; ++k) sc->overall_u_aniso[comp[k]] = v;
      });
  tq_limit_tqscale_parm();
}

// The value and gradient belong to the clamped point in the record, which may not be the x passed
// in.
void tq_tqscale_cg_eval(int* n, double* x, double* f, double* g) {
  tq_upload_tqscale_parm(*n, x);
  tq_calc_tqscale_fgh(*n, 1, 0, f, g, nullptr);
}

void tq_tqscale_fgh_outer(int* n, int* want_value, int* want_gradient, int* want_hessian, double* x,
                          double* f, double* g, double* H) {
  tq_upload_tqscale_parm(*n, x);
  // The Hessian is built from the gradient, so asking for either one requires it.
  const bool need_g = *want_gradient || *want_hessian;
  // Value and gradient go to local storage first, so f and g are written only when wanted; the
  // length is at least 1 even for n of 0.
  tq_scratch<double> gs(*n > 0 ? *n : 1, "pof_g");
  double value = 0.0;
  tq_calc_tqscale_fgh(*n, need_g ? 1 : 0, 0, &value, gs.get(), nullptr);
  if (*want_value) *f = value;
  if (*want_gradient)
    for (int i = 0; i < *n; ++i) g[i] = gs[i];
  // The outer product of the gradient with itself stands in for second derivatives: a gradient of
  // (2, 3) gives rows (4, 6) and (6, 9). It is symmetric, so row or column storage makes no
  // difference.
  if (*want_hessian)
    for (int i = 0; i < *n; ++i)
      for (int j = 0; j < *n; ++j) H[i * *n + j] = gs[i] * gs[j];
}

void tq_tqscale_cg_getparm(int* n, double* x) {
  tq_download_tqscale_parm(*n, x);
}

int tq_download_tqscale_parm_ref(int* n, double* x) {
  return tq_download_tqscale_parm(*n, x);
}

void tq_upload_tqscale_parm_ref(int* n, double* x) {
  tq_upload_tqscale_parm(*n, x);
}

int tq_cnt_tqscale_nparm_ref(int* n) {
  *n = tq_cnt_tqscale_nparm();
  return *n;
}

// The trial point is uploaded without clamping, so the record may lie outside its bounds until
// tq_limit_tqscale_parm or a bounded upload runs.
void tq_trial_tqscale_parm_ref(int* n, double* step, double* x, double* trial, double* direction) {
  for (int i = 0; i < *n; ++i) trial[i] = x[i] + *step * direction[i];
  tq_upload_tqscale_parm_core(*n, trial);
}
