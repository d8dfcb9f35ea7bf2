// Words of a section script that the section does not know. The script
// language passes over some of them by design (a command XMOD or XRFA has no
// use for, a key REJE or XCRO does not look up, text no accessor took); a
// misspelt word then changes nothing without a word to the user. Each is said
// on the warning path with the section, the word, the script line and the
// known word it most likely stands for.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/internal.hpp"

namespace {

// A word is taken for a slip on a known word when at most one letter in this
// many of the known word differs (a letter changed, added or left out, or two
// neighbours swapped: REDA for READ, CALK for CALC, PERCNT for PERCENT)...
constexpr std::size_t kLettersPerSlip = 3;
// ...or when it begins with the known word's first letters, this many or all
// of them: a user who remembers how a key begins (sigma for sigcut, minim for
// minimum) gets the key; fewer letters would match too much by chance.
constexpr std::size_t kSharedStart = 3;

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Edits from a to b, without case: changes, additions, removals and swaps of
// neighbours (the optimal string alignment distance).
std::size_t edits(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

bool same_start(std::string_view word, std::string_view known) {
  const std::size_t n = std::min(kSharedStart, known.size());
  if (word.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lower(word[i]) != lower(known[i])) return false;
  return true;
}

bool is_number(std::string_view w) {
  if (w.empty()) return false;
  const std::string s(w);
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0';
}

// " (did you mean X?)" or nothing.
std::string nearest_text(std::string_view word, const std::vector<std::string_view>& known) {
  const std::string near = tq_nearest_known_word(word, known);
  return near.empty() ? std::string() : " (did you mean " + near + "?)";
}

int script_line(const tqparser& p) {
  return p.cmd_first_line + p.startlineindex;
}

const tqparser& parser_or_die(const char* who) {
  return *tq_need(tq_get_tqparser(), who, "tqparser object has not been created yet. \n");
}

// The words of a command's text: blanks separate them, and an equals sign
// ends a key ("sigcut=3", "sigcut = 3" and "sigcut 3" alike).
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&]() {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      flush();
    } else if (c == '=') {
      flush();
      out.emplace_back("=");
    } else {
      cur += c;
    }
  }
  flush();
  return out;
}

}  // namespace

std::string tq_nearest_known_word(std::string_view word,
                                  const std::vector<std::string_view>& known) {
  std::string best;
  std::size_t best_edits = 0;
  for (const std::string_view k : known) {
    if (k.empty()) continue;
    const std::size_t e = edits(word, k);
    const bool close = e <= std::max<std::size_t>(1, k.size() / kLettersPerSlip) ||
                       same_start(word, k);
    if (close && (best.empty() || e < best_edits)) {
      best.assign(k);
      best_edits = e;
    }
  }
  return best;
}

void tq_pass_over_unknown_command(const std::vector<std::string_view>& known) {
  const tqparser& p = parser_or_die("tq_pass_over_unknown_command():");
  // Commands are told apart by their first four letters.
  const std::string_view typed = p.cmd_typed;
  tq_warn("%s line %d: unknown command %s%s; the command is ignored", p.section.c_str(),
          script_line(p), p.cmd_typed.c_str(), nearest_text(typed.substr(0, 4), known).c_str());
  std::string rest;
  tq_get_rest_of_tolvek_cmdline(rest);
}

void tq_warn_unknown_keys(std::string_view text, const std::vector<std::string_view>& known) {
  const tqparser& p = parser_or_die("tq_warn_unknown_keys():");
  const std::vector<std::string> w = words_of(text);
  auto is_known = [&](const std::string& word) {
    return std::any_of(known.begin(), known.end(),
                       [&](std::string_view k) { return tq_word_matches_key(word, k) != 0; });
  };
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "=") {
      ++i;  // the value after it
      continue;
    }
    // A number is a known key's value given after a blank (the keys of the
    // sections that call this take numbers).
    if (is_number(w[i]) || is_known(w[i])) continue;
    tq_warn("%s line %d: %s takes no key %s%s; the key is ignored", p.section.c_str(),
            script_line(p), p.cmd_typed.c_str(), w[i].c_str(), nearest_text(w[i], known).c_str());
  }
}

void tq_warn_words_not_read(const tqparser& p, const std::string& left) {
  std::vector<std::string_view> known(p.keys_asked.begin(), p.keys_asked.end());
  const std::vector<std::string> w = words_of(left);
  std::string hint;
  for (const std::string& word : w)
    if (word != "=" && !is_number(word)) {
      hint = nearest_text(word, known);
      break;
    }
  tq_warn("%s line %d: %s did not read \"%s\"%s; the text is ignored", p.section.c_str(),
          script_line(p), p.cmd_typed.c_str(), left.c_str(), hint.c_str());
}

int tq_yes_no_value(std::string_view value, std::string_view key) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  if (tq_strn_differs_nocase(value, "YES", 3) == 0) return 1;
  if (tq_strn_differs_nocase(value, "NO", 2) == 0) return 0;
  const tqparser& p = parser_or_die("tq_yes_no_value():");
  const std::string what = key.empty() ? p.cmd_typed : p.cmd_typed + " " + std::string(key);
  tq_warn("%s line %d: %s takes YES or NO, not \"%.40s\"; the setting is left as it was",
          p.section.c_str(), script_line(p), what.c_str(), std::string(value).c_str());
  return -1;
}
