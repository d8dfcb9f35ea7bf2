// The flat bulk-solvent model on the whole cell: a one-byte mask of the cell
// (atom spheres grown by the probe radius, then the shrink step), the 0/1
// density made from it, its structure factors for the solvent partition, and
// the XBUL section that sets the radii.
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/core.hpp"
#include "core/digest.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/bulk_solvent_geom.hpp"
#include "model/model.hpp"

namespace {

constexpr char kMolecule = 48;  // '0': inside an atom sphere
constexpr char kSolvent = 49;   // '1'
constexpr char kReturned = 50;  // '2': given back to the solvent by the shrink step

// Index of `v` reduced into 0..n-1 whatever its sign.
inline int wrap_index(int v, int n) {
  int r = v % n;
  return r < 0 ? r + n : r;
}

// Radius of the sphere that keeps the solvent away from atom i.
double solvent_radius(const molsys* ms, const tqsolvent* sv, int i) {
  return ms->atominfo->vdw_radius[i] + (ms->atominfo->ion_flag[i] ? sv->ionr : sv->vdwr);
}

// Windowed "any" along the middle index of a [n][m] block held in buf:
// out[i][j] = 1 when some buf[i'][j] is non-zero for i' within r of i,
// periodically. Non-zero window counts stay non-zero when the window is wider
// than the axis and counts a point twice, so no case is special.
void window_any(const unsigned char* buf, int n, int m, int r, int* count, unsigned char* out) {
  for (int j = 0; j < m; ++j) count[j] = 0;
  auto row = [&](int i) { return buf + static_cast<std::size_t>(wrap_index(i, n)) * m; };
  for (int i = -r; i <= r; ++i) {
    const unsigned char* b = row(i);
    for (int j = 0; j < m; ++j) count[j] += b[j];
  }
  for (int i = 0; i < n; ++i) {
    unsigned char* o = out + static_cast<std::size_t>(i) * m;
    for (int j = 0; j < m; ++j) o[j] = count[j] != 0;
    const unsigned char* add = row(i + 1 + r);
    const unsigned char* sub = row(i - r);
    for (int j = 0; j < m; ++j) count[j] += add[j] - sub[j];
  }
}

// near[p] = 1 when a solvent point (49) lies in the box of half-sizes rx, ry,
// rz around p, periodically: a cheap superset of the points the shrink
// sphere can reach from solvent, so the shrink step can pass over the
// molecule's interior without testing its offsets.
void solvent_box_near(const char* pts, int nx, int ny, int nz, int rx, int ry, int rz,
                      unsigned char* near) {
  const std::size_t plane = static_cast<std::size_t>(nx) * ny;
  tq_scratch<int> count(static_cast<std::size_t>(nx), "pccm_near");
  tq_scratch<unsigned char> line(static_cast<std::size_t>(nx), "pccm_near");
  tq_scratch<unsigned char> buf(std::max(plane, static_cast<std::size_t>(nz) * nx), "pccm_near");
  // Along x: one row at a time, a running count over the window.
  tq_scratch<int> add(static_cast<std::size_t>(nx), "pccm_near");
  tq_scratch<int> sub(static_cast<std::size_t>(nx), "pccm_near");
  for (int x = 0; x < nx; ++x) {
    add[x] = wrap_index(x + 1 + rx, nx);
    sub[x] = wrap_index(x - rx, nx);
  }
  for (std::size_t row = 0; row < plane / nx * nz; ++row) {
    const char* in = pts + row * nx;
    unsigned char* o = near + row * nx;
    for (int x = 0; x < nx; ++x) line[x] = in[x] == kSolvent;
    int c = 0;
    for (int i = -rx; i <= rx; ++i) c += line[wrap_index(i, nx)];
    for (int x = 0; x < nx; ++x) {
      o[x] = c != 0;
      c += line[add[x]] - line[sub[x]];
    }
  }
  // Along y: plane by plane.
  for (int z = 0; z < nz; ++z) {
    unsigned char* p = near + z * plane;
    std::memcpy(buf.get(), p, plane);
    window_any(buf.get(), ny, nx, ry, count.get(), p);
  }
  // Along z: one y at a time, the nz x nx slab gathered.
  tq_scratch<unsigned char> out(static_cast<std::size_t>(nz) * nx, "pccm_near");
  for (int y = 0; y < ny; ++y) {
    for (int z = 0; z < nz; ++z)
      std::memcpy(&buf[static_cast<std::size_t>(z) * nx], near + z * plane + y * nx, nx);
    window_any(buf.get(), nz, nx, rz, count.get(), out.get());
    for (int z = 0; z < nz; ++z)
      std::memcpy(near + z * plane + y * nx, &out[static_cast<std::size_t>(z) * nx], nx);
  }
}

// Sets the n bytes from p on to kMolecule; a run of a sphere is a few bytes,
// for which two overlapping stores beat a call of memset.
inline void fill_molecule(char* p, std::size_t n) {
  constexpr std::uint64_t k8 = 0x0101010101010101ULL * static_cast<unsigned char>(kMolecule);
  if (n >= 8 && n <= 16) {
    std::memcpy(p, &k8, 8);
    std::memcpy(p + n - 8, &k8, 8);
  } else if (n >= 4 && n < 8) {
    const std::uint32_t k4 = static_cast<std::uint32_t>(k8);
    std::memcpy(p, &k4, 4);
    std::memcpy(p + n - 4, &k4, 4);
  } else if (n < 4) {
    if (n > 0) p[0] = kMolecule;
    if (n > 1) p[1] = kMolecule;
    if (n > 2) p[2] = kMolecule;
  } else {
    std::memset(p, kMolecule, n);
  }
}

// Marks the points within r of (fx, fy, fz) as molecule, periodically, a
// run of each row at a time; only in the planes zs0 .. zs1 - 1 when those are
// not the whole cell.
void mark_molecule_sphere(const tq_solvent_geom& g, double r, double fx, double fy, double fz,
                          char*** mask, int zs0 = 0, int zs1 = INT_MAX) {
  tq_scan_solvent_sphere_runs(
      g, r, fx, fy, fz,
      [&](int iy, int iz, int x, int n) {
        char* row = mask[iz][iy];
        if (n >= g.nx) {
          fill_molecule(row, static_cast<std::size_t>(g.nx));
          return;
        }
        const int first = std::min(n, g.nx - x);
        fill_molecule(row + x, static_cast<std::size_t>(first));
        if (n > first) fill_molecule(row, static_cast<std::size_t>(n - first));
      },
      zs0, zs1);
}

bool g_shrink_by_rows = true;

// Sixteen bytes, for the mask's rows (GCC vector types: SSE2, NEON or plain
// bytes, the same values on every road).
typedef unsigned char u8x16 __attribute__((vector_size(16)));
typedef signed char i8x16 __attribute__((vector_size(16)));

template <class V = u8x16>
inline V load16(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// d[i] = 0 where p[i] is c, else 1, for i < n: sixteen points at a time,
// each byte's flag widened to a double's bits and masked with 1.0.
void fill_not_byte(const char* p, std::size_t n, char c, double* d) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i cc = _mm_set1_epi8(c);
  const __m128i one = _mm_castpd_si128(_mm_set1_pd(1.0));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i keep = _mm_andnot_si128(_mm_cmpeq_epi8(v, cc), _mm_set1_epi8(-1));
    const __m128i w[2] = {_mm_unpacklo_epi8(keep, keep), _mm_unpackhi_epi8(keep, keep)};
    for (int h = 0; h < 2; ++h) {
      const __m128i q[2] = {_mm_unpacklo_epi16(w[h], w[h]), _mm_unpackhi_epi16(w[h], w[h])};
      for (int k = 0; k < 2; ++k) {
        double* o = d + i + 8 * h + 4 * k;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_and_si128(_mm_unpacklo_epi32(q[k], q[k]), one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2),
                         _mm_and_si128(_mm_unpackhi_epi32(q[k], q[k]), one));
      }
    }
  }
