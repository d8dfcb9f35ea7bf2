// Phase-probability tables of the numerical phase integrals. The tables are
// made before the first integration; the record starts with its sizes only.
#include "scaling/scaling.hpp"

#include "core/core.hpp"

void tq_new_tqprobint() {
  if (tq_get_tqprobint()) tq_delete_tqprobint();
  tqprobint* pi = tq_new_record<tqprobint>("pnrp_ppi");
  pi->nangle = 360;
  pi->angle_step = -99999.0;
  pi->exp_range = 40.0;
  pi->exp_npoint = 100000.0;
  pi->exp_step = -99999.0;
  pi->exp_inv_step = -99999.0;
  tq_set_tqprobint(pi);
}

void tq_delete_tqprobint() {
  tqprobint* pi = tq_get_tqprobint();
  if (!pi) return;
  double** tabs[6] = {&pi->cos_tab,  &pi->sin_tab, &pi->cos2_tab,
                      &pi->sin2_tab, &pi->work,    &pi->exp_tab};
  for (double** t : tabs) {
    if (*t) {
      xfree(*t);
      *t = nullptr;
    }
  }
  tq_delete_record(pi);
  tq_set_tqprobint(nullptr);
}
