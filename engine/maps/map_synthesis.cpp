// Map synthesis: map coefficients expanded over the space group onto the full
// sphere of reflections, folded into the half of the FFT grid a real map
// needs, transformed, and cut to the map bounds; whole grid or split along z
// into interleaved pieces.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "reflections/reflections.hpp"

namespace {

// Set of reflection indices already taken: a byte per index over the box of
// all images when that box is of sane size, a hash set otherwise.
class index_set {
 public:
  index_set(const long long lo[3], const long long hi[3]) {
    long long cells = 1;
    for (int a = 0; a < 3; ++a) {
      lo_[a] = lo[a];
      dim_[a] = hi[a] - lo[a] + 1;
      cells = (dim_[a] > kMaxBox || cells > kMaxBox) ? kMaxBox + 1 : cells * dim_[a];
    }
    if (cells <= kMaxBox) box_.reset(static_cast<std::size_t>(cells), "pgm_hklset");
    for (std::size_t i = 0; i < box_.size(); ++i) box_[i] = 0;
  }
  // Marks the index and tells whether it was new.
  bool insert(long long h, long long k, long long l) {
    if (box_.get()) {
      unsigned char& c = box_[offset(h, k, l)];
      if (c) return false;
      c = 1;
      return true;
    }
    return hash_.insert(key{h, k, l}).second;
  }
  bool contains(long long h, long long k, long long l) const {
    if (box_.get()) return box_[offset(h, k, l)] != 0;
    return hash_.count(key{h, k, l}) != 0;
  }

 private:
  static constexpr long long kMaxBox = 1LL << 28;
  struct key {
    long long h, k, l;
    bool operator==(const key& o) const { return h == o.h && k == o.k && l == o.l; }
  };
  struct key_hash {
    std::size_t operator()(const key& x) const {
      std::size_t s = static_cast<std::size_t>(x.h);
      s = s * 1000003u ^ static_cast<std::size_t>(x.k);
      s = s * 1000003u ^ static_cast<std::size_t>(x.l);
      return s;
    }
  };
  std::size_t offset(long long h, long long k, long long l) const {
    return static_cast<std::size_t>(((h - lo_[0]) * dim_[1] + (k - lo_[1])) * dim_[2] +
                                    (l - lo_[2]));
  }
  long long lo_[3] = {0, 0, 0};
  long long dim_[3] = {1, 1, 1};
  tq_scratch<unsigned char> box_;
  std::unordered_set<key, key_hash> hash_;
};

struct hkl3 {
  long long h, k, l;
};

inline hkl3 rotate(const tq_symop_int& op, long long h, long long k, long long l) {
  return {h * op.r[0][0] + k * op.r[1][0] + l * op.r[2][0],
          h * op.r[0][1] + k * op.r[1][1] + l * op.r[2][1],
          h * op.r[0][2] + k * op.r[1][2] + l * op.r[2][2]};
}

// The work grids and the map are large, freshly allocated blocks that are all
// written at once: ask for huge pages, which cuts the cost of first touching
// them (page faults) several-fold. Only a hint; nothing depends on it.
void advise_huge_pages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t(1) << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace

double tq_wrap_phase_degrees(double phi) {
  double p = std::fmod(phi, 360.0);
  if (p < 0.0) p += 360.0;
  if (p >= 360.0) p -= 360.0;
  return p;
}

void tq_plan_map_expansion(int n, const int* h, const int* k, const int* l, int nops,
                           const tq_symop_int* ops, unsigned char* weight) {
  long long lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) {
    for (int s = 0; s < nops; ++s) {
      const hkl3 r = rotate(ops[s], h[i], k[i], l[i]);
      const long long v[3] = {r.h, r.k, r.l};
      for (int a = 0; a < 3; ++a) {
        // Friedel mates are marked too, so the box is symmetric about 0.
        const long long m = v[a] < 0 ? -v[a] : v[a];
        if (m > hi[a]) hi[a] = m;
        if (-m < lo[a]) lo[a] = -m;
      }
    }
  }
  index_set taken(lo, hi);
  for (int i = 0; i < n; ++i) {
    // A reflection whose orbit holds its own Friedel mate is centric: the
    // orbit then already carries both halves of the pair.
    bool centric = false;
    for (int s = 0; s < nops && !centric; ++s) {
      const hkl3 r = rotate(ops[s], h[i], k[i], l[i]);
      centric = r.h == -static_cast<long long>(h[i]) && r.k == -static_cast<long long>(k[i]) &&
                r.l == -static_cast<long long>(l[i]);
    }
    for (int s = 0; s < nops; ++s) {
      const hkl3 r = rotate(ops[s], h[i], k[i], l[i]);
      unsigned char code = 0;
      if (taken.insert(r.h, r.k, r.l)) {
        code = centric ? 1 : 2;
        if (!centric) taken.insert(-r.h, -r.k, -r.l);
      }
      weight[static_cast<std::size_t>(i) * nops + s] = code;
    }
  }
}