#endif
  for (; i < n; ++i) d[i] = p[i] == c ? 0.0 : 1.0;
}

// The number of bytes equal to c among the n from p on.
long count_byte(const char* p, std::size_t n, char c) {
  long count = 0;
  std::size_t i = 0;
  while (n - i >= 16) {
    // A lane counts to 255 at most before it is summed.
    const std::size_t chunks = std::min<std::size_t>((n - i) / 16, 255);
    u8x16 lanes = {};
    for (std::size_t k = 0; k < chunks; ++k, i += 16)
      lanes -= static_cast<u8x16>(load16(p + i) == static_cast<unsigned char>(c));
    for (int l = 0; l < 16; ++l) count += lanes[l];
  }
  for (; i < n; ++i) count += p[i] == c;
  return count;
}

// The shrink step a row at a time: a molecular point goes back to the
// solvent when a solvent point (49) lies at one of the offsets, so its row
// is the OR, over the offsets' (dy, dz) pairs, of "a solvent point among
// the pair's dx values" in the row there. This needs each pair's dx values
// (with the point's own offset added, which never holds solvent when the
// point is molecular) to be a run lo .. hi; false, with the mask untouched,
// when one is not or a run is 127 points or longer. Each row (widened by
// the offsets' reach on both sides, wrapped) holds, for every point, how
// many steps on in the widened row the first solvent point at or after it
// lies, exactly where that is below the longest run and at least that
// long otherwise, so a run is one comparison: a solvent point lies in
// lo .. hi of x when the distance at x + lo is below hi - lo + 1. The
// distances are made from the mask before any point changes, as points
// turned to 50 do not spread.
bool shrink_by_rows(const tq_solvent_geom& g, char*** mask, const int* ox, const int* oy,
                    const int* oz, int noff, int nxr, int nyr, int nzr) {
  const int wy = 2 * nyr + 1, wz = 2 * nzr + 1;
  std::vector<int> lo(static_cast<std::size_t>(wy) * wz, 0), hi(lo.size(), -1), count(lo.size(), 0);
  auto add = [&](int dx, int dy, int dz) {
    const std::size_t at = static_cast<std::size_t>(dz + nzr) * wy + (dy + nyr);
    if (count[at] == 0 || dx < lo[at]) lo[at] = dx;
    if (count[at] == 0 || dx > hi[at]) hi[at] = dx;
    ++count[at];
  };
  add(0, 0, 0);
  for (int k = 0; k < noff; ++k) add(ox[k], oy[k], oz[k]);
  struct pair_run {
    int dy, dz, lo;
    signed char len;
  };
  std::vector<pair_run> pairs;
  for (int dz = -nzr; dz <= nzr; ++dz)
    for (int dy = -nyr; dy <= nyr; ++dy) {
      const std::size_t at = static_cast<std::size_t>(dz + nzr) * wy + (dy + nyr);
      if (count[at] == 0) continue;
      if (count[at] != hi[at] - lo[at] + 1 || count[at] >= 127) return false;
      pairs.push_back({dy, dz, lo[at], static_cast<signed char>(count[at])});
    }
  int longest = 1;
  for (const pair_run& p : pairs) longest = std::max<int>(longest, p.len);
  // Distances per row, laid out from x = -nxr to nx - 1 + nxr (wrapped),
  // with room for the last row's last sixteen bytes to be read whole.
  const int nxe = g.nx + 2 * nxr;
  const std::size_t nrow = static_cast<std::size_t>(g.ny) * g.nz;
  tq_scratch<signed char> ext(nrow * static_cast<std::size_t>(nxe) + 16, "pccm_near");
  std::memset(&ext[nrow * nxe], 127, 16);
  tq_scratch<int> from(static_cast<std::size_t>(nxe), "pccm_near");
  for (int i = 0; i < nxe; ++i) from[i] = wrap_index(i - nxr, g.nx);
  // Wrapped row and plane indices, so a row's pairs take no division.
  std::vector<int> wrap_y(static_cast<std::size_t>(g.ny + 2 * nyr)),
      wrap_z(static_cast<std::size_t>(g.nz + 2 * nzr));
  for (int i = 0; i < g.ny + 2 * nyr; ++i) wrap_y[i] = wrap_index(i - nyr, g.ny);
  for (int i = 0; i < g.nz + 2 * nzr; ++i) wrap_z[i] = wrap_index(i - nzr, g.nz);
  const char* pts = mask[0][0];
  // Both passes go plane by plane on threads: the distances are read only
  // after all are made, and each plane's rows are its own.
  // A row's distances by doubling: after the steps 1, 2, .. s, each point
  // holds the least of (flag 0 or 127 at j) + (j - i) over j in i .. i + 2s - 1
  // within the row, exact below 2s; made in a row of the thread's own, with
  // 127 past the end (0 .. 127 plus a step of at most 64 fits a byte).
  const int nxv = (nxe + 15) / 16 * 16;
  tq_parallel_for(g.nz, 1, [&](long z0, long z1) {
    std::vector<unsigned char> work(static_cast<std::size_t>(nxv) + 80, 127);
    unsigned char* w = work.data();
    for (std::size_t r = static_cast<std::size_t>(z0) * g.ny;
         r < static_cast<std::size_t>(z1) * g.ny; ++r) {
      const char* in = pts + r * g.nx;
      int i = 0;
      for (; i < nxr; ++i) w[i] = in[from[i]] == kSolvent ? 0 : 127;
      for (; i + 16 <= nxr + g.nx; i += 16) {
        const u8x16 solvent =
            static_cast<u8x16>(load16(in + i - nxr) == static_cast<unsigned char>(kSolvent));
        const u8x16 d = ~solvent & 127;
        std::memcpy(w + i, &d, 16);
      }
      for (; i < nxe; ++i) w[i] = in[from[i]] == kSolvent ? 0 : 127;
      for (int step = 1; step < longest; step *= 2)
        for (int c = 0; c < nxv; c += 16) {
          const u8x16 a = load16(w + c),
                      b = load16(w + c + step) + static_cast<unsigned char>(step);
          const u8x16 d = a < b ? a : b;
          std::memcpy(w + c, &d, 16);
        }
      std::memcpy(&ext[r * nxe], w, static_cast<std::size_t>(nxe));
    }
  });
  const int nchunk = (g.nx + 15) / 16, nfull = g.nx / 16;
  tq_parallel_for(g.nz, 1, [&](long z0, long z1) {
    std::vector<const signed char*> src(pairs.size());
    std::vector<i8x16> len(pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) len[p] = i8x16{} + pairs[p].len;
    for (int iz = static_cast<int>(z0); iz < z1; ++iz)
      for (int iy = 0; iy < g.ny; ++iy) {
        char* row = mask[iz][iy];
        // A row without molecular points has nothing to give back.
        u8x16 any = {};
        for (int c = 0; c < nfull; ++c)
          any |= static_cast<u8x16>(load16(row + 16 * c) == static_cast<unsigned char>(kMolecule));
        bool molecular = false;
        for (int i = 0; i < 16; ++i) molecular |= any[i] != 0;
        for (int ix = 16 * nfull; ix < g.nx; ++ix) molecular |= row[ix] == kMolecule;
        if (!molecular) continue;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
          const std::size_t r =
              static_cast<std::size_t>(wrap_z[iz + pairs[p].dz + nzr]) * g.ny +
              wrap_y[iy + pairs[p].dy + nyr];
          src[p] = &ext[r * nxe + nxr + pairs[p].lo];
        }
        // The points of chunk c given back where near says.
        auto give_back = [&](int c, u8x16 near) {
          if (c < nfull) {
            u8x16 v = load16(row + 16 * c);
            v += static_cast<u8x16>(v == static_cast<unsigned char>(kMolecule)) & near &
                 static_cast<unsigned char>(kReturned - kMolecule);
            std::memcpy(row + 16 * c, &v, sizeof v);
            return;
          }
          for (int ix = 16 * c; ix < g.nx; ++ix)
            if (row[ix] == kMolecule && near[ix - 16 * c]) row[ix] = kReturned;
        };
        // Two chunks a pass over the pairs, then the last one.
        int c = 0;
        for (; c + 2 <= nchunk; c += 2) {
          u8x16 near0 = {}, near1 = {};
          for (std::size_t p = 0; p < pairs.size(); ++p) {
            const signed char* q = src[p] + 16 * c;
            near0 |= static_cast<u8x16>(load16<i8x16>(q) < len[p]);
            near1 |= static_cast<u8x16>(load16<i8x16>(q + 16) < len[p]);
          }
          give_back(c, near0);
          give_back(c + 1, near1);
        }
        if (c < nchunk) {
          u8x16 near = {};
          for (std::size_t p = 0; p < pairs.size(); ++p)
            near |= static_cast<u8x16>(load16<i8x16>(src[p] + 16 * c) < len[p]);
          give_back(c, near);
        }
      }
  });
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared geometry of the whole-cell and the box routes
// ---------------------------------------------------------------------------

