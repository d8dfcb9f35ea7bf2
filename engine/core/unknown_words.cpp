// Words of a section script that the section does not know, and keys given
// twice on one command. The script language passes over some words by design
// (a command XMOD or XRFA has no use for, a key REJE or XCRO does not look up,
// text no accessor took); a misspelt word then changes nothing without a word
// to the user. Each is said on the warning path with the section, the word,
// the script line and the known word it most likely stands for. Of a key given
// twice on a command, the first value is the one used, by every road that
// reads keys (the accessors, and the readers here of a command's whole text),
// and the repeat is said.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/internal.hpp"
#include "core/numbers.hpp"

namespace {

// A word is taken for a slip on a known word when at most one letter in this
// many of the known word differs (a letter changed, added or left out, or two
// neighbours swapped: REDA for READ, CALK for CALC, PERCNT for PERCENT)...
constexpr std::size_t kLettersPerSlip = 3;
// ...or when it begins with the known word's first letters, this many or all
// of them: a user who remembers how a key begins (sigma for sigcut, minim for
// minimum) gets the key; fewer letters would match too much by chance.
constexpr std::size_t kSharedStart = 3;
// A word more than twice as long as a known word, and longer by more than the
// shared start, is a slip on it by neither rule that counts: no edits are
// counted for it (they would cost its length times the known word's).
constexpr std::size_t kFarLongerFactor = 2;
// A word the warnings show is cut after this many characters.
constexpr std::size_t kShownLetters = 64;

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

// A decimal number, as the keys read them ("inf" and "nan" are words).
bool is_number(std::string_view w) {
  const std::string s(w);
  return tq_decimal_number_end(s.c_str()) == s.c_str() + s.size();
}

// The word as a warning shows it: control characters (C0, DEL and the C1
// range, whether a byte of its own or written in UTF-8) and bytes that are no
// part of UTF-8 text are written \xNN, so that a terminal shows them instead
// of obeying them; a long word is cut, with its length said.
std::string shown(std::string_view w) {
  std::string out;
  auto hex = [&](unsigned char b) {
    static const char* digits = "0123456789abcdef";
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  };
  std::size_t i = 0, letters = 0;
  for (; i < w.size() && letters < kShownLetters; ++letters) {
    const unsigned char b = static_cast<unsigned char>(w[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F)
        hex(b);
      else
        out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length of a UTF-8 sequence led by b, and its continuation bytes.
    const std::size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    bool valid = n > 0 && i + n <= w.size();
    for (std::size_t k = 1; valid && k < n; ++k)
      valid = (static_cast<unsigned char>(w[i + k]) & 0xC0) == 0x80;
    const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(w[i + 1]) < 0xA0;
    if (!valid || c1) {
      hex(b);
      ++i;
      continue;
    }
    out.append(w.substr(i, n));
    i += n;
  }
  if (i < w.size()) out += "... (" + std::to_string(w.size()) + " bytes)";
  return out;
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
    if (k.empty() || word.size() > kFarLongerFactor * k.size() + kSharedStart) continue;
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
  tq_warn("%s line %d: unknown command %s%s; the command is ignored", shown(p.section).c_str(),
          script_line(p), shown(p.cmd_typed).c_str(),
          nearest_text(typed.substr(0, 4), known).c_str());
  std::string rest;
  tq_get_rest_of_tolvek_cmdline(rest);
}

namespace {

// Keeps `k` unless its key was given before on the command; the repeat is said.
void keep_first(std::vector<tq_command_key>& out, tq_command_key k, const std::string& text) {
  if (!k.key.empty())
    for (const tq_command_key& before : out)
      if (before.key == k.key) {
        tq_warn_given_twice(parser_or_die("tq_read_command_keys():"), before.key, before.value,
                            text);
        return;
      }
  out.push_back(std::move(k));
}

}  // namespace

void tq_warn_given_twice(const tqparser& p, const std::string& key,
                         const std::string& first_value, const std::string& text) {
  const std::string used = first_value.empty()
                               ? "the first is used"
                               : "the first value, " + shown(first_value) + ", is used";
  tq_warn("%s line %d: %s did not read \"%s\" (%s is given twice on the command; %s); the "
          "text is ignored",
          shown(p.section).c_str(), script_line(p), shown(p.cmd_typed).c_str(),
          shown(text).c_str(), shown(key).c_str(), used.c_str());
}

bool tq_command_names_key(std::string_view text, std::string_view key) {
  for (const std::string& w : words_of(text))
    if (tq_word_matches_key(w, key)) return true;
  return false;
}

const tq_command_key* tq_command_key_of(const std::vector<tq_command_key>& keys,
                                        std::string_view key) {
  for (const tq_command_key& k : keys)
    if (k.key == key) return &k;
  return nullptr;
}

std::vector<tq_command_key> tq_read_command_keys(std::string_view text,
                                                 const std::vector<std::string_view>& valued,
                                                 const std::vector<std::string_view>& flags) {
  const tqparser& p = parser_or_die("tq_read_command_keys():");
  const std::vector<std::string> w = words_of(text);
  std::vector<std::string_view> known(valued);
  known.insert(known.end(), flags.begin(), flags.end());
  auto key_of = [&](const std::string& word) -> std::string_view {
    for (const std::string_view k : known)
      if (tq_word_matches_key(word, k)) return k;
    return {};
  };
  auto takes_value = [&](std::string_view k) {
    return std::find(valued.begin(), valued.end(), k) != valued.end();
  };
  // An "=" joins a key to its value ("sigcut=3", "sigcut = 3", "sigcut==3"
  // alike); one with no key before it, with the values after it, is text no
  // key reads ("=3", "=6==").
  auto skip_equals = [&](std::size_t i) {
    while (i < w.size() && w[i] == "=") ++i;
    return i;
  };
  std::vector<tq_command_key> out;
  for (std::size_t i = 0; i < w.size();) {
    if (w[i] == "=") {
      std::string stray;
      while (i < w.size() && (w[i] == "=" || is_number(w[i]))) stray += w[i++];
      tq_warn("%s line %d: %s has \"%s\" with no key before it; the text is ignored",
              shown(p.section).c_str(), script_line(p), shown(p.cmd_typed).c_str(),
              shown(stray).c_str());
      continue;
    }
    // A number alone is a value given after a blank to a key before it.
    if (is_number(w[i])) {
      ++i;
      continue;
    }
    tq_command_key k{std::string(key_of(w[i])), w[i], {}};
    if (k.key.empty())
      tq_warn("%s line %d: %s takes no key %s%s; the key is ignored", shown(p.section).c_str(),
              script_line(p), shown(p.cmd_typed).c_str(), shown(w[i]).c_str(),
              nearest_text(w[i], known).c_str());
    // Its value: after "=", or (a key that takes one) the next word when that
    // is no key.
    const std::size_t v = skip_equals(i + 1);
    std::string text_given = w[i];
    if (v > i + 1) {
      if (v < w.size()) k.value = w[v];
      text_given += "=" + k.value;
      i = v < w.size() ? v + 1 : v;
    } else if (!k.key.empty() && takes_value(k.key) && v < w.size() && key_of(w[v]).empty()) {
      k.value = w[v];
      text_given += " " + k.value;
      i = v + 1;
    } else {
      i = v;
    }
    if (k.key.empty()) continue;
    if (k.value.empty() && takes_value(k.key)) {
      tq_warn("%s line %d: %s gives %s no value; the key is ignored", shown(p.section).c_str(),
              script_line(p), shown(p.cmd_typed).c_str(), k.key.c_str());
      continue;
    }
    keep_first(out, std::move(k), text_given);
  }
  return out;
}

std::vector<tq_command_key> tq_read_command_items(std::string_view text,
                                                  const std::vector<std::string_view>& known) {
  const std::vector<std::string> w = words_of(text);
  std::vector<tq_command_key> out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    tq_command_key k{{}, w[i], {}};
    for (const std::string_view item : known)
      if (!tq_str_differs_nocase(w[i], item)) k.key.assign(item);
    std::string text_given = w[i];
    if (i + 1 < w.size() && w[i + 1] == "=") {
      ++i;
      if (i + 1 < w.size()) k.value = w[++i];
      text_given += "=" + k.value;
    }
    keep_first(out, std::move(k), text_given);
  }
  return out;
}

void tq_warn_words_not_read(const tqparser& p, const std::string& left) {
  std::vector<std::string_view> known;
  for (const tqparser::key_asked& k : p.keys_asked) known.emplace_back(k.key);
  const std::vector<std::string> w = words_of(left);
  std::string hint;
  for (const std::string& word : w)
    if (word != "=" && !is_number(word)) {
      // A key the command looked up is no slip on itself: either it was
      // given twice (the key reader takes the first and leaves the rest,
      // "PARA CHID W CHID X"), or it was left with no value after it ("READ
      // ... coid" at the line's end).
      const auto asked =
          std::find_if(p.keys_asked.begin(), p.keys_asked.end(), [&](const auto& k) {
            return tq_word_matches_key(word, k.key) != 0;
          });
      if (asked == p.keys_asked.end())
        hint = nearest_text(word, known);
      else if (!asked->taken)
        hint = " (" + asked->key + " is given no value)";
      else {
        // A key of a group given after another of it repeats that one.
        const std::string as = asked->taken_as.empty() || asked->taken_as == asked->key
                                   ? std::string()
                                   : ", first as " + asked->taken_as;
        hint = " (" + asked->key + " is given twice on the command" + as + "; " +
               (asked->value.empty() ? std::string("the first is used")
                                     : "the first value, " + shown(asked->value) + ", is used") +
               ")";
      }
      break;
    }
  tq_warn("%s line %d: %s did not read \"%s\"%s; the text is ignored", shown(p.section).c_str(),
          script_line(p), shown(p.cmd_typed).c_str(), shown(left).c_str(), hint.c_str());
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
  tq_warn("%s line %d: %s takes YES or NO, not \"%s\"; the setting is left as it was",
          shown(p.section).c_str(), script_line(p), shown(what).c_str(),
          shown(value.substr(0, 40)).c_str());
  return -1;
}
