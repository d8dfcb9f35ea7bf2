// The XFFT section: FFT memory budget, sine/cosine tables and the atom
// model's B0. It lives with the model because B0 is a model setting while the
// rest are grid settings; the model sits above the grid code.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/numbers.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/model.hpp"

int tq_xfft_ctrl() {
  const char* who = " tq_xfft_ctrl():";
  // The section's line buffer, kept under its tag for the memory report.
  tq_scratch<char> linebuf(1024, "tqc_str");
  std::string cmd, rest;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "MEMO") {
      tq_get_tolvek_cmd_value("MEMO", rest, 1);
      float v = 0.0f;
      // nan and inf parse as numbers but are no budget.
      if (!tq_scan_whole_real(rest.c_str(), &v) || !std::isfinite(v))
        tq_fail(who, " Invalid specification for memory: %s \n", rest.c_str());
      if (v < 0.0f) v = 0.0f;
      tq_set_tqsubgrid_memory(v);
    } else if (cmd == "SINC") {
      tq_get_tolvek_cmd_value("SINC", rest, 1);
      const int yn = tq_yes_no_value(rest);
      if (yn >= 0) tq_set_grid_sincosmem(yn);
    } else if (cmd.size() >= 2 && cmd.compare(0, 2, "B0") == 0) {
      tq_get_tolvek_cmd_value("B0", rest, 1);
      float v = 0.0f;
      if (!tq_scan_whole_real(rest.c_str(), &v) || !std::isfinite(v))
        tq_fail(who, " Invalid specification for B0: %s \n", rest.c_str());
      if (v < 0.0f) {
        tq_warn("B0 is set as negative, no effect.");
      } else {
        tq_set_tqatomb_B0(v);
      }
    } else if (cmd == "XEND") {
      tq_run_tqsubgrid_checker();
      // The grid's line once: XGRI, which made the grid before this
      // section (as tolvekmap's job does), has printed it already.
      const tqgrid* g = tq_get_tqgrid();
      if (!g || g->made.serial == 0 || g->told_serial != g->made.serial) tq_print_tqgrid();
      break;
    } else {
      tq_fail(who, " *** Unknow xfft task: %s *** \n", cmd.c_str());
    }
  }
  return 0;
}