// The reflection-target evaluation driver: requests become need flags and
// result arrays, then the pre-factors and density radii are brought up to
// date and the structure factors of every partition computed (bulk solvent
// first). Target derivatives, gradients and Hessians are not part of this
// build: the road that runs here (XFCC CALC) asks for the value alone with
// the derivative switch cleared, and any other request stops clearly.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

// Array of n doubles under tag, remade when it was made for another length.
void fit_array(double*& p, int n, int old_n, const char* tag) {
  if (p && old_n != n) tq_free_array(p);
  if (!p && n > 0) p = tq_alloc_array<double>(n, tag);
}

// The target's derivative step for the value-only road: a stale scale would
// be refitted and requested derivatives computed, neither of which this
// build has.
void target_derivatives() {
  const char* who = "tq_calc_target_derivatives():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  if (sc->update_overallscale && tf->target_type != 5)
    tq_fail(who, "the scale refit is not available in this build.\n");
  if (tf->calc_derivatives) tq_fail(who, "target derivatives are not available in this build.\n");
}

}  // namespace

int tq_get_use_analytic() {
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  return tf ? tf->use_analytic : 0;
}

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
  if (tf->update_bulksolvent && sp->solvent_part >= 0) {
    tq_calc_solvent_structfact();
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
    if (!tf->use_analytic && tf->mode == 3) tq_calc_corrected_struct_factor();
    if (tf->mode != 2) target_derivatives();
  }
  if (tf->use_analytic) {
    if (tf->calc_g || tf->calc_h)
      tq_fail(who, "analytic target gradients are not available in this build.\n");
    return;
  }
  if (tf->need_gxyz || tf->need_gb || tf->need_go)
    tq_fail(who, "target gradients are not available in this build.\n");
  if (tf->need_hxyz || tf->need_hb || tf->need_ho)
    tq_fail(who, "target Hessians are not available in this build.\n");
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

  // Arrays made for another set or atom count are remade at the new length.
  if (tf->calc_g) {
    fit_array(tf->ah, n, tf->npos, "pst_f_ah");
    fit_array(tf->bh, n, tf->npos, "pst_f_bh");
  }
  if (tf->calc_h) {
    fit_array(tf->ahah, n, tf->npos, "pst_f_ahah");
    fit_array(tf->bhbh, n, tf->npos, "pst_f_bhbh");
    fit_array(tf->ahbh, n, tf->npos, "pst_f_ahbh");
  }
  if (tf->calc_g || tf->calc_h) tf->npos = n;
  const int natom = ms->natom;
  if (tf->need_gxyz) fit_array(tf->gxyz, 3 * natom, 3 * tf->natom_alloc, "pst_f_gxyz");
  if (tf->need_gb) {
    fit_array(tf->gb, ab->niso, tf->niso_alloc, "pst_f_gb");
    fit_array(tf->gu, 6 * ab->naniso, 6 * tf->naniso_alloc, "pst_f_gu");
    tf->niso_alloc = ab->niso;
    tf->naniso_alloc = ab->naniso;
  }
  if (tf->need_go) fit_array(tf->go, natom, tf->natom_alloc, "pst_f_go");
  if (tf->need_hxyz) fit_array(tf->hxyz, 3 * natom, 3 * tf->natom_alloc, "pst_f_hxyz");
  if (tf->need_ho) fit_array(tf->ho, natom, tf->natom_alloc, "pst_f_ho");
  if (tf->need_hb) fit_array(tf->hu, 3 * natom, 3 * tf->natom_alloc, "pst_f_hu");
  if (tf->need_ho && tf->need_hb) fit_array(tf->huo, natom, tf->natom_alloc, "pst_f_huo");
  if (tf->need_gxyz || tf->need_go || tf->need_hxyz || tf->need_ho || tf->need_hb)
    tf->natom_alloc = natom;

  tq_calc_reft_fgh();
}

void tq_calc_target_ref_fgh(int* value, int* gradient, int* hessian) {
  const char* who = "tq_calc_target_ref_fgh():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tq_check_need_update_bulksolvent();
  tf->mode = 1;
  tq_calc_target_ref_fgh_core(value, gradient, hessian);
}
