#!/usr/bin/env bash
# Download benchmark: vellix against the local test library site with a fixed
# delay on every answer, side by side with a plain sequential curl baseline and
# the lower bound set by the sequential thumbnails + page-view chain.
#
#   bash bench/bench_download.sh            (env: VELLIX_BIN, PAGES, DELAY_MS, SIZE)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
vellix="${VELLIX_BIN:-$root/build/release/vellix}"
pages="${PAGES:-200}"
delay_ms="${DELAY_MS:-20}"
size="${SIZE:-medium}"
book="bench/0001"
py="$(vellix_python "$root")"

# shellcheck source=bench/site_helpers.sh
source "$root/bench/site_helpers.sh"
ensure_vellix
require_tools curl img2pdf qpdf /usr/bin/time

work="$(mktemp -d "${TMPDIR:-/tmp}/vellix-bench.XXXXXX")"
trap 'stop_site; rm -rf "$work"' EXIT

# start_site PROTOCOL: a fresh site (own logs) with every page image rendered up front.
start_site() {
  local dir="$work/site-$1"
  coproc SITE { exec "$py" "$root/tests/site/serve.py" --dir "$dir" --protocol "$1" \
    --book "$book=$pages" --delay-ms "$delay_ms" --prerender "$size" --lifetime 900; }
  site_pid=$SITE_PID
  local ready
  read -r -t 120 ready <&"${SITE[0]}" || { echo "bench: the site did not start" >&2; exit 1; }
  proxy="http://127.0.0.1:$(json_field "$ready" proxy_port)"
  ca="$(json_field "$ready" ca)"
  tunnels_log="$(json_field "$ready" tunnels_log)"
  requests_log="$(json_field "$ready" requests_log)"
}

# chain_stats FROM: for the thumbnails page and page views logged after line FROM, the
# mean time the site took per answer and the mean gap from one answer's end to the next
# request's arrival, in ms.
chain_stats() {
  log_stats "$1" '
c = sorted((r for r in rs if "/img/" not in r["path"]), key=lambda r: r["start"])
d = [r["end"] - r["start"] for r in c]
g = [b["start"] - a["end"] for a, b in zip(c, c[1:])]
print("%.2f %.2f" % (1000 * sum(d) / max(1, len(d)), 1000 * sum(g) / max(1, len(g))))'
}

view_links() {
  grep -o '<div class="thumbnail-image"><a href="[^"]*"' "$1" |
    sed -e 's/.*href="//' -e 's/"$//' -e 's/&amp;/\&/g'
}

# TLS connections opened so far (each goes through its own proxy tunnel).
tunnel_count() {
  site_sync
  wc -l <"$tunnels_log" | tr -d ' '
}

user_env=(env -u HTTP_PROXY -u http_proxy -u https_proxy -u NO_PROXY -u no_proxy
  -u ALL_PROXY -u all_proxy -u SSL_CERT_DIR)

# run_vellix LABEL: sets wall_<label>, rss_<label>, conns_<label>, ok_<label>,
# chain_<label> (chain_stats of its run).
run_vellix() {
  local label=$1 out="$work/out-$1"
  mkdir -p "$work/tmp-$1"
  local t0 t1 from
  from=$(request_count)
  t0=$(now)
  "${user_env[@]}" HTTPS_PROXY="$proxy" SSL_CERT_FILE="$ca" TMPDIR="$work/tmp-$1" \
    XDG_STATE_HOME="$work/state-$1" \
    /usr/bin/time -f "%M" -o "$work/rss-$1" "$vellix" -s "$size" -o "$out" "$book" \
    >"$work/vellix-$1.out" 2>"$work/vellix-$1.err" || true
  t1=$(now)
  printf -v "wall_$label" '%s' "$(calc "$t1 - $t0")"
  printf -v "rss_$label" '%s' "$(calc "round($(tail -1 "$work/rss-$1") / 1024, 1)")"
  printf -v "conns_$label" '%s' "$(tunnel_count)"
  printf -v "chain_$label" '%s' "$(chain_stats "$from")"
  local n=0
  if [[ -f "$out/bench_0001.pdf" ]]; then
    n="$(qpdf --show-npages "$out/bench_0001.pdf" 2>/dev/null || echo 0)"
  fi
  if [[ "$n" == "$pages" ]]; then
    printf -v "ok_$label" '%s' ok
  else
    printf -v "ok_$label" '%s' "FAILED (PDF has ${n} pages; stderr above)"
    { echo "--- vellix ($label) stderr:"; tail -5 "$work/vellix-$1.err"; } >&2
  fi
}

# The sequential baseline: one request after another over reused connections.
run_baseline() {
  local d="$work/baseline" t0 t1
  t0=$(now)
  bash "$root/bench/sequential.sh" "$ca" "$proxy" "https://library.example/en/thumbs/$book" \
    "$size" "$d"
  t1=$(now)
  wall_base="$(calc "$t1 - $t0")"
  conns_base="$(tunnel_count)"
  local n
  n="$(qpdf --show-npages "$d/baseline.pdf")"
  [[ "$n" == "$pages" ]] && ok_base=ok || ok_base="FAILED (PDF has $n pages)"
}

# run_floor LABEL: sets floor_<label>, chain_floor_<label>. The thumbnails page and the
# page views alone, one after another by one curl over one connection, no images: the
# best any client can do for the chain against this site.
run_floor() {
  local label=$1 d="$work/floor-$1" t0 t1 from u
  mkdir -p "$d"
  local c=(curl -sS --fail --cacert "$ca" --proxy "$proxy")
  "${c[@]}" -o "$d/thumbs.html" "https://library.example/en/thumbs/$book" # the addresses, untimed
  {
    printf 'url = "%s"\noutput = "/dev/null"\n' "https://library.example/en/thumbs/$book"
    view_links "$d/thumbs.html" | while read -r u; do
      printf 'url = "%s"\noutput = "/dev/null"\n' "$u"
    done
  } >"$d/chain.cfg"
  from=$(request_count)
  t0=$(now)
  "${c[@]}" -K "$d/chain.cfg"
  t1=$(now)
  printf -v "floor_$label" '%s' "$(calc "$t1 - $t0")"
  request_count >/dev/null
  printf -v "chain_floor_$label" '%s' "$(chain_stats "$from")"
}

