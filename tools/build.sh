#!/usr/bin/env bash
# tools/build.sh DIR [extra cmake args...]: configure and build into DIR.
# BUILD_JOBS=N builds on N parallel jobs (default: every core); BUILD_TARGETS="a b"
# builds those targets only (default: all).
# The configure and build lines go to DIR.configure.log and DIR.build.log;
# the build shows its progress as one bar, and a failed step shows the log's tail.
set -euo pipefail
dir=$1; shift
jobs=${BUILD_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "tools/build.sh: BUILD_JOBS must be a whole number of jobs, 1 or more (got '$jobs')" >&2
  exit 2
fi
cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }

log=$dir.build.log
# Ninja starts each step's line with "[done/total]": one '#' a twentieth done.
progress() {
  local line shown=0 step=0 want
  printf 'building %s on %s jobs [' "$dir" "$jobs"
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([1-9][0-9]*)\] ]]; then
      step=${BASH_REMATCH[1]}
      want=$(( 20 * step / BASH_REMATCH[2] ))
      while (( shown < want )); do printf '#'; shown=$((shown + 1)); done
    fi
  done
  if (( step == 0 )); then
    printf '####################] up to date\n'
  else
    while (( shown < 20 )); do printf ' '; shown=$((shown + 1)); done
    printf '] %s steps\n' "$step"
  fi
}
set +e
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}" 2>&1 | tee "$log" | progress
rc=${PIPESTATUS[0]}
set -e
if (( rc != 0 )); then
  echo "build failed (status $rc); the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit "$rc"
fi
