#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a normal
# build, and an AddressSanitizer + UndefinedBehaviorSanitizer build. Both
# builds treat warnings as errors (-DWERROR=ON). The numeric tests run once
# more on the scalar and SSE2 roads of the vector kernels (TOLVEK_SIMD), and
# a ThreadSanitizer build runs the tests of the worker threads.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh test
jobs=$(nproc)
bash tools/build.sh build -DBUILD_TESTING=ON -DWERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"
# The tests of the kernels with vector roads: the transform, the density's
# rows, the line count, the structure factors (with the default-settings Fc
# tables against the exact sums) and the scaling target's pairs.
numeric='^engine_(crystal\.(FftTransform|FftPasses)\.|model\.((DensityRows|DensityXMajor|AtomBoxDensity|SfFft|DirectSF|BulkSolvent)\.|FcDefaults_)|reflections\.(TextLines|EngineTest\.Hkl)|scaling\.Scaling\.)'
for road in scalar sse2; do
  echo "The numeric tests with TOLVEK_SIMD=$road"
  TOLVEK_SIMD=$road ctest --test-dir build -R "$numeric" --output-on-failure -j "$jobs"
done
bash tools/build.sh build-asan -DSANITIZE=ON -DBUILD_TESTING=ON -DWERROR=ON
ctest --test-dir build-asan --output-on-failure -j "$jobs"
# The tests that compare results on several thread counts and those of the
# threads themselves, under ThreadSanitizer (no forks: the sanitizer does not
# follow a child that starts threads).
threaded='^engine_[a-z]+\..*(Thread|MemoisedEvaluationsEqualFreshOnes)'
BUILD_TARGETS="engine_core_tests engine_crystal_tests engine_model_tests engine_reflections_tests
  engine_scaling_tests engine_maps_tests" \
  bash tools/build.sh build-tsan -DSANITIZE=thread -DBUILD_TESTING=ON -DWERROR=ON
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -R "$threaded" -E 'Fork|HklFirstBadLine|ThreadCores|ModelRouteEqualOnThreads' \
  --output-on-failure -j "$jobs"
