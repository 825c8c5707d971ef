#!/usr/bin/env bash
# Installs what is needed, builds vellix and runs the whole test suite: once on the
# release build; once on the portable build (preset posix: clang with libc++, found by
# its plain name as on a Mac, and no Linux- or glibc-only facility, so that the paths
# other systems take run here too; on other systems the release build is that one);
# once more under AddressSanitizer
# and UndefinedBehaviorSanitizer; then every fuzz target for a short while. Compiler
# warnings are errors in these builds. Any failure or finding fails the script.
#
#   bash scripts/test.sh            everything
#   bash scripts/test.sh --quick    the release suite only
#
# VELLIX_JOBS caps the parallel build and test jobs (default: the number of CPUs);
# VELLIX_FUZZ_SECONDS sets the time per fuzz target (default 30).
set -euo pipefail

# Before anything needs a newer bash: on a fresh Mac this installs it.
if [[ -z "${VELLIX_DEPS_INSTALLED:-}" ]]; then
  bash "$(dirname "$0")/install-deps.sh"
  export VELLIX_DEPS_INSTALLED=1
fi
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

jobs="${VELLIX_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}"
# The end-to-end suites start servers and time retries; leave them some headroom.
test_jobs=$((jobs > 8 ? 8 : jobs))

# suite PRESET [ENV=VALUE...]: configure with warnings as errors, build, run the tests.
suite() {
  local preset="$1"
  shift
  cmake --preset "$preset" -DVELLIX_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  env "$@" ctest --preset "$preset" -j "$test_jobs"
}

echo "== release build and tests"
suite release

if ((quick)); then
  exit 0
fi

if [[ "$(uname -s)" == "Linux" ]]; then
  echo "== portable build (clang, libc++, no Linux- or glibc-only facility) and tests"
  # With the compilers found by their plain names only, as on a Mac: the LLVM's own
  # directory (plain clang and clang++; /usr/lib/llvm-N/bin on Debian, where the plain
  # clang++ leads) first on PATH, and every versioned clang name that Debian puts on
  # PATH shadowed by a stand-in that fails, so that a preset or a script that names one
  # fails here as it would there.
  if ! plain_cxx="$(command -v clang++)"; then
    echo "test.sh: no clang++ on PATH for the portable build (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  llvm_bin="$(dirname "$(readlink -f "$plain_cxx")")"
  plain="$(mktemp -d "${TMPDIR:-/tmp}/vellix-plain-cc.XXXXXX")"
  trap 'rm -rf "$plain"' EXIT
  IFS=: read -r -a path_dirs <<<"$PATH"
  for dir in "${path_dirs[@]}"; do
    for versioned in "$dir"/clang-[0-9]* "$dir"/clang++-[0-9]*; do
      [[ -x "$versioned" ]] || continue
      name="$(basename "$versioned")"
      printf '#!/bin/sh\necho "%s: a versioned compiler name; the portable build finds compilers by their plain names (clang, clang++)" >&2\nexit 127\n' \
        "$name" >"$plain/$name"
      chmod +x "$plain/$name"
    done
  done
  (
    export PATH="$plain:$llvm_bin:$PATH"
    suite posix
  )
else
  echo "== portable build: the release build above is the portable one on $(uname -s)"
fi

echo "== ASan+UBSan build and tests"
# LeakSanitizer runs with ASan on Linux; Apple's clang refuses detect_leaks.
asan_env=()
[[ "$(uname -s)" == "Linux" ]] && asan_env=(ASAN_OPTIONS=detect_leaks=1)
suite asan "${asan_env[@]}"

echo "== fuzzing"
bash scripts/fuzz.sh "${VELLIX_FUZZ_SECONDS:-30}"
