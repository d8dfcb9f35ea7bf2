// The direct and analytic structure-factor routes against exact sums by
// gemmi and cctbx (tools/gen_fc_reference.py, tests/data/model/fc_*.txt), on
// an orthorhombic cell (1cbs), an oblique one (1yjp) and anisotropic atoms
// (6c83); X-ray with five- and two-term form factors, and neutrons.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "model/turn_sincos.hpp"
#include "model_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

using cplx = std::complex<double>;
using hkl = std::tuple<int, int, int>;

// Columns of the reference file after h k l.
enum ref_column { kGemmiX = 0, kCctbxX = 1, kCctbxTwoTerm = 2, kGemmiN = 3 };

struct fc_ref {
  std::string cell, spg;
  double dmin = 0.0;
  std::vector<hkl> index;
  std::vector<std::vector<cplx>> value;  // `columns` values a reflection
};

// A reference table of tests/data/model: the header's cell, space group and
// dmin, then a row a reflection, h k l and `columns` complex values.
fc_ref read_ref_table(const std::string& file, int columns) {
  fc_ref r;
  std::ifstream in(model_data(file));
  EXPECT_TRUE(in.good()) << file;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# cell ", 0) == 0) {
      const auto s = line.find(" spg "), d = line.find(" dmin ");
      r.cell = line.substr(7, s - 7);
      r.spg = line.substr(s + 5, d - s - 5);
      r.dmin = std::stod(line.substr(d + 6));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    int h, k, l;
    w >> h >> k >> l;
    std::vector<cplx> v(static_cast<std::size_t>(columns));
    for (auto& c : v) {
      double a, b;
      w >> a >> b;
      c = cplx(a, b);
    }
    r.index.emplace_back(h, k, l);
    r.value.push_back(v);
  }
  return r;
}

fc_ref read_fc_ref(const std::string& name) {
  return read_ref_table("fc_" + name + ".txt", 4);
}

// An HKL reflection file of the reference's indices, for XCRY.
// The anisotropic 6c83 set is thinned to every fourth reference reflection
// here (the end-to-end checks take all of them): the exact sum is slow.
int stride_of(const std::string& name) {
  return name == "6c83" ? 4 : 1;
}

std::string write_hkl(const fc_ref& r, const std::string& name) {
  const std::string path =
      std::string(::testing::TempDir()) + "/fc_" + name + "_" + std::to_string(getpid()) + ".hkl";
  FILE* f = std::fopen(path.c_str(), "w");
  for (std::size_t i = 0; i < r.index.size(); i += stride_of(name)) {
    const auto& [h, k, l] = r.index[i];
    std::fprintf(f, "HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n", h, k, l, 100.0, 1.0, 0.0, 1.0);
  }
  std::fclose(f);
  return path;
}

// Atom system, one partition, form factors and the reflections of `name`.
void set_up(const std::string& name, const fc_ref& r, const std::string& xfor) {
  load_table(model_data(name + ".table"));
  std::string read;
  if (name == "1cbs")
    read = "read refl mtz file \"" + std::string(TEST_DATA_DIR) +
           "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP\n";
  else
    read = "read refl hkl file \"" + write_hkl(r, name) + "\" coid FOBS SIGF\n";
  run_sections("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXFOR\n" + xfor +
               "XEND\nXCRY\nSPGN " + r.spg + "\nCELL " + r.cell + "\nRESO " +
               std::to_string(r.dmin - 0.001) + " 100\n" + read + "XEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
}

struct comparison {
  double r = 0.0;      // sum |F - Fref| / sum |Fref| (complex difference)
  double r_amp = 0.0;  // sum ||F| - |Fref|| / sum |Fref|
  double worst = 0.0;  // largest |F - Fref| / largest |Fref|
  int matched = 0;
};

comparison compare(const fc_ref& r, int column, const double* a, const double* b) {
  const tqrefdata* rd = tq_get_tqrefdata();
  std::map<hkl, cplx> mine;
  for (int i = 0; i < rd->nrefl; ++i) mine[{rd->h[i], rd->k[i], rd->l[i]}] = cplx(a[i], b[i]);
  comparison c;
  double num = 0.0, num_amp = 0.0, den = 0.0, big = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < r.index.size(); ++i) {
    auto it = mine.find(r.index[i]);
    if (it == mine.end()) continue;
    const cplx ref = r.value[i][column];
    num += std::abs(it->second - ref);
    num_amp += std::abs(std::abs(it->second) - std::abs(ref));
    den += std::abs(ref);
    big = std::max(big, std::abs(ref));
    worst = std::max(worst, std::abs(it->second - ref));
    ++c.matched;
  }
  c.r = num / den;
  c.r_amp = num_amp / den;
  c.worst = worst / big;
  return c;
}

