// Model structure factors scaled to the observations, with R factors: the one
// entry through which XRFA CALC (and later the map code) asks for them. Also
// the XFCC SCAL command, which refits the scale and reports R and free R.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

// The scale refit of a stale scale record (not for the SIM target).
void refit_scale(tqscale* sc, const tqtargetfunc* tf) {
  if (sc->update_overallscale && tf->target_type != TQ_TARGET_SIM) {
    tq_opt_tqscale_param();
    tq_set_ls_scale_factor();
    sc->update_overallscale = 0;
  }
}

void calc_rfactors(const tqtargetfunc* tf) {
  if (tf->target_type == TQ_TARGET_SIM)
    tq_calc_rfactor_sim();
  else
    tq_calc_rfactor();
}

}  // namespace

// The likelihood target works on the scaled structure factors; its error
// parameters are estimated again only when the model or the data changed.
void tq_update_ml_target_param() {
  tqml* ml = tq_need(tq_get_tqml(),
                     "tq_update_ml_target_param():", "tqml object has not been created yet.\n");
  tq_scale_structfactor();
  if (!ml->update) return;
  tq_calc_ml_param();
  ml->update = 0;
  if (ml->method == TQ_ML_CONTINUOUS) tq_set_ml_cont_scale_factor();
}

void tq_calc_model_structure_factor() {
  const char* who = "tq_calc_model_structure_factor():";
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  tq_refit_scale_for_state();
  const molsys* ms = tq_get_molsys();
  if (!ms || ms->natom <= 0) tq_fail_no_atoms(who);
  const tqsyspart* sp = tq_get_tqsyspart();
  if (!sp || sp->npart <= 0)
    tq_fail(who, "no partition has been defined for reflection system. \n");
  // What the structure factors need and the callers' checks may leave
  // missing: the form-factor table, the per-atom form factors, exp(-x).
  atfrmfactbase* ff = tq_get_atfrmfactbase();
  if (ff && (!ff->coef_a || !ff->coef_b)) tq_run_atfrmfactbase_checker();
  molformfact* mf = tq_get_molformfact();
  if (mf && (!mf->ngauss || !mf->aff_row)) tq_make_molformfact();
  tq_run_tqexptab_checker();
  tq_set_pre_factor();
  tq_calc_tqradcut();
  tq_calc_struct_factor();
  refit_scale(sc, tf);
  calc_rfactors(tf);
  if (tf->target_type == TQ_TARGET_MLF) tq_update_ml_target_param();
}

void tq_xfc_scale_ctrl() {
  const char* who = "tq_xfc_scale_ctrl():";
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  if (!sf->a_raw.rows || !sf->b_raw.rows || sf->a_raw.ntable < 1 || sf->b_raw.ntable < 1 ||
      !sf->a_raw.rows[0] || !sf->b_raw.rows[0])
    tq_fail(who, "structure factor has not been calculated yet.\n");
  tqtargetfunc* tf =
      tq_need(tq_get_tqtargetfunc(), who, "tqtargetfunc object has not been created yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  if (rd->nrefl <= 0) tq_fail(who, "There is no reflection defined yet.\n");
  if (sf->a_raw.nrefl != rd->nrefl || sf->b_raw.nrefl != rd->nrefl)
    tq_fail(who, "structure factor has not been calculated yet.\n");
  tqscale* sc = tq_need(tq_get_tqscale(), who, "tqscale object has not been created \n");
  tqml* ml = tq_need(tq_get_tqml(), who, "tqml object has not been created yet.\n");
  sc->update_overallscale = 1;
  ml->update = 1;
  tq_warn_if_model_faint();
  // The target's own refit: the scale, then (MLF) the likelihood parameters.
  refit_scale(sc, tf);
  if (tf->target_type == TQ_TARGET_MLF && tf->calc_derivatives) tq_update_ml_target_param();
  calc_rfactors(tf);
  int has_r = 0, has_rfree = 0;
  double r = 0.0, rfree = 0.0;
  tq_get_hv_rfactors(&has_r, &r, &has_rfree, &rfree);
  const tqrfactor* rf = tq_get_tqrfactor();
  if (tf->target_type == TQ_TARGET_SIM && rf) {
    has_r = rf->r >= 0.0;
    r = rf->r;
    has_rfree = rf->rfree >= 0.0;
    rfree = rf->rfree;
  }
  if (has_r) std::printf("RFactor: %8.3f\n", r);
  if (has_rfree) std::printf("RFree:   %8.3f\n", rfree);
  if (has_rfree) tq_print_free_set_note();
}
