#!/usr/bin/env bash
# Installs what is needed, builds vellix and runs the whole test suite: once on the
# release build, once more under AddressSanitizer and UndefinedBehaviorSanitizer, and
# then every fuzz target for a short while. Any failure or finding fails the script.
#
#   bash scripts/test.sh            everything
#   bash scripts/test.sh --quick    the release suite only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

bash scripts/install-deps.sh
jobs="$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)"
# The end-to-end suites start servers and time retries; leave them some headroom.
test_jobs=$((jobs > 8 ? 8 : jobs))

echo "== release build and tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$test_jobs"

if ((quick)); then
  exit 0
fi

echo "== ASan+UBSan build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$test_jobs"

echo "== fuzzing"
bash scripts/fuzz.sh "${VELLIX_FUZZ_SECONDS:-30}"
