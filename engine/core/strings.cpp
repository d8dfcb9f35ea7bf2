// String and key helpers of the command language and of the record-line
// readers. A blank is the space character; printable is 0x20..0x7E and any
// byte above 0x7F; a word is
// a run of printable non-blank characters. Text in double quotes is one word,
// so a blank, "=" or a key-like word inside a quoted file name is never taken
// apart.
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/internal.hpp"
#include "core/numbers.hpp"

namespace {

// Bytes above 0x7F count as printable so that UTF-8 text (a file name with an
// accented letter) passes through scripts unchanged.
inline bool is_printable(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 0x20 && u <= 0x7E) || u >= 0x80;
}
inline bool is_word_char(char c) {
  return is_printable(c) && c != ' ';
}
inline bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
inline char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// First position at or after i that starts a word (npos when none).
std::size_t word_start(const std::string& s, std::size_t i) {
  while (i < s.size() && !is_word_char(s[i])) ++i;
  return i < s.size() ? i : std::string::npos;
}

// End of the word starting at i. A word that opens with a double quote runs to
// the closing quote (or the end of the text) and on to the next separator.
std::size_t word_end(const std::string& s, std::size_t i) {
  if (i < s.size() && s[i] == '"') {
    std::size_t q = s.find('"', i + 1);
    if (q == std::string::npos) return s.size();
    i = q + 1;
  }
  while (i < s.size() && is_word_char(s[i])) ++i;
  return i;
}

}  // namespace

// --- in-place trimming and case -------------------------------------------

void tq_trim_leading_blanks(std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  s.erase(0, i);
}

void tq_trim_trailing_blanks(std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  s.resize(n);
}

std::string tq_format(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  va_start(ap, fmt);
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

void tq_trim_blanks(std::string& s) {
  tq_trim_trailing_blanks(s);
  tq_trim_leading_blanks(s);
}

void tq_cut_at_newline(std::string& s) {
  std::size_t p = s.find('\n');
  if (p != std::string::npos) s.resize(p);
}

void tq_remove_quotes(std::string& s) {
  std::erase(s, '"');
}

void tq_blank_nonprintables(std::string& s) {
  for (char& c : s)
    if (!is_printable(c)) c = ' ';
}

void tq_commas_to_blanks(std::string& s) {
  for (char& c : s)
    if (c == ',') c = ' ';
}

void tq_to_lower_case(std::string& s) {
  for (char& c : s) c = lower(c);
}

void tq_to_upper_case(std::string& s) {
  for (char& c : s) c = upper(c);
}

void tq_trim_leading_blanks(char* s) {
  if (!s) return;
  std::size_t i = 0;
  while (s[i] == ' ') ++i;
  if (i) std::memmove(s, s + i, std::strlen(s + i) + 1);
}

void tq_trim_trailing_blanks(char* s) {
  if (!s || !*s) return;
  std::size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == ' ') --n;
  s[n] = '\0';
}

void tq_trim_blanks(char* s) {
  if (!s) return;
  tq_trim_trailing_blanks(s);
  tq_trim_leading_blanks(s);
}

void tq_cut_at_newline(char* s) {
  if (!s) return;
  if (char* p = std::strchr(s, '\n')) *p = '\0';
}

void tq_remove_quotes(char* s) {
  if (!s) return;
  char* d = s;
  for (char* p = s; *p; ++p)
    if (*p != '"') *d++ = *p;
  *d = '\0';
}

void tq_blank_nonprintables(char* s) {
  if (!s) return;
  for (; *s; ++s)
    if (!is_printable(*s)) *s = ' ';
}

void tq_commas_to_blanks(char* s) {
  if (!s) return;
  for (; *s; ++s)
    if (*s == ',') *s = ' ';
}

void tq_to_lower_case(char* s) {
  if (!s) return;
  for (; *s; ++s) *s = lower(*s);
}

void tq_to_upper_case(char* s) {
  if (!s) return;
  for (; *s; ++s) *s = upper(*s);
}

