#!/usr/bin/env bash
# tools/install_deps.sh run|test: installs what the programs need (run) or what
# the build of every test and the reference tools need as well (test), on
# Debian 12. Safe to run again: only missing packages are installed.
set -euo pipefail
what=${1:-test}
# The programs: compiler, build tools, LAPACK for the engine (with gfortran
# for the Fortran runtime's archive: the programs link LAPACK statically),
# gemmi's C++ headers (with PEGTL and zlib) for the engine's model file reader,
# Python headers for the varnosk module.
pkgs=(g++ cmake ninja-build pkg-config liblapack-dev libblas-dev gfortran gemmi-dev
      tao-pegtl-dev zlib1g-dev python3-dev)
case "$what" in
  run) ;;
  # Tests: GoogleTest, pytest, and the independent tools tests compare against.
  test) pkgs+=(libgtest-dev python3-pytest python3-numpy python3-scipy python3-gemmi gemmi
               openbabel python3-rdkit python3-cctbx) ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
