// What the map code takes from the crystal records, in one place: the cell
// volume, the orthogonal-to-fractional transform, the asymmetric-unit box and
// the symmetry operators in the integer form the synthesis uses; and the set of
// reflection indices that the synthesis and the index matchers share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"

double tqmap_cell_volume(const tqcell* cell);

// The cosine c and sine s of a phase turned by q quarter turns (q of any
// sign): the two swapped and negated, exactly.
inline void tq_turn_quarters(long long q, double c, double s, double* oc, double* os) {
  switch (static_cast<int>(q & 3)) {
    case 1: *oc = -s, *os = c; break;
    case 2: *oc = -c, *os = -s; break;
    case 3: *oc = s, *os = -c; break;
    default: *oc = c, *os = s; break;
  }
}

// The cosine and sine of a phase of [0, 360) degrees. The phase is brought
// to within 45 degrees of a multiple of 90 exactly (the difference of two
// near values), turned to radians, and the two series summed there (terms to
// x^17 and x^18: what is left is far below a double's last digit for
// |x| <= pi/4); the multiple of 90 then swaps and negates them. Within about
// a unit of the last digit (the C library's functions of the phase turned to
// radians are off by up to ten, from the rounded argument), exact at
// multiples of 90 degrees, and several times faster.
inline void tq_cos_sin_degrees(double p, double* c, double* s) {
  const double turns = std::nearbyint(p / 90.0);
  const double x = (p - 90.0 * turns) * (tq::kTwoPiDouble / 360.0);
  const double x2 = x * x;
  double ts = 1.0 / 355687428096000.0;  // 1/17!
  for (double d : {-1.0 / 1307674368000.0, 1.0 / 6227020800.0, -1.0 / 39916800.0,
                   1.0 / 362880.0, -1.0 / 5040.0, 1.0 / 120.0, -1.0 / 6.0})
    ts = ts * x2 + d;
  double tc = -1.0 / 6402373705728000.0;  // -1/18!
  for (double d : {1.0 / 20922789888000.0, -1.0 / 87178291200.0, 1.0 / 479001600.0,
                   -1.0 / 3628800.0, 1.0 / 40320.0, -1.0 / 720.0, 1.0 / 24.0, -0.5})
    tc = tc * x2 + d;
  tq_turn_quarters(static_cast<long long>(turns), 1.0 + x2 * tc, x + x * (x2 * ts), c, s);
}

// Set of reflection indices already taken: a bit per index over the box of
// all images when that box is of sane size, a hash set otherwise. The bits
// of each h lie in words of their own, so threads that own different h
// never write one word.
class index_set {
 public:
  index_set(const long long lo[3], const long long hi[3]) {
    long long cells = 1;
    for (int a = 0; a < 3; ++a) {
      lo_[a] = lo[a];
      dim_[a] = hi[a] - lo[a] + 1;
      cells = (dim_[a] > kMaxBox || cells > kMaxBox) ? kMaxBox + 1 : cells * dim_[a];
    }
    if (cells > kMaxBox) return;
    plane_words_ = (dim_[1] * dim_[2] + 63) / 64;
    box_.reset(static_cast<std::size_t>(dim_[0] * plane_words_), "pgm_hklset");
    std::fill(box_.begin(), box_.end(), std::uint64_t{0});
  }
  bool boxed() const { return box_.get() != nullptr; }
  // Marks the index and tells whether it was new.
  bool insert(long long h, long long k, long long l) {
    if (box_.get()) {
      const long long in_plane = (k - lo_[1]) * dim_[2] + (l - lo_[2]);
      std::uint64_t& word =
          box_[static_cast<std::size_t>((h - lo_[0]) * plane_words_ + in_plane / 64)];
      const std::uint64_t bit = std::uint64_t{1} << (in_plane % 64);
      if (word & bit) return false;
      word |= bit;
      return true;
    }
    return hash_.insert(key{h, k, l}).second;
  }

 private:
  static constexpr long long kMaxBox = 1LL << 31;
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
  long long lo_[3] = {0, 0, 0};
  long long dim_[3] = {1, 1, 1};
  long long plane_words_ = 0;
  tq_scratch<std::uint64_t> box_;
  std::unordered_set<key, key_hash> hash_;
};

// Grid points a thread takes at least in a map's passes (synthesis, write).
// A map of a million points (1cbs at 1.8 A: 80 x 80 x 144) is done in about
// 25 ms on one thread, and more threads do not make it sooner: waking and
// feeding them costs what they save, and in a run started once (fresh
// memory, idle cores) they made it 5 ms slower (bench/map/bench_map.py, cold
// protocol). From 4 million points on they pay: 3-4 threads take 15% off a
// 160^3 grid, 8 a third off a 200^3 one.
constexpr double kMapPointsPerThread = 1 << 20;
// The grid points that warrant a thread of a map's passes: kMapPointsPerThread,
// or TOLVEK_MAP_POINTS_PER_THREAD (a whole number from 1 to 2^20; a test's
// way to run a small map on several threads). Another value is warned about
// once and the default is used.
double tqmap_points_per_thread();

// Fractional coordinates of an orthogonal point (angstrom).
void tqmap_orth_to_frac(const tqcell* cell, const double xyz[3], double frac[3]);
// Operators of the space group with rotations rounded to integers; returns
// their count.
int tqmap_collect_symops(const tqspg* spg, tq_scratch<tq_symop_int>& ops);
// Bytes the engine can still ask for: the machine's physical memory less what
// the memory monitor holds now.
std::uint64_t tqmap_memory_available();

// Commands the XMAP and XFOF sections share, their messages under `who`:
// PARA (TYPE, SCALE, CUSHION, U, V), EXTE, and WRIT (with `reflections`, also
// WRIT REFL of the reflection writers).
void tqmap_read_param(tqmap* m, const char* who);
void tqmap_read_extent(tqmap* m, const char* who);
void tqmap_write_command(tqmap* m, const char* who, bool reflections);

// The planes [z0, z0 + count) of a streamed one-cell map (tqmap::stream),
// finished and scaled, into `out` (count x ny x nx doubles, rows one after
// another); `edge` is scratch of 2 x count x ny doubles. Runs on worker
// threads; call it outside any pass.
void tqmap_stream_planes(const tqmap_stream* st, int z0, int count, double* out, double* edge);
// The whole streamed map as a grid of the monitor's, for a reader that needs
// it whole.
double*** tqmap_stream_grid(const tqmap_stream* st, const char* tag);
void tqmap_free_stream(tqmap_stream* st);