int tq_has_printable(std::string_view s) {
  for (char c : s)
    if (is_word_char(c)) return 1;
  return 0;
}

// --- word positions --------------------------------------------------------

const char* tq_skip_blanks(const char* p) {
  while (*p && !is_word_char(*p)) ++p;
  return p;
}

const char* tq_skip_word(const char* p) {
  while (*p && is_word_char(*p)) ++p;
  return p;
}

const char* tq_skip_key_word(const char* p) {
  while (*p && is_word_char(*p) && *p != '=') ++p;
  return p;
}

void tq_drop_first_word(std::string& text) {
  std::size_t ws = word_start(text, 0);
  if (ws == std::string::npos) return;
  text.erase(ws, word_end(text, ws) - ws);
}

void tq_pop_first_word(std::string& text, std::string& word) {
  word.clear();
  std::size_t ws = word_start(text, 0);
  if (ws == std::string::npos) return;
  std::size_t we = word_end(text, ws);
  word.assign(text, ws, we - ws);
  text.erase(ws, we - ws);
}

void tq_pop_first_key(std::string& text, std::string& word) {
  word.clear();
  std::size_t ws = word_start(text, 0);
  if (ws == std::string::npos) return;
  std::size_t we = ws;
  while (we < text.size() && is_word_char(text[we]) && text[we] != '=') ++we;
  word.assign(text, ws, we - ws);
  text.erase(ws, we - ws);
}

int tq_word_matches_key(std::string_view text_at_word, std::string_view key) {
  if (key.size() > text_at_word.size()) return 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (lower(text_at_word[i]) != lower(key[i])) return 0;
  return 1;
}

namespace {
// Start of the first word (from the left) that `key` prefixes; npos if none.
std::size_t find_key_word(const std::string& text, std::string_view key) {
  for (std::size_t ws = word_start(text, 0); ws != std::string::npos;
       ws = word_start(text, word_end(text, ws))) {
    std::size_t we = word_end(text, ws);
    if (tq_word_matches_key(std::string_view(text).substr(ws, we - ws), key)) return ws;
  }
  return std::string::npos;
}
}  // namespace

int tq_remove_key_word(std::string& text, std::string_view key) {
  std::size_t ws = find_key_word(text, key);
  if (ws == std::string::npos) return 0;
  text.erase(ws, word_end(text, ws) - ws);
  return 1;
}

namespace {
// Where the value of the key word at `pos` starts: after an "=" in the key
// word ("sx=0.5"; the word's end when nothing follows it, "sx= 0.5"), else
// after an "=" that opens the next word ("sx =0.5", "sx = 0.5"), else at the
// next word ("sx 0.5"); npos when no value follows. *key_end is where the key
// word ends (its "=" included).
std::size_t key_value_start(const std::string& text, std::size_t pos, std::size_t* key_end) {
  std::size_t ke = pos;
  while (ke < text.size() && is_word_char(text[ke]) && text[ke] != '=') ++ke;
  if (ke < text.size() && text[ke] == '=') {
    *key_end = ++ke;
    return ke < text.size() && is_word_char(text[ke]) ? ke : word_start(text, ke);
  }
  ke = word_end(text, pos);
  *key_end = ke;
  std::size_t vs = word_start(text, ke);
  if (vs != std::string::npos && text[vs] == '=') {
    ++vs;
    if (vs >= text.size() || !is_word_char(text[vs])) vs = word_start(text, vs);
  }
  return vs;
}
}  // namespace

void tq_pop_key_value(std::string& text, std::size_t pos, std::string& value) {
  value.clear();
  std::size_t ke = 0;
  const std::size_t vs = key_value_start(text, pos, &ke);
  if (vs == std::string::npos) return;  // the key stays for the leftover warning
  std::size_t ve;
  if (text[vs] == '"') {
    std::size_t q = text.find('"', vs + 1);
    if (q == std::string::npos) {
      value.assign(text, vs + 1, std::string::npos);
      ve = text.size();
    } else {
      value.assign(text, vs + 1, q - vs - 1);
      ve = q + 1;
    }
  } else {
    ve = vs;
    while (ve < text.size() && is_word_char(text[ve])) ++ve;
    value.assign(text, vs, ve - vs);
  }
  text.erase(pos, ve - pos);
}

