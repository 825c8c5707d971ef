#!/usr/bin/env bash
# Servers that close their connections, under stress: the end-to-end rows of
# tests/e2e/test_stalls.py where nginx closes every connection after one answer or two
# (50 ms round trip, one attempt a page, so any race with a closing connection that cost
# an attempt fails the run), RUNS times each (CI runs them once) in PARALLEL pytest
# processes at once, which load the machine as CI's parallel suite does. Every run's
# book is checked page by page. Exits non-zero if any run failed.
#
#   bash bench/stress_closing.sh [RUNS [PARALLEL]]   (default 8 and 4;
#                                  env: VELLIX_BIN, VELLIX_TEST_BIN, BUILD_DIR, FILTER)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
runs="${1:-8}"
parallel="${2:-4}"
py="$(vellix_python "$root")"
stress_binaries "$build"
export VELLIX_PYTHON="$py" VELLIX_STRESS_RUNS="$runs" PYTHONDONTWRITEBYTECODE=1

out="$(mktemp -d "${TMPDIR:-/tmp}/vellix-stress-closing.XXXXXX")"
cd "$root/tests/e2e"
pids=()
for ((k = 0; k < parallel; k++)); do
  "$py" -m pytest -q -p no:cacheprovider --basetemp="$out/tmp$k" test_stalls.py \
    -k "server_closing_its_connections${FILTER:+ and $FILTER}" >"$out/run$k.txt" 2>&1 &
  pids+=($!)
done
rc=0
for ((k = 0; k < parallel; k++)); do
  wait "${pids[$k]}" || rc=1
  echo "process $k: $(tail -n 1 "$out/run$k.txt")"
  grep -h "^E .*ERROR" "$out/run$k.txt" | cut -c1-300 || true
done
echo "logs in $out"
exit "$rc"
