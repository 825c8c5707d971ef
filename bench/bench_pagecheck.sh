#!/usr/bin/env bash
# What the checks on arriving page bytes cost: CPU time and the open/read system calls
# per page of a whole run, for two builds side by side (interleaved runs against one
# local site). The page files' digest and structure are taken as the bytes arrive, so a
# build that reads each page file back before binding shows more reads per page.
#
#   BEFORE_BIN=/path/to/old/vellix bash bench/bench_pagecheck.sh
#   (env: VELLIX_BIN, PAGES (200), SIZE (large), PAD_KIB (512), RUNS (3))
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
vellix="${VELLIX_BIN:-$root/build/release/vellix}"
before="${BEFORE_BIN:?BEFORE_BIN names the build to compare with}"
pages="${PAGES:-200}"
size="${SIZE:-large}"
pad_kib="${PAD_KIB:-512}"
runs="${RUNS:-3}"
book="bench/0001"
py="$(vellix_python "$root")"

# shellcheck source=bench/site_helpers.sh
source "$root/bench/site_helpers.sh"
ensure_vellix
require_tools strace qpdf /usr/bin/time

work="$(mktemp -d "${TMPDIR:-/tmp}/vellix-bench.XXXXXX")"
trap 'stop_site; rm -rf "$work"' EXIT

coproc SITE { exec "$py" "$root/tests/site/serve.py" --dir "$work/site" --protocol h2 \
  --book "$book=$pages" --pad-kib "$pad_kib" --prerender "$size" --lifetime 1800; }
site_pid=$SITE_PID
read -r -t 300 ready <&"${SITE[0]}" || { echo "bench: the site did not start" >&2; exit 1; }
proxy="http://127.0.0.1:$(json_field "$ready" proxy_port)"
ca="$(json_field "$ready" ca)"

user_env=(env -u HTTP_PROXY -u http_proxy -u https_proxy -u NO_PROXY -u no_proxy
  -u ALL_PROXY -u all_proxy -u SSL_CERT_DIR)

# one BIN LABEL N: a run with CPU times, then one under strace for the system calls.
one() {
  local bin=$1 label=$2 n=$3 d="$work/$2-$3"
  mkdir -p "$d/tmp" "$d/tmp2"
  "${user_env[@]}" HTTPS_PROXY="$proxy" SSL_CERT_FILE="$ca" TMPDIR="$d/tmp" \
    XDG_STATE_HOME="$d/state" /usr/bin/time -f "%U %S" -o "$d/cpu" \
    "$bin" -s "$size" -o "$d/out" "$book" >/dev/null 2>"$d/err"
  [[ "$(qpdf --show-npages "$d/out/bench_0001.pdf")" == "$pages" ]] || {
    echo "bench: $label run $n gave no whole book" >&2; exit 1; }
  rm -rf "$d/out" "$d/tmp"/*
  "${user_env[@]}" HTTPS_PROXY="$proxy" SSL_CERT_FILE="$ca" TMPDIR="$d/tmp2" \
    XDG_STATE_HOME="$d/state2" strace -f -c -e trace=open,openat,read,pread64 -o "$d/strace" \
    "$bin" -s "$size" -o "$d/out2" "$book" >/dev/null 2>>"$d/err"
  rm -rf "$d/out2" "$d/tmp2"/*
  "$py" - "$d" "$pages" "$label" <<'PY'
import sys
d, pages, label = sys.argv[1], int(sys.argv[2]), sys.argv[3]
u, s = map(float, open(d + "/cpu").read().split()[-2:])
calls = {}
for line in open(d + "/strace"):
    f = line.split()
    if len(f) >= 5 and f[-1] in ("open", "openat", "read", "pread64"):
        calls[f[-1]] = int(f[3] if len(f) == 6 else f[3])
opens = calls.get("open", 0) + calls.get("openat", 0)
reads = calls.get("read", 0) + calls.get("pread64", 0)
print(f"{label}\t{1000 * (u + s) / pages:.2f}\t{1000 * u / pages:.2f}\t{1000 * s / pages:.2f}\t"
      f"{opens / pages:.2f}\t{reads / pages:.1f}")
PY
}

echo "$pages pages, size $size, padded by $pad_kib KiB; $runs runs of each, interleaved"
printf 'build\tCPU ms/page\tuser\tsys\topen/page\tread+pread/page\n'
for n in $(seq 1 "$runs"); do
  one "$before" before "$n"
  one "$vellix" after "$n"
done
