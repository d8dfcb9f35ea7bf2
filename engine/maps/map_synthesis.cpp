// Map synthesis: map coefficients expanded over the space group onto the full
// sphere of reflections, folded into the half of the FFT grid a real map
// needs, transformed, and cut to the map bounds; whole grid or split along z
// into interleaved pieces. The clearing of the spectrum, the placement of the
// coefficients (each thread owning whole planes), the transforms and the
// copies into the map run on worker threads; every value is made by the same
// operations in the same order whatever the thread count.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "reflections/reflections.hpp"

namespace {

struct hkl3 {
  long long h, k, l;
};

inline hkl3 rotate(const tq_symop_int& op, long long h, long long k, long long l) {
  return {h * op.r[0][0] + k * op.r[1][0] + l * op.r[2][0],
          h * op.r[0][1] + k * op.r[1][1] + l * op.r[2][1],
          h * op.r[0][2] + k * op.r[1][2] + l * op.r[2][2]};
}

// Largest |index| along each axis over all images of all coefficients (and
// so over their Friedel mates): each image index is a sum of the indices
// times the operators' integer entries, bounded by the sum of the largest
// |index| times the largest |entry|.
void image_bounds(int n, const int* h, const int* k, const int* l, int nops,
                  const tq_symop_int* ops, long long bound[3]) {
  long long most[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) {
    most[0] = std::max(most[0], std::llabs(h[i]));
    most[1] = std::max(most[1], std::llabs(k[i]));
    most[2] = std::max(most[2], std::llabs(l[i]));
  }
  for (int a = 0; a < 3; ++a) {
    bound[a] = 0;
    for (int b = 0; b < 3; ++b) {
      long long r = 0;
      for (int s = 0; s < nops; ++s) r = std::max<long long>(r, std::llabs(ops[s].r[b][a]));
      bound[a] += r * most[b];
    }
  }
}

}  // namespace

double tq_wrap_phase_degrees(double phi) {
  double p = tq_fmod_360(phi);
  if (p < 0.0) p += 360.0;
  if (p >= 360.0) p -= 360.0;
  return p;
}

