// The reciprocal cell: created zeroed; tq_set_tqcell_others fills it from the
// unit cell.
#include "crystal/crystal.hpp"

void tq_new_tqrecicell() {
  tqrecicell* r = tq_new_record<tqrecicell>("pnp_rcell");
  tq_set_tqrecicell(r);
}

void tq_delete_tqrecicell() {
  tqrecicell* r = tq_get_tqrecicell();
  if (!r) return;
  tq_set_tqrecicell(nullptr);
  tq_delete_record(r);
}
