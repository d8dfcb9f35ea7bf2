// X-PLOR/CNS map files: formatted (text) and unformatted (length-framed
// records) writers and readers, and the Fortran-style number fields they share
// with the XYZ grid listing.
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/numbers.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"

// Writes density maps section by section and reads them back, as text or as binary records, with
// one layout for both. The public writers describe the box and wrap where its values come from (a
// whole array, the scratch file or one unit cell) in a section_source, and write_formatted or
// write_unformatted pulls one z section after another from it. The readers open the file, take its
// length, parse the header, compare it with what the caller expects, and then fill the caller's
// array in the same order. Lengths and counts met in a file are held against its size, and text
// numbers pass through the field functions, which the writers' output is shaped to suit.
static_assert(std::endian::native == std::endian::little,
              "the unformatted map records are written in the host's (little-endian) order");

namespace {

constexpr int kTitleKept = 50;  // titles beyond these are read and dropped
constexpr const char* kGenerated = "Generated from Tolvek";

}  // namespace

// ---------------------------------------------------------------------------
// Number fields.

void tq_put_int_field(std::string& out, long long v, int w) {
  // Returned by snprintf, n is the full length the number needs, so n > w means that it does not
  // fit. As in Fortran, the field is then filled with stars: 123456789 at width 8 gives eight of
  // them. The columns after it stay in place.
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%*lld", w, v);
  if (n > w)
    out.append(static_cast<std::size_t>(w), '*');
  else
    out.append(buf, static_cast<std::size_t>(n));
}

namespace {

// The exponent of |v| in scientific notation; parses to_chars' "d.ddde+XX".
int scientific_digits(const char* p, const char* end, char* digits, int* n) {
  // The decimal point is dropped, so "1.2345e+03" leaves the digits 12345, n = 5 and the result 3.
  // There is no terminating zero; the caller must use n.
  int k = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  *n = k;
  int e = 0;
  const bool neg = p + 1 < end && p[1] == '-';
  // to_chars writes a sign after the e in every case, so skipping two characters lands on the
  // first exponent digit.
  for (p += 2; p < end; ++p) e = e * 10 + (*p - '0');
  return neg ? -e : e;
}

// d significant digits of a > 0 rounded to nearest (ties as printf's %e: on the exact binary
// value); returns the decimal exponent of the first digit. The shortest round-trip digits decide
// the rounding unless they end exactly on the half-way digit, the one case where they can differ
// from the exact value's; that case takes the exact (slower) conversion.
int significant_digits(double a, int d, char* digits) {
  char buf[64];
  char sd[40];
  int n = 0;
  // Without a precision, to_chars gives the shortest digits that read back as the same double,
  // often fewer than d.
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  int e = scientific_digits(buf, r.ptr, sd, &n);
  // With d = 5, 0.100005 has the shortest digits 100005, which end on the half-way 5; the binary
  // value lies slightly to one side of it, and only the exact conversion knows which. A large d
  // also goes there, because the zeros that pad a short digit string need not be the digits of the
  // exact value.
  if (d > 14 || (n == d + 1 && sd[d] == '5')) {
    r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, d - 1);
    return scientific_digits(buf, r.ptr, digits, &n);
  }
  // A short number is padded on the right: 0.5 with d = 5 becomes 50000.
  for (int i = 0; i < d; ++i) digits[i] = i < n ? sd[i] : '0';
  if (n > d && sd[d] >= '5') {
    // The carry runs left through the nines. With d = 5, 0.999996 has digits 99999 followed by 6,
    // so all five turn to 0.
    int i = d - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      ++digits[i];
    } else {
      // Every digit was a nine, so the value rounds up to the next power of ten: the digits become
      // 10000 and the exponent grows by one.
      digits[0] = '1';
      ++e;
    }
  }
  return e;
}

}  // namespace