std::vector<double> direct_sum(std::vector<double>* b) {
  const int n = tq_get_tqrefdata()->nrefl;
  std::vector<double> a(n);
  b->assign(n, 0.0);
  tq_sum_struct_factor_direct("test", a.data(), b->data());
  return a;
}

class DirectSF : public EngineTest {};

struct direct_case {
  const char* model;
  const char* xfor;
  int column;
};

// Exact sums agree with gemmi and cctbx to their printed precision, in every
// cell shape, with anisotropic atoms, two-term rows and neutron lengths.
TEST_F(DirectSF, MatchesGemmiAndCctbx) {
  const char* five = "ATMF H 5 C 5 N 5 O 5 S 5 P 5\n";
  const direct_case cases[] = {
      {"1cbs", five, kGemmiX},
      {"1cbs", five, kCctbxX},
      {"1yjp", five, kGemmiX},
      {"6c83", five, kCctbxX},
      {"1cbs", "", kCctbxTwoTerm},
      {"6c83", "", kCctbxTwoTerm},
      {"1yjp", "DIFF NEUTRON\n", kGemmiN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " column " + std::to_string(c.column));
    tq_renew_tolvek();
    const fc_ref r = read_fc_ref(c.model);
    set_up(c.model, r, c.xfor);
    std::vector<double> b;
    const std::vector<double> a = direct_sum(&b);
    const comparison cmp = compare(r, c.column, a.data(), b.data());
    const int want =
        (static_cast<int>(r.index.size()) + stride_of(c.model) - 1) / stride_of(c.model);
    EXPECT_EQ(cmp.matched, want);
    // XCRY keeps the cell in single precision: 45.65 becomes 45.6500015, which
    // moves 1cbs's phases by up to 5e-6 rad at 1.8 A; the rest is print
    // precision.
    EXPECT_LT(cmp.r, 2e-6);
    EXPECT_LT(cmp.worst, 2e-6);
  }
}

// The exact sum's sine and cosine of a phase in turns against the long-double
// library's, the phase reduced in long double: within two units in the last
// place of 1 everywhere, exact at the quarter and eighth turns whose values
// are exact, of every sign and size of phase a reflection can have; NaN stays
// NaN.
TEST(TurnSinCos, MatchesLongDoubleToTheLastPlaces) {
  const long double two_pi = 6.283185307179586476925286766559L;
  auto reference = [two_pi](double t, long double* s, long double* c) {
    const long double f = static_cast<long double>(t) - nearbyintl(static_cast<long double>(t));
    *s = sinl(two_pi * f);
    *c = cosl(two_pi * f);
  };
  struct exact_case {
    double t, sin, cos;
  } exact[] = {
      {0.0, 0.0, 1.0},   {0.25, 1.0, 0.0},  {0.5, 0.0, -1.0}, {0.75, -1.0, 0.0},
      {-0.25, -1.0, 0.0}, {1.0, 0.0, 1.0},  {-3.5, 0.0, -1.0}, {1e6 + 0.25, 1.0, 0.0},
      {-1e9 - 0.75, 1.0, 0.0},
  };
  for (const exact_case& e : exact) {
    double s, c;
    tq_turn::sincos(e.t, &s, &c);
    EXPECT_EQ(s, e.sin) << e.t;
    EXPECT_EQ(c, e.cos) << e.t;
  }
  double s, c;
  tq_turn::sincos(std::nan(""), &s, &c);
  EXPECT_TRUE(std::isnan(s) && std::isnan(c));

  std::mt19937_64 rng(83);
  std::uniform_real_distribution<double> wide(-2000.0, 2000.0), near(-1e-9, 1e-9);
  double worst = 0.0;
  for (int i = 0; i < 400000; ++i) {
    double t = wide(rng);
    if (i % 3 == 1) t = std::round(t * 8.0) / 8.0 + near(rng);  // beside the octants
    if (i % 3 == 2) t = std::ldexp(t, -12 - i % 30);             // small phases
    tq_turn::sincos(t, &s, &c);
    long double rs, rc;
    reference(t, &rs, &rc);
    worst = std::max({worst, static_cast<double>(fabsl(s - rs)),
                      static_cast<double>(fabsl(c - rc))});
  }
  EXPECT_LT(worst, 2.0 * 2.220446049250313e-16);
}

