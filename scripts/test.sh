#!/usr/bin/env bash
# Installs what is needed, builds vellix and runs the whole test suite: once on the
# release build; once on the portable build (preset posix: clang with libc++, found by
# its plain name as on a Mac, and no Linux- or glibc-only facility, so that the paths
# other systems take run here too; on other systems the release build is that one);
# once more under AddressSanitizer and UndefinedBehaviorSanitizer; then every fuzz target
# for a short while (its seed corpus and a few seconds more). Compiler warnings are errors
# in these builds. Any failure or finding fails the script.
#
#   bash scripts/test.sh                  everything
#   bash scripts/test.sh --quick          the release suite only
#   bash scripts/test.sh --stages LIST    the stages named (comma-separated; run in this order):
#       release, posix, asan, fuzz; NAME-build (posix-build, fuzz-build, ...) builds that
#       one without running it (warnings still errors), for a CI stage that has less time
#
# VELLIX_JOBS caps the parallel build jobs (default: the number of CPUs; up to four times
# as many tests, at most 8); VELLIX_FUZZ_SECONDS sets the time per fuzz target (default 10).
set -euo pipefail

all_stages=release,posix,asan,fuzz
stages=$all_stages
case "${1:-}" in
  "") ;;
  --quick) stages=release ;;
  --stages)
    stages="${2:-}"
    for stage in ${stages//,/ }; do
      if [[ ! ",$all_stages," == *",${stage%-build},"* ]]; then
        echo "test.sh: unknown stage '$stage' (stages: $all_stages, each also as NAME-build)" >&2
        exit 2
      fi
    done
    [[ -n "$stages" ]] || { echo "test.sh: --stages needs a list" >&2; exit 2; }
    ;;
  *)
    echo "usage: $0 [--quick | --stages release,posix,asan,fuzz (or NAME-build: build only)]" >&2
    exit 2
    ;;
esac

# Before anything needs a newer bash: on a fresh Mac this installs it.
if [[ -z "${VELLIX_DEPS_INSTALLED:-}" ]]; then
  bash "$(dirname "$0")/install-deps.sh"
  export VELLIX_DEPS_INSTALLED=1
  echo "   (install-deps: $SECONDS s)"
fi
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

jobs="${VELLIX_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}"
# The end-to-end files spend most of their time waiting on their servers' clocks (2 cores
# carry 8 of them at once: their processes need about 1.4 cores between them), so more run
# at once than there are CPUs; 8 at most, as they start servers and time retries.
test_jobs=$((jobs * 4 > 8 ? 8 : jobs * 4))

# suite PRESET [ENV=VALUE...]: configure with warnings as errors, build, run the tests
# (only build them when the stage is PRESET-build).
suite() {
  local preset="$1"
  shift
  cmake --preset "$preset" -DVELLIX_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [[ ",$stages," == *",$preset,"* ]]; then
    env "$@" ctest --preset "$preset" -j "$test_jobs"
    skips "$preset"
  fi
}

# skips PRESET: each skipped case and its reason, from the tests' own output (pytest's
# -rs lines; GoogleTest's "Skipped" and the line after it), as ctest shows only a name.
skips() {
  local log="build/$1/Testing/Temporary/LastTest.log"
  [[ -f "$log" ]] || return 0
  awk '/^SKIPPED \[/ { sub(/^SKIPPED /, ""); print "   skipped " $0 }
       /: Skipped$/ { sub(/: Skipped$/, ""); line = $0; getline; print "   skipped " line ": " $0 }' \
    "$log" | sort -u
}

# stage NAME: whether NAME (or its build-only form) is one of the stages asked for.
stage() { [[ ",$stages," == *",$1,"* || ",$stages," == *",$1-build,"* ]]; }

# took: how long the stage took, after its last line.
started=$SECONDS
took() {
  echo "   ($1: $((SECONDS - started)) s)"
  started=$SECONDS
}

if stage release; then
  echo "== release build and tests$([[ ",$stages," == *",release,"* ]] || echo ", built only")"
  suite release
  took release
fi

if stage posix && [[ "$(uname -s)" == "Linux" ]]; then
  if [[ ",$stages," == *",posix,"* ]]; then
    echo "== portable build (clang, libc++, no Linux- or glibc-only facility) and tests"
  else
    echo "== portable build (clang, libc++, no Linux- or glibc-only facility), built only"
  fi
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
  took posix
elif stage posix; then
  echo "== portable build: the release build above is the portable one on $(uname -s)"
fi

if stage asan; then
  echo "== ASan+UBSan build and tests$([[ ",$stages," == *",asan,"* ]] || echo ", built only")"
  # LeakSanitizer runs with ASan on Linux; Apple's clang refuses detect_leaks.
  asan_env=()
  [[ "$(uname -s)" == "Linux" ]] && asan_env=(ASAN_OPTIONS=detect_leaks=1)
  suite asan "${asan_env[@]}"
  took asan
fi

if [[ ",$stages," == *",fuzz,"* ]]; then
  echo "== fuzzing"
  # Long enough for each target to run its whole seed corpus and fuzz on a little; a
  # longer hunt is scripts/fuzz.sh with more seconds, outside the suite.
  bash scripts/fuzz.sh "${VELLIX_FUZZ_SECONDS:-10}"
  took fuzz
elif stage fuzz; then
  echo "== fuzz targets (built only)"
  bash scripts/fuzz.sh --build-only
  took fuzz-build
fi