namespace {

tq_solvent_geom solvent_geom(const char* who, const tqcell* cell, int nx, int ny, int nz, double sx,
                             double sy, double sz) {
  tq_solvent_geom g;
  g.a = cell->cell[0];
  g.b = cell->cell[1];
  g.c = cell->cell[2];
  g.cos_a = cell->cosang[0];
  g.cos_b = cell->cosang[1];
  g.cos_g = cell->cosang[2];
  g.sin_g = cell->sinang[2];
  g.f_a = cell->delta[0];
  g.f_b = cell->omega[0];
  g.f_g = cell->theta[0];
  g.nx = nx;
  g.ny = ny;
  g.nz = nz;
  g.sx = sx;
  g.sy = sy;
  g.sz = sz;
  g.q = tq_cell_std_cy(cell);
  g.cell = cell;
  if (g.nx <= 0 || g.ny <= 0 || g.nz <= 0) tq_fail(who, "The FFT grid has not been set up yet \n");
  if (!(g.a > 0.0 && g.b > 0.0 && g.c > 0.0 && g.sin_g > 0.0 && g.f_g > 0.0))
    tq_fail(who, "The cell has not been set up yet \n");
  return g;
}

}  // namespace

tq_solvent_geom tq_get_solvent_geom(const char* who, const tqcell* cell, const tqgrid* grid) {
  return solvent_geom(who, cell, grid->nx, grid->ny, grid->nz, grid->sx, grid->sy, grid->sz);
}

double tq_solvent_geom_len2(const tq_solvent_geom& g, double fx, double fy, double fz) {
  double o[3];
  tq_cell_std_frac_to_orth(g.cell, fx, fy, fz, o);
  return o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
}

void tq_set_solvent_shrink_by_rows(bool on) {
  g_shrink_by_rows = on;
}

void tq_check_solvent_radius(const char* who, int atom, double r) {
  // A sphere is scanned plane by plane over its extent: a radius beyond any
  // solvent model would scan the cell many times over (or for ever), and a
  // hugely negative one would take the scan's indices out of an int. A
  // radius of 0 or a little below marks nothing.
  if (!(std::fabs(r) <= kTqMaxSolventRadius))
    tq_fail(who, "atom %d: solvent mask radius %g is not a number of at most %g A \n", atom, r,
            kTqMaxSolventRadius);
}

double tq_reduce_unit(double v) {
  double f = v - std::floor(v);
  return f >= 1.0 ? 0.0 : f;
}

// ---------------------------------------------------------------------------
// Whole-cell mask
// ---------------------------------------------------------------------------

void tq_calc_solv_full_density_atom(double r, double fx, double fy, double fz, char*** mask) {
  const char* who = "tq_calc_solv_full_density_atom():";
  tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "Tolvek: grid object has not been created yet \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "Tolvek: cell object has not been created yet \n");
  const tq_solvent_geom g = tq_get_solvent_geom(who, cell, grid);
  tq_check_solvent_radius(who, -1, r);
  mark_molecule_sphere(g, r, fx, fy, fz, mask);
}

