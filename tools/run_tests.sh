#!/usr/bin/env bash
# Installs the dependencies, then builds three trees and runs their tests,
# every build treating warnings as errors (-DWERROR=ON):
#   build       the normal tree: every test, then the numeric tests once more
#               on the scalar and SSE2 roads of the vector kernels (TOLVEK_SIMD);
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: every test again,
#               for reads and writes out of bounds, use after free, leaks,
#               overflows and other undefined behaviour;
#   build-tsan  ThreadSanitizer: the tests of the worker threads and those that
#               compare results on several thread counts, for data races.
# The sanitizer trees leave out the benchmark programs, which no test runs.
# BUILD_JOBS=N caps both the builds and the tests at N parallel jobs (default:
# every core). Each stage says its time when it ends, and the times of them all
# are said again at the end. A compiler cache (ccache) is used where installed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BUILD_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "tools/run_tests.sh: BUILD_JOBS must be a whole number of jobs, 1 or more (got '$jobs')" >&2
  exit 2
fi
export BUILD_JOBS=$jobs
if command -v ccache > /dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  # The test binaries' precompiled headers: without these the cache passes
  # over every file that uses one.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi

times=()
started=$(date +%s)
# stage NAME COMMAND...: runs the command and says how long it took.
stage() {
  local name=$1 t0 t1
  shift
  t0=$(date +%s)
  "$@"
  t1=$(date +%s)
  times+=("$(printf '%-38s %5d s' "$name" $((t1 - t0)))")
  echo "== $name: $((t1 - t0)) s"
}

stage "dependencies" bash tools/install_deps.sh test
stage "build (normal)" bash tools/build.sh build -DBUILD_TESTING=ON -DWERROR=ON
stage "tests (normal)" ctest --test-dir build --output-on-failure -j "$jobs"
# The tests of the kernels with vector roads: the transform, the density's
# rows, the line count, the structure factors (with the default-settings Fc
# tables against the exact sums) and the scaling target's pairs.
numeric='^engine_(crystal\.(FftTransform|FftPasses)\.|model\.((DensityRows|DensityXMajor|AtomBoxDensity|SfFft|DirectSF|BulkSolvent)\.|FcDefaults_)|reflections\.(TextLines|EngineTest\.Hkl)|scaling\.Scaling\.)'
for road in scalar sse2; do
  stage "numeric tests (TOLVEK_SIMD=$road)" \
    env TOLVEK_SIMD=$road ctest --test-dir build -R "$numeric" --output-on-failure -j "$jobs"
done
stage "build (ASan + UBSan)" \
  bash tools/build.sh build-asan -DSANITIZE=ON -DBUILD_TESTING=ON -DWERROR=ON
# The sanitizer trees' tests take the normal tree's times as their first
# guess, so that CTest starts the longest first there too.
for tree in build-asan build-tsan; do
  if [[ -f build/Testing/Temporary/CTestCostData.txt && ! -f $tree/Testing/Temporary/CTestCostData.txt ]]; then
    mkdir -p "$tree/Testing/Temporary"
    cp build/Testing/Temporary/CTestCostData.txt "$tree/Testing/Temporary/"
  fi
done
stage "tests (ASan + UBSan)" ctest --test-dir build-asan --output-on-failure -j "$jobs"
# The tests that compare results on several thread counts and those of the
# threads themselves, under ThreadSanitizer (no forks: the sanitizer does not
# follow a child that starts threads), and the two-grid road's job sequences
# (tolvek_script on one to three threads).
threaded='^engine_[a-z]+\..*(Thread|MemoisedEvaluationsEqualFreshOnes|JobSequences_two_grid)'
stage "build (TSan)" env BUILD_TARGETS="engine_core_tests engine_crystal_tests engine_model_tests
  engine_reflections_tests engine_scaling_tests engine_maps_tests tolvek_script" \
  bash tools/build.sh build-tsan -DSANITIZE=thread -DBUILD_TESTING=ON -DWERROR=ON
stage "tests (TSan)" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -R "$threaded" -E 'Fork|HklFirstBadLine|ThreadCores|ModelRouteEqualOnThreads' \
  --output-on-failure -j "$jobs"

echo "== the stages' times (on $jobs jobs):"
printf '   %s\n' "${times[@]}"
echo "   $(printf '%-38s %5d s' "all" $(($(date +%s) - started)))"
