// Line and number reading shared by the text reflection readers.
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

bool tq_refl_text_line(std::FILE* fp, std::string& line, const char* who, const char* file) {
  line.clear();
  int ch = std::getc(fp);
  if (ch == EOF) return false;
  for (; ch != EOF && ch != '\n'; ch = std::getc(fp)) line += static_cast<char>(ch);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find('\r') != std::string::npos)
    tq_fail(who,
            "File %s has a carriage return inside a line: only LF or CR LF line ends are "
            "read \n",
            file);
  // The readers scan a line as C text: a NUL byte would end it there and the
  // token before it would be read as if whole.
  if (line.find('\0') != std::string::npos)
    tq_fail(who, "File %s has a NUL byte inside a line: a text reflection file holds none \n",
            file);
  return true;
}

const char* tq_refl_scan_int(const char* s, long long* v) {
  long long x = 0;
  bool range = false;
  const char* end = tq_scan_whole_integer(s, &x, &range);
  if (!end) return nullptr;
  // A number too long for any field saturates and is refused by the range checks.
  *v = range ? (x < 0 ? tq_refl_kIndexMax * -4LL : tq_refl_kIndexMax * 4LL) : x;
  return end;
}
