// Occupancies of the atom system.
#include "model/model.hpp"

#include "core/core.hpp"

// Creates and deletes the single occupancy record; making a new one first releases the old record
// and both its arrays.
void tq_new_tqatomocc() {
  if (tq_get_tqatomocc()) tq_delete_tqatomocc();
  tq_set_tqatomocc(tq_new_record<tqatomocc>("pnrp_occ"));
}

void tq_delete_tqatomocc() {
  tqatomocc* ao = tq_get_tqatomocc();
  if (!ao) return;
  if (ao->occupancy) xfree(ao->occupancy);
  if (ao->refine_occ) xfree(ao->refine_occ);
  tq_delete_record(ao);
  tq_set_tqatomocc(nullptr);
}
