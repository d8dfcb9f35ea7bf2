// The reflection-target evaluation driver: requests become need flags and
// result arrays, then the pre-factors and density radii are brought up to
// date, the structure factors of every partition computed (bulk solvent
// first), the target derivatives taken, the gradient formed by FFT and the
// diagonal Hessian taken from the lookup tables, or, under the analytic
// switch, both by analytic sums. The two-grid entries evaluate on a fine and a coarse grid
// and keep the corrections between the two.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

// Array of n doubles under tag, remade when it was made for another length.
void fit_array(double*& p, int n, int old_n, const char* tag) {
  if (p && old_n != n) tq_free_array(p);
  if (!p && n > 0) p = tq_alloc_array<double>(n, tag);
}

}  // namespace

// tq_set_use_analytic_method_flag and tq_set_use_analytic_method: checkers.cpp.

void tq_check_need_update_bulksolvent() {
  const char* who = "tq_check_need_update_bulksolvent():";
  tq_need(tq_get_molsys(), who, "molsys object does not exist yet.\n");
  tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tq_need(tq_get_tqsolvent(), who, "tqsolvent object has not been created yet.\n");
}

void tq_calc_struct_factor() {
  const char* who = "tq_calc_struct_factor():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  // The solvent's structure factors are made again when asked (the host's
  // update request, waters placed) and whenever what they were made for
  // changed (tq_solvent_mask_current: another model read, waters added,
  // other data, cell or radii), or a grid made since. A host's coordinate
  // moves leave them as they are. The coarse and corrected passes reuse the
  // fine pass's solvent.
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  const tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  const bool other_grid = sf->solvent_rows_made.stale({}, {grid->made.serial});
  const bool stale = (tf->mode == TQ_TARGET_PLAIN && !tq_solvent_mask_current()) || other_grid;
  if ((tf->update_bulksolvent || stale) && sp->solvent_part >= 0) {
    tq_calc_solvent_structfact();
    sf->solvent_rows_made.made();
    tf->update_bulksolvent = 0;
  }
  tq_calc_system_struct_factor();
}

void tq_calc_reft_fgh() {
  const char* who = "tq_calc_reft_fgh():";
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, " tqstructfact object has not been created yet.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqradcut* rc = tq_need(tq_get_tqradcut(), who, " tqradcut object has not been created yet \n");
  tqminimizer* mn =
      tq_need(tq_get_tqminimizer(), who, "tqminimizer object has not been created yet \n");

  // The pre-factors keep what they were made for and remake themselves when
  // B0, the grid, the cell or the reflections changed, so they are asked at
  // every evaluation, stale flag or not.
  tq_set_pre_factor();
  sf->prefactor_stale = 0;

  const molsys* ms = tq_get_molsys();
  const int natom = ms ? ms->natom : 0;
  if (rc->update_flag || mn->need_temp_min || !rc->radius || rc->nradius != natom) {
    tq_calc_tqradcut();
    rc->update_flag = 0;
  }

  if (tf->calc_f) {
    tq_calc_struct_factor();
    if (!tf->use_analytic && tf->mode == TQ_TARGET_CORRECTED) tq_calc_corrected_struct_factor();
    if (tf->mode != TQ_TARGET_COARSE) tq_calc_target_derivatives();
  }
  if (tf->use_analytic) {
    if (tf->calc_g || tf->calc_h) tq_calc_target_gradient_by_analytic(tf->calc_g, tf->calc_h);
    return;
  }
  if (tf->need_gxyz || tf->need_gb || tf->need_go) {
    tq_calc_target_gradient();
    if (tf->mode == TQ_TARGET_CORRECTED) tq_calc_corrected_target_gradient();
  }
  if (tf->need_hxyz || tf->need_hb || tf->need_ho) tq_calc_target_diag_hession();
}

