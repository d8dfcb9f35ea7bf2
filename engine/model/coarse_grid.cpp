// Coarse-grid correction: structure factors computed on the coarse grid are
// corrected by the fine-minus-coarse difference kept at a reference model.
#include "core/core.hpp"
#include "model/model.hpp"

void tq_set_coarse_reflection() {
  const char* who = "tq_set_coarse_reflection():";
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  tq_free_array(sf->coarse_list);
  tq_free_array(sf->fine_list);
  sf->ncoarse = 0;
  sf->nfine = 0;
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "tqrefdata object has not been created yet.\n");
  const tq_refl_view* rd = &rdv;
  const int n = rd->nrefl;
  sf->ncoarse = n;
  // An empty reflection set leaves the list absent; the correction refuses it.
  if (n <= 0) return;
  sf->coarse_list = tq_alloc_array<int>(n, "pscr_rc");
  for (int r = 0; r < n; ++r) sf->coarse_list[r] = r;
}

namespace {

// A row of a per-partition set as it must be read for partition p, or a stop.
double* need_row(const char* who, const tqsftable& t, int p, int n, const char* name) {
  if (!t.rows || p >= t.ntable || !t.rows[p] || t.nrefl != n)
    tq_fail(who, "the %s structure factors of partition %d have not been set up.\n", name, p);
  return t.rows[p];
}

}  // namespace

void tq_calc_corrected_struct_factor() {
  const char* who = "tq_calc_corrected_struct_factor():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  tq_refl_view rdv;
  if (!tq_get_refl_view(&rdv)) tq_fail(who, "%s", "refdata object has not been created yet.\n");
  const tq_refl_view* rd = &rdv;
  if (sf->ncoarse == 0 || !sf->coarse_list)
    tq_fail(who, "Has not defined the reflection set for corse grid calculations.\n");
  const int n = rd->nrefl;
  // Every index of the lists must address the current reflections.
  for (int i = 0; i < sf->ncoarse; ++i)
    if (sf->coarse_list[i] < 0 || sf->coarse_list[i] >= n)
      tq_fail(who, "coarse-grid reflection %d is outside the %d reflections.\n", sf->coarse_list[i],
              n);
  for (int i = 0; i < sf->nfine; ++i)
    if (!sf->fine_list || sf->fine_list[i] < 0 || sf->fine_list[i] >= n)
      tq_fail(who, "fine-grid reflection list does not fit the %d reflections.\n", n);
  for (int p = 0; p < sp->npart; ++p) {
    if (p == sp->solvent_part) continue;
    double* a = need_row(who, sf->a_raw, p, n, "current");
    double* b = need_row(who, sf->b_raw, p, n, "current");
    const double* af = need_row(who, sf->a_fine, p, n, "fine-grid");
    const double* bf = need_row(who, sf->b_fine, p, n, "fine-grid");
    const double* ac = need_row(who, sf->a_coarse, p, n, "coarse-grid");
    const double* bc = need_row(who, sf->b_coarse, p, n, "coarse-grid");
    for (int i = 0; i < sf->ncoarse; ++i) {
      const int r = sf->coarse_list[i];
      a[r] += af[r] - ac[r];
      b[r] += bf[r] - bc[r];
    }
    for (int i = 0; i < sf->nfine; ++i) {
      const int r = sf->fine_list[i];
      a[r] = af[r];
      b[r] = bf[r];
    }
  }
}
