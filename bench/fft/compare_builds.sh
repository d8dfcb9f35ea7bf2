#!/usr/bin/env bash
# The engine's FFT in two build trees side by side (say main's and a branch's):
# builds bench/fft/fft_ab.cpp against each engine library, runs the two in
# turn ROUNDS times so that a change in machine load hits both, and prints
# per case the median over the rounds of each build and the ratio new / base.
# Run: bash bench/fft/compare_builds.sh BASE_BUILD NEW_BUILD [ROUNDS] [REPS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
base=$(cd "${1:?usage: compare_builds.sh BASE_BUILD NEW_BUILD [ROUNDS] [REPS]}" && pwd)
new=$(cd "${2:?usage: compare_builds.sh BASE_BUILD NEW_BUILD [ROUNDS] [REPS]}" && pwd)
rounds=${3:-5}
reps=${4:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for which in base new; do
  build=${!which}
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  cmake --build "$build" --target tolvek_engine -j 3 > /dev/null
  g++ -std=c++20 -O2 -g -I"$src/engine" "$here/fft_ab.cpp" "$build/engine/libtolvek_engine.a" \
    -o "$work/$which"
done
for ((r = 0; r < rounds; r++)); do
  "$work/base" "$reps" > "$work/base.$r"
  "$work/new" "$reps" > "$work/new.$r"
done
/usr/bin/python3 - "$work" "$rounds" <<'PY'
import statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def table(which):
    rows = {}
    for r in range(rounds):
        for line in open(f"{work}/{which}.{r}"):
            *name, ms = line.split()
            rows.setdefault(" ".join(name), []).append(float(ms))
    return rows
base, new = table("base"), table("new")
print(f"{'case':34} {'base ms':>9} {'new ms':>9} {'new/base':>8}")
for name in base:
    b, n = statistics.median(base[name]), statistics.median(new[name])
    print(f"{name:34} {b:9.2f} {n:9.2f} {n / b:8.3f}")
PY
