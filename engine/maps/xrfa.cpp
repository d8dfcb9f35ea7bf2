// The XRFA section: R and free R of the model on request.
//
// CALC needs the model's structure factors over every partition, scaled, and
// their R factors. That routine sits above the map code (it runs the target's
// structure factors and the scaling fit), so it reaches CALC through the
// source the target record registers when it is created. The section lives
// with the map code because CALC runs the map checks first.
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "maps/maps.hpp"
#include "reflections/reflections.hpp"

namespace {

const char* const kName = "tq_xrfactor_ctrl():";

tq_model_sf_source g_model_sf = nullptr;

// The model structure factors and, from them, the R factors into the harvest.
void calc_model_structure_factor() {
  // The target record registers the source when it is created.
  if (!g_model_sf) tq_fail(kName, "tqtargetfunc object has not been created yet.\n");
  g_model_sf();
}

}  // namespace

void tq_set_model_sf_source(tq_model_sf_source fn) {
  g_model_sf = fn;
}

void tq_run_model_sf_source(const char* who) {
  if (!g_model_sf) tq_fail(who, "tqtargetfunc object has not been created yet.\n");
  g_model_sf();
}

void tq_print_xrfa_rfactors() {
  int has_r = 0, has_rfree = 0;
  double r = 0.0, rfree = 0.0;
  tq_get_hv_rfactors(&has_r, &r, &has_rfree, &rfree);
  if (has_r) std::printf("RFactor: %8.3f", r);
  if (has_rfree) std::printf("RFree:   %8.3f", rfree);
  if (has_rfree) {
    std::printf("\n");
    tq_print_free_set_note();
  }
  tq_print_bin_rfactor();
}

int tq_xrfactor_ctrl() {
  std::printf(" \n");
  std::printf("begin xrfactor processing:\n");
  std::string cmd;
  for (;;) {
    cmd.clear();
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "XEND") break;
    // The section's text is used up without XEND: end the section here
    // rather than reading empty commands for ever.
    if (cmd.empty() && tq_get_tolvek_cmd_first_line() == 0) {
      tq_warn("xrfactor section ends without XEND");
      break;
    }
    if (cmd == "CALC") {
      tq_run_map_checker();
      calc_model_structure_factor();
      tq_print_xrfa_rfactors();
    } else {
      // Any other command is passed over, with the rest of its line.
      tq_pass_over_unknown_command({"CALC", "XEND"});
    }
  }
  std::printf("end xrfactor processing.\n");
  return 0;
}
