// What the measurement of the model's structure factors says beside its
// figure (fc_advice.cpp): the settings asked, the causes found among them
// and the cures to measure, for the warning and the stop of fc_measure.cpp.
#pragma once

#include <string>
#include <vector>

// A share of |Fc| as text: "2.0%" followed by `of` ("" or " of |Fc|"), or
// "23 times |Fc|" where a percentage would run to many digits.
std::string tq_share_of_fc(double r, const char* of);
// The settings the script asked that decide the structure factors'
// accuracy, or "the engine's own settings".
std::string tq_fc_asked_settings();

// One setting the measurement may advise: the asked settings it replaces,
// with the engine's own choices or with values of its own.
struct tq_fc_cure {
  double frac = 0.0;         // with XGRI FRAC frac (when above 0)
  bool engine_grid = false;  // without XGRI SPACING, NGRID or FRAC
  bool engine_b0 = false;    // without XFFT B0
  bool engine_ecut = false;  // without XCUT PARA ECUT
  std::string five_types;    // with ATMF T 5 for these types, separated by spaces
};
// The cure as advised: "with XGRI FRAC 0.38 and without XCUT PARA ECUT".
std::string tq_fc_cure_text(const tq_fc_cure& cure);

struct tq_fc_settings_text {
  std::string causes;             // joined by "; "
  std::vector<tq_fc_cure> cures;  // in the order they are to be measured
};
// The causes found among the asked settings at the data's 1/d `s`, and the
// settings that may cure them together, the one predicted first and finer
// grids after it: the measurement advises the first it finds sound.
tq_fc_settings_text tq_explain_fc_settings(bool varying_on_grid, double s);
