// XTAR: the target type, the reflection set of the target and the weights of
// its reflection and energy parts.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "target/target.hpp"

namespace {

const char* const kWho = " tq_target_ctrl():";

// The value of the first of two keys for one weight given on the command;
// false when neither is.
bool weight_value(const char* key, const char* alternative, double* value) {
  const std::string_view given = tq_first_tolvek_key_of({key, alternative});
  if (given.empty() || tq_get_tolvek_key_double_value(given, value) != 0) return false;
  if (!std::isfinite(*value)) tq_fail(kWho, " Weight is not a finite number: %g \n", *value);
  return true;
}

}  // namespace

int tq_target_ctrl() {
  tq_scratch<char> str(1024, "ptc_str");
  std::string cmd, rest;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "TYPE") {
      static const int kCodes[] = {TQ_TARGET_MLF, TQ_TARGET_LSF, TQ_TARGET_SIM};
      const int which = tq_get_tolvek_cmd_choice("TYPE", {"MLF", "LSF", "SIM"});
      if (which < 0) {
        tq_get_rest_of_tolvek_cmdline(rest);
        tq_fail(kWho, " Unsupported target type found: %s \n", rest.c_str());
      }
      tq_set_tqtargetfunc_target_type(kCodes[which]);
    } else if (cmd == "DATA") {
      static const int kCodes[] = {2, 3, 1};
      const int which = tq_get_tolvek_cmd_choice("DATA", {"WORK", "FULL", "FREE"});
      if (which < 0) {
        tq_get_rest_of_tolvek_cmdline(rest);
        tq_warn("dataset keyword does not know: %s", rest.c_str());
      } else {
        tq_set_tqtargetfunc_dataset(kCodes[which]);
      }
    } else if (cmd == "WEIG") {
      double w = 0.0;
      if (weight_value("WENE", "WGEOM", &w)) tq_set_tqtargetfunc_ew(w);
      if (weight_value("WREF", "WXRA", &w)) tq_set_tqtargetfunc_sw(w);
    } else if (cmd == "XEND") {
      break;
    } else {
      tq_fail(kWho, " *** Unknow xtarget task: %s *** \n", cmd.c_str());
    }
  }
  return 0;
}