namespace {

// A map row cut into runs that are contiguous in the cell (split where it
// wraps), so the copy loops run over plain contiguous memory.
struct run {
  int dst, src, len;
};

std::vector<run> row_runs(int x0, int mx, int nx) {
  std::vector<run> runs;
  for (int x = 0; x < mx;) {
    const int src = tq_wrap_index(static_cast<long long>(x0) + x, nx);
    const int len = std::min(mx - x, nx - src);
    runs.push_back({x, src, len});
    x += len;
  }
  return runs;
}

// The inputs of one synthesis, shared by its steps.
struct synthesis {
  int n;
  const int *h, *k, *l;
  const double *amp, *phase;
  int nops;
  const tq_symop_int* ops;
  const unsigned char* plan;
  int nx, ny, nz, npiece, nzs;
  double base;      // (1 or 2) / volume
  double interior;  // weight of the columns 0 < h < nx/2
};

// The coefficients in the order of their indices l, then k, then h (a
// stable radix sort, three counting passes). Placed in this order, one
// operator after another, the images of an operator that keeps or flips the
// axes land plane by plane and row by row, so the writes run through the
// spectrum in step instead of jumping a plane apart at every coefficient.
void order_by_lkh(int n, const int* h, const int* k, const int* l, int* order) {
  tq_scratch<int> from(n, "pgm_ord");
  for (int i = 0; i < n; ++i) order[i] = i;
  const int* keys[3] = {h, k, l};
  for (const int* key : keys) {
    int lo = 0, hi = -1;
    for (int i = 0; i < n; ++i) {
      if (i == 0 || key[i] < lo) lo = key[i];
      if (i == 0 || key[i] > hi) hi = key[i];
    }
    const long long span = static_cast<long long>(hi) - lo + 1;
    // Indices of absurd range are left in the order they have.
    if (span > 4LL * n + 1024) continue;
    tq_scratch<int> count(static_cast<std::size_t>(span) + 1, "pgm_ord");
    for (long long c = 0; c <= span; ++c) count[c] = 0;
    for (int i = 0; i < n; ++i) ++count[key[i] - lo + 1];
    for (long long c = 0; c < span; ++c) count[c + 1] += count[c];
    for (int i = 0; i < n; ++i) from[i] = order[i];
    for (int i = 0; i < n; ++i) order[count[key[from[i]] - lo]++] = from[i];
  }
}

// Places the coefficients of piece `pass` (planes l = pass + npiece * q)
// into the half spectrum gr + i gi, in the order `order`. Each coefficient is
// read once for all its images; the images of one operator then follow one
// another through the spectrum. Returns the number of leading columns of
// the half spectrum that received anything (the rest stay zero).
int place_coefficients(const synthesis& s, const int* order, int pass, double*** gr, double*** gi) {
  constexpr int kAhead = 8;
  int used = 0;
  for (int j = 0; j < s.n; ++j) {
    if (j + kAhead < s.n) {
      // The coefficients are read out of their stored order: ask for the
      // ones a few steps ahead early.
      const int a = order[j + kAhead];
      __builtin_prefetch(s.amp + a);
      __builtin_prefetch(s.phase + a);
      __builtin_prefetch(s.h + a);
      __builtin_prefetch(s.k + a);
      __builtin_prefetch(s.l + a);
      __builtin_prefetch(s.plan + static_cast<std::size_t>(a) * s.nops);
    }
    const int i = order[j];
    // Reflection files mark missing values as NaN: such a coefficient is
    // missing, not a reason to turn the whole map into NaN.
    if (s.amp[i] == 0.0 || !std::isfinite(s.amp[i]) || !std::isfinite(s.phase[i])) continue;
    const unsigned char* code = s.plan + static_cast<std::size_t>(i) * s.nops;
    for (int o = 0; o < s.nops; ++o) {
      if (!code[o]) continue;
      const tq_symop_int& op = s.ops[o];
      const hkl3 r = rotate(op, s.h[i], s.k[i], s.l[i]);
      int hw = tq_wrap_index(r.h, s.nx);
      const bool mate = 2 * hw > s.nx;
      const int lw = tq_wrap_index(mate ? -r.l : r.l, s.nz);
      if (lw % s.npiece != pass) continue;
      const int plane = lw / s.npiece;
      const int kw = tq_wrap_index(mate ? -r.k : r.k, s.ny);
      if (mate) hw = s.nx - hw;
      const double shift = s.h[i] * op.t[0] + s.k[i] * op.t[1] + s.l[i] * op.t[2];
      const double phi = tq_wrap_phase_degrees(s.phase[i] - 360.0 * shift) * tq::kPi / 180.0;
      const bool edge = hw == 0 || 2 * hw == s.nx;
      const double f = s.base * 0.5 * code[o] * s.amp[i] * (edge ? 1.0 : s.interior);
      gr[plane][kw][hw] += f * std::cos(phi);
      gi[plane][kw][hw] += (mate ? -f : f) * std::sin(phi);
      if (hw >= used) used = hw + 1;
    }
  }
  return used;
}

// Whole grid: the Hermitian row transform of each map row, straight into the
// map when a row is a whole cell row, else through a scratch row.
void finish_whole_grid(const synthesis& s, const int bounds[6], const std::vector<run>& runs,
                       const int* ys, double*** gr, double*** gi, double*** map) {
  const int my = bounds[3] - bounds[2] + 1, mz = bounds[5] - bounds[4] + 1;
  const bool whole_rows = runs.size() == 1 && runs[0].src == 0 && runs[0].len == s.nx;
  tq_scratch<const double*> row_re(my, "pgm_er"), row_im(my, "pgm_ei");
  tq_scratch<double*> row_out(my, "pgm_er");
  tq_scratch<double> real_rows;
  if (!whole_rows) real_rows.reset(static_cast<std::size_t>(my) * s.nx, "pgm_er");
  for (int z = 0; z < mz; ++z) {
    const int zw = tq_wrap_index(static_cast<long long>(bounds[4]) + z, s.nz);
    for (int y = 0; y < my; ++y) {
      row_re[y] = gr[zw][ys[y]];
      row_im[y] = gi[zw][ys[y]];
      row_out[y] = whole_rows ? map[z][y] : real_rows.get() + static_cast<std::size_t>(y) * s.nx;
    }
    tq_ifft_hermitian_rows(s.nx, my, row_re.get(), row_im.get(), row_out.get());
    if (whole_rows) continue;
    for (int y = 0; y < my; ++y)
      for (const run& r : runs) std::copy_n(row_out[y] + r.src, r.len, map[z][y] + r.dst);
  }
}

// Split grid: piece `pass` holds the planes l = pass + npiece * q; its
// transform along z runs over q only, and the missing factor
// exp(-2 pi i pass z/nz) is applied here, the angle reduced exactly in
// integers first. The real part of the turned result is added to the map.
void add_split_piece(const synthesis& s, int pass, const int bounds[6],
                     const std::vector<run>& runs, const int* ys, const int* zorder, double*** gr,
                     double*** gi, double*** map) {
  const int my = bounds[3] - bounds[2] + 1, mz = bounds[5] - bounds[4] + 1;
  tq_ifft_complex_3d_rows(s.nzs, s.ny, s.nx, gr, gi);
  for (int zi = 0; zi < mz; ++zi) {
    const int z = zorder[zi];
    const int zw = tq_wrap_index(static_cast<long long>(bounds[4]) + z, s.nz);
    const int p = zw % s.nzs;
    const long long turn = (static_cast<long long>(pass) * zw) % s.nz;
    const double ang = -tq::kTwoPiDouble * static_cast<double>(turn) / s.nz;
    const double c = std::cos(ang), sn = std::sin(ang);
    for (int y = 0; y < my; ++y) {
      for (const run& r : runs) {
        const double* sr = gr[p][ys[y]] + r.src;
        const double* si = gi[p][ys[y]] + r.src;
        double* dst = map[z][y] + r.dst;
        // The first piece sets the map, so it needs no clearing beforehand.
        if (pass == 0)
          for (int x = 0; x < r.len; ++x) dst[x] = c * sr[x] - sn * si[x];
        else
          for (int x = 0; x < r.len; ++x) dst[x] += c * sr[x] - sn * si[x];
      }
    }
  }
}

}  // namespace

