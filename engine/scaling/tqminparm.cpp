// Line-search settings of the conjugate-gradient scaling fit.
#include "scaling/scaling.hpp"

#include "core/core.hpp"

// Creates and deletes the single line-search record; creating it again first deletes the old one,
// and deleting without a record does nothing.
void tq_new_tqminparm() {
  if (tq_get_tqminparm()) tq_delete_tqminparm();
  tqminparm* mp = tq_new_record<tqminparm>("pnp_parm");
  mp->initstepsize = 0.05;
  mp->maxstepsize = 1.0;
  mp->maxstepinlinesearch = 5;
  mp->unused = -1.0;
  tq_set_tqminparm(mp);
}

void tq_delete_tqminparm() {
  tqminparm* mp = tq_get_tqminparm();
  if (!mp) return;
  tq_delete_record(mp);
  tq_set_tqminparm(nullptr);
}