// ---- tq_turn::product on every lane width ------------------------------

// tq_turn::sincos over `n` phases (a multiple of 8) on lanes of type V, built
// at -O2 (this file is built at -Og, where GCC fuses no multiply with an
// add). Each road's instruction set is named on its function; those with
// fused multiply-adds (AVX2 with FMA, AVX-512) give the scalar bits only
// while tq_turn::product rounds each product that an addition takes.
// The wide forms are inlined into their roads: no vector value crosses a call
// (GCC says its ABI note at the end of the file, so it is off for all of it).
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double turn_v2d __attribute__((vector_size(16)));
typedef double turn_v4d __attribute__((vector_size(32)));
typedef double turn_v8d __attribute__((vector_size(64)));

template <class V>
inline __attribute__((always_inline)) void turn_lanes(const double* t, double* s, double* c,
                                                      long n) {
  for (long i = 0; i < n; i += static_cast<long>(sizeof(V) / sizeof(double))) {
    V x, vs, vc;
    std::memcpy(&x, t + i, sizeof x);
    tq_turn::sincos<V>(x, &vs, &vc);
    std::memcpy(s + i, &vs, sizeof vs);
    std::memcpy(c + i, &vc, sizeof vc);
  }
}
using turn_road = void (*)(const double*, double*, double*, long);
__attribute__((optimize("O2"))) void turn_sse2(const double* t, double* s, double* c, long n) {
  turn_lanes<turn_v2d>(t, s, c, n);
}
__attribute__((target("avx2"), optimize("O2"))) void turn_avx2(const double* t, double* s,
                                                               double* c, long n) {
  turn_lanes<turn_v4d>(t, s, c, n);
}
__attribute__((target("avx2,fma"), optimize("O2"))) void turn_avx2_fma(const double* t, double* s,
                                                                      double* c, long n) {
  turn_lanes<turn_v4d>(t, s, c, n);
}
__attribute__((target("avx512f"), optimize("O2"))) void turn_avx512(const double* t, double* s,
                                                                   double* c, long n) {
  turn_lanes<turn_v8d>(t, s, c, n);
}

// Every lane width the processor has gives the bits of the scalar form, whose
// products are each rounded on their own (the baseline x86-64 instruction set
// has no fused multiply-add): phases across many turns, beside the octants,
// and small. The exact sum's AVX-512 road rests on this; a processor with
// neither fused road cannot put the rule to the test, and says so.
TEST(TurnSinCos, EveryLaneWidthGivesTheScalarBits) {
  constexpr long n = 1L << 16;
  std::vector<double> t(n), s1(n), c1(n);
  std::mt19937_64 rng(95);
  std::uniform_real_distribution<double> wide(-2000.0, 2000.0), near(-1e-9, 1e-9);
  for (long i = 0; i < n; ++i) {
    double x = wide(rng);
    if (i % 3 == 1) x = std::round(x * 8.0) / 8.0 + near(rng);
    if (i % 3 == 2) x = std::ldexp(x, -12 - static_cast<int>(i % 30));
    t[static_cast<std::size_t>(i)] = x;
    tq_turn::sincos(x, &s1[static_cast<std::size_t>(i)], &c1[static_cast<std::size_t>(i)]);
  }
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  struct road {
    const char* name;
    bool there, fuses;
    turn_road fn;
  } roads[] = {{"sse2", true, false, turn_sse2},
               {"avx2", avx2, false, turn_avx2},
               {"avx2 with fma", avx2 && __builtin_cpu_supports("fma"), true, turn_avx2_fma},
               {"avx512", __builtin_cpu_supports("avx512f") != 0, true, turn_avx512}};
  int fused = 0;
  for (const road& r : roads) {
    if (!r.there) continue;
    fused += r.fuses;
    std::vector<double> s(n), c(n);
    r.fn(t.data(), s.data(), c.data(), n);
    long first = -1;
    for (long i = 0; i < n && first < 0; ++i)
      if (std::memcmp(&s[i], &s1[i], sizeof(double)) != 0 ||
          std::memcmp(&c[i], &c1[i], sizeof(double)) != 0)
        first = i;
    EXPECT_EQ(first, -1) << r.name << ": at t = " << t[first] << " sin " << s[first] << " cos "
                         << c[first] << ", scalar " << s1[first] << " " << c1[first];
  }
  if (fused == 0)
    GTEST_SKIP() << "this processor has no fused multiply-add: the rounding of products is not "
                    "put to the test here";
#else
  GTEST_SKIP() << "the lane widths are those of x86-64";
#endif
}

