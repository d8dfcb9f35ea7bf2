// XYZ grid listing: one text line per grid point with its orthogonal
// coordinates and density, after a three-line header.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"

namespace {

using section_source = std::function<const double*(int k)>;

// The % operator keeps the sign of its left operand, so a negative index leaves a negative
// remainder that has to be lifted by n: wrap(-1, 10) gets -1 and returns 9, while wrap(12, 10)
// returns 2. A zero n would divide by zero, so the caller checks the grid first.
int wrap(int i, int n) {
  const int r = i % n;
  return r < 0 ? r + n : r;
}

// Shared by the three public writers, which differ only in the section callback. It is called once
// per z plane in rising order, with k counted from 0 at zlo, and returns the plane's values with x
// running fastest. The pointer need only hold until the next call, which lets a callback reuse one
// buffer.
void write_listing(const char* who, const std::string& name, int xlo, int xhi, int ylo, int yhi,
                   int zlo, int zhi, int na, int nb, int nc, const tqcell* cell, const double* m,
                   const section_source& section) {
  if (name.size() > 1024) tq_fail(who, "Mapfile name is too file %s\n", name.c_str());
  std::FILE* fp = tq_open_output(name, false);
  if (!fp) tq_fail(who, "Cannot open map file %s for writing.\n", name.c_str());
  // Limits are inclusive, so -2 to 5 is 8 points. Widening before the subtraction keeps the
  // differences and the point count out of int arithmetic.
  const long long nx = static_cast<long long>(xhi) - xlo + 1;
  const long long ny = static_cast<long long>(yhi) - ylo + 1;
  const long long nz = static_cast<long long>(zhi) - zlo + 1;
  std::string out;
  // The point count in 64 bits; a count wider than its field widens the field.
  char cnt[32];
  std::snprintf(cnt, sizeof cnt, "%8lld\n", nx * ny * nz);
  out += cnt;
  const int grid[3] = {na, nb, nc}, lo[3] = {xlo, ylo, zlo}, hi[3] = {xhi, yhi, zhi};
  for (int a = 0; a < 3; ++a) {
    tq_put_int_field(out, grid[a], 8);
    tq_put_int_field(out, lo[a], 8);
    tq_put_int_field(out, hi[a], 8);
  }
  out += '\n';
  for (int i = 0; i < 6; ++i) tq_put_exp_field(out, cell->cell[i], 12, 5);
  out += '\n';
  // Reciprocals in single precision, widened: the listing's coordinates carry
  // their rounding.
  const double ra = static_cast<double>(1.0f / static_cast<float>(na));
  const double rb = static_cast<double>(1.0f / static_cast<float>(nb));
  const double rc = static_cast<double>(1.0f / static_cast<float>(nc));
  // The matrix is stored by columns, four values each, and addressed from 1: M(1, 4) is m[12], the
  // x part of the translation.
  auto M = [m](int r, int c) { return m[4 * (c - 1) + (r - 1)]; };
  for (int z = zlo; z <= zhi; ++z) {
    const double* v = section(z - zlo);
    // The index runs on through the whole plane without restarting at each row, so the loop order
    // below must match the callback's layout.
    std::size_t i = 0;
    // Fractions come from the unwrapped indices, so a point outside the cell is listed at its own
    // position and not at that of its equivalent inside.
    const double fz = z * rc;
    for (int y = ylo; y <= yhi; ++y) {
      const double fy = y * rb;
      for (int x = xlo; x <= xhi; ++x) {
        const double fx = x * ra;
        for (int r = 1; r <= 3; ++r)
          tq_put_exp_field(out, M(r, 1) * fx + M(r, 2) * fy + M(r, 3) * fz + M(r, 4), 15, 8);
        tq_put_exp_field(out, v[i++], 15, 8);
        out += '\n';
      }
    }
    // Writing after each plane holds the buffer to one plane's text. The first write also carries
    // the header.
    if (std::fwrite(out.data(), 1, out.size(), fp) != out.size())
      tq_fail(who, " Error write in file: %s\n", name.c_str());
    out.clear();
  }
  // There is text left here only when zhi is below zlo: the loop never ran and the header is still
  // unwritten.
  if (!out.empty() && std::fwrite(out.data(), 1, out.size(), fp) != out.size())
    tq_fail(who, " Error write in file: %s\n", name.c_str());
  // Buffered output may reach the disk only on closing, so a failed close counts as a write error
  // too.
  if (!tq_close_output(fp)) tq_fail(who, " Error write in file: %s\n", name.c_str());
}

// Points in one section with inclusive limits: x 0 to 9 and y 0 to 4 give 50. A reversed range
// gives 0 rather than a negative size.
std::size_t plane(int xlo, int xhi, int ylo, int yhi) {
  if (xhi < xlo || yhi < ylo) return 0;
  return static_cast<std::size_t>(xhi - xlo + 1) * static_cast<std::size_t>(yhi - ylo + 1);
}

}  // namespace

