// Likelihood parameters by resolution bins: sub-record of tqml.
#include "core/core.hpp"
#include "scaling/scaling.hpp"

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
  tq_free_array(mb->range);
  tq_free_array(mb->nref);
  // The list table is walked with the length it was made with: the set-up
  // lowers nbin when bins come out empty.
  if (mb->refl) {
    const int ntable = mb->nrefl_table > 0 ? mb->nrefl_table : mb->nbin;
    for (int b = 0; b < ntable; ++b)
      if (mb->refl[b]) xfree(mb->refl[b]);
    xfree(mb->refl);
    mb->refl = nullptr;
  }
  mb->nrefl_table = 0;
  if (mb->sigmaA) {
    tq_free_2d_double_array(mb->sigmaA);
    mb->sigmaA = nullptr;
  }
  tq_free_array(mb->sigmaA_wc);
  if (mb->sigmaA_save) {
    tq_free_2d_double_array(mb->sigmaA_save);
    mb->sigmaA_save = nullptr;
  }
  tq_free_array(mb->sigmaA_wc_save);
  tq_free_array(mb->a_work);
  tq_free_array(mb->b_work);
  tq_delete_record(mb);
  ml->tqmlbin = nullptr;
}
