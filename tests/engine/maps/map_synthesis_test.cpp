// The map synthesis against a direct Fourier sum over the full sphere built
// independently (orbit by orbit with explicit Friedel mates), the expansion
// weights for centric and special reflections, the split along z, and the
// small conversions it rests on.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "assembly/assembly.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "thread_watch.hpp"

namespace {

struct MapSynthesis : ::testing::Test {
  void SetUp() override { tq_new_tolvek(); }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_delete_tolvek();
  }
};

tq_symop_int op(std::initializer_list<int> r, double t0, double t1, double t2) {
  tq_symop_int o{};
  auto it = r.begin();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) o.r[i][j] = *it++;
  o.t[0] = t0;
  o.t[1] = t1;
  o.t[2] = t2;
  return o;
}

const std::vector<tq_symop_int> kP1 = {op({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0)};
const std::vector<tq_symop_int> kPm1 = {op({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0),
                                        op({-1, 0, 0, 0, -1, 0, 0, 0, -1}, 0, 0, 0)};
// P 1 21 1: x,y,z and -x,y+1/2,-z.
const std::vector<tq_symop_int> kP21 = {op({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0),
                                        op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, 0, 0.5, 0)};
// P 21 21 21.
const std::vector<tq_symop_int> kP212121 = {
    op({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0), op({-1, 0, 0, 0, -1, 0, 0, 0, 1}, 0.5, 0, 0.5),
    op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, 0, 0.5, 0.5), op({1, 0, 0, 0, -1, 0, 0, 0, -1}, 0.5, 0.5, 0)};
// C 1 2 1: the two operators of C2 and their C-centred copies.
const std::vector<tq_symop_int> kC2 = {
    op({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, 0), op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, 0, 0, 0),
    op({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.5, 0.5, 0), op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, 0.5, 0.5, 0)};

TEST(MapConversions, AmplitudeAndPhase) {
  struct Case {
    double a, b, amp, phase;
  } cases[] = {{0, 0, 0, 0},
               {-1, 0, 1, 180},
               {0, -1, 1, 270},
               {1, 1, std::sqrt(2.0), 45},
               {3, -4, 5, 360 - 53.13010235415598},
               {1, -1e-300, 1, 0}};
  for (const Case& c : cases) {
    double amp = -1, phase = -1;
    tq_amp_phase(c.a, c.b, &amp, &phase);
    EXPECT_NEAR(amp, c.amp, 1e-12) << c.a << " " << c.b;
    EXPECT_NEAR(phase, c.phase, 1e-9) << c.a << " " << c.b;
    EXPECT_GE(phase, 0.0);
    EXPECT_LT(phase, 360.0);
  }
}

TEST(MapConversions, WrapsAreTrueModulo) {
  struct Case {
    long long i;
    int n, want;
  } cases[] = {{0, 8, 0},
               {7, 8, 7},
               {8, 8, 0},
               {-1, 8, 7},
               {-8, 8, 0},
               {-17, 8, 7},
               {1000000007LL, 10, 7},
               {-1000000007LL, 10, 3}};
  for (const Case& c : cases) EXPECT_EQ(tq_wrap_index(c.i, c.n), c.want) << c.i;
  struct PCase {
    double phi, want;
  } pcases[] = {{0, 0}, {360, 0}, {-90, 270}, {725, 5}, {-1e6, 80}, {1e9 + 10, 290}};
  for (const PCase& c : pcases) EXPECT_NEAR(tq_wrap_phase_degrees(c.phi), c.want, 1e-6) << c.phi;
}

TEST(MapConversions, CosineAndSineOfDegrees) {
  // Against long double references over a fine sweep of the circle: within
  // about a unit of the last digit of 1 (the C library's cosine and sine of
  // the phase in radians are off by up to 1.3e-15 here, from the rounded
  // argument); exact at the quarter turns.
  double worst = 0.0;
  for (int i = 0; i < 3600000; ++i) {
    const double p = i * 1e-4 + (i % 7) * 1.3e-9;
    if (p >= 360.0) break;
    double c = 0.0, s = 0.0;
    tq_cos_sin_degrees(p, &c, &s);
    const long double a = static_cast<long double>(p) * (3.14159265358979323846264338327950288L / 180);
    worst = std::max({worst, std::fabs(c - static_cast<double>(std::cos(a))),
                      std::fabs(s - static_cast<double>(std::sin(a)))});
  }
  EXPECT_LE(worst, 2.5e-16);
  const double want[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  for (int q = 0; q < 4; ++q) {
    double c = 9.0, s = 9.0;
    tq_cos_sin_degrees(90.0 * q, &c, &s);
    EXPECT_EQ(c, want[q][0]) << 90 * q;
    EXPECT_EQ(s, want[q][1]) << 90 * q;
  }
}

TEST_F(MapSynthesis, ExpansionWeightsCountEachReflectionOnce) {
  struct Case {
    const char* what;
    const std::vector<tq_symop_int>* ops;
    std::vector<std::array<int, 3>> hkl;
    std::vector<int> want;  // weight codes, coefficient-major
  } cases[] = {
      {"P1 acentric", &kP1, {{1, 2, 3}}, {2}},
      {"P1 Friedel mate given too", &kP1, {{1, 2, 3}, {-1, -2, -3}}, {2, 0}},
      {"P1 same index twice", &kP1, {{1, 0, 0}, {1, 0, 0}}, {2, 0}},
      {"P-1 every reflection centric", &kPm1, {{1, 2, 3}}, {1, 1}},
      {"P21 general", &kP21, {{1, 2, 3}}, {2, 2}},
      {"P21 centric zone h0l", &kP21, {{1, 0, 3}}, {1, 1}},
      {"P21 special axis 0k0", &kP21, {{0, 2, 0}}, {2, 0}},
      {"P21 equivalent given too", &kP21, {{1, 2, 3}, {-1, 2, -3}}, {2, 2, 0, 0}},
      {"P212121 axial h00", &kP212121, {{2, 0, 0}}, {1, 1, 0, 0}},
      {"C2 centring repeats", &kC2, {{1, 1, 2}}, {2, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.hkl.size());
    const int nops = static_cast<int>(c.ops->size());
    std::vector<int> h(n), k(n), l(n);
    for (int i = 0; i < n; ++i) {
      h[i] = c.hkl[i][0];
      k[i] = c.hkl[i][1];
      l[i] = c.hkl[i][2];
    }
    std::vector<unsigned char> w(static_cast<size_t>(n) * nops, 99);
    tq_plan_map_expansion(n, h.data(), k.data(), l.data(), nops, c.ops->data(), w.data());
    EXPECT_EQ(std::vector<int>(w.begin(), w.end()), c.want) << c.what;
  }
}

// Independent full sphere: every symmetry image and every Friedel mate as a
// complex value, each distinct index once, then a direct sum at every point.
std::vector<double> direct_map(const std::vector<tq_symop_int>& ops, const std::vector<int>& h,
                               const std::vector<int>& k, const std::vector<int>& l,
                               const std::vector<double>& amp, const std::vector<double>& phase,
                               double volume, int nx, int ny, int nz) {
  const double two_pi = 6.283185307179586;
  std::map<std::tuple<int, int, int>, std::complex<double>> sphere;
  for (size_t i = 0; i < h.size(); ++i) {
    const std::complex<double> f = std::polar(amp[i], phase[i] * two_pi / 360.0);
    for (const tq_symop_int& o : ops) {
      const int h2 = h[i] * o.r[0][0] + k[i] * o.r[1][0] + l[i] * o.r[2][0];
      const int k2 = h[i] * o.r[0][1] + k[i] * o.r[1][1] + l[i] * o.r[2][1];
      const int l2 = h[i] * o.r[0][2] + k[i] * o.r[1][2] + l[i] * o.r[2][2];
      const double ht = h[i] * o.t[0] + k[i] * o.t[1] + l[i] * o.t[2];
      const std::complex<double> g = f * std::polar(1.0, -two_pi * ht);
      sphere.emplace(std::make_tuple(h2, k2, l2), g);
      sphere.emplace(std::make_tuple(-h2, -k2, -l2), std::conj(g));
    }
  }
  std::vector<double> rho(static_cast<size_t>(nx) * ny * nz, 0.0);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        std::complex<double> s = 0;
        for (const auto& [idx, f] : sphere) {
          const auto [a, b, c] = idx;
          const double arg =
              -two_pi * (double(a) * x / nx + double(b) * y / ny + double(c) * z / nz);
          s += f * std::polar(1.0, arg);
        }
        rho[(static_cast<size_t>(z) * ny + y) * nx + x] = s.real() / volume;
      }
  return rho;
}

// Unique reflections of a small set: h >= 0 (and the rest of the half sphere
// for h = 0), random amplitudes and phases; centric phases kept consistent
// with the group so that symmetry and Friedel's law agree.
void random_coefficients(const std::vector<tq_symop_int>& ops, int lim, unsigned seed,
                         std::vector<int>& h, std::vector<int>& k, std::vector<int>& l,
                         std::vector<double>& amp, std::vector<double>& phase) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ua(0.5, 10.0), up(0.0, 360.0);
  std::vector<std::array<int, 3>> seen;
  for (int a = -lim; a <= lim; ++a)
    for (int b = -lim; b <= lim; ++b)
      for (int c = -lim; c <= lim; ++c) {
        if (a == 0 && b == 0 && c == 0) continue;
        bool dup = false;
        for (const auto& s : seen)
          for (const tq_symop_int& o : ops) {
            const int h2 = s[0] * o.r[0][0] + s[1] * o.r[1][0] + s[2] * o.r[2][0];
            const int k2 = s[0] * o.r[0][1] + s[1] * o.r[1][1] + s[2] * o.r[2][1];
            const int l2 = s[0] * o.r[0][2] + s[1] * o.r[1][2] + s[2] * o.r[2][2];
            if ((h2 == a && k2 == b && l2 == c) || (h2 == -a && k2 == -b && l2 == -c)) dup = true;
          }
        if (dup) continue;
        // Systematic absences and centric phases: a reflection whose orbit
        // maps it onto itself (or its mate) with a phase shift gets the phase
        // that makes the images agree, or is left out when none does.
        double ph = up(rng);
        bool absent = false;
        for (const tq_symop_int& o : ops) {
          const int h2 = a * o.r[0][0] + b * o.r[1][0] + c * o.r[2][0];
          const int k2 = a * o.r[0][1] + b * o.r[1][1] + c * o.r[2][1];
          const int l2 = a * o.r[0][2] + b * o.r[1][2] + c * o.r[2][2];
          const double ht = a * o.t[0] + b * o.t[1] + c * o.t[2];
          const double frac = ht - std::floor(ht);
          if (h2 == a && k2 == b && l2 == c && std::fabs(frac) > 1e-9) absent = true;
          if (h2 == -a && k2 == -b && l2 == -c)
            ph = (std::fmod(ph, 180.0) < 90 ? 0.0 : 180.0) + 180.0 * ht;
        }
        if (absent) continue;
        seen.push_back({a, b, c});
        h.push_back(a);
        k.push_back(b);
        l.push_back(c);
        amp.push_back(ua(rng));
        phase.push_back(ph);
      }
}

TEST_F(MapSynthesis, SynthesisEqualsDirectSumInEveryGroup) {
  struct Case {
    const char* what;
    const std::vector<tq_symop_int>* ops;
    int nx, ny, nz;
  } cases[] = {{"P1", &kP1, 8, 9, 10},
               {"P-1", &kPm1, 8, 8, 6},
               {"P21", &kP21, 10, 8, 6},
               {"P212121", &kP212121, 8, 8, 8},
               {"C2", &kC2, 8, 8, 6},
               // Indices up to 2 reach the column nx/2 of a 4-point axis, and
               // odd lengths have no such column.
               {"P1 x edge", &kP1, 4, 6, 6},
               {"P212121 odd x", &kP212121, 5, 6, 4},
               {"P21 odd x", &kP21, 9, 8, 6}};
  for (const Case& c : cases) {
    std::vector<int> h, k, l;
    std::vector<double> amp, phase;
    random_coefficients(*c.ops, 2, 7, h, k, l, amp, phase);
    const int n = static_cast<int>(h.size());
    const double volume = 321.0;
    const int bounds[6] = {0, c.nx - 1, 0, c.ny - 1, 0, c.nz - 1};
    const std::vector<double> want =
        direct_map(*c.ops, h, k, l, amp, phase, volume, c.nx, c.ny, c.nz);
    double*** map = tq_new_3d_double_array(c.nz, c.ny, c.nx, "test_map");
    // Whole grid, then split into 2 pieces along z (and into nz pieces of one
    // plane each): the same map every time.
    for (int npiece : {1, 2, c.nz}) {
      tq_synthesize_map(n, h.data(), k.data(), l.data(), amp.data(), phase.data(), 0,
                        static_cast<int>(c.ops->size()), c.ops->data(), volume, c.nx, c.ny, c.nz,
                        npiece, bounds, map);
      double maxdiff = 0, maxabs = 0;
      for (size_t i = 0; i < want.size(); ++i) {
        maxdiff = std::max(maxdiff, std::fabs(map[0][0][i] - want[i]));
        maxabs = std::max(maxabs, std::fabs(want[i]));
      }
      // The FFT radix passes use single-precision constants: 1e-6 relative.
      EXPECT_LT(maxdiff, 1e-6 * maxabs) << c.what << " pieces " << npiece;
    }
    tq_free_3d_double_array(map);
    // The one-cell road, which builds the spectrum in the map's own block:
    // the same map, its rows one after another as in any map grid.
    double*** cell = tq_synthesize_cell_map(n, h.data(), k.data(), l.data(), amp.data(),
                                            phase.data(), 0, static_cast<int>(c.ops->size()),
                                            c.ops->data(), volume, c.nx, c.ny, c.nz, "test_map");
    double maxdiff = 0, maxabs = 0;
    for (int z = 0; z < c.nz; ++z)
      for (int y = 0; y < c.ny; ++y) {
        ASSERT_EQ(cell[z][y], cell[0][0] + (static_cast<size_t>(z) * c.ny + y) * c.nx) << c.what;
        for (int x = 0; x < c.nx; ++x) {
          const double w = want[(static_cast<size_t>(z) * c.ny + y) * c.nx + x];
          maxdiff = std::max(maxdiff, std::fabs(cell[z][y][x] - w));
          maxabs = std::max(maxabs, std::fabs(w));
        }
      }
    EXPECT_LT(maxdiff, 1e-6 * maxabs) << c.what << " one cell";
    tq_free_3d_double_array(cell);
  }
}

// Every road of the synthesis gives the same bits on any number of threads:
// the one-cell road, the whole grid cut to a box that wraps, and the grid
// split along z, in groups whose operators keep l (P 21 21 21) or mix the
// axes (a three-fold along the body diagonal), on even and odd grids.
TEST_F(MapSynthesis, EveryThreadCountGivesTheSameMap) {
  struct Reset {
    ~Reset() { tq_set_thread_count(0); }
  } reset;
  // P 2 3 (the operators of P 2 2 2 and their cyclic permutations).
  std::vector<tq_symop_int> p23;
  for (const auto& r : {std::array<int, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1},
                        std::array<int, 9>{0, 1, 0, 0, 0, 1, 1, 0, 0},
                        std::array<int, 9>{0, 0, 1, 1, 0, 0, 0, 1, 0}})
    for (const auto& sg : {std::array<int, 3>{1, 1, 1}, std::array<int, 3>{-1, -1, 1},
                           std::array<int, 3>{-1, 1, -1}, std::array<int, 3>{1, -1, -1}}) {
      tq_symop_int o{};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) o.r[i][j] = r[3 * i + j] * sg[j];
      p23.push_back(o);
    }
  struct Case {
    const char* what;
    const std::vector<tq_symop_int>* ops;
    int nx, ny, nz;
  } cases[] = {{"P212121", &kP212121, 72, 60, 90},
               {"P23 odd", &p23, 45, 45, 45},
               {"P21 odd x", &kP21, 81, 48, 54}};
  for (const Case& c : cases) {
    std::vector<int> h, k, l;
    std::vector<double> amp, phase;
    random_coefficients(*c.ops, 4, 11, h, k, l, amp, phase);
    const int n = static_cast<int>(h.size());
    const int nops = static_cast<int>(c.ops->size());
    const int box[6] = {-3, c.nx + 2, 2, c.ny - 3, -c.nz / 2, c.nz / 3};
    const int bx = box[1] - box[0] + 1, by = box[3] - box[2] + 1, bz = box[5] - box[4] + 1;
    auto maps = [&](int threads) {
      tq_set_thread_count(threads);
      std::vector<double> all;
      double*** cell = tq_synthesize_cell_map(n, h.data(), k.data(), l.data(), amp.data(),
                                              phase.data(), 0, nops, c.ops->data(), 321.0, c.nx,
                                              c.ny, c.nz, "test_map");
      all.insert(all.end(), cell[0][0], cell[0][0] + static_cast<size_t>(c.nx) * c.ny * c.nz);
      tq_free_3d_double_array(cell);
      double*** map = tq_new_3d_double_array(bz, by, bx, "test_map");
      for (int npiece : {1, c.nz % 2 == 0 ? 2 : 3}) {
        tq_synthesize_map(n, h.data(), k.data(), l.data(), amp.data(), phase.data(), 0, nops,
                          c.ops->data(), 321.0, c.nx, c.ny, c.nz, npiece, box, map);
        all.insert(all.end(), map[0][0], map[0][0] + static_cast<size_t>(bx) * by * bz);
      }
      tq_free_3d_double_array(map);
      return all;
    };
    const std::vector<double> one = maps(1);
    // Grids of 90,000 to 390,000 points: the passes last long enough for
    // the woken workers to come in on a busy machine.
    thread_watch watch;
    for (int threads : watch.counts({2, 3, 8})) {
      const std::vector<double> many = maps(threads);
      ASSERT_EQ(many.size(), one.size());
      EXPECT_EQ(std::memcmp(many.data(), one.data(), sizeof(double) * one.size()), 0)
          << c.what << " on " << threads << " threads";
    }
  }
}

