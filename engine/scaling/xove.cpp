// XOVE: the options of the overall scaling fit. The section only stores
// settings in the scale record; the fit runs when a model structure factor
// or target needs a scale.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "core/core.hpp"
#include "scaling/scaling.hpp"

namespace {

const char* const kWho = " tq_xoverall_ctrl():";

struct choice {
  const char* word;
  int letters;
  int code;
};

// The code of the first alternative that the value begins with (compared
// without case on the alternative's letters); nullopt and a warning for none.
template <std::size_t N>
std::optional<int> pick(const std::string& value, const choice (&alternatives)[N],
                        const char* keyword) {
  for (const choice& c : alternatives)
    if (!tq_strn_differs_nocase(value, c.word, c.letters)) return c.code;
  tq_warn("%s keyword does not know: %s", keyword, value.c_str());
  return std::nullopt;
}

std::optional<std::string> string_key(const char* key) {
  std::string value;
  if (tq_get_tolvek_key_string_value(key, value) != 0) return std::nullopt;
  return value;
}

template <typename T, typename Reader>
std::optional<T> number_key(const char* key, Reader read) {
  T value{};
  if (read(key, &value) != 0) return std::nullopt;
  return value;
}

void para() {
  // Every key is read and checked before anything is stored, so a refused
  // value leaves all settings as they were.
  const auto ncyc = number_key<int>("NCYC", tq_get_tolvek_key_int_value);
  const auto nrepeat = number_key<int>("NREPEAT", tq_get_tolvek_key_int_value);
  const auto reso = number_key<double>("RESO", tq_get_tolvek_key_double_value);
  const auto cutoff = number_key<double>("CUTOFF", tq_get_tolvek_key_double_value);
  const auto bscale = string_key("BSCALE");
  const auto babinet = string_key("BABI");
  const auto dataset = string_key("DATA");
  const auto minimizer = string_key("MINI");

  if (ncyc && *ncyc < 1)
    tq_fail(kWho, " NCYC must be at least 1 (the scale fit needs an iteration): %d \n", *ncyc);
  if (ncyc && *ncyc > kTqMaxScaleCycles)
    tq_fail(kWho, " NCYC %d is above the largest iteration limit, %d \n", *ncyc,
            kTqMaxScaleCycles);
  if (nrepeat && *nrepeat < 0) tq_fail(kWho, " NREPEAT must not be negative: %d \n", *nrepeat);
  if (nrepeat && *nrepeat > kTqMaxScaleRepeats)
    tq_fail(kWho, " NREPEAT %d is above the largest number of repeats, %d \n", *nrepeat,
            kTqMaxScaleRepeats);
  if (reso && (!std::isfinite(*reso) || *reso < 0.0))
    tq_fail(kWho, " RESO must be a resolution in Angstrom (0 or more): %g \n", *reso);
  if (cutoff && (!std::isfinite(*cutoff) || *cutoff < 0.0))
    tq_fail(kWho, " CUTOFF must be a tolerance of 0 or more: %g \n", *cutoff);

  static const choice kBscale[] = {{"NO", 2, TQ_SCALE_NO_B},
                                   {"ISO", 3, TQ_SCALE_ISO},
                                   {"ANI", 3, TQ_SCALE_ANISO},
                                   {"MULTI", 5, TQ_SCALE_MULTI}};
  static const choice kBabinet[] = {{"YES", 3, 1}, {"NO", 2, 0}};
  static const choice kDataset[] = {{"WORK", 4, 2}, {"FULL", 4, 3}, {"FREE", 4, 1}};
  static const choice kMinimizer[] = {{"CG", 2, 1}, {"NEWTON", 6, 2}, {"TN", 2, 3}};

  if (ncyc) tq_set_tqscale_ncyc(*ncyc);
  if (nrepeat) tq_set_tqscale_nrepeat(*nrepeat);
  if (reso) tq_set_tqscale_reso(*reso);
  if (cutoff) tq_set_tqscale_cutoff(*cutoff);
  if (bscale) {
    if (auto m = pick(*bscale, kBscale, "bscale"))
      tq_set_tqscale_method(*m);
  }
  if (babinet) {
    if (auto on = pick(*babinet, kBabinet, "babinet"))
      *on ? tq_on_tqscale_babinet() : tq_off_tqscale_babinet();
  }
  if (dataset) {
    if (auto d = pick(*dataset, kDataset, "dataset"))
      tq_set_tqscale_dataset(*d);
  }
  if (minimizer) {
    if (auto m = pick(*minimizer, kMinimizer, "minimizer"))
      tq_set_tqscale_minimizer(*m);
  }
}

}  // namespace

int tq_xoverall_ctrl() {
  tq_scratch<char> str(1024, "pxoc_str");
  std::string cmd;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PARA") {
      para();
    } else if (cmd == "XEND") {
      return 0;
    } else {
      tq_fail(kWho, " *** Unknow xoverall task: %s *** \n", cmd.c_str());
    }
  }
}