void tq_calc_target_ref_fgh_core(int* value, int* gradient, int* hessian) {
  const char* who = "tq_calc_target_ref_fgh():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tqminimizer* mn =
      tq_need(tq_get_tqminimizer(), who, "The minimizer system has not been created yet.\n");
  tq_need(tq_get_tqscale(), who, "Linear scaling object has not been created.\n");
  if (tq_get_target_set_size(0) < 0)
    tq_fail(who, "%s", "Cross-validation object has not been created.\n");
  tq_need(tq_get_tqml(), who, "ML object has not been created yet.\n");

  // A zero reflection weight leaves everything as the last evaluation left it.
  if (std::fabs(tf->sw) <= 1e-5) return;

  tf->calc_f = *value;
  tf->calc_g = *gradient;
  tf->calc_h = *hessian;
  if (tf->calc_g || tf->calc_h) tf->calc_f = 1;
  tf->need_gxyz = tf->calc_g && mn->need_xyz_min;
  tf->need_gb = tf->calc_g && mn->need_temp_min;
  tf->need_go = tf->calc_g && mn->need_occ_min;
  tf->need_hxyz = tf->calc_h && mn->need_xyz_min;
  tf->need_hb = tf->calc_h && mn->need_temp_min;
  tf->need_ho = tf->calc_h && mn->need_occ_min;

  const int n = tq_get_target_set_size(tf->dataset);
  if (n <= 0) tq_fail(who, "no reflection defined for target function.\n");

  // Per-position arrays made for another set are all dropped together, and
  // per-atom arrays made for another atom or B/U slot count likewise, before
  // the wanted ones are made at the current lengths.
  if (tf->npos != n) {
    tq_free_array(tf->ah);
    tq_free_array(tf->bh);
    tq_free_array(tf->ahah);
    tq_free_array(tf->bhbh);
    tq_free_array(tf->ahbh);
    tf->npos = n;
  }
  if (tf->calc_g) {
    fit_array(tf->ah, n, n, "pst_f_ah");
    fit_array(tf->bh, n, n, "pst_f_bh");
  }
  if (tf->calc_h) {
    fit_array(tf->ahah, n, n, "pst_f_ahah");
    fit_array(tf->bhbh, n, n, "pst_f_bhbh");
    fit_array(tf->ahbh, n, n, "pst_f_ahbh");
  }
  const int natom = ms->natom;
  if (tf->natom_alloc != natom || tf->niso_alloc != ab->niso || tf->naniso_alloc != ab->naniso) {
    tq_free_tqtargetfunc_atom_arrays(tf);
    tf->natom_alloc = natom;
    tf->niso_alloc = ab->niso;
    tf->naniso_alloc = ab->naniso;
  }
  if (tf->need_gxyz) fit_array(tf->gxyz, 3 * natom, 3 * natom, "pst_f_gxyz");
  if (tf->need_gb) {
    fit_array(tf->gb, ab->niso, ab->niso, "pst_f_gb");
    fit_array(tf->gu, 6 * ab->naniso, 6 * ab->naniso, "pst_f_gu");
  }
  if (tf->need_go) fit_array(tf->go, natom, natom, "pst_f_go");
  if (tf->need_hxyz) fit_array(tf->hxyz, 3 * natom, 3 * natom, "pst_f_hxyz");
  if (tf->need_ho) fit_array(tf->ho, natom, natom, "pst_f_ho");
  if (tf->need_hb) fit_array(tf->hu, 3 * natom, 3 * natom, "pst_f_hu");
  if (tf->need_ho && tf->need_hb) fit_array(tf->huo, natom, natom, "pst_f_huo");

  tq_calc_reft_fgh();
}

void tq_calc_target_ref_fgh(int* value, int* gradient, int* hessian) {
  const char* who = "tq_calc_target_ref_fgh():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  // One evaluation: the steady parts of the state are digested once.
  const tq_state_hold hold;
  tq_refit_scale_for_state();
  tq_check_need_update_bulksolvent();
  // The grid is made for the present cell, limit and reflections wherever
  // they were changed from.
  tq_need_current_grid();
  tf->mode = TQ_TARGET_PLAIN;
  tq_calc_target_ref_fgh_core(value, gradient, hessian);
}