// The remainder of a phase by 360 is fmod's to the bit: phases of single
// precision and of double precision, shifted by whole and half turns as the
// operators' translations shift them, exact multiples (a zero of the sign of
// the phase), values a rounding away from a multiple, and the huge and
// non-finite values that go to fmod itself.
TEST(MapConversions, RemainderBy360IsFmodToTheBit) {
  std::mt19937_64 rng(360);
  std::uniform_real_distribution<double> u(0.0, 360.0);
  std::vector<double> xs = {0.0, -0.0, 360.0, -360.0, 720.0, -1080.0, 359.99999999999994,
                            -359.99999999999994, 1e-300, -1e-300, 5e-324, 1e14, -1e14, 1e15,
                            -1e15, 1e300, INFINITY, -INFINITY, NAN};
  for (int i = 0; i < 200000; ++i) {
    const double p = (i % 2) ? static_cast<double>(static_cast<float>(u(rng))) : u(rng);
    const double shift = 0.5 * static_cast<double>(static_cast<long long>(rng() % 4001) - 2000);
    xs.push_back(p - 360.0 * shift);
    xs.push_back(std::nextafter(360.0 * shift, 0.0));
    xs.push_back(std::nextafter(360.0 * shift, 1e9));
    xs.push_back((p - 360.0 * shift) * 1e6);
  }
  for (const double x : xs) {
    const double want = std::fmod(x, 360.0), got = tq_fmod_360(x);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << x;
      continue;
    }
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
        << std::hexfloat << x << " gives " << got << " instead of " << want;
  }
}

