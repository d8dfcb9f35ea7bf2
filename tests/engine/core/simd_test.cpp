// TOLVEK_SIMD caps the instruction set of the kernels with vector roads: each
// word gives its level, never above the processor's; an empty value caps
// nothing; another value is warned about and leaves the processor's best.
// The level is asked once a process, so each case runs in a fresh one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine_test_util.hpp"

namespace {

tq_simd processor_best() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx512f")) return tq_simd::avx512;
  if (__builtin_cpu_supports("avx2")) return tq_simd::avx2;
  return tq_simd::sse2;
#else
  return tq_simd::scalar;
#endif
}

TEST(SimdLevel, TheSwitchCapsTheProcessorsBest) {
  const FreshProcessChildren fresh;
  const tq_simd best = processor_best();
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
    if (c.value)
      setenv("TOLVEK_SIMD", c.value, 1);
    else
      unsetenv("TOLVEK_SIMD");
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

}  // namespace
