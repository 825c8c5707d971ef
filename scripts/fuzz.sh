#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang with ASan and UBSan) and
# runs each for SECONDS (default 30) on a copy of its seed corpus, several at a
# time. Exits non-zero on any crash, leak or timeout. With --build-only, builds them
# and stops there. Installs nothing: run scripts/install-deps.sh first.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

build_only=0
secs="${1:-30}"
if [[ "$secs" == --build-only ]]; then
  build_only=1
elif [[ ! "$secs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS per target | --build-only]" >&2
  exit 2
fi
jobs="${VELLIX_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}"
((jobs > 8)) && jobs=8

# Homebrew's clang on macOS (Apple's has no libFuzzer), else the clang++ on PATH (on
# Debian the release's own LLVM, package clang). Every configure below is given this
# one: the presets' own compiler is a plain clang++, which on a Mac is Apple's.
cxx=clang++
linkflags=""
if [[ "$(uname -s)" == "Darwin" ]]; then
  brew_llvm="$(brew --prefix llvm 2>/dev/null || true)"
  if [[ -n "$brew_llvm" && -x "$brew_llvm/bin/clang++" ]]; then
    cxx="$brew_llvm/bin/clang++"
    # Homebrew's clang compiles against its own libc++ headers but links the system's
    # libc++ unless told otherwise: undefined symbols. Its own library, then.
    linkflags="-L$brew_llvm/lib/c++ -Wl,-rpath,$brew_llvm/lib/c++"
    if [[ -d "$brew_llvm/lib/unwind" ]]; then
      linkflags+=" -L$brew_llvm/lib/unwind -lunwind"
    fi
  fi
fi
probe="$(mktemp -d "${TMPDIR:-/tmp}/vellix-fuzz-probe.XXXXXX")"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cpp"
# shellcheck disable=SC2086  # linkflags is a list of words
if ! "$cxx" -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" $linkflags >"$probe/log" 2>&1; then
  # On Linux the packages of scripts/install-deps.sh bring libFuzzer: without it the
  # set-up is broken, and that fails. A Mac without Homebrew's LLVM is only told how.
  if [[ "$(uname -s)" == "Linux" ]]; then
    echo "fuzz: FAILED: $cxx cannot build a libFuzzer target (-fsanitize=fuzzer);" \
      "scripts/install-deps.sh installs clang and libclang-rt-dev:" >&2
    cat "$probe/log" >&2
    rm -rf "$probe"
    exit 1
  fi
  rm -rf "$probe"
  echo "fuzz: skipped: $cxx has no libFuzzer (-fsanitize=fuzzer); on macOS: brew install llvm"
  exit 0
fi
rm -rf "$probe"
# LeakSanitizer by default on Linux only: Apple's ASan refuses detect_leaks.
leaks=""
[[ "$(uname -s)" == "Linux" ]] && leaks="detect_leaks=1"

configure=(-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXE_LINKER_FLAGS="$linkflags")
cmake --preset fuzz "${configure[@]}" >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

targets=()
for bin in build/fuzz/fuzz/fuzz_*; do
  [[ -x "$bin" && -f "$bin" ]] && targets+=("$bin")
done
# The HTML target once more with the parser's own arena instead of a malloc per block,
# so that its chunks and free lists are fuzzed too (AddressSanitizer sees them poisoned).
cmake --preset fuzz-arena "${configure[@]}" >/dev/null
cmake --build --preset fuzz-arena -j "$jobs" --target fuzz_html >/dev/null
targets+=(build/fuzz-arena/fuzz/fuzz_html)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets built" >&2
  exit 1
fi
if ((build_only)); then
  echo "fuzz: built ${#targets[@]} targets (not run): ${targets[*]}"
  exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vellix-fuzz.XXXXXX")"
keep=0
cleanup() { ((keep)) || rm -rf "$work"; }
trap cleanup EXIT

# Each target gets its own copy of the seed corpus: new inputs never land in the repo.
# One target a CPU: each is a single process.
parallel=$jobs
pids=()
names=()
running=0
for bin in "${targets[@]}"; do
  name="$(basename "$bin")"
  short="${name#fuzz_}"
  [[ "$bin" == build/fuzz-arena/* ]] && name+="-arena"
  dir="$work/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [[ -d "fuzz/corpus/$short" ]]; then
    cp -R "fuzz/corpus/$short/." "$dir/corpus/"
  fi
  max_len=65536
  [[ "$short" == html ]] && max_len=262144
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
  ASAN_OPTIONS="${ASAN_OPTIONS:-$leaks}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 &
  pids+=($!)
  names+=("$name")
  running=$((running + 1))
done

failed=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  dir="$work/$name"
  rc=0
  wait "${pids[$i]}" || rc=$?
  if ((rc != 0)) || [[ -n "$(ls -A "$dir/artifacts")" ]]; then
    failed=1
    echo "$name: FAILED (exit $rc)" >&2
    grep -E -A40 'ERROR: |runtime error|==[0-9]+==|Test unit written' "$dir/log" | head -60 >&2 || tail -40 "$dir/log" >&2
    echo "$name: log and reproducers in $dir" >&2
    continue
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)"
  status="$(grep -E '^#[0-9]+' "$dir/log" | tail -1)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")"
  corp="$(sed -n 's/.* corp: \([0-9]*\/[^ ]*\).*/\1/p' <<<"$status")"
  echo "$name: ok, ${runs:-?} runs in ${secs}s, cov ${cov:-?}, ft ${ft:-?}, corpus ${corp:-?}"
done

if ((failed)); then
  keep=1
  exit 1
fi
