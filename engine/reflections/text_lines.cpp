// Line and number reading shared by the text reflection readers.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

void tq_refl_check_text_line(std::string& line, const char* who, const char* file) {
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
}

bool tq_refl_text_line(std::FILE* fp, std::string& line, const char* who, const char* file) {
  line.clear();
  int ch = std::getc(fp);
  if (ch == EOF) return false;
  for (; ch != EOF && ch != '\n'; ch = std::getc(fp)) line += static_cast<char>(ch);
  tq_refl_check_text_line(line, who, file);
  return true;
}

bool tq_refl_text_line(const char*& p, const char* end, std::string& line, const char* who,
                       const char* file) {
  if (p >= end) return false;
  const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  const char* e = nl ? static_cast<const char*>(nl) : end;
  line.assign(p, e);
  p = nl ? e + 1 : end;
  tq_refl_check_text_line(line, who, file);
  return true;
}

long tq_count_text_lines(const char* begin, const char* end, bool* odd) {
  *odd = false;
  if (end <= begin) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(begin);
  const auto n = static_cast<std::size_t>(end - begin);
  // Without a branch on the bytes (an odd byte is rare, so a test of each
  // would only cost): a few instructions a byte, a small part of reading the
  // line's numbers.
  std::size_t newlines = 0;
  unsigned odd_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    newlines += b[i] == '\n';
    odd_bytes |= static_cast<unsigned>(b[i] == '\r') | static_cast<unsigned>(b[i] == '\0');
  }
  *odd = odd_bytes != 0;
  return static_cast<long>(newlines) + (end[-1] != '\n' ? 1 : 0);
}

tq_text_bytes::tq_text_bytes(std::FILE* fp) {
  const int fd = fileno(fp);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      std::ftell(fp) == 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // Mapped and faulted in at once: the lines are then read by several
    // threads without a fault each page.
    void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (m != MAP_FAILED) {
      mapped_ = m;
      data_ = static_cast<const char*>(m);
      size_ = size;
      return;
    }
  }
  char buf[1 << 16];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, fp)) > 0;) read_.append(buf, got);
  data_ = read_.data();
  size_ = read_.size();
}

tq_text_bytes::~tq_text_bytes() {
  if (mapped_) munmap(mapped_, size_);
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

namespace {

bool starts_word_nocase(const std::string& line, const char* word) {
  std::size_t b = line.find_first_not_of(" \t");
  const std::size_t n = std::strlen(word);
  return b != std::string::npos && line.size() - b >= n &&
         !tq_strn_differs_nocase(line.substr(b, n), word, static_cast<int>(n));
}

// Whether the line holds whole integers only, `count` of them.
bool integers_only(const std::string& line, int count) {
  const char* p = line.c_str();
  long long v = 0;
  int n = 0;
  while (n <= count) {
    const char* e = tq_refl_scan_int(p, &v);
    if (!e) break;
    p = e;
    ++n;
  }
  while (*p == ' ' || *p == '\t') ++p;
  return n == count && *p == '\0';
}

// What the first lines show a file to be: its format (0: none told), how it
// is named, and the word of the read that takes it.
struct told_format {
  int format = 0;
  std::string told;
  const char* word = "";
};

told_format format_of(const std::vector<std::string>& lines) {
  auto first_word_is = [&](const char* w) {
    for (const std::string& l : lines)
      if (starts_word_nocase(l, w)) return true;
    return false;
  };
  long long a = 0, b = 0;
  if (lines.size() >= 2 && tq_whole_integer(lines[0].c_str(), &a) && a == 1 &&
      tq_whole_integer(lines[1].c_str(), &b) && b == -987)
    return {TQ_FMT_SCALEPACK, "a scalepack file (its first lines are \"1\" and \"-987\")", "sca"};
  if (!lines.empty() && starts_word_nocase(lines[0], "data_"))
    return {TQ_FMT_MMCIF,
            "an mmCIF file (its first line of text, \"" + lines[0] + "\", begins a data block)",
            "cif"};
  if (first_word_is("INDE") || first_word_is("DECL") || first_word_is("NREF"))
    return {TQ_FMT_CNS, "a CNS file (it has NREFlection, DECLare or INDE statements)", "cns"};
  if (!lines.empty() && integers_only(lines[0], 4))
    return {TQ_FMT_DTREK, "a d*TREK file (its first line is four counts, \"" + lines[0] + "\")",
            "dtrek"};
  return {};
}

}  // namespace

std::string tq_refl_read_as_advice(const std::vector<std::string>& lines, int not_format,
                                   const char* record) {
  const told_format t = format_of(lines);
  if (t.format == 0 || t.format == not_format) return record;
  return tq_format("It is %s: read it as one (READ refl %s file ...).", t.told.c_str(), t.word);
}

std::vector<std::string> tq_refl_first_lines(const char* begin, const char* end, int n) {
  std::vector<std::string> lines;
  const char* p = begin;
  while (p < end && static_cast<int>(lines.size()) < n) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* e = nl ? static_cast<const char*>(nl) : end;
    std::string line(p, std::min<std::size_t>(static_cast<std::size_t>(e - p), 200));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
    p = nl ? e + 1 : end;
  }
  return lines;
}
