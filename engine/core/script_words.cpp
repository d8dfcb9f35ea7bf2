// The checks of texts a host writes into section scripts.
#include "core/script_words.hpp"

#include "core/core.hpp"

namespace {

// Goes by byte value: 0x00 to 0x1F and 0x7F count, so a tab does and a space does not.
bool has_control(const std::string& s) {
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
    // character without this cast.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string tq_script_file_name_problem(const char* what, const std::string& s) {
  if (s.empty()) return std::string(what) + " is empty";
  if (s.find('"') != std::string::npos)
    return std::string(what) + " \"" + s + "\" holds a double quote";
  if (has_control(s)) return std::string(what) + " holds a newline or another control character";
  return "";
}

std::string tq_script_label_problem(const char* what, const std::string& s) {
  if (s.empty()) return std::string(what) + " is empty";
  if (has_control(s)) return std::string(what) + " holds a control character";
  for (const char ch : {' ', '"', '#', '!'})
    if (s.find(ch) != std::string::npos)
      return std::string(what) + " \"" + s + "\" holds a blank, a double quote, '#' or '!'";
  // The empty test above keeps back() valid; a '-' further in passes, as in "F-obs".
  if (s.back() == '-' || s.back() == '&')
    return std::string(what) + " \"" + s + "\" ends in '-' or '&'";
  return "";
}

std::string tq_script_space_group_problem(const std::string& s) {
  // The trimmed copy serves the empty and last-character tests, so "P 21 - " is refused for its
  // '-' despite the blank after it.
  std::string t = s;
  tq_trim_blanks(t);
  if (t.empty()) return "space group is empty";
  if (has_control(s)) return "space group holds a newline or another control character";
  for (const char ch : {'"', '#', '!'})
    if (s.find(ch) != std::string::npos)
      return "space group \"" + s + "\" holds a double quote, '#' or '!'";
  if (t.back() == '-' || t.back() == '&') return "space group \"" + s + "\" ends in '-' or '&'";
  return "";
}
