// Likelihood parameters by resolution bins: sub-record of tqml.
#include "core/core.hpp"
#include "scaling/scaling.hpp"

// Attaches the bin sub-record to the registered tqml, replacing one already there, and removes it
// again. The parent must exist first, and the bins are released before the record that holds them.
void tq_new_tqml_tqmlbin() {
  tqml* ml = tq_get_tqml();
  tq_need(ml, "tq_new_tqml_tqmlbin():", "ML object has not been created yet.\n");
  if (ml->tqmlbin) tq_delete_tqml_tqmlbin();
  tqmlbin* mb = tq_new_record<tqmlbin>("pnrpp_bin");
  ml->tqmlbin = mb;
  mb->nbin = 50;
  mb->current_bin = -99999;
  mb->sigmaA_wc_newton_ncyc = 20;
}

void tq_delete_tqml_tqmlbin() {
  tqml* ml = tq_get_tqml();
  if (!ml || !ml->tqmlbin) return;
  tqmlbin* mb = ml->tqmlbin;
  tq_release_ml_bins(mb);
  tq_delete_record(mb);
  ml->tqmlbin = nullptr;
}
