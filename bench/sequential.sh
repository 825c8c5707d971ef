#!/usr/bin/env bash
# The sequential baseline: curl reads the thumbnails page, then every page view,
# then every image, one request after another over reused connections, and
# img2pdf binds the images.
#
#   bench/sequential.sh CA PROXY THUMBS_URL SIZE WORKDIR     (writes WORKDIR/baseline.pdf)
set -euo pipefail
ca=$1 proxy=$2 thumbs=$3 size=$4 d=$5
mkdir -p "$d/views" "$d/imgs"
c=(curl -sS --fail --cacert "$ca" --proxy "$proxy")
"${c[@]}" -o "$d/thumbs.html" "$thumbs"
i=0
: >"$d/views.cfg"
grep -o '<div class="thumbnail-image"><a href="[^"]*"' "$d/thumbs.html" |
  sed -e 's/.*href="//' -e 's/"$//' -e 's/&amp;/\&/g' | while read -r u; do
  i=$((i + 1))
  printf 'url = "%s"\noutput = "%s/views/%06d.html"\n' "$u" "$d" "$i" >>"$d/views.cfg"
done
"${c[@]}" -K "$d/views.cfg"
: >"$d/imgs.cfg"
i=0
for f in "$d"/views/*.html; do
  i=$((i + 1))
  u="$(grep -o 'href="[^"]*/'"$size"'"' "$f" | tail -1 | sed -e 's/^href="//' -e 's/"$//' -e 's/&amp;/\&/g')"
  printf 'url = "%s"\noutput = "%s/imgs/%06d.jpg"\n' "$u" "$d" "$i" >>"$d/imgs.cfg"
done
"${c[@]}" -K "$d/imgs.cfg"
img2pdf -o "$d/baseline.pdf" "$d"/imgs/*.jpg