// ---- the exact sum to rounding, on every road and thread count ----------

// cctbx's direct sums of tools/gen_fc_exact_reference.py: the engine's cell
// (single precision) and two-term form factors, 17 digits.
fc_ref read_exact_ref(const std::string& name) {
  return read_ref_table("fc_exact_" + name + ".txt", 1);
}

// The model `name` with the reflections of its exact reference.
void set_up_exact(const std::string& name, const fc_ref& r) {
  load_table(model_data(name + ".table"));
  const std::string path = std::string(::testing::TempDir()) + "/fc_exact_" + name + "_" +
                           std::to_string(getpid()) + ".hkl";
  FILE* f = std::fopen(path.c_str(), "w");
  for (const auto& [h, k, l] : r.index)
    std::fprintf(f, "HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n", h, k, l, 100.0, 1.0, 0.0, 1.0);
  std::fclose(f);
  run_sections("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXFOR\nXEND\nXCRY\nSPGN " +
               r.spg + "\nCELL " + r.cell + "\nRESO " + std::to_string(r.dmin - 0.001) +
               " 100\nread refl hkl file \"" + path + "\" coid FOBS SIGF\nXEND\n");
  std::remove(path.c_str());
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
}

// With the cell as the engine holds it, the exact sum meets cctbx's within
// 1e-7 (about 2e-8 is found: a sum of thousands of terms that cancel moves
// with the last digits of its inputs), twenty times closer than the printed
// references above allow; a phase reduced into the wrong turn or quadrant, a
// dropped lane or operator, or a sine off in its eighth digit shows far above
// it. The sine and cosine alone are held to the last places by TurnSinCos.
TEST_F(DirectSF, MatchesCctbxWithTheEnginesCell) {
  for (const char* model : {"1yjp", "6c83"}) {
    SCOPED_TRACE(model);
    tq_renew_tolvek();
    const fc_ref r = read_exact_ref(model);
    set_up_exact(model, r);
    std::vector<double> b;
    const std::vector<double> a = direct_sum(&b);
    const tqrefdata* rd = tq_get_tqrefdata();
    std::map<hkl, cplx> mine;
    for (int i = 0; i < rd->nrefl; ++i) mine[{rd->h[i], rd->k[i], rd->l[i]}] = cplx(a[i], b[i]);
    ASSERT_EQ(mine.size(), r.index.size());
    double big = 0.0, worst = 0.0, num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < r.index.size(); ++i) {
      const auto it = mine.find(r.index[i]);
      ASSERT_NE(it, mine.end());
      const double e = std::abs(it->second - r.value[i][0]);
      big = std::max(big, std::abs(r.value[i][0]));
      worst = std::max(worst, e);
      num += e;
      den += std::abs(r.value[i][0]);
    }
    EXPECT_LT(worst / big, 1e-7);
    EXPECT_LT(num / den, 1e-7);
  }
}

// The sums the roads' tests compare, on `road` (TOLVEK_SIMD, in force) and
// `threads` threads, written to `file`; false when the engine took another
// road.
bool write_road_sums(const char* road, int threads, const std::string& file) {
  if (std::strcmp(tq_simd_name(tq_simd_level()), road) != 0) return false;
  tq_set_thread_count(threads);
  std::vector<double> out;
  {
    const fc_ref r = read_exact_ref("6c83");
    set_up_exact("6c83", r);
    std::vector<double> b;
    const std::vector<double> a = direct_sum(&b);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
  }
  tq_renew_tolvek();
  {
    const fc_ref r = read_exact_ref("1yjp");
    set_up_exact("1yjp", r);
    const int n = tq_get_tqrefdata()->nrefl;
    std::vector<int> which;
    for (int i = n - 1; i >= 0; i -= 7) which.push_back(i);
    which.push_back(3);
    std::vector<double> a(which.size()), b(which.size());
    tq_sum_struct_factor_direct_at("test", which.data(), static_cast<int>(which.size()), a.data(),
                                   b.data());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
  }
  FILE* f = std::fopen(file.c_str(), "wb");
  const bool ok = f && std::fwrite(out.data(), sizeof(double), out.size(), f) == out.size();
  if (f) std::fclose(f);
  return ok;
}