// Appends v as a Fortran E field of width w with d digits after "0.", right-justified. 1234.5 at
// width 12 with d = 5 gives " 0.12345E+04". A negative number then takes exactly 12 characters, so
// neighbouring fields can touch and must be split by column, not by blanks.
void tq_put_exp_field(std::string& out, double v, int w, int d) {
  // The bound on d keeps the digits inside the fixed buffers below. NaN and infinity become stars,
  // which tq_parse_real_field refuses.
  if (!std::isfinite(v) || d < 1 || d > 30) {
    out.append(static_cast<std::size_t>(w), '*');
    return;
  }
  // Negative zero is written without a sign, the same as zero.
  const bool neg = std::signbit(v) && v != 0.0;
  int e10 = 0;
  char digits[40];
  if (v == 0.0) {
    std::memset(digits, '0', static_cast<std::size_t>(d));
  } else {
    // significant_digits counts the exponent for d.ddd, while this field has the form 0.dddd;
    // hence the one added. Zero never gets here, as it has no first significant digit.
    e10 = significant_digits(std::fabs(v), d, digits) + 1;
  }
  char field[64];
  int len = 0;
  if (neg) field[len++] = '-';
  field[len++] = '0';
  field[len++] = '.';
  std::memcpy(field + len, digits, static_cast<std::size_t>(d));
  len += d;
  const int ae = e10 < 0 ? -e10 : e10;
  if (ae > 999) {
    out.append(static_cast<std::size_t>(w), '*');
    return;
  }
  if (ae <= 99) field[len++] = 'E';  // a three-digit exponent is written without its "E"
  field[len++] = e10 < 0 ? '-' : '+';
  if (ae > 99) field[len++] = static_cast<char>('0' + ae / 100);
  field[len++] = static_cast<char>('0' + ae / 10 % 10);
  field[len++] = static_cast<char>('0' + ae % 10);
  if (len > w) {
    out.append(static_cast<std::size_t>(w), '*');
    return;
  }
  out.append(static_cast<std::size_t>(w - len), ' ');
  out.append(field, static_cast<std::size_t>(len));
}

// Reads one fixed-width number field, blanks around it allowed. *v is written only on success, and
// a blank or empty field counts as a failure, not as zero as in Fortran.
bool tq_parse_real_field(std::string_view f, double* v) {
  std::size_t a = 0, b = f.size();
  while (a < b && f[a] == ' ') ++a;
  while (b > a && f[b - 1] == ' ') --b;
  if (a == b || b - a > 60) return false;
  std::string s(f.substr(a, b - a));
  // A three-digit exponent is written without its "E": 0.12345+100.
  if (s.find_first_of("EeDd") == std::string::npos) {
    // The last sign is taken because the first may belong to the number itself: in "-0.12345+100"
    // the E goes before the plus. A sign at position 0 is no exponent, so "-5" stays as it is.
    const std::size_t p = s.find_last_of("+-");
    if (p != std::string::npos && p > 0) s.insert(p, 1, 'E');
  }
  for (char& c : s)
    if (c == 'D' || c == 'd') c = 'E';
  // Decimal only: no hexadecimal, no "inf" or "nan".
  if (tq_decimal_number_end(s.c_str()) != s.c_str() + s.size()) return false;
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(x)) return false;
  *v = x;
  return true;
}

bool tq_parse_int_field(std::string_view f, long long* v) {
  std::size_t a = 0, b = f.size();
  while (a < b && f[a] == ' ') ++a;
  while (b > a && f[b - 1] == ' ') --b;
  // At most 18 characters, sign included, so that the value fits a long long whatever its digits.
  if (a == b || b - a > 18) return false;
  std::string s(f.substr(a, b - a));
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size() || errno == ERANGE) return false;
  *v = x;
  return true;
}

