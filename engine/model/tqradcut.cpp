// Per-atom density radii and their settings.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {
constexpr const char* kNoRecord = " tqradcut object has not been created yet \n";
}

void tq_new_tqradcut() {
  if (tq_get_tqradcut()) tq_delete_tqradcut();
  tqradcut* rc = tq_new_record<tqradcut>("pnrp_rc");
  rc->rad_cutoff = kTqDefaultRadCutoff;
  rc->radlimit = 20.0;
  rc->update_flag = 1;
  rc->radius = nullptr;
  rc->max_radius = -99999.0;
  rc->cutoff_explicit = 0;
  tq_set_tqradcut(rc);
}

void tq_delete_tqradcut() {
  tqradcut* rc = tq_get_tqradcut();
  if (!rc) return;
  if (rc->radius) {
    xfree(rc->radius);
    rc->radius = nullptr;
  }
  tq_delete_record(rc);
  tq_set_tqradcut(nullptr);
}

void tq_set_elec_den_rad_cutoff(double value) {
  tqradcut* rc = tq_get_tqradcut();
  if (!rc) tq_fail(" tq_set_elec_den_rad_cutoff():", "%s", kNoRecord);
  // The radii are made again at the next structure factors, whatever road
  // asks for them (a host's target evaluation as well as XFCC CALC).
  if (rc->rad_cutoff != value || !rc->cutoff_explicit) rc->update_flag = 1;
  rc->rad_cutoff = value;
  rc->cutoff_explicit = 1;
}

void tq_set_elec_den_rad_uplimit(double value) {
  tqradcut* rc = tq_get_tqradcut();
  if (!rc) tq_fail(" tq_set_elec_den_rad_uplimit():", "%s", kNoRecord);
  if (rc->radlimit != value) rc->update_flag = 1;
  rc->radlimit = value;
}