struct road_case {
  const char* road;
  int threads;
};

// The roads and thread counts of `cases` give the bits of the first case:
// the whole sum (anisotropic 6c83, four operators) and the sum at a list of
// reflections (1yjp, five-term rows), whose count fills no block of lanes
// evenly and whose order is not the data's. The measurement of asked
// settings decides B0 from these numbers, so a last bit that moved with the
// road could move a map's bytes. Each case runs in a fresh process (the road
// is read once a process), which fails when the engine took another road
// than asked, and writes its sums into one folder.
void expect_same_bits_on_roads(const std::vector<road_case>& cases) {
  const FreshProcessChildren fresh;
  // The children, fresh processes, find the folder through the environment.
  std::string dir;
  if (const char* set = std::getenv("DIRECT_ROADS_DIR")) {
    dir = set;
  } else {
    char made[] = "/tmp/direct_roads_XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    setenv("DIRECT_ROADS_DIR", made, 1);
    dir = made;
  }
  auto file_of = [&dir](const road_case& c) {
    return dir + "/" + c.road + "_" + std::to_string(c.threads);
  };
  for (const road_case& c : cases) {
    setenv("TOLVEK_SIMD", c.road, 1);
    const std::string file = file_of(c);
    EXPECT_EXIT(std::exit(write_road_sums(c.road, c.threads, file) ? 0 : 3),
                ::testing::ExitedWithCode(0), "")
        << c.road << " on " << c.threads;
  }
  unsetenv("TOLVEK_SIMD");
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string first = read(file_of(cases[0]));
  EXPECT_EQ(first.size(), (2 * 413 + 2 * 132) * sizeof(double));
  std::vector<double> v(first.size() / sizeof(double));
  std::memcpy(v.data(), first.data(), first.size());
  double largest = 0.0;
  for (double x : v) {
    EXPECT_TRUE(std::isfinite(x));
    largest = std::max(largest, std::fabs(x));
  }
  EXPECT_GT(largest, 100.0);
  for (const road_case& c : cases) {
    EXPECT_TRUE(read(file_of(c)) == first) << c.road << " on " << c.threads;
    std::remove(file_of(c).c_str());
  }
  rmdir(dir.c_str());
  unsetenv("DIRECT_ROADS_DIR");
}

// Every road below AVX-512 and every thread count give the scalar bits.
TEST_F(DirectSF, SameBitsOnEveryRoadAndThreadCount) {
  expect_same_bits_on_roads(
      {{"scalar", 1}, {"scalar", 3}, {"sse2", 2}, {"avx2", 1}, {"avx2", 5}});
}

// The AVX-512 road, whose fused multiply-adds tq_turn::product keeps apart,
// gives the scalar bits on one thread and on eight, where the processor has
// it (TOLVEK_SIMD only caps the road: elsewhere it would run the AVX2 road).
TEST_F(DirectSF, SameBitsOnTheAvx512RoadAndThreadCount) {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f"))
    GTEST_SKIP() << "this processor has no AVX-512: TOLVEK_SIMD=avx512 would run the AVX2 road "
                    "(TurnSinCos.EveryLaneWidthGivesTheScalarBits holds the rounding where a "
                    "fused multiply-add can run)";
  expect_same_bits_on_roads({{"scalar", 1}, {"avx512", 1}, {"avx512", 8}});
#else
  GTEST_SKIP() << "the AVX-512 road is one of x86-64";
#endif
}

// Friedel mates are complex conjugates, and the printed form lists every
// reflection.
TEST_F(DirectSF, FriedelMatesAndPrintedList) {
  const fc_ref r = read_fc_ref("1yjp");
  set_up("1yjp", r, "");
  tqrefdata* rd = tq_get_tqrefdata();
  std::vector<double> b;
  const std::vector<double> a = direct_sum(&b);
  for (int i = 0; i < rd->nrefl; ++i) {
    rd->h[i] = -rd->h[i];
    rd->k[i] = -rd->k[i];
    rd->l[i] = -rd->l[i];
  }
  std::vector<double> b2;
  const std::vector<double> a2 = direct_sum(&b2);
  for (int i = 0; i < rd->nrefl; ++i) {
    EXPECT_NEAR(a2[i], a[i], 1e-9 * (1.0 + std::abs(a[i])));
    EXPECT_NEAR(b2[i], -b[i], 1e-9 * (1.0 + std::abs(b[i])));
  }
  const std::string out = captured([] { tq_calc_struct_factor_direct(); });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), rd->nrefl);
  char first[80];
  std::snprintf(first, sizeof first, "%5d %5d %5d   %15.8f  %15.8f \n", rd->h[0], rd->k[0],
                rd->l[0], a2[0], b2[0]);
  EXPECT_EQ(out.substr(0, std::string(first).size()), first);
}

