// The one processor check: the widest instruction set the vector kernels
// may take (the transform's block passes, the density's rows, the scaling
// target's pair terms), the processor's best unless TOLVEK_SIMD caps it.
// The cap lets a test run the narrower roads on any machine: every road
// gives the numbers its kernels' comments promise.
#include <cstdlib>
#include <cstring>

#include "core/core.hpp"

namespace {

tq_simd processor_best() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return tq_simd::avx512;
  if (__builtin_cpu_supports("avx2")) return tq_simd::avx2;
  return tq_simd::sse2;  // every x86-64 processor has it
#else
  return tq_simd::scalar;
#endif
}

struct simd_word {
  const char* word;
  tq_simd level;
};
constexpr simd_word kWords[] = {{"scalar", tq_simd::scalar},
                                {"sse2", tq_simd::sse2},
                                {"avx2", tq_simd::avx2},
                                {"avx512", tq_simd::avx512}};

tq_simd chosen_level() {
  const tq_simd best = processor_best();
  const char* e = std::getenv("TOLVEK_SIMD");
  if (e == nullptr || *e == '\0') return best;
  for (const simd_word& w : kWords)
    if (std::strcmp(e, w.word) == 0) return w.level < best ? w.level : best;
  tq_warn("TOLVEK_SIMD=\"%.40s\" is not one of scalar, sse2, avx2, avx512; using %s", e,
          tq_simd_name(best));
  return best;
}

}  // namespace

tq_simd tq_simd_level() {
  static const tq_simd level = chosen_level();
  return level;
}

const char* tq_simd_name(tq_simd level) {
  for (const simd_word& w : kWords)
    if (w.level == level) return w.word;
  return "scalar";
}
