// The record tqrefreject: the reflection cut-offs the builders apply (XCRY
// REJE: sigma and rms cut-offs, the Fo minimum), and the temporary records
// that map and Fc-replacement commands make for a second reflection set.
#include <cstdio>

#include "crystal/crystal.hpp"

namespace {
tqrefreject* reject_or_fail(const char* who) {
  tqrefreject* r = tq_need(tq_get_tqrefreject(), who,
                           " Reflection rejection schema object has not been created yet\n");
  return r;
}
}  // namespace

// The record comes back with its defaults but is not made the current one. A caller that keeps it
// for a second reflection set must hand it back to tq_free_tqrefreject.
tqrefreject* tq_alloc_tqrefreject() {
  tqrefreject* r = tq_new_record<tqrefreject>("pnp_refrej");
  r->F_cut = 0;
  // -99999.0 marks a limit that was not given. tq_print_tqrefreject compares against exactly this
  // value, so the two must change together.
  r->Fsig = -99999.0;
  r->Frms = -99999.0;
  r->I_cut = 0;
  r->Isig = -99999.0;
  r->Irms = -99999.0;
  r->Fo_min = 1.0;
  return r;
}

void tq_free_tqrefreject(tqrefreject* r) {
  tq_delete_record(r);
}

void tq_new_tqrefreject() {
  tq_set_tqrefreject(tq_alloc_tqrefreject());
}

void tq_delete_tqrefreject() {
  tqrefreject* r = tq_get_tqrefreject();
  if (!r) return;
  // Cleared before the record is freed, so that tq_get_tqrefreject does not hand out a freed
  // record.
  tq_set_tqrefreject(nullptr);
  tq_free_tqrefreject(r);
}

void tq_set_tqrefreject_Fsig(double v) {
  tqrefreject* r = reject_or_fail("tq_set_tqrefreject_Fsig():");
  r->Fsig = v;
  // One flag serves both amplitude limits, and no setter lowers it again. After Fsig = 2.0 alone,
  // F_cut is 1 while Frms is still -99999.0, so a reader must test each limit as well as the flag.
  r->F_cut = 1;
}

void tq_set_tqrefreject_Frms(double v) {
  tqrefreject* r = reject_or_fail("tq_set_tqrefreject_Frms():");
  r->Frms = v;
  r->F_cut = 1;
}

void tq_set_tqrefreject_Isig(double v) {
  tqrefreject* r = reject_or_fail("tq_set_tqrefreject_Isig():");
  r->Isig = v;
  r->I_cut = 1;
}

void tq_set_tqrefreject_Irms(double v) {
  tqrefreject* r = reject_or_fail("tq_set_tqrefreject_Irms():");
  r->Irms = v;
  r->I_cut = 1;
}

void tq_set_tqrefreject_Fo_min(double v) {
  tqrefreject* r =
      tq_need(tq_get_tqrefreject(),
              "tq_set_tqrefreject_Fo_min():", " tqrefreject object has not been created yet\n");
  // No flag goes with this minimum: the default of 1.0 simply stands until it is replaced.
  r->Fo_min = v;
}

void tq_print_tqrefreject() {
  tqrefreject* r = tq_get_tqrefreject();
  if (!r) tq_fail(nullptr, "Tolvek: Reflection rejection schema object has not been created yet\n");
  if (r->F_cut) {
    if (r->Fsig != -99999.0) std::printf("Amplitude-based sigma cutoff: %f \n", r->Fsig);
    if (r->Frms != -99999.0) std::printf("Amplitude-based rms cutoff: %f \n", r->Frms);
  }
  if (r->I_cut) {
    if (r->Isig != -99999.0) std::printf("Intensity-based sigma cutoff: %f \n", r->Isig);
    if (r->Irms != -99999.0) std::printf("Intensity-based rms cutoff: %f \n", r->Irms);
  }
  std::fflush(stdout);
}