// An index whose square an int does not hold (46,341 and up; files give
// indices up to 2^31) is summed as any other: at 1/d of 1e3 and more every
// form factor and Debye-Waller term has vanished, so A and B are 0 (with
// the square taken in an int, s^2 came out negative and the sums infinite).
// 6c83 has anisotropic atoms, whose exponent takes the indices' products,
// and O-1 atoms, whose form factor holds a Gaussian of negative exponent.
TEST_F(DirectSF, HugeIndicesVanish) {
  const fc_ref r = read_fc_ref("6c83");
  set_up("6c83", r, "");
  tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_GE(rd->nrefl, 3);
  const int huge[3][3] = {{46341, 0, 0}, {-50000, 7, 3}, {2, -2147483647, 1000000}};
  for (int i = 0; i < 3; ++i) {
    rd->h[i] = huge[i][0];
    rd->k[i] = huge[i][1];
    rd->l[i] = huge[i][2];
  }
  std::vector<double> b;
  const std::vector<double> a = direct_sum(&b);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i], 0.0) << rd->h[i] << " " << rd->k[i] << " " << rd->l[i];
    EXPECT_EQ(b[i], 0.0) << rd->h[i] << " " << rd->k[i] << " " << rd->l[i];
  }
  EXPECT_GT(std::hypot(a[3], b[3]), 0.0);
}

// Every atom freed, then the analytic route added into fresh partition-0
// tables whose entries start at `start`; returns the reflection count.
int analytic_into_fresh_tables(double start) {
  molsys* m = tq_get_molsys();
  for (int i = 0; i < m->natom; ++i) m->frzat->frozen[i] = 0;
  const int n = tq_get_tqrefdata()->nrefl;
  tqstructfact* sf = tq_get_tqstructfact();
  tq_new_sftable(&sf->a_raw, 1, "test_a");
  tq_new_sftable(&sf->b_raw, 1, "test_b");
  sf->a_raw.rows[0] = static_cast<double*>(xmalloc(sizeof(double) * n, "test_a"));
  sf->b_raw.rows[0] = static_cast<double*>(xmalloc(sizeof(double) * n, "test_b"));
  sf->a_raw.nrefl = sf->b_raw.nrefl = n;
  for (int i = 0; i < n; ++i) sf->a_raw.rows[0][i] = sf->b_raw.rows[0][i] = start;
  tq_calc_struct_factor_by_analytic(0);
  return n;
}

// The analytic route (exponential and sine/cosine tables) follows the exact
// sum to the tables' resolution, isotropic and anisotropic; it adds into the
// partition's raw arrays and leaves out atoms of zero occupancy and fixed
// atoms.
TEST_F(DirectSF, AnalyticFollowsTheExactSum) {
  for (const char* model : {"1cbs", "6c83"}) {
    SCOPED_TRACE(model);
    tq_renew_tolvek();
    const fc_ref r = read_fc_ref(model);
    set_up(model, r, "ATMF H 5 C 5 N 5 O 5 S 5 P 5\n");
    tq_run_tqexptab_checker();
    // Geometry frozen and nothing refined makes every atom fixed; free them.
    molsys* m = tq_get_molsys();
    ASSERT_TRUE(m->frzat && m->frzat->frozen);
    const int n = analytic_into_fresh_tables(1.0);
    const tqstructfact* sf = tq_get_tqstructfact();
    std::vector<double> a(n), b(n), b_exact;
    for (int i = 0; i < n; ++i) {
      a[i] = sf->a_raw.rows[0][i] - 1.0;
      b[i] = sf->b_raw.rows[0][i] - 1.0;
    }
    const std::vector<double> a_exact = direct_sum(&b_exact);
    double num = 0.0, den = 0.0;
    for (int i = 0; i < n; ++i) {
      num += std::abs(cplx(a[i], b[i]) - cplx(a_exact[i], b_exact[i]));
      den += std::abs(cplx(a_exact[i], b_exact[i]));
    }
    EXPECT_LT(num / den, 2e-4);

    // Zero occupancy everywhere, or every atom fixed: nothing is added.
    tqatomocc* occ = tq_get_tqatomocc();
    std::vector<double> keep(occ->occupancy, occ->occupancy + m->natom);
    for (int i = 0; i < m->natom; ++i) occ->occupancy[i] = 0.0;
    for (int i = 0; i < n; ++i) sf->a_raw.rows[0][i] = sf->b_raw.rows[0][i] = 0.0;
    tq_calc_struct_factor_by_analytic(0);
    for (int i = 0; i < m->natom; ++i) occ->occupancy[i] = keep[i];
    for (int i = 0; i < m->natom; ++i) m->frzat->frozen[i] = 1;
    tq_calc_struct_factor_by_analytic(0);
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
      sum += std::abs(sf->a_raw.rows[0][i]) + std::abs(sf->b_raw.rows[0][i]);
    EXPECT_EQ(sum, 0.0);
  }
}

