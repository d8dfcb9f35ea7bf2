// The section-script parser: holds the lines of one script, assembles logical
// commands (comments removed, continuation lines joined) and hands out their
// pieces through the accessors that every section controller uses.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/internal.hpp"
#include "core/numbers.hpp"

namespace {

tqparser* parser_or_die(const char* name) {
  tqparser* p = tq_get_tqparser();
  return tq_need(p, name, "tqparser object has not been created yet. \n");
}

[[noreturn]] void too_long(const char* name, std::size_t n) {
  tq_fail(name, "script text of %zu characters is longer than the limit of %zu\n", n,
          TQ_MAX_SCRIPT_TEXT);
}

// Cuts a line at its first "#" or "!" outside double quotes.
void cut_comment(std::string& s) {
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"')
      quoted = !quoted;
    else if (!quoted && (s[i] == '#' || s[i] == '!')) {
      s.resize(i);
      return;
    }
  }
}

// True when the text ends inside an unclosed double quote.
bool ends_quoted(const std::string& s) {
  bool quoted = false;
  for (char c : s)
    if (c == '"') quoted = !quoted;
  return quoted;
}

std::string upper4(const std::string& w) {
  std::string r = w.substr(0, 4);
  tq_to_upper_case(r);
  return r;
}

}  // namespace

void tq_new_tqparser() {
  tq_set_tqparser(tq_new_record<tqparser>("npp_parser"));
}

void tq_delete_tqparser() {
  tqparser* p = tq_get_tqparser();
  if (!p) return;
  tq_set_tqparser(nullptr);
  tq_delete_record(p);
}

void tq_reset_tqparser() {
  tqparser* p = tq_get_tqparser();
  if (!p) return;
  *p = tqparser();
}

int tq_set_parser_from_text(const std::vector<std::string>& lines, int startlineindex) {
  tqparser* p = parser_or_die("tq_set_parser_from_text():");
  *p = tqparser();
  p->textlines.reserve(lines.size());
  for (const std::string& l : lines) {
    if (l.size() > TQ_MAX_SCRIPT_TEXT) too_long("tq_set_parser_from_text():", l.size());
    std::string s = l;
    tq_cut_at_newline(s);
    if (!s.empty() && s.back() == '\r') s.pop_back();  // a CR LF line end
    tq_trim_blanks(s);
    p->textlines.push_back(std::move(s));
  }
  p->ntextlines = static_cast<int>(p->textlines.size());
  p->startlineindex = startlineindex;
  return 0;
}

void tq_split_script_lines(std::string_view text, std::vector<std::string>& lines) {
  lines.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  if (lines.empty()) lines.emplace_back();
}

int tq_set_parser_from_stream(std::FILE* fp) {
  tqparser* p = parser_or_die("tq_set_parser_from_stream():");
  std::vector<std::string> lines;
  std::string cur;
  bool any = false;
  bool after_cr = false;
  std::rewind(fp);
  // Byte by byte, so that a zero byte inside a line becomes a blank later on
  // instead of silently ending the line. A line ends at LF, CR or CR LF.
  for (int ch; (ch = std::getc(fp)) != EOF;) {
    if (ch == '\n' && after_cr) {  // the LF of a CR LF line end
      after_cr = false;
      continue;
    }
    after_cr = ch == '\r';
    if (ch == '\n' || ch == '\r') {
      lines.push_back(std::move(cur));
      cur.clear();
      any = false;
      continue;
    }
    any = true;
    cur += static_cast<char>(ch);
    if (cur.size() > TQ_MAX_SCRIPT_TEXT) too_long("tq_set_parser_from_stream():", cur.size());
  }
  if (any) lines.push_back(cur);
  auto blank = [](std::string s) {
    tq_trim_blanks(s);
    return s.empty();
  };
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  if (lines.empty()) {
    std::printf("\n%s\n", "tq_set_parser_from_stream():");
    std::printf("The input file is empty \n");
    return 1;
  }
  *p = tqparser();
  p->textlines = lines;
  p->ntextlines = static_cast<int>(lines.size());
  std::printf("\n");
  bool started = false;
  for (const std::string& l : lines) {
    if (!started && blank(l)) continue;
    started = true;
    std::printf("%s\n", l.c_str());
  }
  std::printf("\n\n");
  return 0;
}