// The map holds exactly the listed box, plane after plane, so section k starts n * k values in.
// Nothing is wrapped or scaled.
void tq_write_xyz_listing(const std::string& name, int xlo, int xhi, int ylo, int yhi, int zlo,
                          int zhi, int na, int nb, int nc, const tqcell* cell, const double* m,
                          const double* map) {
  const std::size_t n = plane(xlo, xhi, ylo, yhi);
  write_listing("tq_write_xyz_listing():", name, xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc, cell, m,
                [map, n](int k) { return map + n * static_cast<std::size_t>(k); });
}

void tq_write_xyz_listing_scratch(const std::string& name, int xlo, int xhi, int ylo, int yhi,
                                  int zlo, int zhi, int na, int nb, int nc, const tqcell* cell,
                                  const double* m, double* section, int scale, double average,
                                  double sigma) {
  (void)average;
  const int n = static_cast<int>(plane(xlo, xhi, ylo, yhi));
  write_listing("tq_write_xyz_listing_scratch():", name, xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc,
                cell, m, [=](int k) {
                  // Scratch records count from 1, so the plane at zlo is record 1. Each read
                  // refills the caller's buffer, which must hold n values, so the division by
                  // sigma below acts once on fresh values.
                  const int rec = k + 1;
                  tq_scratch11_read_ref(&rec, &n, section);
                  if (scale > 0) {
                    const double r = 1.0 / sigma;
                    for (int i = 0; i < n; ++i) section[i] *= r;
                  }
                  return static_cast<const double*>(section);
                });
}

// The map covers one whole cell and the box may reach beyond it: each index is wrapped into the
// cell. With scale above 0 the values are divided by sigma, but the average is not subtracted.
void tq_write_xyz_listing_cell(const std::string& name, int xlo, int xhi, int ylo, int yhi, int zlo,
                               int zhi, int na, int nb, int nc, const tqcell* cell, const double* m,
                               double* section, const double* cellmap, int scale, double average,
                               double sigma) {
  (void)average;
  const char* who = "tq_write_xyz_listing_cell():";
  if (na <= 0 || nb <= 0 || nc <= 0) tq_fail(who, "Grid %d x %d x %d.\n", na, nb, nc);
  write_listing(who, name, xlo, xhi, ylo, yhi, zlo, zhi, na, nb, nc, cell, m, [=](int k) {
    const int z = wrap(zlo + k, nc);
    const double r = scale > 0 ? 1.0 / sigma : 1.0;
    std::size_t i = 0;
    for (int y = ylo; y <= yhi; ++y) {
      // Offset of the row's first point, x fastest, then y, then z. With na 10, nb 20, z 2 and y 3
      // it is (2 * 20 + 3) * 10 = 430.
      const std::size_t row = (static_cast<std::size_t>(z) * nb + wrap(y, nb)) * na;
      for (int x = xlo; x <= xhi; ++x) {
        const double v = cellmap[row + wrap(x, na)];
        // The scaled value goes into the section buffer and the cell map stays as it was, since
        // wrapping can bring the same point up more than once.
        section[i++] = scale > 0 ? v * r : v;
      }
    }
    return static_cast<const double*>(section);
  });
}