// Both roads keep one rule for a form-factor row: an O-1 atom at B 0 (and
// one carrying a U, whose row's exponents are its own) holds a Gaussian of
// negative exponent, -0.014, which grows with resolution; the analytic road
// sums it as the exact sum does (clamped at s = 0 it was off by a tenth of
// |F| at 0.5 A).
TEST_F(DirectSF, AnalyticKeepsTheExactSumsFormFactorRule) {
  const std::string dir = ::testing::TempDir();
  const std::string table = dir + "/o_minus_" + std::to_string(getpid()) + ".table";
  const std::string refl = dir + "/o_minus_" + std::to_string(getpid()) + ".hkl";
  {
    std::ofstream t(table);
    t << "PIECE A\n1.1 2.3 3.7 0 1 -1 8 0 0 1.52\n"
         "4.2 6.1 1.9 0 1 -1 8 0 0 1.52 0.01 0.012 0.008 0.001 0 0.002\n";
    std::ofstream h(refl);
    for (int i = 0; i <= 20; ++i)
      for (int j = -20; j <= 20; ++j)
        for (int k = -20; k <= 20; ++k)
          if ((i > 0 || j > 0 || (j == 0 && k > 0)) && i * i + j * j + k * k <= 400)
            h << "HKL" << std::setw(4) << i << std::setw(4) << j << std::setw(4) << k
              << "   100.0     1.0     0.0  1.0000\n";
  }
  load_table(table);
  run_sections("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXFOR\nXEND\nXCRY\n"
               "SPGN P 1\nCELL 10 10 10 90 90 90\nRESO 0.49 100\nread refl hkl file \"" +
               refl + "\" coid FOBS SIGF\nXEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  tq_run_tqexptab_checker();
  const int n = analytic_into_fresh_tables(0.0);
  ASSERT_GT(n, 10000);
  const tqstructfact* sf = tq_get_tqstructfact();
  std::vector<double> b_exact;
  const std::vector<double> a_exact = direct_sum(&b_exact);
  double num = 0.0, den = 0.0;
  for (int i = 0; i < n; ++i) {
    const cplx exact(a_exact[i], b_exact[i]);
    num += std::abs(cplx(sf->a_raw.rows[0][i], sf->b_raw.rows[0][i]) - exact);
    den += std::abs(exact);
  }
  EXPECT_LT(num / den, 2e-4);
  std::remove(table.c_str());
  std::remove(refl.c_str());
}

// Images of a point inside a box: every operator's image of a point, in a
// box of one whole cell; a thin box takes only some.
TEST_F(DirectSF, SymmetryImagesInABox) {
  run_sections("XCRY\nSPGN P 21 21 21\nCELL 40 50 60 90 90 90\nXEND\n");
  double x[4], y[4], z[4];
  int count = -1;
  const double cell[6] = {0, 1, 0, 1, 0, 1};
  tq_popup_ualist_into_box(0.1, 0.2, 0.3, cell, &count, x, y, z);
  EXPECT_EQ(count, 4);
  for (int i = 0; i < count; ++i) {
    EXPECT_GE(x[i], 0.0);
    EXPECT_LT(x[i], 1.0);
  }
  const double thin[6] = {0.0, 0.2, 0, 1, 0, 1};
  tq_popup_ualist_into_box(0.1, 0.2, 0.3, thin, &count, x, y, z);
  EXPECT_EQ(count, 1);  // x images 0.1, 0.4, 0.9, 0.6
  EXPECT_DOUBLE_EQ(x[0], 0.1);
}

TEST_F(DirectSF, MissingRecordsStop) {
  tq_delete_molsys();
  EXPECT_FATAL(tq_calc_struct_factor_direct(),
               "tq_calc_struct_factor_direct\\(\\):\nmolsys object has not been created yet");
  EXPECT_FATAL(tq_calc_struct_factor_by_analytic(0),
               "tq_calc_struct_factor_by_analytic\\(\\):\nmolsys object has not been created yet");
  tq_delete_tqspg();
  EXPECT_FATAL(
      {
        double v[1];
        int c;
        tq_popup_ualist_into_box(0, 0, 0, v, &c, v, v, v);
      },
      "tq_popup_ualist_into_box\\(\\):\nTolvek: space group object has not been created yet");
}

}  // namespace

