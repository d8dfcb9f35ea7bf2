// Likelihood parameters as continuous functions of resolution: sub-record of
// tqml.
#include "core/core.hpp"
#include "scaling/scaling.hpp"

// Attaches to the registered tqml a sub-record of parameter limits, lower bound at index 0 and
// upper at index 1, and removes it again. The parent must exist first, and a second creation
// replaces the earlier sub-record.
void tq_new_tqml_tqmlcon() {
  tqml* ml = tq_get_tqml();
  tq_need(ml, "tq_new_tqml_tqmlcon():", "ML object has not been created yet.\n");
  if (ml->tqmlcon) tq_delete_tqml_tqmlcon();
  tqmlcon* mc = tq_new_record<tqmlcon>("pnrpp_con");
  ml->tqmlcon = mc;
  mc->k_bound[0] = 0.0001;
  mc->k_bound[1] = 99999.0;
  mc->B_bound[0] = -30.0;
  mc->B_bound[1] = 300.0;
  mc->ksol_bound[0] = 0.0;
  mc->ksol_bound[1] = 0.999;
  mc->Bsol_bound[0] = 0.0;
  mc->Bsol_bound[1] = 300.0;
  mc->k_part_bound[0] = 0.0;
  mc->k_part_bound[1] = 99999.0;
  mc->B_part_bound[0] = -30.0;
  mc->B_part_bound[1] = 300.0;
}

void tq_delete_tqml_tqmlcon() {
  tqml* ml = tq_get_tqml();
  if (!ml || !ml->tqmlcon) return;
  tqmlcon* mc = ml->tqmlcon;
  // The arrays are freed before the record, because their pointers live in it.
  tq_free_array(mc->a);
  tq_free_array(mc->a_save);
  tq_free_array(mc->k_part);
  tq_free_array(mc->B_part);
  tq_free_array(mc->k_part_save);
  tq_free_array(mc->B_part_save);
  tq_free_array(mc->refine_k_part);
  tq_free_array(mc->refine_B_part);
  tq_delete_record(mc);
  ml->tqmlcon = nullptr;
}
