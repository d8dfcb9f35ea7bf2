// What the measurement of the model's structure factors says beside its
// figure (fc_advice.cpp): the settings asked, the causes found among them
// and the one cure, for the warning and the stop of fc_measure.cpp.
#pragma once

#include <string>

// A share of |Fc| as text: "2.0%" followed by `of` ("" or " of |Fc|"), or
// "23 times |Fc|" where a percentage would run to many digits.
std::string tq_share_of_fc(double r, const char* of);
// The settings the script asked that decide the structure factors'
// accuracy, or "the engine's own settings".
std::string tq_fc_asked_settings();

struct tq_fc_settings_text {
  std::string causes;  // joined by "; "
  std::string cure;    // "the structure factors are sound with ... and without ..."
};
// The causes found among the asked settings at the data's 1/d `s`, and the
// settings that cure them together.
tq_fc_settings_text tq_explain_fc_settings(bool varying_on_grid, double s);