namespace {

// REPL gives weight 0 to the reflections the other file lacks while the
// section runs; XEND puts the weights back. A CALC leaves the scale-refit
// request and the target-dispatch switch as they were.
class XfccSection : public EngineTest {};

TEST_F(XfccSection, ReplaceZeroesMissingWeightsUntilXend) {
  load_table(model_data("1cbs.table"));
  const std::string mtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
  // The current data: every index up to 9 on each axis; the MTZ lacks the
  // systematic absences among them (h00 with h odd, ...).
  const std::string hkl =
      std::string(::testing::TempDir()) + "/xfcc_w_" + std::to_string(getpid()) + ".hkl";
  {
    FILE* f = std::fopen(hkl.c_str(), "w");
    for (int h = 0; h < 10; ++h)
      for (int k = 0; k < 10; ++k)
        for (int l = 0; l < 10; ++l)
          if (h + k + l > 0)
            std::fprintf(f, "HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n", h, k, l, 100.0, 1.0, 0.0, 1.0);
    std::fclose(f);
  }
  run_sections(
      "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.5 50\n"
      "read refl hkl file \"" +
      hkl +
      "\" coid FOBS SIGF\nXEND\n"
      "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXFOR\nXEND\nXGRI\nXEND\n"
      "XFFT\nXEND\n");
  tqscale* sc = tq_get_tqscale();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  sc->update_overallscale = 7;
  tf->calc_derivatives = 3;
  run_sections("XFCC\nCALC\nXEND\n");
  EXPECT_EQ(sc->update_overallscale, 7);
  EXPECT_EQ(tf->calc_derivatives, 3);
  tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_GT(rd->nrefl, 900);
  ASSERT_NE(rd->WT, nullptr);
  const std::vector<double> a0(tq_get_tqstructfact()->a_raw.rows[0],
                               tq_get_tqstructfact()->a_raw.rows[0] + rd->nrefl);

  // REPL alone, as the section runs it: the weights of the indices the file
  // lacks drop to 0, the others take the file's FC.
  tq_set_parser_from_text(
      std::vector<std::string>{"REPL FCALC WITH FC FROM mtz file \"" + mtz + "\" coid FC=FC"}, 0);
  std::string cmd;
  tq_get_tolvek_cmd_word(cmd);
  tq_xfc_replace_ctrl();
  tq_reset_tqparser();
  // Beyond 8 A and the absences: the file lacks about a quarter.
  int zero = 0, changed = 0;
  for (int i = 0; i < rd->nrefl; ++i) {
    zero += rd->WT[i] == 0.0f;
    const bool same = tq_get_tqstructfact()->a_raw.rows[0][i] == a0[i];
    changed += !same;
    if (rd->WT[i] == 0.0f) {
      EXPECT_TRUE(same) << i;
    }
  }
  EXPECT_GT(zero, 10);
  EXPECT_GT(changed, rd->nrefl / 2);

  // Through the section the weights come back at XEND.
  for (int i = 0; i < rd->nrefl; ++i) rd->WT[i] = 1.0f;
  run_sections("XFCC\nREPL FC WITH FC FROM mtz file \"" + mtz + "\" coid FC=FC\nXEND\n");
  for (int i = 0; i < rd->nrefl; ++i) EXPECT_EQ(rd->WT[i], 1.0f) << i;
}

}  // namespace
