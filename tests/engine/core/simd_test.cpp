// TOLVEK_SIMD caps the instruction set of the kernels with vector roads: each
// word gives its level, never above what the processor has; an empty value
// caps nothing; another value is warned about and leaves the processor's
// best. The processor's best is read here from the flags the system lists
// for it (/proc/cpuinfo), and every road the switch can choose gives the same
// transform. The level is asked once a process, so each case runs in a fresh
// one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/fft.hpp"
#include "engine_test_util.hpp"

namespace {

// The widest set the vector kernels know of among the flags the system lists
// for the processor; null when the system lists none (not Linux, or not x86).
const tq_simd* listed_best() {
  static const tq_simd* best = [] () -> const tq_simd* {
    static tq_simd level;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("flags", 0) != 0) continue;
      std::istringstream words(line.substr(line.find(':') + 1));
      bool sse2 = false, avx2 = false, avx512 = false;
      for (std::string w; words >> w;) {
        sse2 |= w == "sse2";
        avx2 |= w == "avx2";
        avx512 |= w == "avx512f";
      }
      level = avx512 ? tq_simd::avx512 : avx2 ? tq_simd::avx2 : sse2 ? tq_simd::sse2
                                                                  : tq_simd::scalar;
      return &level;
    }
    return nullptr;
  }();
  return best;
}

void set_switch(const char* value) {
  if (value)
    setenv("TOLVEK_SIMD", value, 1);
  else
    unsetenv("TOLVEK_SIMD");
}

TEST(SimdLevel, TheSwitchCapsTheProcessorsBest) {
  const FreshProcessChildren fresh;
  if (!listed_best()) GTEST_SKIP() << "the system lists no processor flags";
  const tq_simd best = *listed_best();
  auto capped = [best](tq_simd s) { return s < best ? s : best; };
  struct Case {
    const char* value;  // null: unset
    tq_simd want;
    bool warns;
  } cases[] = {
      {nullptr, best, false},
      {"", best, false},
      {"scalar", tq_simd::scalar, false},
      {"sse2", capped(tq_simd::sse2), false},
      {"avx2", capped(tq_simd::avx2), false},
      {"avx512", best, false},
      {"AVX2", best, true},
      {"avx", best, true},
      {"sse2 ", best, true},
  };
  for (const Case& c : cases) {
    set_switch(c.value);
    const std::string want_said =
        c.warns ? "Warning: TOLVEK_SIMD=\"" + std::string(c.value) +
                      "\" is not one of scalar, sse2, avx2, avx512; using " + tq_simd_name(best) +
                      "\n"
                : "";
    // The child says what it was told on the warning path by its status: 3
    // for another text than the one wanted.
    EXPECT_EXIT(
        {
          std::string said;
          tq_set_warning_sink([&said](const std::string& line) { said += line; });
          const int level = static_cast<int>(tq_simd_level());
          std::exit(said == want_said ? 10 + level : 3);
        },
        ::testing::ExitedWithCode(10 + static_cast<int>(c.want)), "")
        << (c.value ? c.value : "(unset)");
  }
  unsetenv("TOLVEK_SIMD");
}

// Each road the switch can choose on this processor transforms the same grid
// (the real-to-half-spectrum transform, whose block passes have a road per
// level) to within rounding: a road that drops or misplaces a lane differs by
// the size of the values.
using SimdRoads = EngineTest;  // the transform's plans are engine records

TEST_F(SimdRoads, EveryRoadGivesTheSameTransform) {
  const FreshProcessChildren fresh;
  // The children write their results into one folder: a child runs this body
  // again from the start, so the folder is passed in the environment.
  const char* dir = std::getenv("SIMD_ROADS_DIR");
  if (!dir) {
    static char made[] = "/tmp/simd_roads_XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    setenv("SIMD_ROADS_DIR", made, 1);
    dir = made;
  }
  const int n1 = 12, n2 = 10, n3 = 18;  // a row of 18 fills no vector evenly
  std::vector<double> grid(static_cast<size_t>(n1) * n2 * n3);
  std::mt19937 rng(85);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (double& v : grid) v = u(rng);
  if (!listed_best()) GTEST_SKIP() << "the system lists no processor flags";
  const int best = static_cast<int>(*listed_best());
  const char* words[] = {"scalar", "sse2", "avx2", "avx512"};
  for (int road = 0; road < 4; ++road) {
    set_switch(words[road]);
    const std::string file = std::string(dir) + "/" + words[road];
    EXPECT_EXIT(
        {
          const int level = static_cast<int>(tq_simd_level());
          std::vector<double> edge(2 * static_cast<size_t>(n1) * n2);
          tq_fft_real_packed_half_3d(n1, n2, n3, grid.data(), edge.data());
          FILE* f = std::fopen(file.c_str(), "wb");
          const bool ok = f && std::fwrite(grid.data(), sizeof(double), grid.size(), f) ==
                                   grid.size() &&
                          std::fwrite(edge.data(), sizeof(double), edge.size(), f) == edge.size();
          if (f) std::fclose(f);
          std::exit(ok ? 10 + level : 3);
        },
        ::testing::ExitedWithCode(10 + std::min(road, best)), "")
        << words[road];
  }
  unsetenv("TOLVEK_SIMD");
  auto read = [&](const char* w) {
    std::vector<double> v(grid.size() + 2 * static_cast<size_t>(n1) * n2);
    FILE* f = std::fopen((std::string(dir) + "/" + w).c_str(), "rb");
    const size_t got = f ? std::fread(v.data(), sizeof(double), v.size(), f) : 0;
    if (f) std::fclose(f);
    EXPECT_EQ(got, v.size()) << w;
    return v;
  };
  const std::vector<double> scalar = read("scalar");
  double largest = 0.0;
  for (double v : scalar) largest = std::max(largest, std::fabs(v));
  ASSERT_GT(largest, 1.0);
  for (int r = 1; r <= best; ++r) {
    const std::vector<double> road = read(words[r]);
    double worst = 0.0;
    for (size_t i = 0; i < road.size(); ++i) worst = std::max(worst, std::fabs(road[i] - scalar[i]));
    EXPECT_LE(worst, 1e-12 * largest) << words[r] << " against scalar";
  }
  for (const char* w : words) std::remove((std::string(dir) + "/" + w).c_str());
  rmdir(dir);
}

}  // namespace
