#!/usr/bin/env bash
# Installs everything needed to build vellix and run its tests.
# Safe to run again: package managers skip what is already there.
set -euo pipefail

debian_packages=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev libgumbo-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev
  # test and benchmark tools
  openssl curl qpdf poppler-utils img2pdf time
  python3 python3-pytest python3-hypercorn python3-h2 python3-pil
  # a real web server for the end-to-end tests and the download benchmark
  nginx-light
  # the Debian package (dpkg-shlibdeps, dpkg-buildflags, lintian) and its test: man, the
  # shells it completes for, and a terminal to press Tab in
  dpkg-dev lintian man-db bash-completion zsh fish tmux
  # the real TCP path of bench/bench_realpath.py: namespaces, taps, delay, loss, rate,
  # and a ping beside the chain
  iproute2 vde-switch vde-wirefilter iputils-ping
  # fuzzing, and the portable build (preset posix: clang with libc++, as on macOS). The
  # unversioned names are the release's own LLVM (14 on Debian 12, 19 on Debian 13), so
  # the same list holds on both; the scripts find clang by its plain name too.
  clang libclang-rt-dev libc++-dev libc++abi-dev
  # scripts/complexity.sh (the ctest `complexity`): the release's own clang-tidy
  clang-tidy
)

# bash: the scripts need 4.3 or newer (macOS has 3.2); coreutils: nproc and
# timeout; llvm: clang with libFuzzer (Apple's clang has none); openssl@3: the test
# site's certificates (macOS's own openssl is LibreSSL, without -addext); tmux: the
# completion tests' terminal.
brew_packages=(bash coreutils cmake pkg-config curl gumbo-parser zlib googletest openssl@3
  qpdf poppler img2pdf python@3.11 llvm nginx fish tmux)

# The test site's packages, for the project's own virtual environment where the
# system's Python takes no packages (Homebrew's refuses pip --user). The set is the one
# Debian 12 runs the tests with, on the same Python (3.11): tests/site/hypercornpatch.py
# patches hypercorn's internals as in 0.13.2, and that release, older than Python 3.12,
# has never been run here on a newer one, so the virtual environment is made with
# Homebrew's python@3.11, not its current python. pytest and Pillow as that Python
# takes them.
venv_python=python@3.11
venv_packages=(hypercorn==0.13.2 h2==4.1.0 h11==0.14.0 hpack==4.0.0 hyperframe==6.0.0
  priority==2.0.0 wsproto==1.2.0 toml==0.10.2 pytest pillow)

if [[ "$(uname -s)" == "Darwin" ]]; then
  if ! command -v brew >/dev/null; then
    # Homebrew's own installer puts brew where no login shell looks until its
    # `brew shellenv` has been added to the shell's profile.
    for brew in /opt/homebrew/bin/brew /usr/local/bin/brew; do
      if [[ -x "$brew" ]]; then
        echo "$0: Homebrew is installed ($brew) but not on PATH. Run" >&2
        echo "  eval \"\$($brew shellenv)\"" >&2
        echo "here, add that line to ~/.zprofile for new shells, and run $0 again." >&2
        exit 1
      fi
    done
    echo "$0: needs Homebrew (https://brew.sh) to install the build and test tools;" \
      "install it, then run $0 again." >&2
    exit 1
  fi
  brew install "${brew_packages[@]}"
  root="$(cd "$(dirname "$0")/.." && pwd)"
  python="$(brew --prefix "$venv_python")/bin/python3.11"
  if [[ -x "$root/.venv/bin/python3" ]] &&
    ! "$root/.venv/bin/python3" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
    # Made by an earlier version of this script with another Python: made again.
    rm -rf "$root/.venv"
  fi
  if [[ ! -x "$root/.venv/bin/python3" ]]; then
    "$python" -m venv "$root/.venv"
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