void tq_pop_key_endof_value(std::string& text, std::size_t pos, std::string& value) {
  value.clear();
  std::size_t ke = 0;
  const std::size_t vs = key_value_start(text, pos, &ke);
  if (vs == std::string::npos) return;  // the key stays for the leftover warning
  value.assign(text, vs, std::string::npos);
  text.resize(pos);
}

void tq_get_key_value(std::string& text, std::string_view key, std::string& value) {
  value.clear();
  std::size_t ws = find_key_word(text, key);
  if (ws == std::string::npos) return;
  tq_pop_key_value(text, ws, value);
  if (value.empty()) {
    tq_warn("key %.*s defined with no value", static_cast<int>(key.size()), key.data());
  }
}

void tq_get_key_endof_value(std::string& text, std::string_view key, std::string& value) {
  value.clear();
  std::size_t ws = find_key_word(text, key);
  if (ws == std::string::npos) return;
  tq_pop_key_endof_value(text, ws, value);
  if (value.empty()) {
    tq_warn("key %.*s defined with no value", static_cast<int>(key.size()), key.data());
  }
}

int tq_str_differs_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return 1;
  return 0;
}

int tq_strn_differs_nocase(std::string_view a, std::string_view b, int n) {
  // A view ends where a C text would end at its zero.
  auto at = [](std::string_view s, std::size_t i) -> char { return i < s.size() ? s[i] : '\0'; };
  for (int i = 0; i < n; ++i) {
    char ca = at(a, static_cast<std::size_t>(i)), cb = at(b, static_cast<std::size_t>(i));
    if (lower(ca) != lower(cb)) return 1;
    if (ca == '\0') return 0;
  }
  return 0;
}

int tq_find_key_assignment(const char* text, std::string_view key, const char** pos) {
  if (!text) return 0;
  const char* t = text;
  while (*t && is_white(*t)) ++t;
  std::size_t k = 0;
  while (k < key.size() && is_white(key[k])) ++k;
  std::size_t kend = k;
  while (kend < key.size() && !is_white(key[kend])) ++kend;
  if (kend == k) return 0;
  for (std::size_t i = k; i < kend; ++i, ++t)
    if (*t == '\0' || lower(*t) != lower(key[i])) return 0;
  if (*t != '\0' && !is_white(*t) && *t != '=') return 0;
  while (*t && is_white(*t)) ++t;
  if (pos) *pos = t;
  return 1;
}

namespace {
// Position of the value of `key` on a record line (after the key, white space
// and "="), or null when no word of the line is the key.
const char* scan_value(const char* line, std::string_view key) {
  if (!line) return nullptr;
  const char* p = line;
  while (*p) {
    while (*p && is_white(*p)) ++p;
    if (!*p) break;
    const char* v = nullptr;
    if (tq_find_key_assignment(p, key, &v)) {
      while (*v && (is_white(*v) || *v == '=')) ++v;
      return v;
    }
    while (*p && !is_white(*p)) ++p;
  }
  return nullptr;
}
}  // namespace

int tq_scan_key_string(const char* line, std::string_view key, std::string& value) {
  value.clear();
  const char* v = scan_value(line, key);
  if (!v) return 0;
  const char* e = v;
  while (*e && !is_white(*e)) ++e;
  value.assign(v, static_cast<std::size_t>(e - v));
  return value.empty() ? 0 : 1;
}

// A key's value is a number only when its whole token is one.
int tq_scan_key_double(const char* line, std::string_view key, double* value) {
  *value = 0;
  const char* v = scan_value(line, key);
  return v && tq_scan_whole_real(v, value) ? 1 : 0;
}

int tq_scan_key_float(const char* line, std::string_view key, float* value) {
  *value = 0;
  const char* v = scan_value(line, key);
  return v && tq_scan_whole_real(v, value) ? 1 : 0;
}