namespace {

// ---------------------------------------------------------------------------
// Writing.

struct xplor_box {
  // Bounds are inclusive grid indices in the order x, y, z, so lo = -2 and hi = 3 are six points.
  // They may lie outside 0 .. grid - 1; grid is the number of points along a whole cell edge, not
  // the size of the box.
  int lo[3], hi[3], grid[3];
  std::size_t nx() const {
    // An axis with hi below lo is empty and counts 0, which keeps the subtraction from turning
    // into a huge unsigned size.
    return hi[0] >= lo[0] ? static_cast<std::size_t>(hi[0] - lo[0] + 1) : 0;
  }
  std::size_t ny() const {
    return hi[1] >= lo[1] ? static_cast<std::size_t>(hi[1] - lo[1] + 1) : 0;
  }
};

// Fills (or points at) the values of the k-th section, k from 0.
using section_source = std::function<const double*(int k)>;

void check_name(const std::string& name, const char* who) {
  if (name.size() > 1024) tq_fail(who, "Mapfile name is too file %s\n", name.c_str());
}

[[noreturn]] void write_failed(const char* who, const std::string& name) {
  tq_fail(who, " Error write in file: %s\n", name.c_str());
}

void put_text(std::FILE* fp, const std::string& s, const char* who, const std::string& name) {
  if (std::fwrite(s.data(), 1, s.size(), fp) != s.size()) write_failed(who, name);
}

// Writes the text form. Each section is asked for once, in rising k, and is fully turned to text
// before the next request, so a source may hand out the same buffer every time.
void write_formatted(const char* who, const std::string& name, const std::string& title,
                     const xplor_box& box, const tqcell* cell, const section_source& section,
                     double average, double sigma) {
  check_name(name, who);
  std::FILE* fp = tq_open_output(name, false);
  if (!fp) tq_fail(who, "Cannot open map file %s for writing.\n", name.c_str());
  std::string out = "\n";
  // The count 2 covers kGenerated and the title, one line each. A line break inside the title
  // would put read_formatted_header one line off.
  tq_put_int_field(out, 2, 8);
  out += '\n';
  out += kGenerated;
  out += '\n';
  out += title;
  out += '\n';
  // For each axis the grid size comes first and then its bounds, nine fields of 8 characters in
  // all. The header reader cuts the line at these columns.
  for (int a = 0; a < 3; ++a) {
    tq_put_int_field(out, box.grid[a], 8);
    tq_put_int_field(out, box.lo[a], 8);
    tq_put_int_field(out, box.hi[a], 8);
  }
  out += '\n';
  for (int i = 0; i < 6; ++i) tq_put_exp_field(out, cell->cell[i], 12, 5);
  out += "\nZYX\n";
  put_text(fp, out, who, name);
  const std::size_t n = box.nx() * box.ny();
  for (int z = box.lo[2]; z <= box.hi[2]; ++z) {
    out.clear();
    tq_put_int_field(out, z - box.lo[2], 8);
    out += '\n';
    const double* v = section(z - box.lo[2]);
    for (std::size_t i = 0; i < n; ++i) {
      tq_put_exp_field(out, v[i], 12, 5);
      // Six values to a line, and a section always ends its line: 8 values make lines of 6 and 2.
      // The reader counts on this when it starts each section on a fresh line.
      if (i % 6 == 5 || i + 1 == n) out += '\n';
    }
    put_text(fp, out, who, name);
  }
  out.clear();
  // Section numbers start at 0, so -9999 in the same 8 columns cannot be taken for one.
  tq_put_int_field(out, -9999, 8);
  out += '\n';
  // Both numbers are written as passed in; scaling done by the section source does not change
  // them. The blank between them puts sigma at column 13, where the reader looks for it.
  tq_put_exp_field(out, average, 12, 4);
  out += ' ';
  tq_put_exp_field(out, sigma, 12, 4);
  out += '\n';
  put_text(fp, out, who, name);
  // A failed close counts as a failed write, since buffered output may reach the disk only then.
  if (!tq_close_output(fp)) write_failed(who, name);
}

// Writes one record framed as Fortran sequential unformatted files are: a 4-byte length, the data
// and the same length again. An empty record is just two zero lengths, and data is then not
// touched.
void put_record(std::FILE* fp, const void* data, std::size_t bytes, const char* who,
                const std::string& name) {
  // The limit leaves room for the two 4-byte lengths: 2147483639 + 8 is the largest signed 32-bit
  // number.
  if (bytes > 2147483639u)
    tq_fail(who, "A record of %zu bytes does not fit the map file %s.\n", bytes, name.c_str());
  const std::int32_t len = static_cast<std::int32_t>(bytes);
  if (std::fwrite(&len, 4, 1, fp) != 1 || (bytes && std::fwrite(data, 1, bytes, fp) != bytes) ||
      std::fwrite(&len, 4, 1, fp) != 1)
    write_failed(who, name);
}

void write_unformatted(const char* who, const std::string& name, const std::string& title,
                       const xplor_box& box, const tqcell* cell, const section_source& section,
                       double average, double sigma) {
  check_name(name, who);
  const std::size_t n = box.nx() * box.ny();
  // 268435454 doubles are 2147483632 bytes, within what put_record takes; one more double would be
  // 2147483640, one byte over. Testing it before the file is opened means that a box too large
  // does not leave a partial file behind.
  if (n > 268435454u)
    tq_fail(who, "A section of %zu values does not fit one record of the map file %s.\n", n,
            name.c_str());
  std::FILE* fp = tq_open_output(name, true);
  if (!fp) tq_fail(who, "Cannot open map file %s for writing.\n", name.c_str());
  const std::int32_t ntitle = 2;
  put_record(fp, &ntitle, 4, who, name);
  char line[80];
  std::memset(line, ' ', 80);
  std::memcpy(line, kGenerated, std::strlen(kGenerated));
  put_record(fp, line, 80, who, name);
  // Title records are exactly 80 characters, padded with blanks. A longer title is cut here, while
  // the text form writes it whole.
  std::memset(line, ' ', 80);
  std::memcpy(line, title.data(), std::min<std::size_t>(title.size(), 80));
  put_record(fp, line, 80, who, name);
  std::int32_t hdr[9];
  for (int a = 0; a < 3; ++a) {
    hdr[3 * a] = box.grid[a];
    hdr[3 * a + 1] = box.lo[a];
    hdr[3 * a + 2] = box.hi[a];
  }
  put_record(fp, hdr, sizeof hdr, who, name);
  put_record(fp, cell->cell, 48, who, name);
  put_record(fp, "ZYX", 3, who, name);
  for (int z = box.lo[2]; z <= box.hi[2]; ++z) {
    const std::int32_t k = z - box.lo[2];
    put_record(fp, &k, 4, who, name);
    // Values go out as raw doubles, x running fastest, then y. An empty section still gets its
    // record, of length 0, which the reader expects.
    put_record(fp, section(k), 8 * n, who, name);
  }
  const std::int32_t end = -9999;
  put_record(fp, &end, 4, who, name);
  const double as[2] = {average, sigma};
  put_record(fp, as, 16, who, name);
  if (!tq_close_output(fp)) write_failed(who, name);
}

xplor_box make_box(int xlo, int xhi, int ylo, int yhi, int zlo, int zhi, int na, int nb, int nc) {
  return {{xlo, ylo, zlo}, {xhi, yhi, zhi}, {na, nb, nc}};
}

// Sections lie one after another in map, so the k-th starts at n * k and nothing is copied. The
// array must outlive the source.
section_source from_map(const xplor_box& box, const double* map) {
  const std::size_t n = box.nx() * box.ny();
  return [map, n](int k) { return map + n * static_cast<std::size_t>(k); };
}

// Reads each section from the scratch file into buf, which must hold nx * ny doubles and is
// overwritten by the next request.
section_source from_scratch(const xplor_box& box, double* buf, int scale, double sigma) {
  return [=](int k) {
    // Scratch records count from 1, sections from 0.
    const int rec = k + 1, n = static_cast<int>(box.nx() * box.ny());
    tq_scratch11_read_ref(&rec, &n, buf);
    if (scale > 0) {
      const double r = 1.0 / sigma;
      for (int i = 0; i < n; ++i) buf[i] *= r;
    }
    return static_cast<const double*>(buf);
  };
}

int wrap(int i, int n) {
  // The remainder in C++ takes the sign of i: -1 % 80 is -1, which the next line turns into 79.
  const int r = i % n;
  return r < 0 ? r + n : r;
}

section_source from_cell(const xplor_box& box, double* buf, const double* cellmap, int scale,
                         double sigma, const char* who) {
  // wrap divides by the grid size, so a zero must be stopped here. The check runs while the source
  // is being built, before the writer opens its file.
  for (int a = 0; a < 3; ++a)
    if (box.grid[a] <= 0) tq_fail(who, "Grid size %d along axis %d.\n", box.grid[a], a + 1);
  // The box is captured by value, so the source does not depend on the caller's copy; buf and
  // cellmap are captured as pointers and must stay valid until the writing is done.
  return [=](int k) {
    const int z = wrap(box.lo[2] + k, box.grid[2]);
    std::size_t i = 0;
    const double r = scale > 0 ? 1.0 / sigma : 1.0;
    for (int y = box.lo[1]; y <= box.hi[1]; ++y) {
      // The cell map is one block with x fastest, then y, then z. On a grid of 80 x 80 x 144, z =
      // 1 and y = 2 start the row at (1 * 80 + 2) * 80 = 6560, and x = -1 wraps to 79, giving
      // 6639.
      const std::size_t row =
          (static_cast<std::size_t>(z) * box.grid[1] + wrap(y, box.grid[1])) * box.grid[0];
      for (int x = box.lo[0]; x <= box.hi[0]; ++x) {
        const double v = cellmap[row + wrap(x, box.grid[0])];
        buf[i++] = scale > 0 ? v * r : v;
      }
    }
    return static_cast<const double*>(buf);
  };
}

}  // namespace