namespace {

// Every atom's solvent sphere at each symmetry image, atom after atom (each
// radius checked before the atom's images): fn(r, x, y, z) in fractions of
// the cell, reduced into it.
template <class Fn>
void for_each_solvent_sphere(const char* who, const molsys* ms, const tqsolvent* sv,
                             const tqspg* spg, const tqcell* cell, Fn&& fn) {
  for (int i = 0; i < ms->natom; ++i) {
    const double r = solvent_radius(ms, sv, i);
    tq_check_solvent_radius(who, i, r);
    double f[3];
    tq_cell_orth_to_frac(cell, ms->coord->x[i], ms->coord->y[i], ms->coord->z[i], f);
    for (int op = 0; op < spg->n_symm_opers; ++op) {
      const double* m = spg->symm_oper_matrix[op];
      double p[3];
      for (int k = 0; k < 3; ++k)
        p[k] = tq_reduce_unit(m[k * 4] * f[0] + m[k * 4 + 1] * f[1] + m[k * 4 + 2] * f[2] +
                              m[k * 4 + 3]);
      fn(r, p[0], p[1], p[2]);
    }
  }
}

// The mask on the FFT grid, or on the solvent's own grid `own` when given.
void full_density_on(const char* who, const tq_solvent_geom* own, char*** mask) {
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "Tolvek: cell object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "Tolvek: grid object has not been created yet \n");
  tq_need(tq_get_tqsubgrid(), who, "Tolvek: sub-grid object has not been created yet \n");
  tq_need(tq_get_tqelecden(), who, "Tolvek: electron density object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tqspg* spg =
      tq_need(tq_get_tqspg(), who, "Tolvek: space group object has not been created yet \n");
  const tq_solvent_geom g = own ? *own : tq_get_solvent_geom(who, cell, grid);
  if (spg->n_symm_opers <= 0) tq_fail(who, "The space group has not been set up yet \n");

  if (tq_get_thread_count() > 1) {
    // Threads: the spheres first (their radii checked in atom order), then
    // each thread fills its own slab of planes with solvent and marks every
    // sphere's rows in it. A point inside any sphere is molecule whatever the
    // order, so the mask is the one-thread mask.
    struct sphere {
      double r, p[3];
    };
    std::vector<sphere> spheres;
    spheres.reserve(static_cast<std::size_t>(ms->natom) * spg->n_symm_opers);
    for_each_solvent_sphere(who, ms, sv, spg, cell, [&](double r, double x, double y, double z) {
      spheres.push_back({r, {x, y, z}});
    });
    const std::size_t plane = static_cast<std::size_t>(g.nx) * g.ny;
    tq_parallel_for(g.nz, 1, [&](long z0, long z1) {
      std::memset(mask[z0][0], kSolvent, static_cast<std::size_t>(z1 - z0) * plane);
      for (const sphere& s : spheres)
        mark_molecule_sphere(g, s.r, s.p[0], s.p[1], s.p[2], mask, static_cast<int>(z0),
                             static_cast<int>(z1));
    });
    return;
  }
  std::memset(mask[0][0], kSolvent, static_cast<std::size_t>(g.nx) * g.ny * g.nz);
  for_each_solvent_sphere(who, ms, sv, spg, cell, [&](double r, double x, double y, double z) {
    mark_molecule_sphere(g, r, x, y, z, mask);
  });
}

// The offsets (in grid steps) of the points inside the shrink sphere other
// than the centre, nearest first, and the half-widths of the box that holds
// them.
struct shrink_offsets {
  int nxr, nyr, nzr;
  int noff;
  tq_scratch<int> ox, oy, oz;
};

// Half-widths of the box around the shrink sphere, in grid steps per axis.
void shrink_box(const tq_solvent_geom& g, double rshrink, int* nxr, int* nyr, int* nzr) {
  *nxr = static_cast<int>(rshrink / (g.sx * g.f_a)) + 1;
  *nyr = static_cast<int>(rshrink / (g.sy * g.f_b)) + 1;
  *nzr = static_cast<int>(rshrink / (g.sz * g.f_g)) + 1;
}

shrink_offsets make_shrink_offsets(const tq_solvent_geom& g, double rshrink) {
  shrink_offsets s{};
  shrink_box(g, rshrink, &s.nxr, &s.nyr, &s.nzr);
  const int nxr = s.nxr, nyr = s.nyr, nzr = s.nzr;
  const double r2 = rshrink * rshrink;
  // The offsets inside the shrink sphere, dz outermost and dx fastest: counted
  // first, then filled in the same order.
  auto inside = [&](int dx, int dy, int dz) {
    if (dx == 0 && dy == 0 && dz == 0) return false;
    return tq_solvent_geom_len2(g, static_cast<double>(dx) / g.nx, static_cast<double>(dy) / g.ny,
                                static_cast<double>(dz) / g.nz) <= r2;
  };
  int noff = 0;
  for (int dz = -nzr; dz <= nzr; ++dz)
    for (int dy = -nyr; dy <= nyr; ++dy)
      for (int dx = -nxr; dx <= nxr; ++dx) noff += inside(dx, dy, dz);
  s.noff = noff;
  tq_scratch<int> ox(static_cast<std::size_t>(noff), "pccm_ix");
  tq_scratch<int> oy(static_cast<std::size_t>(noff), "pccm_iy");
  tq_scratch<int> oz(static_cast<std::size_t>(noff), "pccm_iz");
  int n = 0;
  for (int dz = -nzr; dz <= nzr; ++dz)
    for (int dy = -nyr; dy <= nyr; ++dy)
      for (int dx = -nxr; dx <= nxr; ++dx)
        if (inside(dx, dy, dz)) {
          ox[n] = dx;
          oy[n] = dy;
          oz[n] = dz;
          ++n;
        }
  // Nearest offsets first: a molecular point next to the solvent stops
  // early. Any solvent neighbour gives the same result, so the order of the
  // search does not change the mask.
  tq_scratch<int> order(static_cast<std::size_t>(noff), "pccm_ix");
  tq_scratch<double> len(static_cast<std::size_t>(noff), "pccm_ix");
  for (int k = 0; k < noff; ++k) {
    order[k] = k;
    len[k] =
        tq_solvent_geom_len2(g, static_cast<double>(ox[k]) / g.nx,
                             static_cast<double>(oy[k]) / g.ny, static_cast<double>(oz[k]) / g.nz);
  }
  std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return len[i] < len[j]; });
  s.ox.reset(static_cast<std::size_t>(noff), "pccm_ix");
  s.oy.reset(static_cast<std::size_t>(noff), "pccm_iy");
  s.oz.reset(static_cast<std::size_t>(noff), "pccm_iz");
  for (int k = 0; k < noff; ++k) {
    s.ox[k] = ox[order[k]];
    s.oy[k] = oy[order[k]];
    s.oz[k] = oz[order[k]];
  }
  return s;
}

