#!/usr/bin/env bash
# Resume benchmark: a 200-page book of about 1 MB per page image, fetched once clean,
# and once stopped (SIGINT) when 90 % of its pages are journaled, then run again:
# the bytes the resumed run downloads and its wall time, against the clean run and
# the lower bound set by the page-view chain.
#
#   bash bench/bench_resume.sh            (env: VELLIX_BIN, PAGES, DELAY_MS, PAD_KIB, STOP_AT)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
vellix="${VELLIX_BIN:-$root/build/release/vellix}"
pages="${PAGES:-200}"
delay_ms="${DELAY_MS:-20}"
pad_kib="${PAD_KIB:-1000}"
stop_at="${STOP_AT:-$((pages * 9 / 10))}"
size=medium
book="bench/0001"
py="$(vellix_python "$root")"

# shellcheck source=bench/site_helpers.sh
source "$root/bench/site_helpers.sh"
ensure_vellix

work="$(mktemp -d "${TMPDIR:-/tmp}/vellix-bench-resume.XXXXXX")"
trap 'stop_site; rm -rf "$work"' EXIT

coproc SITE { exec "$py" "$root/tests/site/serve.py" --dir "$work/site" --book "$book=$pages" \
  --pad-kib "$pad_kib" --delay-ms "$delay_ms" --prerender "$size" --lifetime 900; }
site_pid=$SITE_PID
read -r -t 180 ready <&"${SITE[0]}" || { echo "bench: the site did not start" >&2; exit 1; }
proxy="http://127.0.0.1:$(json_field "$ready" proxy_port)"
ca="$(json_field "$ready" ca)"
requests_log="$(json_field "$ready" requests_log)"

# traffic FROM: body bytes sent, full image answers and 304 answers after log line FROM.
traffic() {
  log_stats "$1" '
img = [r for r in rs if "/img/" in r["path"]]
print(sum(r["bytes_sent"] for r in rs), sum(r["status"] == 200 for r in img),
      sum(r["status"] == 304 for r in img))'
}

# vellix_env LABEL: the environment of a user's run with its own state and temp dirs.
vellix_env() {
  mkdir -p "$work/tmp-$1"
  echo env -u HTTP_PROXY -u http_proxy -u https_proxy -u NO_PROXY -u no_proxy -u ALL_PROXY \
    -u all_proxy -u SSL_CERT_DIR HTTPS_PROXY="$proxy" SSL_CERT_FILE="$ca" \
    TMPDIR="$work/tmp-$1" XDG_STATE_HOME="$work/state-$1"
}

# timed LABEL STATE: one run to the end; sets wall_<label>, traffic_<label>.
timed() {
  local from t0 t1
  from=$(request_count)
  t0=$(now)
  $(vellix_env "$2") "$vellix" -s "$size" -o "$work/out-$1" "$book" \
    >"$work/$1.out" 2>"$work/$1.err" || { cat "$work/$1.err" >&2; exit 1; }
  t1=$(now)
  printf -v "wall_$1" '%s' "$(calc "$t1 - $t0")"
  printf -v "traffic_$1" '%s' "$(traffic "$from")"
}

echo "Resume benchmark: $pages pages ($size, padded to about $pad_kib KiB each), $delay_ms ms" \
  "added to every answer, first run stopped at $stop_at journaled pages"

timed clean clean

# The run to be stopped: SIGINT once STOP_AT pages are in its journal. Started from
# python with SIGINT at its default: a background job of this shell would ignore it.
from=$(request_count)
$(vellix_env resume) "$py" - "$work/state-resume/vellix" "$stop_at" \
  "$vellix" -s "$size" -o "$work/out-resume" "$book" >"$work/stopped.out" 2>&1 <<'PY'
import glob, os, signal, subprocess, sys, time
state, want, cmd = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
p = subprocess.Popen(cmd, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
deadline = time.monotonic() + 300
while time.monotonic() < deadline and p.poll() is None:
    lines = 0
    for j in glob.glob(os.path.join(state, "*.journal")):
        with open(j, "rb") as f:
            lines = max(lines, f.read().count(b"\n") - 1)
    if lines >= want:
        break
    time.sleep(0.005)
p.send_signal(signal.SIGINT)
print("stopped by SIGINT" if p.wait() == -signal.SIGINT else "NOT STOPPED", file=sys.stderr)
PY
traffic_stopped="$(traffic "$from")"
journaled="$("$py" -c 'import glob,sys; print(sum(open(p,"rb").read().count(b"\n") - 1 for p in glob.glob(sys.argv[1] + "/*.journal")))' "$work/state-resume/vellix")"

timed resumed resume

same="$("$py" - "$work/out-clean/bench_0001.pdf" "$work/out-resumed/bench_0001.pdf" <<'PY'
import re, sys
a, b = (re.sub(rb"/CreationDate \(D:\d{14}\)", b"", open(p, "rb").read()) for p in sys.argv[1:])
print("identical" if a == b else "DIFFERENT")
PY
)"

read -r bytes_clean full_clean _ <<<"$traffic_clean"
read -r bytes_stopped full_stopped _ <<<"$traffic_stopped"
read -r bytes_resumed full_resumed n304_resumed <<<"$traffic_resumed"
lower="$(calc "($pages + 1) * $delay_ms / 1000")"
share="$(calc "round(100 * $bytes_resumed / $bytes_clean, 2)")"

printf '\n%-34s %9s %14s %12s %6s\n' "" "wall (s)" "bytes sent" "full images" "304s"
printf '%-34s %9.3f %14s %12s %6s\n' "clean run" "$wall_clean" "$bytes_clean" "$full_clean" "0"
printf '%-34s %9s %14s %12s %6s\n' "first run, stopped (SIGINT)" "" "$bytes_stopped" "$full_stopped" ""
printf '%-34s %9.3f %14s %12s %6s\n' "resumed run" "$wall_resumed" "$bytes_resumed" "$full_resumed" "$n304_resumed"
printf '%-34s %9.3f\n' "page-view chain lower bound" "$lower"
echo
echo "pages journaled when stopped:       $journaled of $pages"
echo "resumed bytes / clean bytes:        $share % (target < 15 %) $("$py" -c "print('PASS' if $share < 15 else 'MISS')")"
echo "resumed wall / chain lower bound:   $(calc "round($wall_resumed / $lower, 3)")"
echo "resumed wall / clean wall:          $(calc "round($wall_resumed / $wall_clean, 3)")"
echo "resumed PDF against the clean one:  $same (creation date aside)"