// ---------------------------------------------------------------------------
// Two-grid evaluation
// ---------------------------------------------------------------------------

namespace {

// A fine or coarse structure-factor set: one row per partition but the
// bulk-solvent one, each exchanged with the current row so that the set
// holds what was just computed.
void keep_sf_set(tqsftable* keep, tqsftable* current, const tqsyspart* sp, int nrefl,
                 const char* tag, const char* row_tag) {
  if (keep->rows && (keep->ntable != sp->npart || keep->nrefl != nrefl)) tq_free_sftable(keep);
  if (!keep->rows) {
    tq_new_sftable(keep, sp->npart, tag);
    keep->nrefl = nrefl;
    for (int p = 0; p < sp->npart; ++p)
      if (p != sp->solvent_part) keep->rows[p] = tq_alloc_array<double>(nrefl, row_tag);
  }
  if (!current->rows || current->ntable < sp->npart || current->nrefl != nrefl)
    tq_fail("tq_calc_target_ref_fgh_fine_impl():",
            "the structure factors have not been computed for the current reflections.\n");
  for (int p = 0; p < sp->npart; ++p) {
    if (p == sp->solvent_part) continue;
    double* t = keep->rows[p];
    keep->rows[p] = current->rows[p];
    current->rows[p] = t;
  }
}

// Twin of a result array: made like it when absent, then exchanged with it.
void keep_gradient(double*& twin, double*& current, int n, const char* tag) {
  if (!current) return;
  if (!twin) twin = tq_alloc_array<double>(n, tag);
  double* t = twin;
  twin = current;
  current = t;
}

void copy_back(const double* from, double* to, int n) {
  if (!from || !to) return;
  for (int i = 0; i < n; ++i) to[i] = from[i];
}

// The current rows of every partition but the bulk-solvent one given the
// values of a kept set.
void copy_back_sf_set(const tqsftable& kept, tqsftable* current, const tqsyspart* sp, int nrefl) {
  for (int p = 0; p < sp->npart; ++p)
    if (p != sp->solvent_part) copy_back(kept.rows[p], current->rows[p], nrefl);
}

tqgrid* need_grid(const char* who) {
  return tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
}

}  // namespace

namespace {

// The records the grid switches exchange; both switches report under one name.
struct grid_switch_records {
  tqgrid* g;
  tqsubgrid* sg;
  tqstructfact* sf;
  tqelecden* ed;
};

grid_switch_records grid_switch_records_or_stop() {
  const char* who = "tq_switch_to_coarse_grid()";
  return {need_grid(who),
          tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n"),
          tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n"),
          tq_need(tq_get_tqelecden(), who, "tqelecden object has not been created yet.\n")};
}

// The current value goes into `keep`, `take` becomes current.
template <class T>
void exchange_slot(T& current, T& keep, const T& take) {
  keep = current;
  current = take;
}

// One set of saved grid values: where the fine or the coarse grid keeps its
// sizes, spacings, pre-factor and density grid while the other is current.
struct grid_slots {
  int tqgrid::*nx;
  int tqgrid::*ny;
  int tqgrid::*nz;
  double tqgrid::*sx;
  double tqgrid::*sy;
  double tqgrid::*sz;
  double* tqstructfact::*prefactor;
  double*** tqelecden::*eden;
  int tqelecden::*nplane;
  int tqelecden::*nrow;
  int tqelecden::*ncol;
};

constexpr grid_slots kFineSlots{&tqgrid::nx_fine,
                                &tqgrid::ny_fine,
                                &tqgrid::nz_fine,
                                &tqgrid::sx_fine,
                                &tqgrid::sy_fine,
                                &tqgrid::sz_fine,
                                &tqstructfact::prefactor_fine,
                                &tqelecden::fine_eden,
                                &tqelecden::fine_nplane,
                                &tqelecden::fine_nrow,
                                &tqelecden::fine_ncol};
constexpr grid_slots kCoarseSlots{&tqgrid::nx_coarse,
                                  &tqgrid::ny_coarse,
                                  &tqgrid::nz_coarse,
                                  &tqgrid::sx_coarse,
                                  &tqgrid::sy_coarse,
                                  &tqgrid::sz_coarse,
                                  &tqstructfact::prefactor_coarse,
                                  &tqelecden::coarse_eden,
                                  &tqelecden::coarse_nplane,
                                  &tqelecden::coarse_nrow,
                                  &tqelecden::coarse_ncol};

// Keeps the current values in `keep` and makes the `take` set current.
void switch_grids(const grid_switch_records& r, const grid_slots& keep, const grid_slots& take) {
  tqgrid* g = r.g;
  exchange_slot(g->nx, g->*keep.nx, g->*take.nx);
  exchange_slot(g->ny, g->*keep.ny, g->*take.ny);
  exchange_slot(g->nz, g->*keep.nz, g->*take.nz);
  exchange_slot(g->sx, g->*keep.sx, g->*take.sx);
  exchange_slot(g->sy, g->*keep.sy, g->*take.sy);
  exchange_slot(g->sz, g->*keep.sz, g->*take.sz);
  exchange_slot(r.sf->prefactor, r.sf->*keep.prefactor, r.sf->*take.prefactor);
  tqelecden* ed = r.ed;
  exchange_slot(ed->eden, ed->*keep.eden, ed->*take.eden);
  exchange_slot(ed->nplane, ed->*keep.nplane, ed->*take.nplane);
  exchange_slot(ed->nrow, ed->*keep.nrow, ed->*take.nrow);
  exchange_slot(ed->ncol, ed->*keep.ncol, ed->*take.ncol);
}

}  // namespace