TEST_F(MapSynthesis, BoundsOutsideTheCellReadPeriodicImages) {
  // One coefficient in P1: rho = 2 F/V cos(2 pi x/nx - phi). A frac-like
  // extent from -6 to 13 on an 8-point axis reads the cell periodically.
  const int h = 1, k = 0, l = 0;
  const double amp = 4.0, phase = 30.0, volume = 2.0;
  const int nx = 8, ny = 4, nz = 4;
  const int bounds[6] = {-6, 13, -3, 2, 5, 5};
  double*** map = tq_new_3d_double_array(1, 6, 20, "test_map");
  tq_synthesize_map(1, &h, &k, &l, &amp, &phase, 0, 1, kP1.data(), volume, nx, ny, nz, 2, bounds,
                    map);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 20; ++x) {
      const double gx = bounds[0] + x;
      const double want = 2 * amp / volume * std::cos(phase * M_PI / 180 - 2 * M_PI * gx / nx);
      EXPECT_NEAR(map[0][y][x], want, 1e-12) << x << " " << y;
    }
  // A coefficient of amplitude 0 adds nothing wherever it points; an index
  // far beyond the grid wraps by true modulo (-1000001 lands on 7 of 8).
  // Missing values (NaN amplitude or phase) add nothing either.
  const int hs[5] = {1, 5, -1000001, 2, 3}, ks[5] = {0, 0, 0, 0, 0}, ls[5] = {0, 0, 0, 0, 0};
  const double amps[5] = {4.0, 0.0, 3.0, NAN, 1.0}, phases[5] = {30.0, 77.0, 10.0, 0.0, NAN};
  double*** map2 = tq_new_3d_double_array(1, 6, 20, "test_map");
  tq_synthesize_map(5, hs, ks, ls, amps, phases, 0, 1, kP1.data(), volume, nx, ny, nz, 1, bounds,
                    map2);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 20; ++x) {
      const double gx = bounds[0] + x;
      const double want =
          map[0][y][x] + 2 * 3.0 / volume * std::cos(10.0 * M_PI / 180 - 2 * M_PI * 7 * gx / nx);
      EXPECT_NEAR(map2[0][y][x], want, 1e-12) << x << " " << y;
    }
  tq_free_3d_double_array(map);
  tq_free_3d_double_array(map2);
}