void tq_synthesize_map(int n, const int* h, const int* k, const int* l, const double* amp,
                       const double* phase, int unit_weight, int nops, const tq_symop_int* ops,
                       double volume, int nx, int ny, int nz, int npiece, const int bounds[6],
                       double*** map) {
  const int nzs = nz / npiece;
  const int mx = bounds[1] - bounds[0] + 1;
  const int my = bounds[3] - bounds[2] + 1;
  const int mz = bounds[5] - bounds[4] + 1;
  advise_huge_pages(map[0][0], sizeof(double) * static_cast<std::size_t>(mx) * my * mz);

  tq_scratch<unsigned char> plan(static_cast<std::size_t>(n) * nops, "pgm_plan");
  tq_plan_map_expansion(n, h, k, l, nops, ops, plan.get());
  tq_scratch<int> order(n, "pgm_ord");
  order_by_lkh(n, h, k, l, order.get());

  // Grid index of every map row, wrapped into the cell once, and the runs of
  // a map row.
  tq_scratch<int> ys(my, "pgm_ys");
  for (int y = 0; y < my; ++y) ys[y] = tq_wrap_index(static_cast<long long>(bounds[2]) + y, ny);
  const std::vector<run> runs = row_runs(bounds[0], mx, nx);

  // The map is real: it is the real part of the sum over the placed
  // coefficients, and a coefficient C at h > nx/2 gives the same real part as
  // conj(C) at its Friedel mate, so every coefficient is folded into the half
  // 0 <= h <= nx/2 of the spectrum.
  //
  // Whole grid: the half spectrum is all that is stored; its rows go through
  // the Hermitian row transform, which counts the columns 0 < h < nx/2 twice,
  // so they take C/2. Split grid: each piece's contribution is turned by a
  // phase factor that depends on z, so its rows go through a full complex
  // transform along x (columns above nx/2 stay zero) on the piece's planes,
  // and the real part of the turned result is added to the map.
  const int nxh = nx / 2 + 1;
  const bool whole = npiece == 1;
  const int width = whole ? nxh : nx;
  const synthesis s{n,
                    h,
                    k,
                    l,
                    amp,
                    phase,
                    nops,
                    ops,
                    plan.get(),
                    nx,
                    ny,
                    nz,
                    npiece,
                    nzs,
                    (unit_weight ? 1.0 : 2.0) / volume,
                    whole ? 0.5 : 1.0};
  // The whole grid's half spectrum has the shape of the structure factors'
  // one: the FFT record's work grids serve when it holds them (they are
  // scratch, and already touched); otherwise, as for the pieces of a split
  // grid, the synthesis makes its own and frees them.
  const bool borrowed = whole && tq_has_fft_work_grid(TQ_FFT_WORK_RE, nzs, ny, width) &&
                        tq_has_fft_work_grid(TQ_FFT_WORK_IM, nzs, ny, width);
  double*** gr = borrowed ? tq_get_fft_work_grid(TQ_FFT_WORK_RE, nzs, ny, width)
                          : tq_new_3d_double_array(nzs, ny, width, "pgm_fcr");
  double*** gi = borrowed ? tq_get_fft_work_grid(TQ_FFT_WORK_IM, nzs, ny, width)
                          : tq_new_3d_double_array(nzs, ny, width, "pgm_fci");
  const std::size_t nwork = static_cast<std::size_t>(nzs) * ny * width;
  if (!borrowed) {
    advise_huge_pages(gr[0][0], sizeof(double) * nwork);
    advise_huge_pages(gi[0][0], sizeof(double) * nwork);
  }

  // Map planes in the order of the piece plane they come from, so that each
  // piece plane is read while it is still in cache.
  tq_scratch<int> zorder(mz, "pgm_zs");
  for (int z = 0; z < mz; ++z) zorder[z] = z;
  std::stable_sort(zorder.get(), zorder.get() + mz, [&](int a, int b) {
    return tq_wrap_index(static_cast<long long>(bounds[4]) + a, nz) % nzs <
           tq_wrap_index(static_cast<long long>(bounds[4]) + b, nz) % nzs;
  });

  for (int pass = 0; pass < npiece; ++pass) {
    double* re = gr[0][0];
    double* im = gi[0][0];
    for (std::size_t i = 0; i < nwork; ++i) re[i] = im[i] = 0.0;
    // Columns beyond the last one filled are zero and stay zero along z
    // and y: only the filled ones are transformed.
    const int used = place_coefficients(s, order.get(), pass, gr, gi);
    if (used > 0) tq_ifft_complex_3d_outer(nzs, ny, used, gr, gi);
    std::fflush(stdout);
    if (whole)
      finish_whole_grid(s, bounds, runs, ys.get(), gr, gi, map);
    else
      add_split_piece(s, pass, bounds, runs, ys.get(), zorder.get(), gr, gi, map);
  }
  if (borrowed) return;
  tq_free_3d_double_array(gr);
  tq_free_3d_double_array(gi);
}

