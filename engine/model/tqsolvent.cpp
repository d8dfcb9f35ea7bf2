// Bulk-solvent settings and the asymmetric-unit solvent mask.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {
// Fetches the current solvent record for the setters and stops with the given message when there
// is none, so they can write through the result without a check of their own.
tqsolvent* record_or_stop(const char* name_line, const char* message) {
  tqsolvent* sv = tq_get_tqsolvent();
  if (!sv) tq_fail(name_line, "%s", message);
  return sv;
}
constexpr const char* kNoRecordBlank = " tqsolvent object has not been created yet \n";
constexpr const char* kNoRecord = "tqsolvent object has not been created yet \n";
}  // namespace

void tq_new_tqsolvent() {
  if (tq_get_tqsolvent()) tq_delete_tqsolvent();
  tqsolvent* sv = tq_new_record<tqsolvent>("pnrp_solv");
  sv->shrink = 1;
  sv->vdwr = 1.4;
  sv->ionr = 0.8;
  sv->rshrink = 1.4;
  sv->solvden = 0.0;
  sv->solvtemp = 0.0;
  sv->extra_param = 2.0;
  tq_set_tqsolvent(sv);
}

void tq_delete_tqsolvent() {
  tqsolvent* sv = tq_get_tqsolvent();
  if (!sv) return;
  // Addresses of the fields are collected, not their values, so the loop can both free each array
  // and clear the field itself.
  void** values[3] = {&sv->atom_values_1, &sv->atom_values_2, &sv->atom_values_3};
  for (void** v : values) {
    if (*v) {
      xfree(*v);
      *v = nullptr;
    }
  }
  if (sv->asu_mask) {
    tq_free_3d_short_array(sv->asu_mask);
    sv->asu_mask = nullptr;
  }
  tq_delete_record(sv);
  tq_set_tqsolvent(nullptr);
}

void tq_set_tqsolvent_vdwr(double value) {
  record_or_stop(" tq_set_tqsolvent_vdwr():", kNoRecordBlank)->vdwr = value;
}

void tq_set_tqsolvent_ionr(double value) {
  record_or_stop(" tq_set_tqsolvent_ionr():", kNoRecordBlank)->ionr = value;
}

void tq_set_tqsolvent_rshrink(double value) {
  tqsolvent* sv = record_or_stop(" tq_set_tqsolvent_rshrink():", kNoRecordBlank);
  // Any value below 1e-5, negatives included, turns shrinking off: 1e-6 is stored as exactly 0.0
  // with shrink 0.
  if (value < 1e-5) {
    sv->rshrink = 0.0;
    sv->shrink = 0;
  } else {
    sv->rshrink = value;
  }
}

// This value is not among those tq_solvent_settings_digest reads, so changing it leaves that
// digest as it was.
void tq_set_tqsolvent_solvden(double value) {
  record_or_stop("tq_set_tqsolvent_solvden():", kNoRecord)->solvden = value;
}

void tq_set_tqsolvent_solvtemp(double value) {
  record_or_stop("tq_set_tqsolvent_solvtemp():", kNoRecord)->solvtemp = value;
}