int tq_fill_parser_cmd_line() {
  tqparser* p = parser_or_die("tq_fill_parser_cmd_line():");
  p->cmd_first_line = 0;
  p->cmdline.clear();
  for (int i = p->cursor + 1; i <= p->ntextlines; ++i) {
    std::string piece = p->textlines[static_cast<std::size_t>(i - 1)];
    tq_blank_nonprintables(piece);
    tq_trim_blanks(piece);
    cut_comment(piece);
    tq_trim_blanks(piece);
    if (piece.empty()) continue;
    bool continued = false;
    char last = piece.back();
    if ((last == '&' || last == '-') && !ends_quoted(piece)) {
      piece.pop_back();
      tq_trim_blanks(piece);
      continued = true;
      if (piece.empty()) continue;
    }
    if (p->cmd_first_line == 0) p->cmd_first_line = i;
    if (p->cmdline.size() + piece.size() + 1 > TQ_MAX_SCRIPT_TEXT)
      too_long("tq_fill_parser_cmd_line():", p->cmdline.size() + piece.size() + 1);
    if (!p->cmdline.empty()) p->cmdline += ' ';
    p->cmdline += piece;
    if (!continued) {
      p->cursor = i;
      return 0;
    }
  }
  p->cursor = p->ntextlines + 1;
  return 0;
}

void tq_print_tqparser() {
  tqparser* p = tq_tolvek_exists() ? tq_get_tqparser() : nullptr;
  if (!p) return;
  std::printf("\n\n");
  std::printf("ntextlines=%d\n", p->ntextlines);
  std::printf("startlineindex=%d\n", p->startlineindex);
  std::printf("\n");
  for (const std::string& l : p->textlines) std::printf("%s\n", l.c_str());
}

int tq_get_tolvek_cmd_word(std::string& word) {
  tqparser* p = parser_or_die("tq_get_tolvek_cmd_word():");
  tq_trim_blanks(p->cmdline);
  if (!p->cmdline.empty()) {
    // The line in the script the section came from, not in the section.
    tq_warn_words_not_read(*p, p->cmdline);
    p->cmdline.clear();
  }
  tq_fill_parser_cmd_line();
  tq_trim_blanks(p->cmdline);
  tq_pop_first_word(p->cmdline, p->workbuf);
  word = upper4(p->workbuf);
  p->cmd_typed = p->workbuf;
  p->keys_asked.clear();
  p->pairs_taken.clear();
  p->groups = 0;
  if (p->section.empty()) p->section = word;
  return 0;
}

int tq_get_next_tolvek_cmd_word(std::string& word) {
  tqparser* p = parser_or_die("tq_get_next_tolvek_cmd_word():");
  tq_pop_first_word(p->cmdline, p->workbuf);
  word = upper4(p->workbuf);
  return 0;
}

int tq_get_next_tolvek_word(std::string& word) {
  tqparser* p = parser_or_die("tq_get_next_tolvek_word():");
  tq_pop_first_word(p->cmdline, p->workbuf);
  if (p->workbuf.empty()) return 0;
  word = p->workbuf;
  tq_to_upper_case(word);
  return 1;
}

namespace {

// The keys a section looks up on a command are the words it knows there.
tqparser::key_asked& note_key_asked(tqparser* p, std::string_view key) {
  for (tqparser::key_asked& k : p->keys_asked)
    if (k.key == key) return k;
  return p->keys_asked.emplace_back(tqparser::key_asked{std::string(key), false, {}, 0, {}});
}

// What a lookup took of the key: the first occurrence's value is the one used.
// The other keys of its group are that setting given again.
void note_key_taken(tqparser* p, tqparser::key_asked& k, const std::string& value) {
  if (k.taken) return;
  const std::string as = k.key;
  for (tqparser::key_asked& other : p->keys_asked)
    if (&other == &k || (k.group != 0 && other.group == k.group)) {
      other.taken = true;
      other.value = value;
      other.taken_as = as;
    }
}

// A word that gives the command again: one `cmd_key` begins, of letters and
// digits only, as command words are (a value such as "frac.map" is none).
bool is_command_word(std::string_view w, std::string_view cmd_key) {
  for (const char c : w)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return tq_word_matches_key(w, cmd_key) != 0;
}

// The words of the command before the command's own word given again (a word
// `cmd_key` begins), at most `most_words` of them (0: no limit): where they
// end in the text, and how many there are. A word in double quotes is one.
std::size_t command_value_end(const std::string& s, std::string_view cmd_key, int most_words,
                              int* count) {
  std::size_t i = 0, end = 0;
  *count = 0;
  for (;;) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    std::size_t we = i;
    bool quoted = false;
    while (we < s.size() && (quoted || s[we] != ' ')) quoted ^= s[we++] == '"';
    if (is_command_word(std::string_view(s).substr(i, we - i), cmd_key)) break;
    if (most_words > 0 && *count == most_words) break;
    ++*count;
    end = i = we;
  }
  return end;
}

}  // namespace

