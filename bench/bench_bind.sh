#!/usr/bin/env bash
# Binds books of 1 MB JPEG pages as a download binds them (each page checked against
# what was taken of it on arrival, taken here beforehand and not timed) and compares,
# in one run, the wall time and peak RSS of vellix's binding with img2pdf on the same
# files and with a plain copy of the same bytes into one file.
#
#   [PAGE=1mb|large|medium] bench/bench_bind.sh [BUILD_DIR]      (default: build/release)
#
# The page images are made once (Pillow noise at quality 95: about 1 MB, or about 400 KB
# and 80 KB, the download benches' large and medium pages) and kept in
# ${VELLIX_BENCH_DIR:-${TMPDIR:-/tmp}/vellix-bench-bind}/PAGE.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"
cd "$(dirname "$0")/.."
py="$(vellix_python "$PWD")"

build="${1:-${VELLIX_BUILD_DIR:-build/release}}"
bind="$build/bench/vellix-bind"
[[ -x "$bind" ]] || { echo "no $bind: build the release preset first" >&2; exit 1; }
page="${PAGE:-1mb}"
case "$page" in
  1mb) pixels="1100 800" ;;
  large) pixels="670 500" ;;
  medium) pixels="300 224" ;;
  *) echo "PAGE is 1mb, large or medium" >&2; exit 1 ;;
esac
work="${VELLIX_BENCH_DIR:-${TMPDIR:-/tmp}/vellix-bench-bind}/$page"
runs=5
small=300
large=600

mkdir -p "$work/src"
if [[ ! -f "$work/src/.done-$large" ]]; then
  echo "making $large noise JPEGs ($page) in $work/src ..."
  # shellcheck disable=SC2086
  "$py" - "$work/src" "$large" $pixels <<'PY'
import os, sys
from PIL import Image
d, n, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for i in range(n):
    Image.frombytes('RGB', (w, h), os.urandom(w * h * 3)).save(
        '%s/%06d.jpg' % (d, i), quality=95)
PY
  touch "$work/src/.done-$large"
fi
for n in "$small" "$large"; do
  rm -rf "$work/pages$n"
  mkdir -p "$work/pages$n"
  for ((i = 0; i < n; i++)); do
    f=$(printf '%06d.jpg' "$i")
    ln "$work/src/$f" "$work/pages$n/$f"
  done
  "$bind" --arrive "$work/pages$n" >"$work/pages$n.list"
done
out="$work/out"
mkdir -p "$out"

# Median of $runs runs: prints "<seconds> <peak RSS in KiB>".
measure() {
  local r
  : >"$work/runs.txt"
  for ((r = 0; r < runs; r++)); do
    rm -f "$out"/*
    sync
    # Wall time from the clock in nanoseconds (time's %e has 10 ms steps, as long as a
    # whole binding of medium pages), the peak RSS from time.
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null
    t1=$(date +%s%N)
    echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f", (b - a) / 1e9}') $(cat "$work/time.txt")" \
      >>"$work/runs.txt"
  done
  local t m
  t=$(cut -d' ' -f1 "$work/runs.txt" | sort -g | sed -n "$(((runs + 1) / 2))p")
  m=$(cut -d' ' -f2 "$work/runs.txt" | sort -g | sed -n "$(((runs + 1) / 2))p")
  echo "$t $m"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b <= 0) b = 0.005; printf "%.2f", a / b }'; }
verdict() { if awk "BEGIN{exit !($1)}"; then echo "met"; else echo "NOT met"; fi; }

declare -A T M
for n in "$small" "$large"; do
  pages="$work/pages$n"
  cat "$pages"/*.jpg >/dev/null  # same warm page cache for every contender
  read -r T[bind$n] M[bind$n] < <(measure "$bind" "$pages.list" "$out/book.pdf")
  read -r T[cat$n] M[cat$n] < <(measure sh -c 'cat "$1"/*.jpg >"$2"' sh "$pages" "$out/cat.bin")
  read -r T[catsync$n] M[catsync$n] < <(measure sh -c 'cat "$1"/*.jpg >"$2" && sync "$2"' sh \
    "$pages" "$out/cat.bin")
  if ((n == small)); then
    read -r T[img2pdf$n] M[img2pdf$n] < <(measure sh -c 'img2pdf "$1"/*.jpg -o "$2"' sh "$pages" \
      "$out/img2pdf.pdf")
  fi
done

bytes=$(du -b --apparent-size -c "$work/pages$small"/*.jpg | tail -1 | cut -f1)
echo
echo "binding $small pages, $((bytes / 1000000)) MB, on $(nproc 2>/dev/null || sysctl -n hw.ncpu) CPUs (median of $runs runs)"
printf '  %-22s %8s s %8s MiB\n' "vellix-bind" "${T[bind$small]}" "$((M[bind$small] / 1024))"
printf '  %-22s %8s s %8s MiB\n' "img2pdf" "${T[img2pdf$small]}" "$((M[img2pdf$small] / 1024))"
printf '  %-22s %8s s %8s MiB\n' "cat" "${T[cat$small]}" "$((M[cat$small] / 1024))"
printf '  %-22s %8s s %8s MiB\n' "cat + fsync" "${T[catsync$small]}" "$((M[catsync$small] / 1024))"
echo "binding $large pages"
printf '  %-22s %8s s %8s MiB\n' "vellix-bind" "${T[bind$large]}" "$((M[bind$large] / 1024))"
printf '  %-22s %8s s %8s MiB\n' "cat + fsync" "${T[catsync$large]}" "$((M[catsync$large] / 1024))"
echo

vs_cat=$(ratio "${T[bind$small]}" "${T[cat$small]}")
vs_catsync=$(ratio "${T[bind$small]}" "${T[catsync$small]}")
vs_img2pdf=$(ratio "${T[img2pdf$small]}" "${T[bind$small]}")
rss_small=$(awk -v k="${M[bind$small]}" 'BEGIN{printf "%.1f", k / 1024}')
rss_large=$(awk -v k="${M[bind$large]}" 'BEGIN{printf "%.1f", k / 1024}')
rss_growth=$(ratio "${M[bind$large]}" "${M[bind$small]}")
echo "time vs copy:     binding takes ${vs_cat} x the time of cat (${vs_catsync} x cat + fsync); target <= 1.2 x cat + fsync: $(verdict "$vs_catsync <= 1.2")"
echo "time vs img2pdf:  binding is ${vs_img2pdf} x faster than img2pdf; target >= 5 x: $(verdict "$vs_img2pdf >= 5")"
echo "peak RSS:         ${rss_small} MiB for $small pages, ${rss_large} MiB for $large (x ${rss_growth}); target <= 32 MiB and flat: $(verdict "${M[bind$large]} <= 32768 && $rss_growth <= 1.1")"

# The result must be a real PDF, or the figures mean nothing.
"$bind" "$work/pages$small.list" "$out/book.pdf" >/dev/null
qpdf --check "$out/book.pdf" >/dev/null 2>&1 || echo "warning: qpdf finds fault with the bound file" >&2