// The shrink step point by point: a molecular point goes back to the solvent
// when a solvent point (49) lies at one of the offsets. Only 49 counts as
// solvent here: points turned to 50 in this pass do not spread, so the
// visiting order does not matter.
void shrink_by_points(const tq_solvent_geom& g, char*** mask, const shrink_offsets& s) {
  const int nxr = s.nxr, nyr = s.nyr, nzr = s.nzr, noff = s.noff;
  const int* ox = s.ox.get();
  const int* oy = s.oy.get();
  const int* oz = s.oz.get();
  const char* pts = mask[0][0];
  const std::size_t npoint = static_cast<std::size_t>(g.nx) * g.ny * g.nz;
  // Wrapped index tables per axis, so the inner loop has no modulo.
  tq_scratch<int> wx(static_cast<std::size_t>(g.nx + 2 * nxr), "pccm_wrap");
  tq_scratch<std::size_t> wy(static_cast<std::size_t>(g.ny + 2 * nyr), "pccm_wrap");
  tq_scratch<std::size_t> wz(static_cast<std::size_t>(g.nz + 2 * nzr), "pccm_wrap");
  for (int i = -nxr; i < g.nx + nxr; ++i) wx[i + nxr] = wrap_index(i, g.nx);
  for (int i = -nyr; i < g.ny + nyr; ++i)
    wy[i + nyr] = static_cast<std::size_t>(wrap_index(i, g.ny)) * g.nx;
  for (int i = -nzr; i < g.nz + nzr; ++i)
    wz[i + nzr] = static_cast<std::size_t>(wrap_index(i, g.nz)) * g.ny * g.nx;
  tq_scratch<unsigned char> near(npoint, "pccm_near");
  solvent_box_near(pts, g.nx, g.ny, g.nz, nxr, nyr, nzr, near.get());
  // Away from the grid's faces a neighbour is a fixed step from the point.
  tq_scratch<std::ptrdiff_t> step(static_cast<std::size_t>(noff), "pccm_ix");
  for (int k = 0; k < noff; ++k)
    step[k] = (static_cast<std::ptrdiff_t>(oz[k]) * g.ny + oy[k]) * g.nx + ox[k];
  for (int iz = 0; iz < g.nz; ++iz)
    for (int iy = 0; iy < g.ny; ++iy) {
      char* row = mask[iz][iy];
      const std::size_t base = (static_cast<std::size_t>(iz) * g.ny + iy) * g.nx;
      const unsigned char* nrow = near.get() + base;
      const bool inner_zy = iz >= nzr && iz < g.nz - nzr && iy >= nyr && iy < g.ny - nyr;
      for (int ix = 0; ix < g.nx; ++ix) {
        if (row[ix] != kMolecule || !nrow[ix]) continue;
        if (inner_zy && ix >= nxr && ix < g.nx - nxr) {
          const char* p = pts + base + ix;
          for (int k = 0; k < noff; ++k)
            if (p[step[k]] == kSolvent) {
              row[ix] = kReturned;
              break;
            }
          continue;
        }
        for (int k = 0; k < noff; ++k) {
          const std::size_t at = wz[iz + oz[k] + nzr] + wy[iy + oy[k] + nyr] +
                                 static_cast<std::size_t>(wx[ix + ox[k] + nxr]);
          if (pts[at] == kSolvent) {
            row[ix] = kReturned;
            break;
          }
        }
      }
    }
}

// The shrink step: molecular points within the shrink radius of the solvent
// go back to it, a row at a time where the offsets allow, else point by point.
void shrink_mask(const char* who, const tq_solvent_geom& g, double rshrink, char*** mask) {
  if (!std::isfinite(rshrink) || rshrink > kTqMaxSolventRadius)
    tq_fail(who, "The shrink radius %g is not a number of at most %g A \n", rshrink,
            kTqMaxSolventRadius);
  const shrink_offsets s = make_shrink_offsets(g, rshrink);
  if (g_shrink_by_rows &&
      shrink_by_rows(g, mask, s.ox.get(), s.oy.get(), s.oz.get(), s.noff, s.nxr, s.nyr, s.nzr))
    return;
  shrink_by_points(g, mask, s);
}

// Counts the points that are not molecule, prints the solvent volume and
// hands it to the harvest record.
void report_solvent_volume(const tq_solvent_geom& g, const char* pts, bool debug) {
  // A count: exact in any order, so the planes are counted side by side.
  std::atomic<long> solvent_points{0};
  tq_parallel_for(g.nz, 8, [&](long z0, long z1) {
    const std::size_t plane = static_cast<std::size_t>(g.nx) * g.ny;
    const std::size_t n = static_cast<std::size_t>(z1 - z0) * plane;
    solvent_points += static_cast<long>(n) -
                      count_byte(pts + static_cast<std::size_t>(z0) * plane, n, kMolecule);
  });
  const long solvent = solvent_points.load();
  const double s = static_cast<double>(solvent);
  const double pct = 100.0 * s / (static_cast<double>(g.nx) * g.ny * g.nz);
  std::printf("solvent volume percentage: %8.3f%c \n", pct, '%');
  tq_set_hv_sol_vol_ratio(pct);
  if (debug) {
    std::printf("DEBUG MASK: Total masked points after shrink = %10d", static_cast<int>(s));
    std::printf("DEBUG MASK: Solvent volume percentage: %8.3f%c", pct, '%');
  }
}

