#!/usr/bin/env bash
# Installs what the build, the demo run and the tests need (Debian 12). Safe to run again.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libgtest-dev liblapack-dev libblas-dev python3-dev
      python3-pytest python3-numpy python3-scipy python3-gemmi gemmi openbabel python3-rdkit)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
