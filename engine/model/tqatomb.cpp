// B-factors and anisotropic U of the atom system.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {
// Holds the B-factor record's life cycle: creation replaces any current record, and deletion frees
// its arrays before the record and then clears the shared pointer.
template <class T>
void free_array(T*& p) {
  if (p) {
    xfree(static_cast<void*>(p));
    p = nullptr;
  }
}
}  // namespace

void tq_new_tqatomb() {
  if (tq_get_tqatomb()) tq_delete_tqatomb();
  tqatomb* ab = tq_new_record<tqatomb>("pnrp_ab");
  ab->B0 = 20.0;
  tq_set_tqatomb(ab);
}

void tq_delete_tqatomb() {
  tqatomb* ab = tq_get_tqatomb();
  if (!ab) return;
  free_array(ab->b_list);
  free_array(ab->u_list);
  free_array(ab->b_slot);
  free_array(ab->refine_b);
  free_array(ab->b_ivar);
  tq_delete_record(ab);
  tq_set_tqatomb(nullptr);
}

void tq_set_tqatomb_B0(double b0) {
  tqatomb* ab = tq_get_tqatomb();
  if (!ab) tq_fail("tq_set_tqatomb_B0():", "%s", "tqatomb object has not been created.\n");
  ab->B0 = b0;
  // Marks B0 as asked for, even if the value is unchanged; tq_fc_settings_digest reads B0 only
  // when this is set.
  ab->b0_explicit = 1;
}
