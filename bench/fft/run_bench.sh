#!/usr/bin/env bash
# FFT benchmark: the engine's 3-D transforms against FFTW on map-sized grids.
# Builds bench/fft/fft_bench.cpp against the engine library of a build tree
# (never part of a deliverable) and runs it once; every row is one size, all
# timed in the same process, medians over REPS runs.
# Run: bash bench/fft/run_bench.sh BUILD_DIR [REPS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run_bench.sh BUILD_DIR [REPS]}" && pwd)
reps=${2:-7}
cmake --build "$build" --target tolvek_engine -j 4 > /dev/null
exe="$build/fft_bench"
g++ -std=c++20 -O2 -g -I"$root/engine" "$here/fft_bench.cpp" \
  "$build/engine/libtolvek_engine.a" -lfftw3 -llapack -lblas -o "$exe"
"$exe" "$reps"
