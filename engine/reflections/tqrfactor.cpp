// The R-factor record: the last overall free R and R, -1.0 until computed.
// The R factors themselves need the scale model and the target record, which
// sit above the reflections: they are computed in target/rfactor.cpp.
#include "reflections/refl_internal.hpp"

void tq_new_tqrfactor() {
  tq_set_tqrfactor(tq_new_record<tqrfactor>("pnrp_rfact"));
}

void tq_delete_tqrfactor() {
  tqrfactor* r = tq_get_tqrfactor();
  if (!r) return;
  tq_delete_record(r);
  tq_set_tqrfactor(nullptr);
}
