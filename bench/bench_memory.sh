#!/usr/bin/env bash
# Memory benchmark: peak RSS of one vellix run against the local test library site,
# for a short and a long book, to show that memory does not grow with the page count.
#
#   bash bench/bench_memory.sh            (env: VELLIX_BIN, COUNTS="200 1000", SIZE, PROTOCOL)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
vellix="${VELLIX_BIN:-$root/build/release/vellix}"
counts="${COUNTS:-200 1000}"
size="${SIZE:-small}"
protocol="${PROTOCOL:-h2}"
book="bench/0001"
py="$(vellix_python "$root")"

# shellcheck source=bench/site_helpers.sh
source "$root/bench/site_helpers.sh"
ensure_vellix
require_tools qpdf /usr/bin/time

work="$(mktemp -d "${TMPDIR:-/tmp}/vellix-bench-mem.XXXXXX")"
trap 'stop_site; rm -rf "$work"' EXIT

printf 'Memory benchmark: %s images over %s, through the proxy\n\n' "$size" "$protocol"
printf '%8s %16s %10s  %s\n' pages "peak RSS (KiB)" "wall (s)" result
declare -A rss
for pages in $counts; do
  dir="$work/site-$pages"
  coproc SITE { exec "$py" "$root/tests/site/serve.py" --dir "$dir" --protocol "$protocol" \
    --book "$book=$pages" --prerender "$size" --lifetime 900; }
  site_pid=$SITE_PID
  read -r -t 300 ready <&"${SITE[0]}" || { echo "bench: the site did not start" >&2; exit 1; }
  out="$work/out-$pages"
  mkdir -p "$work/tmp-$pages"
  start=$EPOCHREALTIME
  HTTPS_PROXY="http://127.0.0.1:$(json_field "$ready" proxy_port)" \
    SSL_CERT_FILE="$(json_field "$ready" ca)" TMPDIR="$work/tmp-$pages" \
    /usr/bin/time -f "%M" -o "$work/rss-$pages" "$vellix" -s "$size" -o "$out" "$book" \
    >"$work/vellix-$pages.out" 2>"$work/vellix-$pages.err" || true
  wall=$("$py" -c "print(round($EPOCHREALTIME - $start, 2))")
  stop_site
  n="$(qpdf --show-npages "$out/bench_0001.pdf" 2>/dev/null || echo 0)"
  result=ok
  [[ "$n" == "$pages" ]] || result="FAILED ($n pages; $(tail -1 "$work/vellix-$pages.err"))"
  rss[$pages]="$(tail -1 "$work/rss-$pages")"
  printf '%8s %16s %10s  %s\n' "$pages" "${rss[$pages]}" "$wall" "$result"
done
set -- $counts
if [[ $# -ge 2 ]]; then
  first=$1
  last=${!#}
  diff=$(( ${rss[$last]} - ${rss[$first]} ))
  verdict=PASS
  (( diff <= 1024 )) || verdict=MISS
  printf '\npeak RSS %s pages - %s pages: %s KiB (goal <= 1024 KiB) %s\n' "$last" "$first" "$diff" "$verdict"
fi