// A grid whose map and work arrays would need more memory than the machine
// has stops with the grid and the bytes named, before anything grid-sized is
// asked for (the allocation itself would fail or swap the machine to death).
void synthesize_on_huge_grid() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  tq_run_section_job("XCRY\nSPGN P 1\nCELL 10 10 10\nXEND\n");
  tqgrid* g = tq_get_tqgrid();
  g->nx = g->ny = g->nz = 100000;
  tq_get_tqsubgrid()->whole_grid = 1;
  tqmap* m = tq_get_tqmap();
  m->nxbound[0] = m->nybound[0] = m->nzbound[0] = 0;
  m->nxbound[1] = m->nybound[1] = m->nzbound[1] = 99999;
  const int h = 1, k = 0, l = 0;
  const double amp = 1.0, phase = 0.0;
  tq_generate_map_core_list(1, 0, &h, &k, &l, &amp, &phase);
  std::printf("no stop\n");
  std::fflush(stdout);
  std::_Exit(0);
}

TEST_F(MapSynthesis, GridBeyondMemoryStopsBeforeAllocating) {
  EXPECT_EXIT(synthesize_on_huge_grid(), ::testing::ExitedWithCode(1),
              "tq_generate_map_core\\(\\):\nThe map grid of 100000 x 100000 x 100000 points needs "
              "16000160000000000 bytes, more than the [0-9]+ bytes of memory available\\.");
}

}  // namespace

