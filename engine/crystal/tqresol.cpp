// Resolution limits of the data the engine works with (XCRY RESO).
#include <cmath>
#include <cstdio>

#include "crystal/crystal.hpp"

namespace {
tqresol* resol_or_fail(const char* who) {
  tqresol* r = tq_need(tq_get_tqresol(), who, " Resolution object has not been created yet.\n");
  return r;
}
}  // namespace

void tq_new_tqresol() {
  tqresol* r = tq_new_record<tqresol>("pnp_resol");
  r->high_res = r->asked_high = 0.0;
  r->low_res = r->asked_low = 0.0;
  tq_set_tqresol(r);
}

void tq_delete_tqresol() {
  tqresol* r = tq_get_tqresol();
  if (!r) return;
  tq_set_tqresol(nullptr);
  tq_delete_record(r);
}

// The limits arrive in single precision and are kept so: every grid size and
// reflection cut of a stored map was computed from the float value (see the
// resolution-to-grid notes in crystal.hpp).
void tq_set_tqresol_resol(float high, float low) {
  tqresol* r = resol_or_fail("tq_set_tqresol_resol():");
  r->high_res = r->asked_high = high;
  r->low_res = r->asked_low = low;
}

// Starts from the limits as asked: the range an earlier build narrowed them to
// was the earlier cell's.
int tq_run_tqresol_checker() {
  tqresol* r = resol_or_fail("tq_run_tqresol_checker():");
  r->high_res = r->asked_high;
  r->low_res = r->asked_low;
  if (std::fabs(r->high_res) + std::fabs(r->low_res) < 1e-10) {
    r->high_res = tq::kNoHighResolution;
    r->low_res = tq::kNoLowResolution;
  }
  return 0;
}

void tq_print_tqresol() {
  tqresol* r = resol_or_fail("tq_print_tqresol():");
  std::printf(" High resoltion: %f \n", r->high_res);
  std::printf(" Low resoltion: %f \n", r->low_res);
  std::fflush(stdout);
}
