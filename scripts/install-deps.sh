#!/usr/bin/env bash
# Installs everything needed to build vellix and run its tests.
# Safe to run again: package managers skip what is already there.
set -euo pipefail

debian_packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev libgumbo-dev zlib1g-dev
  googletest libgtest-dev
  # test and benchmark tools
  openssl curl qpdf poppler-utils img2pdf time
  python3 python3-pytest python3-hypercorn python3-h2 python3-pil
  # a real web server for the end-to-end tests and the download benchmark
  nginx-light
  # the real TCP path of bench/bench_realpath.py: namespaces, taps, delay, loss, rate
  iproute2 vde-switch vde-wirefilter
  # fuzzing
  clang-14 libclang-rt-14-dev
)

brew_packages=(cmake pkg-config curl gumbo-parser zlib googletest openssl
  qpdf poppler img2pdf python pillow llvm nginx)

if [[ "$(uname -s)" == "Darwin" ]]; then
  brew install "${brew_packages[@]}"
  python3 -m pip install --user pytest hypercorn h2
  exit 0
fi

sudo_cmd=()
if [[ "$(id -u)" != "0" ]]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