// The cell mask with its shrink step and solvent volume, on the FFT grid or
// on the solvent's own grid `own` when given.
void cell_mask_on(const char* who, const tq_solvent_geom* own, char*** mask) {
  tqcell* cell = tq_need(tq_get_tqcell(), who, "Tolvek: cell object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, " tqgrid object has not been created yet \n");
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  const tq_solvent_geom g = own ? *own : tq_get_solvent_geom(who, cell, grid);
  const bool debug = tq_get_verbsys_debug() != 0;

  full_density_on(who, own, mask);
  const char* pts = mask[0][0];
  if (debug) {
    const std::size_t npoint = static_cast<std::size_t>(g.nx) * g.ny * g.nz;
    long masked = 0;
    for (std::size_t i = 0; i < npoint; ++i) masked += pts[i] == kMolecule;
    std::printf("DEBUG MASK: Total masked grid points = %10d", static_cast<int>(masked));
  }
  if (sv->shrink == 1) shrink_mask(who, g, sv->rshrink, mask);
  report_solvent_volume(g, pts, debug);
}

// The 0/1 density of the mask of a grid of nx x ny x nz points cut into
// pieces as `sub` says: the whole grid, or its z-interleaved piece j.
void assign_density_on(int nx, int ny, int nz, const tqsubgrid* sub, int j, char*** mask,
                       double*** density) {
  const char* who = "tq_assign_solv_elec_den_mask():";
  double sum = 0.0;
  const std::size_t plane = static_cast<std::size_t>(nx) * ny;
  // The sum is printed only when debugging: without it the fill has no
  // chain from point to point.
  const bool debug = tq_get_verbsys_debug() != 0;
  auto fill_plane = [&](const char* m, double* d) {
    for (std::size_t i = 0; i < plane; ++i) d[i] = m[i] == kMolecule ? 0.0 : 1.0;
    if (debug)
      for (std::size_t i = 0; i < plane; ++i) sum += d[i];
  };
  if (!debug) {
    // Plane by plane on threads (no sum to keep in order).
    if (!sub->whole_grid && (sub->nsubz <= 0 || j < 0 || j >= sub->nsubz))
      tq_fail(who, "Sub-grid %d does not exist (%d sub-grids) \n", j, sub->nsubz);
    const int step = sub->whole_grid ? 1 : sub->nsubz, first = sub->whole_grid ? 0 : j;
    const int nplane = (nz - first + step - 1) / step;
    tq_parallel_for(nplane, 1, [&](long p0, long p1) {
      for (long p = p0; p < p1; ++p) {
        fill_not_byte(mask[first + p * step][0], plane, kMolecule, density[p][0]);
      }
    });
    return;
  }
  if (sub->whole_grid) {
    for (int iz = 0; iz < nz; ++iz) fill_plane(mask[iz][0], density[iz][0]);
  } else {
    const int nsub = sub->nsubz;
    if (nsub <= 0 || j < 0 || j >= nsub)
      tq_fail(who, "Sub-grid %d does not exist (%d sub-grids) \n", j, nsub);
    for (int iz = j; iz < nz; iz += nsub) fill_plane(mask[iz][0], density[(iz - j) / nsub][0]);
  }
  if (debug) std::printf("DEBUG SOLVENT DENSITY: Total electron density = %18.9e", sum);
}

}  // namespace

void tq_calc_cell_mask(char*** mask) {
  cell_mask_on("tq_calc_cell_mask():", nullptr, mask);
}

void tq_assign_solv_elec_den_mask(int j, char*** mask, double*** density) {
  const char* who = "tq_assign_solv_elec_den_mask():";
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, " tqgrid object has not been created yet \n");
  tqsubgrid* sub =
      tq_need(tq_get_tqsubgrid(), who, " tqsubgrid object has not been created yet \n");
  assign_density_on(grid->nx, grid->ny, grid->nz, sub, j, mask, density);
}

// ---------------------------------------------------------------------------
// Structure factors of the solvent partition
// ---------------------------------------------------------------------------

void tq_prepare_solvent_sf_rows(tqstructfact* sf, int npart, int part, int nrefl) {
  // The tables are remade when the partition or reflection counts they were
  // made for have changed since.
  tqsftable* tabs[2] = {&sf->a_raw, &sf->b_raw};
  const char* table_tags[2] = {"pcss_Araw", "pcss_Braw"};
  const char* row_tags[2] = {"pcss_Arawi", "pcss_Brawi"};
  for (int t = 0; t < 2; ++t) {
    tqsftable* tab = tabs[t];
    if (!tab->rows || tab->ntable != npart || (tab->nrefl != 0 && tab->nrefl != nrefl))
      tq_new_sftable(tab, npart, table_tags[t]);
    if (!tab->rows[part])
      tab->rows[part] = static_cast<double*>(
          xmalloc(sizeof(double) * static_cast<std::size_t>(nrefl > 0 ? nrefl : 1), row_tags[t]));
    tab->nrefl = nrefl;
    for (int i = 0; i < nrefl; ++i) tab->rows[part][i] = 0.0;
  }
}

void tq_finish_solvent_sf(const char* who, tqstructfact* sf, int part, const tq_refl_view* rd,
                          int nx, int ny, int nz) {
  (void)who;
  // The mask is never blurred, so only the voxel volume restores the scale
  // (the atoms' pre-factors also undo their added B0).
  tqcell* cell = tq_get_tqcell();
  const double voxel = cell->volume / (static_cast<double>(nx) * ny * static_cast<double>(nz));
  double* A = sf->a_raw.rows[part];
  double* B = sf->b_raw.rows[part];
  for (int i = 0; i < rd->nrefl; ++i) {
    A[i] *= voxel;
    B[i] *= voxel;
  }
  if (tq_get_verbsys_debug())
    for (int i = 0; i < rd->nrefl - 10; i += 10)
      std::printf("DEBUG SOLVENT: %4d %4d %4d %15.8e %15.8e %15.8e %15.8e", rd->h[i], rd->k[i],
                  rd->l[i], A[i], B[i], A[i + 5], B[i + 5]);
}

