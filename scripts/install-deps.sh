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
  # the Debian package (dpkg-shlibdeps) and its test: man, and the shells it completes for
  dpkg-dev man-db bash-completion zsh fish
  # the real TCP path of bench/bench_realpath.py: namespaces, taps, delay, loss, rate,
  # and a ping beside the chain
  iproute2 vde-switch vde-wirefilter iputils-ping
  # fuzzing
  clang-14 libclang-rt-14-dev
  # the portable build (preset posix): clang 14 with libc++, as on macOS
  libc++-14-dev libc++abi-14-dev
)

# bash: the scripts need 4.3 or newer (macOS has 3.2); coreutils: nproc and
# timeout; llvm: clang with libFuzzer (Apple's clang has none).
brew_packages=(bash coreutils cmake pkg-config curl gumbo-parser zlib googletest openssl@3
  qpdf poppler img2pdf python llvm nginx fish)

# The test site's packages, for the project's own virtual environment where the
# system's Python takes no packages (Homebrew's refuses pip --user). hypercorn is
# pinned: tests/site/testsite.py patches its internals as in this version (Debian
# 12's python3-hypercorn), and h2 with it; pytest and Pillow as the Python at hand
# takes them.
venv_packages=(hypercorn==0.13.2 h2==4.1.0 pytest pillow)

if [[ "$(uname -s)" == "Darwin" ]]; then
  brew install "${brew_packages[@]}"
  root="$(cd "$(dirname "$0")/.." && pwd)"
  if [[ ! -x "$root/.venv/bin/python3" ]]; then
    "$(brew --prefix python)/bin/python3" -m venv "$root/.venv"
  fi
  "$root/.venv/bin/python3" -m pip install -q "${venv_packages[@]}"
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