namespace {

// The 1cbs data through the sections tolvekmap writes, up to and including
// the map generation.
void make_1cbs_map() {
  const std::string mtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
  tq_run_section_job(
      "xcry\nspgname P 21 21 21\ncell 45.65 47.56 77.61 90 90 90\n"
      "reso 1.8 99\nread refl mtz file \"" +
      mtz + "\" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\nxend\n");
  tq_run_section_job("xgrid\nfrac 0.330000\nxend\n");
  tq_run_section_job("xfft\nmemory 400.000000\nxend\n");
  tq_run_section_job(
      "xmap\nmapdef generated with amplitude input phase input\n"
      "param type unweighted u 1 v 0 scale yes cushion 4.0\nextent unit\n"
      "generate\nxend\n");
}

}  // namespace

// A finished map does not hold the data's derived arrays (s vectors, their
// lengths, centric flags, epsilon) beside its grid: they are made again, with
// the same values, before the next section that may read them, and before a
// second map.
TEST_F(MapSynthesis, DerivedReflectionArraysReturnBeforeTheNextSection) {
  make_1cbs_map();
  tqrefdata* d = tq_get_tqrefdata();
  ASSERT_GT(d->nrefl, 14000);
  EXPECT_EQ(d->s, nullptr);
  EXPECT_EQ(d->smod, nullptr);
  EXPECT_EQ(d->centric, nullptr);
  EXPECT_EQ(d->epsilon, nullptr);

  tq_run_section_job("xver\nxend\n");
  ASSERT_NE(d->s, nullptr);
  ASSERT_NE(d->smod, nullptr);
  ASSERT_NE(d->centric, nullptr);
  ASSERT_NE(d->epsilon, nullptr);
  // Recomputed from the indices and the cell: s = (a* h, b* k, c* l) here.
  const tqrecicell* rc = tq_get_tqrecicell();
  for (int i = 0; i < d->nrefl; i += 97) {
    EXPECT_EQ(d->s[i][0], rc->rcell[0] * d->h[i]);
    EXPECT_EQ(d->s[i][2], rc->rcell[2] * d->l[i]);
    const double h = d->s[i][0], k = d->s[i][1], l = d->s[i][2];
    EXPECT_NEAR(d->smod[i], std::sqrt(h * h + k * k + l * l), 1e-12);
    // P 21 21 21: centric exactly when one index is zero; epsilon 2 on the
    // screw axes' systematic rows (h00, 0k0, 00l), else 1.
    const int zeros = (d->h[i] == 0) + (d->k[i] == 0) + (d->l[i] == 0);
    EXPECT_EQ(d->centric[i] != 0, zeros >= 1) << i;
    EXPECT_EQ(d->epsilon[i], zeros == 2 ? 2 : 1) << i;
  }

  // A second map in one section starts from complete data, and XTER, which
  // only ends the engine, makes nothing again.
  tq_run_section_job(
      "xmap\nmapdef generated with amplitude input phase input\ngenerate\ngenerate\nxend\n");
  EXPECT_EQ(d->s, nullptr);
  tq_run_section_job("xter\nxend\n");
  EXPECT_FALSE(tq_tolvek_exists());
}

