// XMLF: the fitting options of the likelihood parameters (cycles, bins, the
// Babinet term, data set, minimiser, method). It runs no fit: the fits happen
// when the likelihood target or a map asks for the parameters.
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

namespace {

// Value words of one key, tried in order on the number of letters each gives.
struct choice {
  const char* word;
  int letters;
  int value;
};

// The value of the first choice the text begins with; -1 when none matches.
template <std::size_t N>
int pick(const std::string& text, const choice (&choices)[N]) {
  for (const choice& c : choices)
    if (!tq_strn_differs_nocase(text, c.word, c.letters)) return c.value;
  return -1;
}

}  // namespace

int tq_xmlf_ctrl() {
  const char* who = " tq_xmlf_ctrl():";
  std::string cmd, str;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "XEND") return 0;
    if (cmd != "PARA") tq_fail(who, " *** Unknow xmlf task: %s *** \n", cmd.c_str());
    int ivalue;
    if (tq_get_tolvek_key_int_value("NCYC", &ivalue) == 0) {
      if (ivalue > kTqMaxMlCycles)
        tq_fail(who, " NCYC %d is above the largest number of cycles, %d \n", ivalue,
                kTqMaxMlCycles);
      tq_set_tqml_ncyc(ivalue);
    }
    if (tq_get_tolvek_key_int_value("NBIN", &ivalue) == 0) {
      // A bin count below 1 would stop the next fit: it keeps the count set.
      if (ivalue > kTqMaxBins)
        tq_fail(who, " NBIN %d is above the largest number of bins, %d \n", ivalue, kTqMaxBins);
      if (ivalue < 1)
        tq_warn("number of bins must be at least 1, kept: %d", ivalue);
      else
        tq_set_tqml_nbin(ivalue);
    }
    if (tq_get_tolvek_key_string_value("BABI", str) == 0) {
      static const choice kBabinet[] = {{"YES", 3, 1}, {"NO", 2, 0}};
      const int v = pick(str, kBabinet);
      if (v == 1)
        tq_on_tqml_babinet();
      else if (v == 0)
        tq_off_tqml_babinet();
      else
        tq_warn("babinet keyword does not know: %s", str.c_str());
    }
    if (tq_get_tolvek_key_string_value("DATA", str) == 0) {
      static const choice kDataset[] = {{"WORK", 4, 2}, {"FULL", 4, 3}, {"FREE", 4, 1}};
      const int v = pick(str, kDataset);
      if (v > 0)
        tq_set_tqml_dataset(v);
      else
        tq_warn("dataset keyword does not know: %s", str.c_str());
    }
    if (tq_get_tolvek_key_string_value("MINI", str) == 0) {
      static const choice kMinimizer[] = {{"CG", 2, 1}, {"NEWTON", 6, 2}};
      const int v = pick(str, kMinimizer);
      if (v > 0)
        tq_set_tqml_minimizer(v);
      else
        tq_warn("minimizer keyword does not know: %s", str.c_str());
    }
    if (tq_get_tolvek_key_string_value("METH", str) == 0) {
      static const choice kMethod[] = {{"BIN", 3, TQ_ML_BINS}, {"FUN", 3, TQ_ML_CONTINUOUS}};
      const int v = pick(str, kMethod);
      if (v > 0)
        tq_set_tqml_method(v);
      else
        tq_warn("method keyword does not know: %s", str.c_str());
    }
  }
}
