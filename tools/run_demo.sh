#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the three programs on shipped samples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
bash tools/build.sh build
export VEYLA_DATA=$PWD/data
mkdir -p out
echo "== tolvekmap"
build/tolvekmap/tolvekmap --help
