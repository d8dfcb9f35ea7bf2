// XTAR: the target type, the reflection set of the target and the weights of
// its reflection and energy parts.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "target/target.hpp"

namespace {

const char* const kWho = " tq_target_ctrl():";

// The first key of the list present on the command (keys are tested in the
// order given, not in the order written); -1 for none.
template <std::size_t N>
int first_key(const char* const (&keys)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (tq_does_tolvek_key_exist(keys[i])) return static_cast<int>(i);
  return -1;
}

// The value of the first of two keys present; false when neither is.
bool weight_value(const char* key, const char* alternative, double* value) {
  if (tq_get_tolvek_key_double_value(key, value) != 0 &&
      tq_get_tolvek_key_double_value(alternative, value) != 0)
    return false;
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
      static const char* const kTypes[] = {"MLF", "LSF", "SIM"};
      static const int kCodes[] = {TQ_TARGET_MLF, TQ_TARGET_LSF, TQ_TARGET_SIM};
      const int which = first_key(kTypes);
      if (which < 0) {
        tq_get_rest_of_tolvek_cmdline(rest);
        tq_fail(kWho, " Unsupported target type found: %s \n", rest.c_str());
      }
      tq_set_tqtargetfunc_target_type(kCodes[which]);
    } else if (cmd == "DATA") {
      static const char* const kSets[] = {"WORK", "FULL", "FREE"};
      static const int kCodes[] = {2, 3, 1};
      const int which = first_key(kSets);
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
