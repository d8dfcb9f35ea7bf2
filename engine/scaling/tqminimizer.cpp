// Minimiser settings and refinement switches, with the settings of the
// conjugate-gradient, steepest-descent and truncated-Newton minimisers.
#include "core/core.hpp"
#include "scaling/scaling.hpp"

#include <string>

namespace {

// Keeps one settings record, reached through tq_get_tqminimizer() and tq_set_tqminimizer(), that
// owns three sub-records: cg, sd and tn. tq_new_tqminimizer() must run before a setter, because
// each setter looks the record up through this helper and writes straight into the result. The
// helper hands the caller's name to tq_need, so the message says which call came too early. The
// setters store what they are given without a range check.
tqminimizer* record_or_stop(const char* who) {
  return tq_need(tq_get_tqminimizer(), who, "The minimizer system has not been created yet \n");
}

}  // namespace

// A record that already exists is deleted first, so a second call starts again from these defaults
// and drops earlier settings. The new record is registered only after its three sub-records are
// attached.
void tq_new_tqminimizer() {
  if (tq_get_tqminimizer()) tq_delete_tqminimizer();
  tqminimizer* mz = tq_new_record<tqminimizer>("pnrp_mini");
  mz->space = 1;
  mz->method = 1;
  mz->nrepeat = 1;
  mz->maxcyc = 0;
  mz->rcut = 0.05;
  mz->nprint = 1;
  mz->need_xyz_min = 0;
  mz->need_temp_min = 0;
  mz->need_occ_min = 0;
  mz->scale_method = 2;
  mz->nxfreq = 0;
  mz->bad_grad_cutoff = 10000.0;
  mz->xray_reduced_factor = 100.0;
  mz->rmsdonly = 0;
  mz->cg = tq_new_record<tqcgminimizer>("pnrp_cg");
  mz->cg->initstepsize = 0.05;
  mz->cg->maxstepsize = 1.0;
  mz->cg->maxstepinlinesearch = 5;
  mz->sd = tq_new_record<tqsdminimizer>("pnrp_sd");
  mz->sd->initstepsize = 0.05;
  mz->sd->maxstepsize = 1.0;
  mz->tn = tq_new_record<tqtnminimizer>("pnrp_tn");
  mz->tn->fullfreq = 10;
  mz->tn->hscale = 60;
  tq_set_tqminimizer(mz);
}

// Does nothing without a record, so it may be called twice. The sub-records go before the parent,
// since their pointers are read from it.
void tq_delete_tqminimizer() {
  tqminimizer* mz = tq_get_tqminimizer();
  if (!mz) return;
  if (mz->tn) {
    // The work arrays hang on tn and must be freed while tn still exists; null slots are skipped.
    for (double*& w : mz->tn->work) {
      if (w) {
        xfree(w);
        w = nullptr;
      }
    }
    tq_delete_record(mz->tn);
    mz->tn = nullptr;
  }
  tq_delete_record(mz->cg);
  mz->cg = nullptr;
  tq_delete_record(mz->sd);
  mz->sd = nullptr;
  tq_delete_record(mz);
  // Clears the registered pointer, so that the next lookup finds no record instead of freed
  // memory.
  tq_set_tqminimizer(nullptr);
}

void tq_set_minimizer_space(int value) {
  record_or_stop("tq_set_minimizer_space():")->space = value;
}
void tq_set_minimizer_rmsdonly(int value) {
  record_or_stop("tq_set_minimizer_rmsdonly():")->rmsdonly = value;
}
void tq_set_minimizer_method(int value) {
  record_or_stop("tq_set_minimizer_method():")->method = value;
}
void tq_set_minimizer_maxcyc(int value) {
  record_or_stop("tq_set_minimizer_maxcyc():")->maxcyc = value;
}
void tq_set_minimizer_nrepeat(int value) {
  record_or_stop("tq_set_minimizer_nrepeat():")->nrepeat = value;
}
void tq_set_minimizer_nprint(int value) {
  record_or_stop("tq_set_minimizer_nprint():")->nprint = value;
}
void tq_set_minimizer_bad_grad_cutoff(double value) {
  record_or_stop("tq_set_minimizer_bad_grad_cutoff():")->bad_grad_cutoff = value;
}
void tq_set_minimizer_xray_reduced_factor(double value) {
  record_or_stop("tq_set_minimizer_xray_reduced_factor():")->xray_reduced_factor = value;
}
void tq_set_minimizer_nxfreq(int value) {
  record_or_stop("tq_set_minimizer_nxfreq():")->nxfreq = value;
}
void tq_set_minimizer_scale_method(int value) {
  record_or_stop("tq_set_minimizer_scale_method():")->scale_method = value;
}
void tq_set_minimizer_rcut(double value) {
  record_or_stop("tq_set_minimizer_rcut():")->rcut = value;
}
void tq_set_minimizer_need_xyz_min(int value) {
  record_or_stop("tq_set_minimizer_need_xyz_min():")->need_xyz_min = value;
}
// The flag is read through the pointer at once, so it must not be null, and later changes to the
// caller's variable have no effect.
void tq_set_minimizer_need_xyz_min_ref(int* value) {
  record_or_stop("tq_set_minimizer_need_xyz_min_ref():")->need_xyz_min = *value;
}
void tq_set_minimizer_need_temp_min(int value) {
  record_or_stop("tq_set_minimizer_need_temp_min():")->need_temp_min = value;
}
void tq_set_minimizer_need_occ_min(int value) {
  record_or_stop("tq_set_minimizer_need_occ_min():")->need_occ_min = value;
}
// The setters for cg, sd and tn reach through the parent, which has all three attached from its
// registration on.
void tq_set_cgminimizer_initstepsize(double value) {
  record_or_stop("tq_set_cgminimizer_initstepsize():")->cg->initstepsize = value;
}
void tq_set_cgminimizer_maxstepsize(double value) {
  record_or_stop("tq_set_cgminimizer_maxstepsize():")->cg->maxstepsize = value;
}
void tq_set_cgminimizer_maxstepinlinesearch(int value) {
  record_or_stop("tq_set_cgminimizer_maxstepinlinesearch():")->cg->maxstepinlinesearch = value;
}
void tq_set_sdminimizer_initstepsize(double value) {
  record_or_stop("tq_set_sdminimizer_initstepsize():")->sd->initstepsize = value;
}
void tq_set_sdminimizer_maxstepsize(double value) {
  record_or_stop("tq_set_sdminimizer_maxstepsize():")->sd->maxstepsize = value;
}
void tq_set_tnminimizer_fullfreq(int value) {
  record_or_stop("tq_set_tnminimizer_fullfreq():")->tn->fullfreq = value;
}
void tq_set_tnminimizer_hscale(int value) {
  record_or_stop("tq_set_tnminimizer_hscale():")->tn->hscale = value;
}

// Reports 1 or 2 as stored; another value, such as 3 or -1, comes out as 0.
void tq_get_minimization_space(int* space) {
  tqminimizer* mz = tq_get_tqminimizer();
  tq_need(mz, "tq_get_minimization_space():", "tqminimizer object has not been created yet \n");
  *space = (mz->space == 1 || mz->space == 2) ? mz->space : 0;
}
