// Line and number reading shared by the text reflection readers.
#include <sys/mman.h>
#include <sys/stat.h>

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