namespace {

// The grid the mask is made on and its pieces. The mask's edges are where
// the grid's points fall, so its structure factors, and with them the fitted
// solvent terms and R, follow the grid it is sampled on. The data's d/3 is
// far too coarse at low resolution: on 1cbs at 5 A (1.5-1.6 A steps) the
// solvent share fell from 47% to 33% and R rose from 0.15 to 0.20, and an
// asked grid (XGRI FRAC 0.45) moved R by 0.02 on 5dpv at 2.5 A with the
// model's own structure factors within 1%. So the mask takes a grid of its
// own, the same whatever the data's limit and whatever grid the model's
// structure factors are on: a step fine enough for the crystal's solvent
// (kTqSolventMaskStep), finer only where the data's Nyquist limit (d/2, and
// 2 |h|max + 1 points an edge for the reflections read) asks for more, cut
// into pieces under the same memory budget; where that is the FFT grid it
// is the FFT grid itself.
struct mask_grid {
  tq_solvent_geom g;
  tqsubgrid pieces;
  bool on_fft_grid;
};

// The sizes of the mask's grid: per axis at least the cell over the mask
// step (or over d/2 where that is finer), and 2 |h|max + 1 for every
// reflection (so no reflection reads an alias of another), in the sizes the
// space group allows. False where an edge would be beyond any FFT grid.
bool mask_grid_sizes(const tqcell* cell, int out[3], double* step_out = nullptr) {
  double step = kTqSolventMaskStep;
  if (const tqresol* r = tq_get_tqresol(); r && r->high_res > tq::kNoHighResolution)
    step = std::min(step, 0.5 * r->high_res);
  if (step_out) *step_out = step;
  int hmax[3] = {0, 0, 0};
  if (tq_refl_view rv{}; tq_get_refl_view(&rv)) tq_refl_view_largest(rv, hmax);
  int request[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double q = cell->cell[axis] / step;
    if (!(q > 0.0 && q < kTqMaxGridAxis / 2) || hmax[axis] >= kTqMaxGridAxis / 4) return false;
    request[axis] = std::max(static_cast<int>(std::ceil(q - 1e-9)), 2 * hmax[axis] + 1);
  }
  tq_get_closest_ngrids(request, out);
  return true;
}

mask_grid solvent_mask_grid(const char* who, const tqcell* cell, const tqgrid* grid,
                            const tqsubgrid* sub) {
  int own[3];
  double step = 0.0;
  if (!mask_grid_sizes(cell, own, &step))
    tq_fail(who,
            "The solvent mask's grid (a %g A step on a cell of %g x %g x %g A) is beyond %d "
            "points along an edge \n",
            step, cell->cell[0], cell->cell[1], cell->cell[2], kTqMaxGridAxis / 2);
  if (own[0] == grid->nx && own[1] == grid->ny && own[2] == grid->nz)
    return {tq_get_solvent_geom(who, cell, grid), *sub, true};
  mask_grid m{solvent_geom(who, cell, own[0], own[1], own[2], cell->cell[0] / own[0],
                           cell->cell[1] / own[1], cell->cell[2] / own[2]),
              *sub, false};
  // As the grid's set-up cuts the FFT grid: one piece, or z-interleaved
  // pieces under the budget (one piece where no cut fits).
  tqsubgrid& p = m.pieces;
  auto one_piece = [&] {
    p.whole_grid = 1;
    p.nsubx = p.nsuby = p.nsubz = 1;
    p.ngx = own[0];
    p.ngy = own[1];
    p.ngz = own[2];
  };
  one_piece();
  if (tq_cut_subgrid(&p, own[0], own[1], own[2]) != 0) one_piece();
  return m;
}

// What the whole-cell mask takes (a byte a point with its plane and row
// tables), with what it holds beside it: the copy of its solvent flags that
// the shrink step reads (each row widened by the shrink box on both sides,
// and a row of flags per plane), then its 0/1 density, whole or a piece, in
// the FFT record's work grid where the mask is on the FFT grid (unless that
// grid is held at its size already), else in a grid of its own.
// Counted before the mask is made, as every grid is: a cell far beyond any
// crystal would otherwise hold these grids before the FFT grid is refused.
// A shrink radius the mask step refuses adds no widening. Where the density
// is whole and a budget would cut it into pieces that fit, the message names
// the budget; else the memory the run needs.
double mask_bytes(const tq_solvent_geom& g) {
  const double nx = g.nx, ny = g.ny, nz = g.nz;
  return nz * ny * nx + 8.0 * (nz * ny + nz);
}

double shrink_copy_bytes(const tqcell* cell, const tq_solvent_geom& g, const tqsolvent* sv) {
  if (sv->shrink != 1) return 0.0;
  const double nx = g.nx, ny = g.ny, nz = g.nz;
  const double w = sv->rshrink / (g.sx * cell->delta[0]);
  const double widen = w >= 0.0 && w < 1e9 && sv->rshrink <= kTqMaxSolventRadius
                           ? static_cast<double>(static_cast<int>(w) + 1)
                           : 0.0;
  return nz * ny * (nx + 2.0 * widen) + nz * nx;
}

double density_bytes(const tqsubgrid& p, bool on_fft_grid) {
  if (on_fft_grid && tq_has_fft_work_grid(TQ_FFT_WORK_DENSITY, p.ngz, p.ngy, p.ngx)) return 0.0;
  const double nx = p.ngx, ny = p.ngy, nz = p.ngz;
  return 8.0 * nz * (1.0 + ny * (1.0 + nx));
}

void check_mask_bytes(const char* who, const tqcell* cell, const mask_grid& m,
                      const tqsolvent* sv) {
  const tq_solvent_geom& g = m.g;
  if (!(g.nx > 0 && g.ny > 0 && g.nz > 0)) return;  // refused by the mask step
  const double base = mask_bytes(g), shrink = shrink_copy_bytes(cell, g, sv);
  const double bytes = base + std::max(shrink, density_bytes(m.pieces, m.on_fft_grid));
  const std::uint64_t available = tq_get_memory_available_bytes();
  if (bytes <= static_cast<double>(available)) return;
  const unsigned long long held = tq_get_xmalloc_current_bytes();
  const double step = std::min({g.sx, g.sy, g.sz});
  if (available == 0)
    tq_fail(who,
            "The solvent mask of %d x %d x %d points (a %.2f A step), its copy for the shrink "
            "step and its density need %.0f bytes, but the engine already holds %llu bytes, all "
            "the memory available.\n",
            g.nx, g.ny, g.nz, step, bytes, held);
  // The budget that cuts the density into pieces of a sixth of it (as the
  // FFT grid is cut): the largest whole number of megabytes whose pieces fit
  // beside the mask, when a cut of the mask grid exists and fits.
  std::string remedy;
  const double room = static_cast<double>(available) - base;
  if (room > 0.0) {
    tqsubgrid cut = m.pieces;
    cut.memory = std::floor(6.0 * room * 1e-6 * 0.9);
    if (cut.memory >= 1.0 && (m.pieces.whole_grid || cut.memory < m.pieces.memory) &&
        tq_cut_subgrid(&cut, g.nx, g.ny, g.nz) == 0 && !cut.whole_grid &&
        base + std::max(shrink, density_bytes(cut, m.on_fft_grid)) <=
            static_cast<double>(available))
      remedy = tq_format(
          " Cut its density into pieces with XFFT MEMORY %.0f (megabytes), or "
          "give the run more memory (TOLVEK_MEMORY_MB).",
          cut.memory);
  }
  if (remedy.empty())
    remedy = tq_format(
        " Give the run at least %.0f MB (TOLVEK_MEMORY_MB, or a machine with "
        "more memory).",
        std::ceil((bytes + static_cast<double>(held)) / (1 << 20)));
  tq_fail(who,
          "The solvent mask of %d x %d x %d points (a %.2f A step), its copy for the shrink step "
          "and its density need %.0f bytes, more than the %llu bytes of memory available (the "
          "engine holds %llu bytes).%s\n",
          g.nx, g.ny, g.nz, step, bytes, static_cast<unsigned long long>(available), held,
          remedy.c_str());
}

}  // namespace

