#!/usr/bin/env bash
# Crossed answers under stress: the end-to-end rows of tests/e2e/test_whole_pages.py that
# cut the first HTTP/2 connection mid-image while page views run on HTTP/1.1 beside it,
# run many times under CPU load (default 40 runs per row instead of CI's 6). Every run's
# book is checked page by page; the figures of the crossing guard are printed per row.
#
#   bash bench/stress_crossing.sh [RUNS]     (env: VELLIX_BIN, VELLIX_TEST_BIN, BUILD_DIR)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
runs="${1:-40}"
py="$(vellix_python "$root")"
stress_binaries "$build"
export VELLIX_PYTHON="$py" VELLIX_STRESS_RUNS="$runs" PYTHONDONTWRITEBYTECODE=1

cd "$root/tests/e2e"
exec "$py" -m pytest -q -s -p no:cacheprovider test_whole_pages.py -k crossed
