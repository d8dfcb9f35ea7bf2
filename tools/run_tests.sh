#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a normal
# build, and an AddressSanitizer + UndefinedBehaviorSanitizer build. Both
# builds treat warnings as errors (-DWERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh test
jobs=$(nproc)
bash tools/build.sh build -DBUILD_TESTING=ON -DWERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"
bash tools/build.sh build-asan -DSANITIZE=ON -DBUILD_TESTING=ON -DWERROR=ON
ctest --test-dir build-asan --output-on-failure -j "$jobs"