double tq_fmod_360(double x) {
  // The quotient of a finite phase of moderate size is exact in a double and
  // x - 360 q is then the exact remainder: q may come out one too large in
  // magnitude (x / 360 rounded up to the next integer), and x - 360 q is
  // then an exact difference of two near values (Sterbenz) that one step of
  // 360 takes back to the remainder, exactly. The rest goes to fmod.
  if (!(std::fabs(x) < 1e15)) return std::fmod(x, 360.0);
  const double q = std::trunc(x / 360.0);
  double r = x - q * 360.0;
  if (x > 0.0 && r < 0.0) r += 360.0;
  if (x < 0.0 && r > 0.0) r -= 360.0;
  // fmod gives a zero the sign of x.
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

void tq_plan_map_expansion(int n, const int* h, const int* k, const int* l, int nops,
                           const tq_symop_int* ops, unsigned char* weight) {
  // Friedel mates are marked too, so the box is symmetric about 0.
  long long lo[3], hi[3];
  image_bounds(n, h, k, l, nops, ops, hi);
  for (int a = 0; a < 3; ++a) lo[a] = -hi[a];
  index_set taken(lo, hi);
  // A reflection whose orbit holds its own Friedel mate is centric: the
  // orbit then already carries both halves of the pair.
  tq_scratch<unsigned char> centric(n, "pgm_cen");
  tq_parallel_for(n, 4096, [&](long b, long e) {
    for (long i = b; i < e; ++i) {
      const long long hi_ = h[i], ki = k[i], li = l[i];
      bool c = false;
      for (int s = 0; s < nops && !c; ++s) {
        const hkl3 r = rotate(ops[s], hi_, ki, li);
        c = r.h == -hi_ && r.k == -ki && r.l == -li;
      }
      centric[i] = c ? 1 : 0;
    }
  });
  // An image and its Friedel mate share |h|: the images are dealt to owners
  // by |h|, and each owner takes its images in the order of the coefficients
  // and operators, so every index is decided as one pass in that order would
  // decide it. The hash set of an absurd box is one owner's.
  const int nowner =
      taken.boxed() ? static_cast<int>(std::clamp<long long>(tq_get_thread_count(), 1, hi[0] + 1))
                    : 1;
  tq_parallel_for(nowner, 1, [&](long b, long e) {
    for (long me = b; me < e; ++me)
      for (int i = 0; i < n; ++i)
        for (int s = 0; s < nops; ++s) {
          const tq_symop_int& op = ops[s];
          const long long rh = static_cast<long long>(h[i]) * op.r[0][0] +
                               static_cast<long long>(k[i]) * op.r[1][0] +
                               static_cast<long long>(l[i]) * op.r[2][0];
          if (nowner > 1 && std::llabs(rh) % nowner != me) continue;
          const hkl3 r = rotate(op, h[i], k[i], l[i]);
          unsigned char code = 0;
          if (taken.insert(r.h, r.k, r.l)) {
            code = centric[i] ? 1 : 2;
            if (!centric[i]) taken.insert(-r.h, -r.k, -r.l);
          }
          weight[static_cast<std::size_t>(i) * nops + s] = code;
        }
  });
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

// The half spectrum as two grids [plane][row][column].
struct split_spectrum {
  double*** gr;
  double*** gi;
  double& re(int p, int r, int c) const { return gr[p][r][c]; }
  double& im(int p, int r, int c) const { return gi[p][r][c]; }
};

// The half spectrum packed in place of the real grid it becomes (see
// tq_ifft_packed_half_3d).
struct packed_spectrum {
  double* grid;
  double* edge;
  int nx, ny;
  long row(int p, int r) const { return static_cast<long>(p) * ny + r; }
  double& re(int p, int r, int c) const { return grid[row(p, r) * nx + c]; }
  double& im(int p, int r, int c) const {
    if (c == 0) return edge[2 * row(p, r)];
    if (2 * c == nx) return edge[2 * row(p, r) + 1];
    return grid[row(p, r) * nx + nx / 2 + c];
  }
};

// The half spectrum of a one-cell map held only over the rows k a
// coefficient can reach, -kmost..kmost (rows 0..kmost first, then the
// negative ones), and its leading columns: [plane][compact row][column], in
// single precision (see streamed_cell_map).
struct compact_spectrum {
  float*** gr;
  float*** gi;
  int ny, nrow;
  int row_of(int kw) const { return kw < ny - kw ? kw : nrow - (ny - kw); }
  float& re(int p, int r, int c) const { return gr[p][row_of(r)][c]; }
  float& im(int p, int r, int c) const { return gi[p][row_of(r)][c]; }
};

// Places the coefficients of piece `pass` (planes l = pass + npiece * q) that
// land on the piece planes q with owner[q] == me into the half spectrum, in
// the order `order`. Each coefficient is read once for all its images; the
// images of one operator then follow one another through the spectrum, and
// the images that meet in one spectrum cell are added in the order of the
// coefficients and operators whichever thread owns the plane. Returns the
// number of leading columns that received anything (the rest stay zero).
// `l_planes`: every operator keeps l or turns it to -l, so an image lands on
// the plane of l or of -l and a coefficient whose planes both belong to other
// threads is passed over at once.
template <class Spectrum>
int place_coefficients(const synthesis& s, const int* order, int pass, const int* owner, int me,
                       bool l_planes, const Spectrum& sp) {
  constexpr int kAhead = 8;
  // A piece plane's owner, -1 for the planes of other pieces.
  auto plane_owner = [&](long long l) {
    const int lw = tq_wrap_index(l, s.nz);
    if (s.npiece == 1) return owner[lw];
    return lw % s.npiece == pass ? owner[lw / s.npiece] : -1;
  };
  int used = 0;
  // The phases of the images of one coefficient: equal wrapped phases give
  // equal sines and cosines, which are then not computed again.
  std::vector<double> seen_p(static_cast<std::size_t>(s.nops)), seen_c(seen_p), seen_s(seen_p);
  // An operator whose translation turns the phase by a whole number of
  // quarter turns (360 h.t a multiple of 90 degrees, as for every
  // translation of 1/2 or 1/4) gives the image the coefficient's own cosine
  // and sine, swapped and negated as the quarter turns ask: exact, and no
  // second sine and cosine for the 180 degrees of a screw axis.
  double own_c = 0.0, own_s = 0.0;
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
    if (l_planes && plane_owner(s.l[i]) != me && plane_owner(-static_cast<long long>(s.l[i])) != me)
      continue;
    // Reflection files mark missing values as NaN: such a coefficient is
    // missing, not a reason to turn the whole map into NaN.
    if (s.amp[i] == 0.0 || !std::isfinite(s.amp[i]) || !std::isfinite(s.phase[i])) continue;
    const unsigned char* code = s.plan + static_cast<std::size_t>(i) * s.nops;
    int nseen = 0;
    bool own = false;
    for (int o = 0; o < s.nops; ++o) {
      if (!code[o]) continue;
      const tq_symop_int& op = s.ops[o];
      const hkl3 r = rotate(op, s.h[i], s.k[i], s.l[i]);
      int hw = tq_wrap_index(r.h, s.nx);
      const bool mate = 2 * hw > s.nx;
      const long long lr = mate ? -r.l : r.l;
      if (plane_owner(lr) != me) continue;
      const int plane = tq_wrap_index(lr, s.nz) / s.npiece;
      const int kw = tq_wrap_index(mate ? -r.k : r.k, s.ny);
      if (mate) hw = s.nx - hw;
      const double shift = s.h[i] * op.t[0] + s.k[i] * op.t[1] + s.l[i] * op.t[2];
      double c, sn;
      const double quarters = 4.0 * shift;  // exact for halves and quarters
      const long long q = std::fabs(quarters) < 1e15 ? static_cast<long long>(quarters) : 0;
      if (static_cast<double>(q) == quarters) {
        if (!own) {
          tq_cos_sin_degrees(tq_wrap_phase_degrees(s.phase[i]), &own_c, &own_s);
          own = true;
        }
        // The image's phase is the coefficient's minus q quarter turns.
        tq_turn_quarters(-q, own_c, own_s, &c, &sn);
      } else {
        const double p = tq_wrap_phase_degrees(s.phase[i] - 360.0 * shift);
        int at = 0;
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(p);
        while (at < nseen && std::bit_cast<std::uint64_t>(seen_p[at]) != bits) ++at;
        if (at == nseen) {
          seen_p[at] = p;
          tq_cos_sin_degrees(p, &seen_c[at], &seen_s[at]);
          ++nseen;
        }
        c = seen_c[at];
        sn = seen_s[at];
      }
      const bool edge = hw == 0 || 2 * hw == s.nx;
      const double f = s.base * 0.5 * code[o] * s.amp[i] * (edge ? 1.0 : s.interior);
      sp.re(plane, kw, hw) += f * c;
      sp.im(plane, kw, hw) += (mate ? -f : f) * sn;
      if (hw >= used) used = hw + 1;
    }
  }
  return used;
}

// Whether every operator keeps the third index or turns it to its negative
// (l' = +-l): then an image lands on the plane of l or of -l.
bool keeps_planes(int nops, const tq_symop_int* ops) {
  for (int o = 0; o < nops; ++o)
    if (ops[o].r[0][2] != 0 || ops[o].r[1][2] != 0 || std::abs(ops[o].r[2][2]) != 1) return false;
  return true;
}

// The placement on worker threads: the piece planes are dealt out in turn to
// as many owners as threads, so each owner has planes from all over the
// sphere, and each owner places the images that land on its planes. Returns
// the number of leading columns that received anything.
template <class Spectrum>
int place_on_threads(const synthesis& s, const int* order, int pass, const Spectrum& sp) {
  const int nowner = std::max(1, std::min(tq_get_thread_count(), s.nzs));
  tq_scratch<int> owner(s.nzs, "pgm_own");
  for (int q = 0; q < s.nzs; ++q) owner[q] = q % nowner;
  const bool l_planes = keeps_planes(s.nops, s.ops);
  std::atomic<int> used{0};
  tq_parallel_for(nowner, 1, [&](long b, long e) {
    for (long me = b; me < e; ++me) {
      const int u = place_coefficients(s, order, pass, owner.get(), static_cast<int>(me),
                                       l_planes, sp);
      int seen = used.load(std::memory_order_relaxed);
      while (u > seen && !used.compare_exchange_weak(seen, u, std::memory_order_relaxed)) {
      }
    }
  });
  return used.load();
}

// Sets rows [r0, r1) of a set of rows to zero over columns [c0, c1), on
// worker threads; a row's first touch of fresh memory then happens on the
// thread that clears it.
template <class RowAt>
void clear_rows(long nrow, int c0, int c1, const RowAt& row_at) {
  if (c1 <= c0) return;
  tq_parallel_for(nrow, 64, [&](long b, long e) {
    for (long r = b; r < e; ++r) std::fill(row_at(r) + c0, row_at(r) + c1, 0.0);
  });
}

// Whole grid: the Hermitian row transform of each map row (columns from
// `used` on read as zeros), straight into the map when a row is a whole cell
// row, else through scratch rows a batch of planes at a time.
void finish_whole_grid(const synthesis& s, const int bounds[6], const std::vector<run>& runs,
                       const int* ys, int used, double*** gr, double*** gi, double*** map) {
  const int my = bounds[3] - bounds[2] + 1, mz = bounds[5] - bounds[4] + 1;
  const bool whole_rows = runs.size() == 1 && runs[0].src == 0 && runs[0].len == s.nx;
  // A batch of planes whose rows go through one call: all of them when the
  // rows go straight into the map, else as many as about 8 MB of scratch rows
  // take.
  const long plane_values = static_cast<long>(my) * s.nx;
  const int batch =
      whole_rows ? mz : static_cast<int>(std::clamp<long>((1L << 20) / plane_values, 1, mz));
  const std::size_t nrow = static_cast<std::size_t>(batch) * my;
  tq_scratch<const double*> row_re(nrow, "pgm_er"), row_im(nrow, "pgm_ei");
  tq_scratch<double*> row_out(nrow, "pgm_er");
  tq_scratch<double> real_rows;
  if (!whole_rows) real_rows.reset(nrow * s.nx, "pgm_er");
  for (int z0 = 0; z0 < mz; z0 += batch) {
    const int nb = std::min(batch, mz - z0);
    for (int b = 0; b < nb; ++b) {
      const int zw = tq_wrap_index(static_cast<long long>(bounds[4]) + z0 + b, s.nz);
      for (int y = 0; y < my; ++y) {
        const std::size_t r = static_cast<std::size_t>(b) * my + y;
        row_re[r] = gr[zw][ys[y]];
        row_im[r] = gi[zw][ys[y]];
        row_out[r] = whole_rows ? map[z0 + b][y] : real_rows.get() + r * s.nx;
      }
    }
    tq_ifft_hermitian_rows(s.nx, nb * my, row_re.get(), row_im.get(), row_out.get(), used);
    if (whole_rows) continue;
    tq_parallel_for(static_cast<long>(nb) * my, 64, [&](long b, long e) {
      for (long r = b; r < e; ++r) {
        double* dst = map[z0 + r / my][r % my];
        for (const run& u : runs) std::copy_n(row_out[r] + u.src, u.len, dst + u.dst);
      }
    });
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
  // Each map plane is written by one thread.
  tq_parallel_for(mz, 1, [&](long b, long e) {
    for (long zi = b; zi < e; ++zi) {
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
  });
}

// Columns 0 .. bound - 1 of the half spectrum can receive a coefficient:
// folded into 0 <= h <= nx/2, an image's column is at most its |h|.
int column_bound(int n, const int* h, const int* k, const int* l, int nops,
                 const tq_symop_int* ops, int nx) {
  long long bound[3];
  image_bounds(n, h, k, l, nops, ops, bound);
  return static_cast<int>(std::min<long long>(bound[0], nx / 2)) + 1;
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
  // The whole grid's half spectrum has the shape of the FFT record's two
  // work grids (made by the transform of a density its caller keeps,
  // tq_calc_sf_of_density): they serve when the record holds them (they are
  // scratch, and already touched); otherwise, as for the pieces of a split
  // grid, the synthesis makes its own and frees them.
  const bool borrowed = whole && tq_has_fft_work_grid(TQ_FFT_WORK_RE, nzs, ny, width) &&
                        tq_has_fft_work_grid(TQ_FFT_WORK_IM, nzs, ny, width);
  double*** gr = borrowed ? tq_get_fft_work_grid(TQ_FFT_WORK_RE, nzs, ny, width)
                          : tq_new_3d_double_array(nzs, ny, width, "pgm_fcr");
  double*** gi = borrowed ? tq_get_fft_work_grid(TQ_FFT_WORK_IM, nzs, ny, width)
                          : tq_new_3d_double_array(nzs, ny, width, "pgm_fci");
  // The whole grid's rows are read up to the last column filled, so only
  // the columns a coefficient can reach are cleared; a piece's rows go
  // through the full transform along x and are cleared whole.
  const int clear_to = whole ? column_bound(n, h, k, l, nops, ops, nx) : width;

  // Map planes in the order of the piece plane they come from, so that each
  // piece plane is read while it is still in cache.
  tq_scratch<int> zorder(mz, "pgm_zs");
  for (int z = 0; z < mz; ++z) zorder[z] = z;
  std::stable_sort(zorder.get(), zorder.get() + mz, [&](int a, int b) {
    return tq_wrap_index(static_cast<long long>(bounds[4]) + a, nz) % nzs <
           tq_wrap_index(static_cast<long long>(bounds[4]) + b, nz) % nzs;
  });
  const long nrow = static_cast<long>(nzs) * ny;
  for (int pass = 0; pass < npiece; ++pass) {
    clear_rows(nrow, 0, clear_to, [&](long r) { return gr[0][r]; });
    clear_rows(nrow, 0, clear_to, [&](long r) { return gi[0][r]; });
    // Columns beyond the last one filled are zero and stay zero along z
    // and y: only the filled ones are transformed.
    const int used = place_on_threads(s, order.get(), pass, split_spectrum{gr, gi});
    if (used > 0) tq_ifft_complex_3d_outer(nzs, ny, used, gr, gi);
    std::fflush(stdout);
    if (whole)
      finish_whole_grid(s, bounds, runs, ys.get(), used, gr, gi, map);
    else
      add_split_piece(s, pass, bounds, runs, ys.get(), zorder.get(), gr, gi, map);
  }
  if (borrowed) return;
  tq_free_3d_double_array(gr);
  tq_free_3d_double_array(gi);
}

namespace {

// The sum and the sum of squares of a map's values in row order, taken
// while its rows are made on worker threads: a finished block of rows is
// marked, and whichever thread gets the turn adds the blocks next in order,
// so the sums are those of one pass over the map in order whatever the
// thread count, and they are done when the rows are.
class ordered_row_sums {
 public:
  // Rows of nx values one after another from `grid`.
  void attach(const double* grid, long nrow, int nx) {
    grid_ = grid;
    nrow_ = nrow;
    nx_ = nx;
    nblock_ = (nrow + kRows - 1) / kRows;
    done_.reset(static_cast<std::size_t>(nblock_), "pgm_sums");
    std::fill(done_.begin(), done_.end(), 0);
  }
  // Rows [r0, r1) are final; r0 is a multiple of TQ_FFT_BLOCK.
  void finished(long r0, long r1) {
    for (long b = r0 / kRows; b < (r1 + kRows - 1) / kRows; ++b)
      std::atomic_ref<unsigned char>(done_[b]).store(1);
    advance();
  }
  // Adds what is ready; returns whether every row has been added.
  bool advance() {
    for (;;) {
      int idle = 0;
      if (!std::atomic_ref<int>(turn_).compare_exchange_strong(idle, 1)) return false;
      long next = next_.load(std::memory_order_relaxed);
      while (next < nblock_ && std::atomic_ref<unsigned char>(done_[next]).load()) {
        const double* v = grid_ + next * kRows * nx_;
        const long count = (std::min(nrow_, (next + 1) * kRows) - next * kRows) * nx_;
        double s = sum_, s2 = sum2_;
        for (long i = 0; i < count; ++i) {
          s += v[i];
          s2 += v[i] * v[i];
        }
        sum_ = s;
        sum2_ = s2;
        next_.store(++next, std::memory_order_relaxed);
      }
      std::atomic_ref<int>(turn_).store(0);
      // A block marked while the turn was held is taken now.
      if (next >= nblock_) return true;
      if (!std::atomic_ref<unsigned char>(done_[next]).load()) return false;
    }
  }
  double sum() const { return sum_; }
  double sum2() const { return sum2_; }

 private:
  static constexpr long kRows = TQ_FFT_BLOCK;
  const double* grid_ = nullptr;
  long nrow_ = 0, nblock_ = 0;
  int nx_ = 0;
  tq_scratch<unsigned char> done_;
  int turn_ = 0;
  std::atomic<long> next_{0};
  double sum_ = 0.0, sum2_ = 0.0;
};

// The one-cell synthesis; with `sums`, the map's sums are taken as its rows
// are finished.
double*** one_cell_map(int n, const int* h, const int* k, const int* l, const double* amp,
                       const double* phase, int unit_weight, int nops, const tq_symop_int* ops,
                       double volume, int nx, int ny, int nz, const char* tag,
                       ordered_row_sums* sums, double*** block = nullptr) {
  // The half spectrum is packed in place of the map it becomes (see
  // tq_ifft_packed_half_3d): row r of the map's own block holds the real
  // parts of its columns 0..nx/2 and then the imaginary parts of the columns
  // that have them, and the imaginary parts of column 0 and nx/2, which only
  // the transforms along z and y need, lie beside it, two values a row. Each
  // row is turned into its map row in place, so the rows go on any thread in
  // any order, and nothing but that small edge array is held beside the map.
  // The expansion plan first: its index box is gone before the map is asked
  // for, so the two never add up.
  tq_scratch<unsigned char> plan(static_cast<std::size_t>(n) * nops, "pgm_plan");
  tq_plan_map_expansion(n, h, k, l, nops, ops, plan.get());
  tq_scratch<int> order(n, "pgm_ord");
  order_by_lkh(n, h, k, l, order.get());

  // A block given (the FFT record's density grid, already touched) is
  // cleared here, plane ranges on the threads.
  double*** map = block ? block : tq_new_3d_double_array_cleared(nz, ny, nx, tag);
  double* grid = map[0][0];
  const long nrow = static_cast<long>(nz) * ny;
  if (block)
    tq_parallel_for(nrow, 64, [&](long r0, long r1) {
      std::memset(grid + r0 * nx, 0, static_cast<std::size_t>(r1 - r0) * nx * sizeof(double));
    });
  tq_scratch<double> edge(2 * static_cast<std::size_t>(nrow), "pgm_edge");
  const synthesis s{n,     h,    k,   l,          amp,
                    phase, nops, ops, plan.get(), nx,
                    ny,    nz,   1,   nz,         (unit_weight ? 1.0 : 2.0) / volume,
                    0.5};
  // The map comes cleared from the system (and faulted in on the worker
  // threads), and the edge array is cleared here: the coefficients are added
  // into zeros.
  std::fill(edge.begin(), edge.end(), 0.0);
  const int used = place_on_threads(s, order.get(), 0, packed_spectrum{grid, edge.get(), nx, ny});
  std::fflush(stdout);
  if (!sums) {
    tq_ifft_packed_half_3d(nz, ny, nx, used, grid, edge.get());
    return map;
  }
  sums->attach(grid, nrow, nx);
  tq_ifft_packed_half_3d(nz, ny, nx, used, grid, edge.get(),
                         [sums](long r0, long r1) { sums->finished(r0, r1); });
  if (!sums->advance()) tq_fail("tq_synthesize_cell_map():", "Map rows left unsummed.\n");
  return map;
}

}  // namespace

struct tqmap_stream {
  int nx, ny, nz;
  int nrow;  // rows of the compact spectrum (compact_spectrum)
  int used;  // leading columns that received anything
  float*** gr;  // the compact spectrum, single precision
  float*** gi;
  double scale;  // each finished value is multiplied by it (1: none)
};

namespace {

// Every value times f, four a step in vector registers (each is still w * f).
void scale_values(double* w, long np, double f) {
  tq_parallel_for(np, 1L << 15, [&](long b, long e) {
    typedef double v4d __attribute__((vector_size(32)));
    long i = b;
    for (; i + 4 <= e; i += 4) {
      v4d x;
      std::memcpy(&x, w + i, sizeof x);
      x *= f;
      std::memcpy(w + i, &x, sizeof x);
    }
    for (; i < e; ++i) w[i] *= f;
  });
}

// The sum of squares of the map a placed compact spectrum becomes, from the
// spectrum (Parseval): the map is the real part of the inverse transform z
// of Q, where Q is the placed half spectrum with its columns 0 < h < nx/2
// doubled (as the row transform counts them), so that sum rho^2 =
// N/2 (sum |Q|^2 + Re sum Q(q) Q(-q)), the second sum running over the
// columns that are their own mates (0, and nx/2 for even nx). Planes are
// summed on their own and added in plane order: the same for every thread
// count.
double parseval_sum2(const tqmap_stream& s) {
  tq_scratch<double> part(s.nz, "pgm_sums");
  const int nx = s.nx, nrow = s.nrow, nz = s.nz, used = s.used;
  // Columns 1..top-1 count twice; 0 and, for even nx, nx/2 are their own
  // mates. Within a row the terms are added in the order of the columns.
  const int half = nx / 2;
  const int top = nx % 2 == 0 ? std::min(used, half) : used;
  tq_parallel_for(nz, 1, [&](long b, long e) {
    for (long p = b; p < e; ++p) {
      const long mp = (nz - p) % nz;
      double sum = 0.0;
      auto self = [&](int r, int c) {
        const int mr = (nrow - r) % nrow;
        const double re = s.gr[p][r][c], im = s.gi[p][r][c];
        sum += re * re + im * im;
        sum += re * static_cast<double>(s.gr[mp][mr][c]) -
               im * static_cast<double>(s.gi[mp][mr][c]);
      };
      for (int r = 0; r < nrow && used > 0; ++r) {
        const float* qr = s.gr[p][r];
        const float* qi = s.gi[p][r];
        self(r, 0);
        for (int c = 1; c < top; ++c) {
          const double re = qr[c], im = qi[c];
          sum += 4.0 * (re * re + im * im);
        }
        if (top < used) self(r, half);
      }
      part[p] = sum;
    }
  });
  double total = 0.0;
  for (int p = 0; p < nz; ++p) total += part[p];
  return 0.5 * static_cast<double>(nx) * s.ny * nz * total;
}

// The one-cell map as a stream: placed in the compact spectrum and taken
// through the transform's first axis; the planes are finished by
// tqmap_stream_planes as they are written. The arithmetic is that of
// one_cell_map (the same coefficients meet the same transforms of the same
// columns in the same order), but the spectrum is stored in single
// precision, as placed and after the first axis: it is the one block of the
// job that lives from the placement to the last plane, and single precision
// halves what the job touches (a map file holds single-precision values; the
// two roundings move a value of the map by a few parts in 10^7 of its rms).
// The scale is applied as each plane's spectrum is read.
tqmap_stream* streamed_cell_map(int n, const int* h, const int* k, const int* l,
                                const double* amp, const double* phase, int unit_weight, int nops,
                                const tq_symop_int* ops, double volume, int nx, int ny, int nz,
                                bool scale, double* average, double* sigma) {
  tq_scratch<unsigned char> plan(static_cast<std::size_t>(n) * nops, "pgm_plan");
  tq_plan_map_expansion(n, h, k, l, nops, ops, plan.get());
  tq_scratch<int> order(n, "pgm_ord");
  order_by_lkh(n, h, k, l, order.get());
  long long bound[3];
  image_bounds(n, h, k, l, nops, ops, bound);
  const int nrow = 2 * bound[1] + 1 < ny ? static_cast<int>(2 * bound[1] + 1) : ny;
  const int width = column_bound(n, h, k, l, nops, ops, nx);
  tqmap_stream* st = static_cast<tqmap_stream*>(xmalloc_cleared(sizeof(tqmap_stream), "pgm_str"));
  st->nx = nx;
  st->ny = ny;
  st->nz = nz;
  st->nrow = nrow;
  st->scale = 1.0;
  const long rows = static_cast<long>(nz) * nrow;
  st->gr = tq_new_3d_float_array(nz, nrow, width, "pgm_fcr");
  st->gi = tq_new_3d_float_array(nz, nrow, width, "pgm_fci");
  clear_rows(rows, 0, width, [&](long r) { return st->gr[0][r]; });
  clear_rows(rows, 0, width, [&](long r) { return st->gi[0][r]; });
  const synthesis s{n,     h,    k,   l,          amp,
                    phase, nops, ops, plan.get(), nx,
                    ny,    nz,   1,   nz,         (unit_weight ? 1.0 : 2.0) / volume,
                    0.5};
  st->used = place_on_threads(s, order.get(), 0, compact_spectrum{st->gr, st->gi, ny, nrow});
  *average = st->used > 0 ? st->gr[0][0][0] : 0.0;
  *sigma = scale ? std::sqrt(parseval_sum2(*st) / (static_cast<double>(nx) * ny * nz)) : 1.0;
  if (scale && *sigma > 1e-8) st->scale = 1.0 / *sigma;
  if (st->used > 0) tq_ifft_complex_3d_first(nz, nrow, st->used, st->gr, st->gi);
  std::fflush(stdout);
  return st;
}

}  // namespace

void tqmap_stream_planes(const tqmap_stream* st, int z0, int count, double* out, double* edge) {
  const int nx = st->nx, ny = st->ny, used = st->used;
  // Each row in the packed form of tq_ifft_packed_half_3d, the columns the
  // transforms read: rows the coefficients do not reach are zeros.
  // Columns 1..top-1 keep their imaginary parts in the row; those of 0
  // and, for even nx, nx/2 go to the edge array.
  const int half = nx / 2;
  const int top = nx % 2 == 0 ? std::min(used, half) : used;
  tq_parallel_for(static_cast<long>(count) * ny, 64, [&](long b, long e) {
    for (long r = b; r < e; ++r) {
      const int z = z0 + static_cast<int>(r / ny), y = static_cast<int>(r % ny);
      double* row = out + r * nx;
      double* ed = edge + 2 * r;
      const int most = st->nrow / 2;  // the largest |k| the compact rows hold
      ed[0] = ed[1] = 0.0;
      if (!(st->nrow == ny || y <= most || ny - y <= most)) {
        std::fill(row, row + used, 0.0);
        if (top > 1) std::fill(row + half + 1, row + half + top, 0.0);
        continue;
      }
      const int cr = st->nrow == ny || y <= most ? y : st->nrow - (ny - y);
      const float* re = st->gr[z][cr];
      const float* im = st->gi[z][cr];
      const double f = st->scale;
      for (int c = 0; c < used; ++c) row[c] = re[c] * f;
      if (used > 0) ed[0] = im[0] * f;
      for (int c = 1; c < top; ++c) row[half + c] = im[c] * f;
      if (top < used) ed[1] = im[half] * f;
    }
  });
  tq_ifft_packed_half_planes(count, ny, nx, used, out, edge);
}

void tqmap_free_stream(tqmap_stream* st) {
  if (!st) return;
  tq_free_3d_float_array(st->gr);
  tq_free_3d_float_array(st->gi);
  xfree(st);
}

double*** tqmap_stream_grid(const tqmap_stream* st, const char* tag) {
  double*** grid = tq_new_3d_double_array(st->nz, st->ny, st->nx, tag);
  tq_scratch<double> edge(2 * static_cast<std::size_t>(st->nz) * st->ny, "pgm_edge");
  tqmap_stream_planes(st, 0, st->nz, grid[0][0], edge.get());
  return grid;
}

double*** tq_synthesize_cell_map(int n, const int* h, const int* k, const int* l, const double* amp,
                                 const double* phase, int unit_weight, int nops,
                                 const tq_symop_int* ops, double volume, int nx, int ny, int nz,
                                 const char* tag) {
  return one_cell_map(n, h, k, l, amp, phase, unit_weight, nops, ops, volume, nx, ny, nz, tag,
                      nullptr);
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
  // exactly one cell is made with no work grids beside it (whatever the
  // budget's cut), in the FFT record's density grid when it holds one of the
  // map's size, otherwise in its own block; it is still refused when the
  // road of the record's cut would not fit, so what fits does not depend on
  // the route.
  const bool cell_map = bounds[0] == 0 && bounds[1] == nx - 1 && bounds[2] == 0 &&
                        bounds[3] == ny - 1 && bounds[4] == 0 && bounds[5] == nz - 1;
  const double width = npiece == 1 ? nx / 2 + 1 : nx;
  const double map_points = (static_cast<double>(bounds[1]) - bounds[0] + 1) *
                            (static_cast<double>(bounds[3]) - bounds[2] + 1) *
                            (static_cast<double>(bounds[5]) - bounds[4] + 1);
  const double cut_bytes = 8.0 * map_points + 2.0 * 8.0 * (nz / npiece) * ny * width;
  const double cell_bytes = 2.0 * 8.0 * nz * ny * (nx / 2 + 1);
  const double grid_bytes = cell_map ? std::max(cut_bytes, cell_bytes) : cut_bytes;
  tqmap_check_grid_bytes(who, mx, my, mz, grid_bytes);
  const tq_thread_cap cap(tq_threads_for_work(std::max(map_points, static_cast<double>(nx) * ny * nz),
                                              tqmap_points_per_thread()));
  tq_free_tqmap_grid();
  m->map_dim[0] = mz;
  m->map_dim[1] = my;
  m->map_dim[2] = mx;
  if (cell_map && m->write_only && !tq_get_verbsys_debug()) {
    // Only the writers read this map: it is kept half transformed and
    // finished a slab of planes at a time as it is written, never whole.
    double average = 0.0, sigma = 1.0;
    m->stream = streamed_cell_map(n, h, k, l, amp, phase, unit_weight, nops, ops.get(), volume,
                                  nx, ny, nz, m->need_scale != 0, &average, &sigma);
    m->average = m->need_scale ? average : 0.0;
    m->sigma = sigma;
    return;
  }
  std::optional<ordered_row_sums> sums;
  if (cell_map) {
    // The sums of the scaling are taken as the rows come.
    if (m->need_scale) sums.emplace();
    // After structure factors on the whole grid the map is made in their
    // density grid, taken for as long as the map lives (freeing the map
    // hands it back), so that no grid is touched for the first time here.
    if (tq_has_fft_work_grid(TQ_FFT_WORK_DENSITY, nz, ny, nx)) {
      m->map = tq_take_fft_work_grid(TQ_FFT_WORK_DENSITY, nz, ny, nx, map_tag);
      m->map_in_work_grid = 1;
    }
    m->map = one_cell_map(n, h, k, l, amp, phase, unit_weight, nops, ops.get(), volume, nx, ny, nz,
                          map_tag, sums ? &*sums : nullptr, m->map);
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
    if (sums) {
      sum = sums->sum();
      sum2 = sums->sum2();
    } else {
      for (std::size_t i = 0; i < np; ++i) {
        sum += v[i];
        sum2 += v[i] * v[i];
      }
    }
    m->average = sum / static_cast<double>(np);
    m->sigma = std::sqrt(sum2 / static_cast<double>(np));
    if (m->sigma > 1e-8) {
      scale_values(m->map[0][0], static_cast<long>(np), 1.0 / m->sigma);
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