namespace {

// The grid of the map record as a flat copy.
std::vector<double> record_grid() {
  const tqmap* m = tq_get_tqmap();
  const std::size_t n = static_cast<std::size_t>(m->map_dim[0]) * m->map_dim[1] * m->map_dim[2];
  return std::vector<double>(m->map[0][0], m->map[0][0] + n);
}

}  // namespace

// A map that only the writers read is held half transformed, in single
// precision, and finished a slab at a time: made whole, it is the map of the
// usual road (the same transforms of the same columns) but for the rounding
// of the stored spectrum, a few parts in 10^7 of the map's rms; the rms comes
// from the spectrum (Parseval) instead of the grid. A wrong row, column,
// plane or scale is off by the map's own size.
// Cases: 1cbs (P 21 21 21, rows of the spectrum cut to the reach of the
// coefficients) and one reflection in P 1 (an odd grid along x).
TEST_F(MapSynthesis, StreamedMapIsTheGridMap) {
  struct data_case {
    const char *group, *cell, *limits, *file;
  };
  const data_case cases[] = {
      {"P 21 21 21", "45.65 47.56 77.61 90 90 90", "1.8 99", "/mtz/1cbs_map.mtz"},
      {"P 1", "10 10 10 90 90 90", "2.0 50", "/maps/generated/p1_single.mtz"},
  };
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.group);
    if (!tq_tolvek_exists()) tq_new_tolvek();
    tq_run_section_job(std::string("xcry\nspgname ") + c.group + "\ncell " + c.cell + "\nreso " +
                       c.limits + "\nread refl mtz file \"" + TEST_DATA_DIR + c.file +
                       "\" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\nxend\n");
    tq_run_section_job("xgrid\nfrac 0.330000\nxend\n");
    tq_run_section_job("xfft\nmemory 400.000000\nxend\n");
    for (const char* scale : {"no", "yes"}) {
      SCOPED_TRACE(scale);
      const std::string xmap = std::string("xmap\nmapdef generated with amplitude input phase "
                                           "input\nparam type unweighted scale ") +
                               scale + "\nextent unit\ngenerate\nxend\n";
      tqmap* m = tq_get_tqmap();
      m->write_only = 0;
      tq_run_section_job(xmap);
      ASSERT_EQ(m->stream, nullptr);
      const std::vector<double> grid = record_grid();
      const double sigma = m->sigma;
      m->write_only = 1;
      tq_run_section_job(xmap);
      ASSERT_EQ(m->map, nullptr);
      ASSERT_NE(m->stream, nullptr);
      // The spectrum's rms against the grid's: a float's step (6e-8) at
      // most, which the written map keeps.
      EXPECT_NEAR(m->sigma, sigma, 1e-7 * sigma);
      m->map = tqmap_stream_grid(m->stream, "pgm_emap");
      const std::vector<double> streamed = record_grid();
      ASSERT_EQ(streamed.size(), grid.size());
      double rms = 0.0;
      for (double v : grid) rms += v * v;
      rms = std::sqrt(rms / static_cast<double>(grid.size()));
      ASSERT_GT(rms, 0.0);
      double worst = 0.0;
      for (std::size_t i = 0; i < grid.size(); ++i)
        worst = std::max(worst, std::abs(streamed[i] - grid[i]));
      EXPECT_LT(worst, 2e-6 * rms);
      tq_free_tqmap_grid();
      EXPECT_EQ(m->map, nullptr);
      EXPECT_EQ(m->stream, nullptr);
    }
    tq_delete_tolvek();
  }
}