double*** tq_synthesize_cell_map(int n, const int* h, const int* k, const int* l, const double* amp,
                                 const double* phase, int unit_weight, int nops,
                                 const tq_symop_int* ops, double volume, int nx, int ny, int nz,
                                 const char* tag) {
  // One block serves as the half spectrum and then as the map: row r of the
  // spectrum holds its nx/2 + 1 real parts followed by its nx/2 + 1
  // imaginary parts at r * 2(nx/2 + 1), and the n real values of its
  // inverse go to r * nx. Rows are turned into map rows in increasing order,
  // each read before it is written, and a map row never reaches past the
  // start of the next spectrum row, so no row is overwritten before it is
  // read. The map thus needs no second grid, and the block is only two
  // values a row longer than the map.
  // The expansion plan first: its index box is gone before the map is asked
  // for, so the two never add up.
  tq_scratch<unsigned char> plan(static_cast<std::size_t>(n) * nops, "pgm_plan");
  tq_plan_map_expansion(n, h, k, l, nops, ops, plan.get());
  tq_scratch<int> order(n, "pgm_ord");
  order_by_lkh(n, h, k, l, order.get());

  const int nxh = nx / 2 + 1;
  const int stride = 2 * nxh;
  double*** map = tq_new_3d_double_array(nz, ny, stride, tag);
  double* base = map[0][0];
  const std::size_t nrow = static_cast<std::size_t>(nz) * ny;
  advise_huge_pages(base, sizeof(double) * nrow * stride);
  std::fill_n(base, nrow * stride, 0.0);
  const synthesis s{n,     h,    k,   l,          amp,
                    phase, nops, ops, plan.get(), nx,
                    ny,    nz,   1,   nz,         (unit_weight ? 1.0 : 2.0) / volume,
                    0.5};
  // The rows of `map` are the real parts; these tables point at the
  // imaginary parts beside them.
  tq_scratch<double*> im_rows(nrow, "pgm_fci");
  tq_scratch<double**> im_planes(nz, "pgm_fci");
  for (std::size_t r = 0; r < nrow; ++r) im_rows[r] = base + r * stride + nxh;
  for (int z = 0; z < nz; ++z) im_planes[z] = im_rows.get() + static_cast<std::size_t>(z) * ny;
  double*** gr = map;
  double*** gi = im_planes.get();
  // Columns beyond the last one filled are zero and stay zero along z and
  // y: only the filled ones are transformed.
  const int used = place_coefficients(s, order.get(), 0, gr, gi);
  if (used > 0) tq_ifft_complex_3d_outer(nz, ny, used, gr, gi);
  std::fflush(stdout);
  tq_scratch<double*> out_rows(ny, "pgm_er");
  for (int z = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y) out_rows[y] = base + (static_cast<std::size_t>(z) * ny + y) * nx;
    tq_ifft_hermitian_rows(nx, ny, gr[z], gi[z], out_rows.get());
  }
  // From here on the block is the map, rows of nx values one after another.
  for (std::size_t r = 0; r < nrow; ++r) map[0][r] = base + r * nx;
  return map;
}