void tq_switch_to_coarse_grid() {
  const grid_switch_records r = grid_switch_records_or_stop();
  switch_grids(r, kFineSlots, kCoarseSlots);
  r.sg->whole_grid_saved = r.sg->whole_grid;
  r.sg->whole_grid = 1;
}

void tq_switch_to_fine_grid() {
  const grid_switch_records r = grid_switch_records_or_stop();
  switch_grids(r, kCoarseSlots, kFineSlots);
  r.sg->whole_grid = r.sg->whole_grid_saved;
}

void tq_calc_target_ref_fgh_coarse_impl(int* value, int* gradient, int* hessian) {
  const char* who = "tq_calc_target_ref_fgh_coarse_impl():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqstructfact* sf = tq_get_tqstructfact();
  // The corrections read what a fine evaluation stored: without it the
  // corrected pass has nothing to add, and what it stored for other
  // reflections or another grid (a later XCRY or XGRI: the entry made the
  // grid for the present ones) is no correction of these.
  if (!sf || !sf->a_fine.rows || !sf->a_coarse.rows)
    tq_fail(who, "the fine-grid evaluation has not been run yet: no correction is stored.\n");
  if (sf->coarse_made.stale({}, {need_grid(who)->made.serial}))
    tq_fail(who,
            "the corrections were stored by a fine-grid evaluation of other reflections or "
            "another grid; a fine-grid evaluation of the present ones comes first.\n");
  tf->update_bulksolvent = 0;
  tf->mode = TQ_TARGET_CORRECTED;
  tq_switch_to_coarse_grid();
  tq_calc_target_ref_fgh_core(value, gradient, hessian);
  tq_switch_to_fine_grid();
}

