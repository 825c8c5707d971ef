#!/usr/bin/env bash
# Makes a private prefix holding libcurl 8 from Debian 12's backports, to build vellix
# against beside the system's libcurl (7.88.1 on Debian 12) and run the benches on both:
#
#   bash scripts/curl8-prefix.sh [PREFIX]     (default /opt/curl8)
#   cmake -S . -B build/curl8 -DCMAKE_BUILD_TYPE=Release \
#     -DCURL_INCLUDE_DIR=PREFIX/usr/include/x86_64-linux-gnu \
#     -DCURL_LIBRARY=PREFIX/usr/lib/x86_64-linux-gnu/libcurl.so \
#     -DCMAKE_BUILD_RPATH=PREFIX/usr/lib/x86_64-linux-gnu
#
# (the multiarch triplet is the machine's: `dpkg-architecture -qDEB_HOST_MULTIARCH`).
# Nothing of the system's changes: apt reads a sources list and keeps its package lists
# in a directory of this script's own, and the packages are only unpacked (dpkg -x) into
# PREFIX, never installed. The libraries libcurl needs besides are the system's; the
# script checks that each is there. CURL8_SUITE names another suite (default
# bookworm-backports), CURL8_MIRROR another mirror.
set -euo pipefail

prefix="${1:-/opt/curl8}"
suite="${CURL8_SUITE:-bookworm-backports}"
mirror="${CURL8_MIRROR:-http://deb.debian.org/debian}"
packages=(libcurl4 libcurl4-openssl-dev)

for tool in apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "$0: needs $tool (Debian or a derivative)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/sources.list.d" \
  "$work/debs"
echo "deb $mirror $suite main" >"$work/sources.list"
# apt downloads as its own user where it can: the directory is that user's for the while.
if [[ "$(id -u)" == 0 ]] && id _apt >/dev/null 2>&1; then
  chmod 755 "$work"
  chown _apt "$work/debs"
fi
apt_opts=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/sources.list.d"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "APT::Get::List-Cleanup=0"
)
apt-get "${apt_opts[@]}" -q update >/dev/null
cd "$work/debs"
apt-get "${apt_opts[@]}" -q download "${packages[@]/%//$suite}"

mkdir -p "$prefix"
for deb in ./*.deb; do
  dpkg-deb -x "$deb" "$prefix"
done
lib="$(find "$prefix" -name 'libcurl.so.4' -print -quit)"
[[ -n "$lib" ]] || { echo "$0: no libcurl.so.4 unpacked into $prefix" >&2; exit 1; }
missing="$(ldd "$lib" | grep 'not found' || true)"
if [[ -n "$missing" ]]; then
  echo "$0: $lib needs libraries this system does not have:" >&2
  echo "$missing" >&2
  exit 1
fi
version="$(dpkg-deb -f ./libcurl4_*.deb Version)"
echo "libcurl4 $version in $prefix ($lib)"