namespace {

// The common road of the three entries: records, a fresh map grid, the
// synthesis, the debug listing and the optional scaling.
void synthesize_into_record(const char* who, const char* map_tag, const char* debug_fmt, int n,
                            int unit_weight, const int* h, const int* k, const int* l,
                            const double* amp, const double* phase) {
  tqcell* cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  tqsubgrid* sub = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet \n");
  tqmap* m = tq_need(tq_get_tqmap(), who, "tqmap object has not been created yet \n");
  tqgrid* grid = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet \n");

  const int nx = grid->nx, ny = grid->ny, nz = grid->nz;
  if (nx < 1 || ny < 1 || nz < 1) tq_fail(who, "The FFT grid has not been set up.\n");
  const int bounds[6] = {m->nxbound[0], m->nxbound[1], m->nybound[0],
                         m->nybound[1], m->nzbound[0], m->nzbound[1]};
  for (int a = 0; a < 3; ++a) {
    if (bounds[2 * a] == -99999 || bounds[2 * a + 1] == -99999 || bounds[2 * a] > bounds[2 * a + 1])
      tq_fail(who, "The map bounds are not usable: x %d..%d, y %d..%d, z %d..%d.\n", bounds[0],
              bounds[1], bounds[2], bounds[3], bounds[4], bounds[5]);
  }
  int npiece = 1;
  if (!sub->whole_grid) {
    npiece = sub->nsubz;
    if (npiece < 1 || sub->ngz < 1 || static_cast<long long>(npiece) * sub->ngz != nz ||
        sub->ngx != nx || sub->ngy != ny)
      tq_fail(who, "The sub-grid does not cut the FFT grid into whole planes along z.\n");
  }
  const double volume = tqmap_cell_volume(cell);
  if (!(volume > 0.0)) tq_fail(who, "The unit cell has no volume.\n");

  tq_scratch<tq_symop_int> ops;
  const int nops = tqmap_collect_symops(spg, ops);
  if (nops < 1) tq_fail(who, "The space group has no symmetry operators.\n");

  const int mz = bounds[5] - bounds[4] + 1, my = bounds[3] - bounds[2] + 1,
            mx = bounds[1] - bounds[0] + 1;
  // The map and the two work grids of the synthesis, counted before any of
  // them is asked for (in doubles: no product can overflow). A map of
  // exactly one cell is made in the FFT record's grids when it holds them
  // for the whole grid, otherwise in its own block with no work grids beside
  // it (whatever the budget's cut); it is still refused when the road of the
  // record's cut would not fit, so what fits does not depend on the route.
  const bool cell_map = bounds[0] == 0 && bounds[1] == nx - 1 && bounds[2] == 0 &&
                        bounds[3] == ny - 1 && bounds[4] == 0 && bounds[5] == nz - 1;
  const double width = npiece == 1 ? nx / 2 + 1 : nx;
  const double map_points = (static_cast<double>(bounds[1]) - bounds[0] + 1) *
                            (static_cast<double>(bounds[3]) - bounds[2] + 1) *
                            (static_cast<double>(bounds[5]) - bounds[4] + 1);
  const double cut_bytes = 8.0 * map_points + 2.0 * 8.0 * (nz / npiece) * ny * width;
  const double cell_bytes = 2.0 * 8.0 * nz * ny * (nx / 2 + 1);
  const double grid_bytes = cell_map ? std::max(cut_bytes, cell_bytes) : cut_bytes;
  tqmap_check_grid_bytes(who, nx, ny, nz, grid_bytes);
  tq_free_tqmap_grid();
  m->map_dim[0] = mz;
  m->map_dim[1] = my;
  m->map_dim[2] = mx;
  if (cell_map && npiece == 1 && tq_has_fft_work_grid(TQ_FFT_WORK_RE, nz, ny, nx / 2 + 1) &&
      tq_has_fft_work_grid(TQ_FFT_WORK_IM, nz, ny, nx / 2 + 1)) {
    // After structure factors on the whole grid: the half spectrum goes into
    // their work grids and the map into their density grid, taken for as
    // long as the map lives (freeing the map hands it back), so that no
    // grid is touched for the first time here.
    m->map = tq_take_fft_work_grid(TQ_FFT_WORK_DENSITY, nz, ny, nx, map_tag);
    m->map_in_work_grid = 1;
    tq_synthesize_map(n, h, k, l, amp, phase, unit_weight, nops, ops.get(), volume, nx, ny, nz, 1,
                      bounds, m->map);
  } else if (cell_map) {
    m->map = tq_synthesize_cell_map(n, h, k, l, amp, phase, unit_weight, nops, ops.get(), volume,
                                    nx, ny, nz, map_tag);
  } else {
    m->map = tq_new_3d_double_array(mz, my, mx, map_tag);
    tq_synthesize_map(n, h, k, l, amp, phase, unit_weight, nops, ops.get(), volume, nx, ny, nz,
                      npiece, bounds, m->map);
  }

  if (tq_get_verbsys_debug()) {
    for (int z = 0; z < mz; z += 10)
      for (int y = 0; y < my; y += 10)
        for (int x = 0; x < mx; x += 10) std::printf(debug_fmt, z, y, x, m->map[z][y][x]);
  }

  if (m->need_scale) {
    const std::size_t np = static_cast<std::size_t>(mx) * my * mz;
    const double* v = m->map[0][0];
    double sum = 0.0, sum2 = 0.0;
    for (std::size_t i = 0; i < np; ++i) {
      sum += v[i];
      sum2 += v[i] * v[i];
    }
    m->average = sum / static_cast<double>(np);
    m->sigma = std::sqrt(sum2 / static_cast<double>(np));
    if (m->sigma > 1e-8) {
      const double f = 1.0 / m->sigma;
      double* w = m->map[0][0];
      for (std::size_t i = 0; i < np; ++i) w[i] *= f;
    }
  } else {
    m->average = 0.0;
    m->sigma = 1.0;
  }
}

}  // namespace