bool tq_solvent_mask_grid_sizes(int out[3]) {
  const tqcell* cell = tq_get_tqcell();
  if (!cell || !tq_get_tqspg() ||
      !(cell->cell[0] > 0.0 && cell->cell[1] > 0.0 && cell->cell[2] > 0.0))
    return false;
  int n[3];
  if (!mask_grid_sizes(cell, n)) return false;
  for (int a = 0; a < 3; ++a) out[a] = n[a];
  return true;
}

namespace {

// Takes the state the mask is made for (core/kept.hpp) and the sizes of the
// grid it is made on (its step, the data's limit and the reflections all
// enter through them); true when it is not the one the kept mask was made for.
bool mask_stale(tqsolvent* sv) {
  int n[3] = {0, 0, 0};
  tq_solvent_mask_grid_sizes(n);
  return sv->mask_made.stale({tq_part::model, tq_part::cell, tq_part::reflections,
                              tq_part::solvent_settings, tq_part::partitions},
                             {static_cast<std::uint64_t>(n[0]), static_cast<std::uint64_t>(n[1]),
                              static_cast<std::uint64_t>(n[2])});
}

}  // namespace

bool tq_solvent_mask_current() {
  tqsolvent* sv = tq_get_tqsolvent();
  return sv && !mask_stale(sv);
}

void tq_note_model_reading(molsys* ms, std::uint64_t before) {
  ms->readings = before + 1;
}

void tq_calc_solvent_structfact() {
  const char* who = "tq_calc_solvent_structfact():";
  tq_refl_view rv{};
  if (!tq_get_refl_view(&rv)) tq_fail(who, "tqrefdata object has not been created yet.\n");
  const tq_refl_view* rd = &rv;
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqsubgrid* sub = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, "tqsyspart object has not been created yet \n");
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, " tqstructfact object has not been created yet \n");
  tqsolvent* sv = tq_need(tq_get_tqsolvent(), who, " tqsolvent object has not been created yet \n");
  const int part = sp->solvent_part;
  if (part < 0) return;
  if (part >= sp->npart)
    tq_fail(who, "The bulk-solvent partition %d is not one of the %d partitions \n", part,
            sp->npart);

  const mask_grid m = solvent_mask_grid(who, cell, grid, sub);
  const tqsubgrid& pieces = m.pieces;
  const int nx = m.g.nx, ny = m.g.ny, nz = m.g.nz;
  check_mask_bytes(who, cell, m, sv);
  char*** mask = tq_new_3d_char_array(nz, ny, nx, "pcss_cm");
  cell_mask_on(who, &m.g, mask);
  tq_prepare_solvent_sf_rows(sf, sp->npart, part, rd->nrefl);
  double* A = sf->a_raw.rows[part];
  double* B = sf->b_raw.rows[part];

  // The density takes the FFT record's work grid where the mask is on the
  // structure factors' own grid (the grid and its pieces are theirs); a mask
  // grid of its own gets a grid for this build alone, so the work grid, and
  // a map kept in it, stays where it is instead of being remade at the
  // mask's sizes and again at the FFT grid's every evaluation. The fill
  // writes every point of it.
  const auto density_grid = [&m](int gz, int gy, int gx, bool* own) {
    *own = !m.on_fft_grid;
    return *own ? tq_new_3d_double_array(gz, gy, gx, "pcss_cd")
                : tq_get_fft_work_grid(TQ_FFT_WORK_DENSITY, gz, gy, gx);
  };
  bool own = false;
  if (pieces.whole_grid) {
    double*** density = density_grid(nz, ny, nx, &own);
    assign_density_on(nx, ny, nz, &pieces, -1, mask, density);
    // The mask goes before the transform, which needs the most memory.
    tq_free_3d_char_array(mask);
    tq_calc_sf_of_cell_grid(nz, ny, nx, 1, -1, density, A, B);
    if (own) tq_free_3d_double_array(density);
  } else {
    double*** density = density_grid(pieces.ngz, pieces.ngy, pieces.ngx, &own);
    for (int j = 0; j < pieces.nsubz; ++j) {
      assign_density_on(nx, ny, nz, &pieces, j, mask, density);
      tq_calc_sf_of_cell_grid(nz, ny, nx, pieces.nsubz, j, density, A, B);
    }
    tq_free_3d_char_array(mask);
    if (own) tq_free_3d_double_array(density);
  }
  tq_finish_solvent_sf(who, sf, part, rd, nx, ny, nz);
  mask_stale(sv);
  sv->mask_made.made();
}

// ---------------------------------------------------------------------------
// XBUL
// ---------------------------------------------------------------------------

namespace {

// One key of a PARA line: absent, or a finite value from `low` to `high`.
bool read_xbul_value(const char* who, std::string_view key, double low, double high, double* out) {
  double v = 0.0;
  if (key.empty() || tq_get_tolvek_key_double_value(key, &v) != 0) return false;
  if (!(v >= low && v <= high))
    tq_fail(who, "XBUL PARA %s value %g is not a number between %g and %g \n",
            std::string(key).c_str(), v, low, high);
  *out = v;
  return true;
}

}  // namespace

int tq_xbulk_ctrl() {
  const char* who = "tq_xbulk_ctrl():";
  std::string cmd;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PARA") {
      // Every value is read and checked before any is stored, so a bad one
      // leaves the settings as they were.
      double vdw = 0.0, ion = 0.0, rsh = 0.0, den = 0.0, temp = 0.0;
      // The probe and shrink radii are lengths: 0 (no probe, no shrink) or
      // more; a negative probe would take the atoms' own radii away.
      const double r = kTqMaxSolventRadius, s = kTqMaxSolventSetting;
      const bool has_vdw =
          read_xbul_value(who, tq_first_tolvek_key_of({"VDWP", "VDWR"}), 0.0, r, &vdw);
      const bool has_ion =
          read_xbul_value(who, tq_first_tolvek_key_of({"IONP", "IONR"}), 0.0, r, &ion);
      const bool has_rsh = read_xbul_value(who, "RSHR", 0.0, r, &rsh);
      const bool has_den = read_xbul_value(who, "EDEN", -s, s, &den);
      const bool has_temp = read_xbul_value(who, "TEMP", -s, s, &temp);
      if (has_vdw) tq_set_tqsolvent_vdwr(vdw);
      if (has_ion) tq_set_tqsolvent_ionr(ion);
      if (has_rsh) tq_set_tqsolvent_rshrink(rsh);
      if (has_den) tq_set_tqsolvent_solvden(den);
      if (has_temp) tq_set_tqsolvent_solvtemp(temp);
    } else if (cmd == "XEND") {
      return 0;
    } else {
      tq_fail(who, "*** Unknow xbulk task: %s *** \n", cmd.c_str());
    }
  }
}