# One image request on a connection that is already open: the tail the lower
# bound adds after the last page view.
image_fetch_time() {
  curl -sS --cacert "$ca" --proxy "$proxy" -o /dev/null -o /dev/null \
    -w '%{time_total} %{time_appconnect}\n' \
    "https://library.example/en/thumbs/$book" "https://library.example/img/$book/1/$size" |
    tail -1 | "$py" -c 'import sys; t, a = map(float, sys.stdin.read().split()); print(t - a)'
}

echo "Download benchmark: $pages pages ($size), $delay_ms ms added to every answer," \
  "$(nproc 2>/dev/null || sysctl -n hw.ncpu) cores"

start_site h2
tunnels_before=$(tunnel_count)
run_vellix h2
conns_h2=$((conns_h2 - tunnels_before))
base_before=$(tunnel_count)
run_baseline
conns_base=$((conns_base - base_before))
run_floor h2
img_fetch="$(image_fetch_time)"
stop_site

start_site h1
run_vellix h1
run_floor h1
stop_site

lower="$(calc "($pages + 1) * $delay_ms / 1000 + $img_fetch")"

printf '\n%-30s %9s %10s %14s  %s\n' "" "wall (s)" "TLS conns" "peak RSS (MiB)" "result"
printf '%-30s %9.3f %10s %14s  %s\n' "lower bound" "$lower" "" "" "($((pages + 1)) x $delay_ms ms + one image fetch)"
printf '%-30s %9.3f %10s %14.1f  %s\n' "vellix over HTTP/2" "$wall_h2" "$conns_h2" "$rss_h2" "$ok_h2"
printf '%-30s %9.3f %10s %14.1f  %s\n' "vellix over HTTP/1.1" "$wall_h1" "$conns_h1" "$rss_h1" "$ok_h1"
printf '%-30s %9.3f %10s %14s  %s\n' "sequential curl + img2pdf" "$wall_base" "$conns_base" "" "$ok_base"
printf '%-30s %9.3f %10s %14s  %s\n' "page views alone, curl, h2" "$floor_h2" "" "" "(the site's floor for the chain)"
printf '%-30s %9.3f %10s %14s  %s\n' "page views alone, curl, h1.1" "$floor_h1" "" "" ""

# verdict CONDITION RUN-STATUS...: PASS or MISS, or n/a when a run failed.
verdict() {
  local cond=$1
  shift
  for st in "$@"; do
    [[ "$st" == ok ]] || { echo "n/a (run failed)"; return; }
  done
  "$py" -c "print('PASS' if $cond else 'MISS')"
}
r_h2="$(calc "round($wall_h2 / $lower, 3)")"
r_h1="$(calc "round($wall_h1 / $lower, 3)")"
s_h2="$(calc "round($wall_base / $wall_h2, 2)")"
s_h1="$(calc "round($wall_base / $wall_h1, 2)")"
echo
echo "vellix / lower bound over HTTP/2:   $r_h2 (target <= 1.15) $(verdict "$r_h2 <= 1.15" "$ok_h2")"
echo "vellix / lower bound over HTTP/1.1: $r_h1 (target <= 1.15) $(verdict "$r_h1 <= 1.15" "$ok_h1")"
echo "baseline / vellix over HTTP/2:      $s_h2 (target >= 1.8) $(verdict "$s_h2 >= 1.8" "$ok_h2" "$ok_base")"
echo "baseline / vellix over HTTP/1.1:    $s_h1 (target >= 1.8) $(verdict "$s_h1 >= 1.8" "$ok_h1" "$ok_base")"
echo "TLS connections over HTTP/2:        $conns_h2 (target 1) $(verdict "$conns_h2 == 1" "$ok_h2")"
echo "TLS connections over HTTP/1.1:      $conns_h1 (bounded by the per-host connection limit)"
echo "peak RSS of vellix:                 $rss_h2 MiB over HTTP/2, $rss_h1 MiB over HTTP/1.1"
# Where the time above the lower bound goes, from the site's request log.
f_h2="$(calc "round($wall_h2 / $floor_h2, 3)")"
f_h1="$(calc "round($wall_h1 / $floor_h1, 3)")"
fl2="$(calc "round($floor_h2 / $lower, 3)")"
fl1="$(calc "round($floor_h1 / $lower, 3)")"
read -r d_v2 g_v2 <<<"$chain_h2"
read -r d_v1 g_v1 <<<"$chain_h1"
read -r d_f2 g_f2 <<<"$chain_floor_h2"
read -r d_f1 g_f1 <<<"$chain_floor_h1"
echo "site floor / lower bound:           $fl2 over HTTP/2, $fl1 over HTTP/1.1 (no client can do better here)"
echo "vellix / site floor:                $f_h2 over HTTP/2, $f_h1 over HTTP/1.1 (images in flight + vellix's own work)"
echo "chain answers at the site (ms):     $d_v2 / $d_v1 under vellix (h2 / h1.1), $d_f2 / $d_f1 alone; $delay_ms of it is the delay"
echo "end of answer to next request (ms): $g_v2 / $g_v1 under vellix (h2 / h1.1), $g_f2 / $g_f1 alone (proxy, TLS, client)"