void tq_generate_map_core(const double* amp, const double* phase) {
  const char* who = "tq_generate_map_core():";
  tqrefdata* d = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet \n");
  // Centric reflections take part like all others: the expansion gives each
  // distinct reflection of the full sphere its proper weight.
  synthesize_into_record(who, "pgm_emap", "DEBUG MAP: MAP[%4d][%4d][%4d] = %15.7e", d->nrefl,
                         d->unit_synthesis_weight, d->h, d->k, d->l, amp, phase);
}

void tq_generate_map_core_list(int n, int unit_weight, const int* h, const int* k, const int* l,
                               const double* amp, const double* phase) {
  synthesize_into_record("tq_generate_map_core():", "pgm_emap",
                         "DEBUG MAP: MAP[%4d][%4d][%4d] = %15.7e", n,
                         static_cast<int16_t>(unit_weight), h, k, l, amp, phase);
}

void tq_generate_map_with_coef(int n, int unit_weight, const int* h, const int* k, const int* l,
                               const double* amp, const double* phase) {
  synthesize_into_record("tq_generate_map_with_coef():", "pgmwc_emap",
                         "DEBUG MAP WITH COEF: MAP[%4d][%4d][%4d] = %15.7e", n,
                         static_cast<int16_t>(unit_weight), h, k, l, amp, phase);
}