// Here map holds just the box, nx * ny values per section with x fastest, not the whole cell.
void tq_write_xplor_map_formatted(const std::string& name, const std::string& title, int xlo,
                                  int xhi, int ylo, int yhi, int zlo, int zhi, int na, int nb,
                                  int nc, const tqcell* cell, const double* map, double average,
                                  double sigma) {
  const xplor_box box = make_box(xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc);
  write_formatted("tq_write_xplor_map_formatted():", name, title, box, cell, from_map(box, map),
                  average, sigma);
}

// Takes the same array as the formatted writer but keeps every bit of the values, where the text
// form rounds them to five digits.
void tq_write_xplor_map_unformatted(const std::string& name, const std::string& title, int xlo,
                                    int xhi, int ylo, int yhi, int zlo, int zhi, int na, int nb,
                                    int nc, const tqcell* cell, const double* map, double average,
                                    double sigma) {
  const xplor_box box = make_box(xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc);
  write_unformatted("tq_write_xplor_map_unformatted():", name, title, box, cell, from_map(box, map),
                    average, sigma);
}

// The values come from the scratch file, whose records must already hold the sections of this very
// box in order. The argument section is work space for one of them; with scale > 0 the values are
// divided by sigma.
void tq_write_xplor_map_formatted_scratch(const std::string& name, const std::string& title,
                                          int xlo, int xhi, int ylo, int yhi, int zlo, int zhi,
                                          int na, int nb, int nc, const tqcell* cell,
                                          double* section, int scale, double average,
                                          double sigma) {
  const xplor_box box = make_box(xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc);
  write_formatted("tq_write_xplor_map_formatted_scratch():", name, title, box, cell,
                  from_scratch(box, section, scale, sigma), average, sigma);
}