int tq_scan_key_int(const char* line, std::string_view key, int* value) {
  *value = 0;
  const char* v = scan_value(line, key);
  long long x = 0;
  bool range = false;
  if (!v || !tq_scan_whole_integer(v, &x, &range) || range || x < INT32_MIN || x > INT32_MAX)
    return 0;
  *value = static_cast<int>(x);
  return 1;
}

int tq_scan_key_char(const char* line, std::string_view key, char* value) {
  *value = 0;
  const char* v = scan_value(line, key);
  if (!v || !*v) return 0;
  *value = *v;
  return 1;
}

int tq_scan_key_float_pair(const char* line, std::string_view key, float* v1, float* v2) {
  *v1 = 0;
  const char* v = scan_value(line, key);
  if (!v || !(v = tq_scan_whole_real(v, v1))) return 0;
  return tq_scan_whole_real(v, v2) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Numbers read by the whole token (core/numbers.hpp)
// ---------------------------------------------------------------------------

namespace {

const char* skip_white(const char* s) {
  while (*s && is_white(*s)) ++s;
  return s;
}

// The token ends where the number ends: at the end of the text, a blank, or
// the sign of the next number (fixed-width files, such as scalepack's, write
// a negative number straight after the one before it). A sign that starts no
// number ("12-", "2-x") is junk behind this one, not the next number.
const char* token_end(const char* number_end) {
  const char c = *number_end;
  if (c == '-' || c == '+') {
    const char* d = number_end + 1 + (number_end[1] == '.');
    return std::isdigit(static_cast<unsigned char>(*d)) ? number_end : nullptr;
  }
  return c == '\0' || is_white(c) ? number_end : nullptr;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One real read whole, in the reader's own precision (strtof rounds in
// single precision: a double rounded again to float can differ in the last
// place). The token must be a decimal number; the conversion then reads the
// same characters.
template <class T>
const char* scan_whole_real(const char* s, T* v, T (*convert)(const char*, char**)) {
  s = skip_white(s);
  const char* number_end = tq_decimal_number_end(s);
  const char* e = number_end ? token_end(number_end) : nullptr;
  if (!e) return nullptr;
  char* end = nullptr;
  const T x = convert(s, &end);
  if (end != number_end) return nullptr;
  *v = x;
  return e;
}

}  // namespace

const char* tq_decimal_number_end(const char* s) {
  const char* p = s + (*s == '-' || *s == '+');
  const char* digits = p;
  while (is_digit(*p)) ++p;
  bool any = p != digits;
  if (*p == '.') {
    const char* fraction = ++p;
    while (is_digit(*p)) ++p;
    any = any || p != fraction;
  }
  if (!any) return nullptr;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    q += (*q == '-' || *q == '+');
    if (is_digit(*q)) {
      while (is_digit(*q)) ++q;
      p = q;
    }
  }
  return p;
}

const char* tq_scan_whole_real(const char* s, double* v) {
  return scan_whole_real<double>(s, v, std::strtod);
}

const char* tq_scan_whole_real(const char* s, float* v) {
  return scan_whole_real<float>(s, v, std::strtof);
}

const char* tq_scan_whole_integer(const char* s, long long* v, bool* range) {
  s = skip_white(s);
  const char* digits = s + (*s == '-' || *s == '+');
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return nullptr;
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(s, &end, 10);
  const char* e = token_end(end);
  if (!e) return nullptr;
  *range = errno == ERANGE;
  *v = x;
  return e;
}

bool tq_whole_real(const char* text, double* v) {
  const char* e = text ? tq_scan_whole_real(text, v) : nullptr;
  return e && *skip_white(e) == '\0';
}

bool tq_whole_real(const char* text, float* v) {
  const char* e = text ? tq_scan_whole_real(text, v) : nullptr;
  return e && *skip_white(e) == '\0';
}

bool tq_whole_integer(const char* text, long long* v) {
  bool range = false;
  const char* e = text ? tq_scan_whole_integer(text, v, &range) : nullptr;
  return e && !range && *skip_white(e) == '\0';
}
