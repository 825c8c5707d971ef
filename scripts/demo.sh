#!/usr/bin/env bash
# A first run without internet: installs what is needed, builds vellix, starts a
# local demo library with one 40-page book, and downloads that book into OUTDIR.
#
#   bash scripts/demo.sh [OUTDIR]      (default ./demo-out)
set -euo pipefail

# Before anything needs a newer bash: on a fresh Mac this installs it.
if [[ -z "${VELLIX_DEPS_INSTALLED:-}" ]]; then
  echo "== installing build and test dependencies"
  bash "$(dirname "$0")/install-deps.sh"
  export VELLIX_DEPS_INSTALLED=1
fi
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/common.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
outdir="${1:-./demo-out}"
book="demo/0001"
pages=40

echo "== building vellix (release)"
# Only the command itself; the tests are built by scripts/test.sh.
jobs="$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 4)"
if ((jobs > 8)); then jobs=8; fi
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target vellix -j "$jobs")
vellix="$root/build/release/vellix"
py="$(vellix_python "$root")"

echo "== starting the local demo library"
sitedir="$(mktemp -d "${TMPDIR:-/tmp}/vellix-demo-site.XXXXXX")"
# The site runs as a coprocess: it stops when this script's end closes its
# standard input, and after ten minutes in any case.
coproc SITE { exec "$py" "$root/tests/site/serve.py" --dir "$sitedir" \
  --book "$book=$pages" --lifetime 600; }
site_pid=$SITE_PID
stop_site() {
  if kill "$site_pid" 2>/dev/null; then
    wait "$site_pid" 2>/dev/null || true
    echo "== stopped the local demo library"
  fi
  rm -rf "$sitedir"
}
trap stop_site EXIT

ready=""
if ! read -r -t 20 ready <&"${SITE[0]}" || [[ -z "$ready" ]]; then
  echo "demo: the local library did not start" >&2
  exit 1
fi
field() { "$py" -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$ready" "$1"; }
proxy_port="$(field proxy_port)"
ca="$(field ca)"
echo "   library at $(field base_url), reached through the proxy on 127.0.0.1:$proxy_port"

echo "== running: vellix -o $outdir $book"
# Exactly a user's run; only the proxy and the demo site's certificate are added.
env -u HTTP_PROXY -u http_proxy -u https_proxy -u NO_PROXY -u no_proxy -u ALL_PROXY \
  -u all_proxy -u SSL_CERT_DIR \
  HTTPS_PROXY="http://127.0.0.1:$proxy_port" SSL_CERT_FILE="$ca" \
  "$vellix" -o "$outdir" "$book" && status=0 || status=$?

pdf="$outdir/${book//\//_}.pdf"
if [[ $status -eq 0 && -s "$pdf" ]]; then
  echo "== done: the PDF is at $(cd "$(dirname "$pdf")" && pwd)/$(basename "$pdf")"
else
  echo "demo: vellix did not write $pdf" >&2
  exit 1
fi