void tq_write_xplor_map_unformatted_scratch(const std::string& name, const std::string& title,
                                            int xlo, int xhi, int ylo, int yhi, int zlo, int zhi,
                                            int na, int nb, int nc, const tqcell* cell,
                                            double* section, int scale, double average,
                                            double sigma) {
  const xplor_box box = make_box(xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc);
  write_unformatted("tq_write_xplor_map_unformatted_scratch():", name, title, box, cell,
                    from_scratch(box, section, scale, sigma), average, sigma);
}

// cellmap covers one unit cell of na x nb x nc points and is repeated by periodicity, so the box
// may start below zero or span several cells. The argument section is work space for nx * ny
// doubles.
void tq_write_xplor_map_formatted_cell(const std::string& name, const std::string& title, int xlo,
                                       int xhi, int ylo, int yhi, int zlo, int zhi, int na, int nb,
                                       int nc, const tqcell* cell, double* section,
                                       const double* cellmap, int scale, double average,
                                       double sigma) {
  const char* who = "tq_write_xplor_map_formatted_cell():";
  const xplor_box box = make_box(xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc);
  write_formatted(who, name, title, box, cell, from_cell(box, section, cellmap, scale, sigma, who),
                  average, sigma);
}

void tq_write_xplor_map_unformatted_cell(const std::string& name, const std::string& title, int xlo,
                                         int xhi, int ylo, int yhi, int zlo, int zhi, int na,
                                         int nb, int nc, const tqcell* cell, double* section,
                                         const double* cellmap, int scale, double average,
                                         double sigma) {
  const char* who = "tq_write_xplor_map_unformatted_cell():";
  const xplor_box box = make_box(xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc);
  write_unformatted(who, name, title, box, cell,
                    from_cell(box, section, cellmap, scale, sigma, who), average, sigma);
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

struct xplor_header {
  int grid[3], lo[3], hi[3];
  double cell[6];
};

[[noreturn]] void read_failed(const char* who, const std::string& name, const std::string& what) {
  tq_fail(who, " Error read in file: %s\n %s\n", name.c_str(), what.c_str());
}

std::FILE* open_input(const char* who, const std::string& name, long* size) {
  if (name.size() > 1024) tq_fail(who, "Mapfile name is too file %s\n", name.c_str());
  std::FILE* fp = std::fopen(name.c_str(), "rb");
  if (!fp)
    tq_fail(who, "Cannot open map file %s for reading.\n%s\n", name.c_str(),
            tq_open_failure(name).c_str());
  // The length taken here is what later bounds the counts found in the file. Binary mode makes it
  // a count of bytes, and the file is set back to its start for the header.
  if (std::fseek(fp, 0, SEEK_END) != 0 || (*size = std::ftell(fp)) < 0 ||
      std::fseek(fp, 0, SEEK_SET) != 0) {
    std::fclose(fp);
    tq_fail(who, "Cannot read map file %s.\n", name.c_str());
  }
  return fp;
}

// Grid sizes and bounds taken from a file, checked before anything is sized
// from them; `bytes_per_value` bounds the point count by the file's length.
void check_header(const char* who, const std::string& name, const xplor_header& h, long size,
                  int bytes_per_value) {
  for (int a = 0; a < 3; ++a) {
    if (h.grid[a] <= 0 || h.grid[a] > 1000000)
      read_failed(
          who, name,
          "grid size " + std::to_string(h.grid[a]) + " along axis " + std::to_string(a + 1));
    // Taken in long long because the difference of two 32-bit bounds can overflow an int. A count
    // of 0 (hi = lo - 1) passes as an empty axis; anything lower is refused.
    if (static_cast<long long>(h.hi[a]) - h.lo[a] + 1 < 0 ||
        static_cast<long long>(h.hi[a]) - h.lo[a] + 1 > 1000000)
      read_failed(who, name,
                  "bounds " + std::to_string(h.lo[a]) + " .. " + std::to_string(h.hi[a]) +
                      " along axis " + std::to_string(a + 1));
  }
  // Three axes of 1000000 points make 1e18, and at 12 bytes each 1.2e19 is more than a long long
  // holds; long double takes it without overflow.
  long double points = 1;
  for (int a = 0; a < 3; ++a) points *= static_cast<long double>(h.hi[a] - h.lo[a] + 1);
  if (points * bytes_per_value > static_cast<long double>(size))
    read_failed(
        who, name,
        "the bounds hold more values than the file of " + std::to_string(size) + " bytes can hold");
  // Written as a negated comparison so that NaN is refused too.
  for (double c : h.cell)
    if (!(c > 0.0) || c > 1.0e6) read_failed(who, name, "cell value " + std::to_string(c));
}

// The caller's array was sized for the bounds in want (lower and upper for x, y and z in turn), so
// the file must have exactly these, or the values would land in the wrong places.
void check_bounds(const char* who, const std::string& name, const xplor_header& h,
                  const int want[6]) {
  for (int a = 0; a < 3; ++a)
    if (h.lo[a] != want[2 * a] || h.hi[a] != want[2 * a + 1])
      read_failed(who, name,
                  "bounds " + std::to_string(h.lo[a]) + " .. " + std::to_string(h.hi[a]) +
                      " along axis " + std::to_string(a + 1) + ", expected " +
                      std::to_string(want[2 * a]) + " .. " + std::to_string(want[2 * a + 1]));
}

void check_mode(const std::string& mode) {
  std::size_t a = 0, b = mode.size();
  while (a < b && mode[a] == ' ') ++a;
  while (b > a && mode[b - 1] == ' ') --b;
  const std::string m = mode.substr(a, b - a);
  // Another axis order is only reported on the error unit; reading goes on, and the values are
  // still stored as x fastest, z slowest.
  if (m != "ZYX") std::fprintf(tq_error_unit_stream(), " Error mode: %s\n", m.c_str());
}

// Text lines of a formatted file: whole lines, a trailing CR dropped; the end
// of the file inside a map is an error.
struct text_in {
  std::FILE* fp;
  const char* who;
  // A reference: the name must outlive the reader.
  const std::string& name;
  long line_no = 0;
  std::string line;

  // Returns the reader's own line buffer, so the reference, and any view from field(), holds only
  // until the next call.
  const std::string& next(const char* what) {
    line.clear();
    int c;
    // Tells an empty line, which is valid, from the end of the file. A last line without a newline
    // is still returned.
    bool any = false;
    while ((c = std::fgetc(fp)) != EOF) {
      any = true;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
    }
    if (!any) {
      std::fclose(fp);
      read_failed(who, name, std::string("end of file where ") + what + " should be");
    }
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // Closes the file first, since read_failed does not come back.
  [[noreturn]] void bad(const std::string& what) {
    std::fclose(fp);
    read_failed(who, name, "line " + std::to_string(line_no) + ": " + what);
  }
  std::string_view field(std::size_t pos, std::size_t w) const {
    // Fields are right-justified: a line cut inside one is not a field.
    if (pos + w > line.size()) return {};
    return std::string_view(line).substr(pos, w);
  }
};

xplor_header read_formatted_header(text_in& in, long size) {
  in.next("the first line");
  const std::string& cnt = in.next("the title count");
  char* end = nullptr;
  errno = 0;
  // strtol stops at the first character that is no digit, so a remark after the count does no
  // harm. More titles than the file has bytes cannot be right, and this bounds the loop below.
  const long ntitle = std::strtol(cnt.c_str(), &end, 10);
  if (end == cnt.c_str() || errno == ERANGE || ntitle < 0 || ntitle > size)
    in.bad("title count \"" + cnt + "\"");
  for (long t = 0; t < ntitle; ++t) in.next("a title");  // beyond 50: read and dropped
  xplor_header h{};
  in.next("the grid line");
  for (int i = 0; i < 9; ++i) {
    long long v = 0;
    if (!tq_parse_int_field(in.field(8 * static_cast<std::size_t>(i), 8), &v) || v < INT32_MIN ||
        v > INT32_MAX)
      in.bad("grid field " + std::to_string(i + 1) + " of \"" + in.line + "\"");
    // The nine fields run axis by axis, each as grid, lo, hi: field i = 5 is 5 % 3 = 2 and 5 / 3 =
    // 1, the upper bound of y.
    int* const row[3] = {h.grid, h.lo, h.hi};
    row[i % 3][i / 3] = static_cast<int>(v);
  }
  in.next("the cell line");
  for (int i = 0; i < 6; ++i)
    if (!tq_parse_real_field(in.field(12 * static_cast<std::size_t>(i), 12), &h.cell[i]))
      in.bad("cell field " + std::to_string(i + 1) + " of \"" + in.line + "\"");
  check_mode(in.next("the axis order"));
  return h;
}

// Records of an unformatted file, each framed by its byte count before and
// after; every count is checked against what is left of the file.
struct record_in {
  std::FILE* fp;
  const char* who;
  const std::string& name;
  long size;
  // Bytes used up so far, framing included; size - pos is what is left.
  long pos = 0;
  int record_no = 0;
  std::vector<char> data;

  [[noreturn]] void bad(const std::string& what) {
    std::fclose(fp);
    read_failed(who, name, "record " + std::to_string(record_no) + ": " + what);
  }
  // Reads the next record into data and returns it. The buffer is reused, so a caller must copy
  // out what it needs before asking for another record.
  const std::vector<char>& next(const char* what) {
    ++record_no;
    std::int32_t lead = 0, trail = 0;
    // The two lengths alone take 8 bytes, so fewer than that cannot hold even an empty record.
    if (size - pos < 8 || std::fread(&lead, 4, 1, fp) != 1)
      bad(std::string("end of file where ") + what + " should be");
    // Checked before the resize, so that a wrong length does not ask for memory the file could
    // never fill.
    if (lead < 0 || lead > size - pos - 8)
      bad("length " + std::to_string(lead) + " of " + what + " runs past the end of the file");
    data.resize(static_cast<std::size_t>(lead));
    if ((lead && std::fread(data.data(), 1, data.size(), fp) != data.size()) ||
        std::fread(&trail, 4, 1, fp) != 1)
      bad(std::string("cannot read ") + what);
    if (trail != lead)
      bad("length " + std::to_string(lead) + " before and " + std::to_string(trail) + " after " +
          what);
    pos += 8L + lead;
    return data;
  }
  // For records of known size. The callers copy a fixed number of bytes out of the result and
  // depend on this check.
  const std::vector<char>& next(const char* what, std::size_t bytes) {
    next(what);
    if (data.size() != bytes)
      bad(std::string(what) + " of " + std::to_string(data.size()) + " bytes, expected " +
          std::to_string(bytes));
    return data;
  }
  std::int32_t next_int(const char* what) {
    std::int32_t v;
    // Copied rather than cast, as a char buffer promises no alignment for an int.
    std::memcpy(&v, next(what, 4).data(), 4);
    return v;
  }
};

xplor_header read_unformatted_header(record_in& in) {
  // The title count alone (as written here), then one record per title; or
  // the count and its titles of 80 characters in one record.
  const std::vector<char>& first = in.next("the title record");
  if (first.size() < 4) in.bad("title record of " + std::to_string(first.size()) + " bytes");
  std::int32_t ntitle;
  // The count is copied out now, because first refers to the reader's buffer and the title records
  // read below overwrite it.
  std::memcpy(&ntitle, first.data(), 4);
  if (ntitle < 0 || ntitle > in.size) in.bad("title count " + std::to_string(ntitle));
  // Two titles come either as a 4-byte record followed by two more records, or as one record of 4
  // + 2 * 80 = 164 bytes. The record's length tells which.
  if (first.size() == 4) {
    for (std::int32_t t = 0; t < ntitle; ++t) in.next("a title");
  } else if (first.size() != 4 + 80 * static_cast<std::size_t>(ntitle)) {
    in.bad("title record of " + std::to_string(first.size()) + " bytes for " +
           std::to_string(ntitle) + " titles");
  }
  xplor_header h{};
  std::int32_t g[9];
  std::memcpy(g, in.next("the grid record", 36).data(), 36);
  for (int a = 0; a < 3; ++a) {
    h.grid[a] = g[3 * a];
    h.lo[a] = g[3 * a + 1];
    h.hi[a] = g[3 * a + 2];
  }
  std::memcpy(h.cell, in.next("the cell record", 48).data(), 48);
  const std::vector<char>& mode = in.next("the axis order");
  check_mode(std::string(mode.begin(), mode.end()));
  return h;
}

// Raw doubles can hold NaN or infinity, which the text form already refuses in
// tq_parse_real_field.
void check_value(record_in& in, double v, const char* what) {
  if (!std::isfinite(v)) in.bad(std::string("non-finite ") + what);
}

}  // namespace

// Gives a caller the bounds and the cell without the values, so that it can size an array and pass
// the same bounds to tq_read_xplor_map_formatted. The outputs are set only once the header has
// passed its checks.
void tq_read_xplor_header_formatted(const std::string& name, int* na, int* xlo, int* xhi, int* nb,
                                    int* ylo, int* yhi, int* nc, int* zlo, int* zhi,
                                    double cell[6]) {
  const char* who = "tq_read_xplor_header_formatted():";
  long size = 0;
  std::FILE* fp = open_input(who, name, &size);
  text_in in{fp, who, name, 0, {}};
  const xplor_header h = read_formatted_header(in, size);
  std::fclose(fp);
  // With 0 bytes per value the length test always passes; only the ranges of the grid, bounds and
  // cell are checked at this stage.
  check_header(who, name, h, size, 0);
  *na = h.grid[0], *xlo = h.lo[0], *xhi = h.hi[0];
  *nb = h.grid[1], *ylo = h.lo[1], *yhi = h.hi[1];
  *nc = h.grid[2], *zlo = h.lo[2], *zhi = h.hi[2];
  std::memcpy(cell, h.cell, sizeof h.cell);
}

void tq_read_xplor_header_unformatted(const std::string& name, int* na, int* xlo, int* xhi, int* nb,
                                      int* ylo, int* yhi, int* nc, int* zlo, int* zhi,
                                      double cell[6]) {
  const char* who = "tq_read_xplor_header_unformatted():";
  long size = 0;
  std::FILE* fp = open_input(who, name, &size);
  record_in in{fp, who, name, size, 0, 0, {}};
  const xplor_header h = read_unformatted_header(in);
  std::fclose(fp);
  // The same range checks as for the text form, again without comparing the point count with the
  // file's length.
  check_header(who, name, h, size, 0);
  *na = h.grid[0], *xlo = h.lo[0], *xhi = h.hi[0];
  *nb = h.grid[1], *ylo = h.lo[1], *yhi = h.hi[1];
  *nc = h.grid[2], *zlo = h.lo[2], *zhi = h.hi[2];
  std::memcpy(cell, h.cell, sizeof h.cell);
}

// Fills map, which must hold the whole box given by the bounds, x fastest. Values are stored as
// they are parsed, so after a failure the array may be partly filled.
void tq_read_xplor_map_formatted(const std::string& name, int xlo, int xhi, int ylo, int yhi,
                                 int zlo, int zhi, double* map, double* average, double* sigma) {
  const char* who = "tq_read_xplor_map_formatted():";
  long size = 0;
  std::FILE* fp = open_input(who, name, &size);
  text_in in{fp, who, name, 0, {}};
  const xplor_header h = read_formatted_header(in, size);
  const int want[6] = {xlo, xhi, ylo, yhi, zlo, zhi};
  check_bounds(who, name, h, want);
  // Each value takes 12 characters in the text, which limits how many the file can hold.
  check_header(who, name, h, size, 12);
  const std::size_t nx = static_cast<std::size_t>(xhi - xlo + 1);
  const std::size_t n = nx * static_cast<std::size_t>(yhi - ylo + 1);
  for (int k = 0; k <= zhi - zlo; ++k) {
    long long sec;
    in.next("a section number");
    // Sections must come numbered 0, 1, 2 and so on; another number means that the lines have
    // slipped.
    if (!tq_parse_int_field(in.field(0, 8), &sec) || sec != k)
      in.bad("section number \"" + in.line + "\", expected " + std::to_string(k));
    double* v = map + n * static_cast<std::size_t>(k);
    for (std::size_t i = 0; i < n; i += 6) {
      in.next("map values");
      // The last line of a section may be short: for n = 8 the second line gives 2 values.
      const std::size_t m = std::min<std::size_t>(6, n - i);
      for (std::size_t j = 0; j < m; ++j)
        if (!tq_parse_real_field(in.field(12 * j, 12), &v[i + j]))
          in.bad("value " + std::to_string(j + 1) + " of \"" + in.line + "\"");
    }
  }
  long long endmark;
  in.next("the end mark -9999");
  if (!tq_parse_int_field(in.field(0, 8), &endmark) || endmark != -9999)
    in.bad("\"" + in.line + "\" where the end mark -9999 should be");
  in.next("the average and sigma");
  if (!tq_parse_real_field(in.field(0, 12), average) ||
      !tq_parse_real_field(in.field(13, 12), sigma))
    in.bad("average and sigma \"" + in.line + "\"");
  std::fclose(fp);
}

void tq_read_xplor_map_unformatted(const std::string& name, int xlo, int xhi, int ylo, int yhi,
                                   int zlo, int zhi, double* map, double* average, double* sigma) {
  const char* who = "tq_read_xplor_map_unformatted():";
  long size = 0;
  std::FILE* fp = open_input(who, name, &size);
  record_in in{fp, who, name, size, 0, 0, {}};
  const xplor_header h = read_unformatted_header(in);
  const int want[6] = {xlo, xhi, ylo, yhi, zlo, zhi};
  check_bounds(who, name, h, want);
  check_header(who, name, h, size, 8);
  const std::size_t n =
      static_cast<std::size_t>(xhi - xlo + 1) * static_cast<std::size_t>(yhi - ylo + 1);
  for (int k = 0; k <= zhi - zlo; ++k) {
    const std::int32_t sec = in.next_int("a section number");
    if (sec != k)
      in.bad("section number " + std::to_string(sec) + ", expected " + std::to_string(k));
    // Exactly nx * ny doubles, so the copy below neither overruns the record nor leaves part of
    // the section unset.
    const std::vector<char>& d = in.next("a section", 8 * n);
    double* v = map + n * static_cast<std::size_t>(k);
    if (n) std::memcpy(v, d.data(), 8 * n);
    for (std::size_t i = 0; i < n; ++i) check_value(in, v[i], "map value");
  }
  const std::int32_t endmark = in.next_int("the end mark -9999");
  if (endmark != -9999) in.bad("end mark " + std::to_string(endmark) + ", expected -9999");
  // Read into a local pair first, so the caller's average and sigma change only when both are
  // finite.
  double as[2];
  std::memcpy(as, in.next("the average and sigma", 16).data(), 16);
  check_value(in, as[0], "average");
  check_value(in, as[1], "sigma");
  *average = as[0];
  *sigma = as[1];
  std::fclose(fp);
}