int tq_does_tolvek_key_exist(std::string_view key) {
  tqparser* p = parser_or_die("tq_does_tolvek_key_exist():");
  tqparser::key_asked& asked = note_key_asked(p, key);
  const int found = tq_remove_key_word(p->cmdline, key);
  if (found) note_key_taken(p, asked, "");
  return found;
}

namespace {

// The value of `key` on the current command into the work buffer; false when
// the key is absent or has no value.
bool key_value(const char* name, std::string_view key) {
  tqparser* p = parser_or_die(name);
  tqparser::key_asked& asked = note_key_asked(p, key);
  tq_get_key_value(p->cmdline, key, p->workbuf);
  if (p->workbuf.empty()) return false;
  note_key_taken(p, asked, p->workbuf);
  return true;
}

const std::string& workbuf() {
  return tq_get_tqparser()->workbuf;
}

// A value is a number only when its whole word is one ("12abc" is none, nor
// is "3.7" an int); a value outside the type's range does not convert.
bool to_int(const std::string& s, int* out) {
  long long v = 0;
  if (!tq_whole_integer(s.c_str(), &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool to_double(const std::string& s, double* out) {
  return tq_whole_real(s.c_str(), out);
}

bool to_float(const std::string& s, float* out) {
  return tq_whole_real(s.c_str(), out);
}

// The stop for a key whose value does not convert: `fmt` takes the value and the key.
[[noreturn]] void bad_key_value(const char* who, const char* fmt, const std::string& value,
                                std::string_view key) {
  std::string k(key);
  tq_fail(who, fmt, value.c_str(), k.c_str());
}

}  // namespace

std::string_view tq_first_tolvek_key_of(const std::vector<std::string_view>& keys) {
  tqparser* p = parser_or_die("tq_first_tolvek_key_of():");
  const int group = ++p->groups;
  for (const std::string_view k : keys) note_key_asked(p, k).group = group;
  std::string text = p->cmdline, word;
  for (tq_pop_first_word(text, word); !word.empty(); tq_pop_first_word(text, word))
    for (const std::string_view k : keys)
      if (tq_word_matches_key(word, k)) return k;
  return {};
}

int tq_get_tolvek_cmd_value(std::string_view cmd_key, std::string& value, int most_words) {
  tqparser* p = parser_or_die("tq_get_tolvek_cmd_value():");
  tqparser::key_asked& asked = note_key_asked(p, cmd_key);
  int count = 0;
  const std::size_t end = command_value_end(p->cmdline, cmd_key, most_words, &count);
  value = p->cmdline.substr(0, end);
  tq_trim_blanks(value);
  p->cmdline.erase(0, end);
  if (count == 0) return 1;
  note_key_taken(p, asked, value);
  return 0;
}

int tq_get_tolvek_cmd_choice(std::string_view cmd_key,
                             const std::vector<std::string_view>& choices) {
  tqparser* p = parser_or_die("tq_get_tolvek_cmd_choice():");
  int count = 0;
  const std::size_t end = command_value_end(p->cmdline, cmd_key, 1, &count);
  std::string word = p->cmdline.substr(0, end);
  tq_trim_blanks(word);
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (count == 1 && tq_word_matches_key(word, choices[i])) {
      tq_get_tolvek_cmd_value(cmd_key, word, 1);
      return static_cast<int>(i);
    }
  return -1;
}

int tq_get_tolvek_key_int_value(std::string_view key, int* value) {
  if (!key_value("tq_get_tolvek_key_int_value():", key)) return 1;
  if (!to_int(workbuf(), value)) {
    bad_key_value("tq_get_tolvek_cmd_word():",
                  "Failed to convert int value from string %s of key %s\n", workbuf(), key);
  }
  return 0;
}

int tq_get_tolvek_key_char_value(std::string_view key, char* value) {
  if (!key_value("tq_get_tolvek_key_char_value():", key)) return 1;
  if (workbuf().size() > 1) {
    *value = 0;
    bad_key_value("tq_get_tolvek_key_char_value():",
                  "string \"%s\" has more than one char for key %s\n", workbuf(), key);
  }
  *value = workbuf()[0];
  return 0;
}

int tq_get_tolvek_key_double_value(std::string_view key, double* value) {
  if (!key_value("tq_get_tolvek_key_double_value():", key)) return 1;
  if (!to_double(workbuf(), value)) {
    bad_key_value("tq_get_tolvek_key_double_value():",
                  "Failed to convert double value from string \"%s\" of key \"%s\"\n", workbuf(),
                  key);
  }
  return 0;
}

int tq_get_tolvek_key_float_value(std::string_view key, float* value) {
  if (!key_value("tq_get_tolvek_key_float_value():", key)) return 1;
  if (!to_float(workbuf(), value)) {
    bad_key_value("tq_get_tolvek_key_float_value():",
                  "Failed to convert float value from string \"%s\" of key \"%s\"\n", workbuf(),
                  key);
  }
  return 0;
}

int tq_get_tolvek_key_string_value(std::string_view key, std::string& value) {
  if (!key_value("tq_get_tolvek_key_string_value():", key)) return 1;
  value = workbuf();
  return 0;
}

namespace {

// The next (word, value) pair of the command: false at its end. A word given
// again on the command keeps its first value: the repeat is said and passed
// over. `convert` reads the value's text into a T; false when it is none.
template <class T, class Convert>
bool next_pair(const char* name, const char* what, std::string& word, T* value,
               Convert convert) {
  tqparser* p = parser_or_die(name);
  for (;;) {
    tq_pop_first_word(p->cmdline, p->workbuf);
    if (p->workbuf.empty()) return false;
    word = p->workbuf;
    // The command's word given again starts more of its pairs (ATMF C 5 ATMF N 2).
    if (!tq_str_differs_nocase(upper4(word), upper4(p->cmd_typed))) continue;
    tq_pop_first_word(p->cmdline, p->workbuf);
    T v{};
    if (p->workbuf.empty() || !convert(p->workbuf, &v))
      tq_fail(name, "Failed to get pair %s \n", what);
    const auto before = std::find_if(p->pairs_taken.begin(), p->pairs_taken.end(),
                                     [&](const tqparser::key_asked& k) { return k.key == word; });
    if (before == p->pairs_taken.end()) {
      p->pairs_taken.push_back({word, true, p->workbuf, 0, {}});
      *value = v;
      return true;
    }
    tq_warn_given_twice(*p, word, before->value, word + " " + p->workbuf);
  }
}

}  // namespace

int tq_get_tolvek_pair_string_int(std::string& word, int* value) {
  return next_pair("tq_get_tolvek_pair_string_int():", "(string, int)", word, value, to_int);
}

int tq_get_tolvek_pair_string_double(std::string& word, double* value) {
  // The value is read in single precision.
  return next_pair("tq_get_tolvek_pair_string_double():", "(string, double)", word, value,
                   [](const std::string& t, double* out) {
                     float f = 0;
                     if (!to_float(t, &f)) return false;
                     *out = f;
                     return true;
                   });
}

int tq_get_rest_of_tolvek_cmdline(std::string& rest) {
  tqparser* p = parser_or_die("tq_get_rest_of_tolvek_cmdline():");
  rest = p->cmdline;
  // Trailing blanks too: they are left only where accessors took words out.
  tq_trim_blanks(rest);
  p->cmdline.clear();
  return 0;
}

int tq_get_tolvek_cmd_line_index(int* index) {
  tqparser* p = parser_or_die("tq_get_tolvek_cmd_line_index():");
  *index = p->cmd_first_line + p->startlineindex - 1;
  return 0;
}

int tq_get_tolvek_key_endof_string(std::string_view key, std::string& rest) {
  tqparser* p = parser_or_die("tq_get_tolvek_key_endof_string():");
  tqparser::key_asked& asked = note_key_asked(p, key);
  tq_get_key_endof_value(p->cmdline, key, rest);
  if (!rest.empty()) note_key_taken(p, asked, rest);
  return 0;
}

int tq_get_tolvek_cmd_first_line() {
  return parser_or_die("tq_get_tolvek_cmd_first_line():")->cmd_first_line;
}