void tq_calc_target_ref_fgh_fine_impl(int* value, int* gradient, int* hessian) {
  const char* who = "tq_calc_target_ref_fgh_fine_impl():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  tqatomb* ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), who, "refdata data object has not been created yet.\n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet.\n");
  const int nrefl = rd->nrefl;

  tq_check_need_update_bulksolvent();
  const tqgrid* g = need_grid(who);
  tf->mode = TQ_TARGET_PLAIN;
  tq_calc_target_ref_fgh_core(value, gradient, hessian);
  keep_sf_set(&sf->a_fine, &sf->a_raw, sp, nrefl, "pctrff_Af", "pctrff_Afi");
  keep_sf_set(&sf->b_fine, &sf->b_raw, sp, nrefl, "pctrff_Bf", "pctrff_Bfi");
  const int natom = ms->natom;
  tf->target_ref_fine = tf->target_ref;
  if (tf->need_gxyz) keep_gradient(tf->gxyzf, tf->gxyz, 3 * natom, "pctrff_gxyzf");
  if (tf->need_gb) {
    keep_gradient(tf->gbf, tf->gb, ab->niso, "pctrff_gbf");
    keep_gradient(tf->guf, tf->gu, 6 * ab->naniso, "pctrff_guf");
  }
  if (tf->need_go) keep_gradient(tf->gof, tf->go, natom, "pctrff_gof");

  tf->update_bulksolvent = 0;
  tf->mode = TQ_TARGET_COARSE;
  // The coarse list is made for the reflections and grid of this evaluation
  // and kept while they stay.
  if (sf->coarse_made.stale({}, {g->made.serial}) || !sf->coarse_list) {
    tq_set_coarse_reflection();
    sf->coarse_made.made();
  }
  tq_switch_to_coarse_grid();
  int one = 1, zero = 0;
  tq_calc_target_ref_fgh_core(&one, &one, &zero);
  keep_sf_set(&sf->a_coarse, &sf->a_raw, sp, nrefl, "pctrff_Ac", "pctrff_Aci");
  keep_sf_set(&sf->b_coarse, &sf->b_raw, sp, nrefl, "pctrff_Bc", "pctrff_Bci");
  // The exchange left the current rows holding what the coarse set held
  // before (nothing at the first evaluation); they get the fine values, a
  // plain evaluation's, for whatever reads the model's structure factors
  // next (XFCC WRIT, REPL, SCAL, maps).
  copy_back_sf_set(sf->a_fine, &sf->a_raw, sp, nrefl);
  copy_back_sf_set(sf->b_fine, &sf->b_raw, sp, nrefl);
  tf->target_ref_coarse = tf->target_ref;
  if (tf->need_gxyz) keep_gradient(tf->gxyzc, tf->gxyz, 3 * natom, "pctrff_gxyzc");
  if (tf->need_gb) {
    keep_gradient(tf->gbc, tf->gb, ab->niso, "pctrff_gbc");
    keep_gradient(tf->guc, tf->gu, 6 * ab->naniso, "pctrff_guc");
  }
  if (tf->need_go) keep_gradient(tf->goc, tf->go, natom, "pctrff_goc");
  // The caller sees the fine value and gradients; a kind the caller's own
  // request did not make has no fine array and is not copied.
  tf->target_ref = tf->target_ref_fine;
  if (tf->need_gxyz) copy_back(tf->gxyzf, tf->gxyz, 3 * natom);
  if (tf->need_gb) {
    copy_back(tf->gbf, tf->gb, ab->niso);
    copy_back(tf->guf, tf->gu, 6 * ab->naniso);
  }
  if (tf->need_go) copy_back(tf->gof, tf->go, natom);
  tq_switch_to_fine_grid();
}

// Whether the coarse grid is used is the present grid's answer: the grid is
// made for the present cell, limit and reflections first, as for a plain
// evaluation.
void tq_calc_target_ref_fgh_fine(int* value, int* gradient, int* hessian) {
  tqgrid* g = need_grid("tq_calc_target_ref_fgh_fine():");
  tq_refit_scale_for_state();
  tq_need_current_grid();
  if (g->use_coarse)
    tq_calc_target_ref_fgh_fine_impl(value, gradient, hessian);
  else
    tq_calc_target_ref_fgh(value, gradient, hessian);
}

void tq_calc_target_ref_fgh_coarse(int* value, int* gradient, int* hessian) {
  tqgrid* g = need_grid("tq_calc_target_ref_fgh_coarse():");
  tq_refit_scale_for_state();
  tq_need_current_grid();
  if (g->use_coarse)
    tq_calc_target_ref_fgh_coarse_impl(value, gradient, hessian);
  else
    tq_calc_target_ref_fgh(value, gradient, hessian);
}
