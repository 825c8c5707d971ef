#!/usr/bin/env bash
# scripts/complexity.sh on a small tree of its own, with the real clang-tidy: what it
# reports, what the known list lets through and when it fails. Exits 77 (a skip) where
# clang-tidy is missing, as the check itself does.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
tidy="${CLANG_TIDY:-clang-tidy}"
if ! command -v "$tidy" >/dev/null; then
  echo "complexity_test: Skipped"
  echo "$tidy not found (scripts/install-deps.sh installs clang-tidy)"
  exit 77
fi
tree="$(mktemp -d "${TMPDIR:-/tmp}/vellix-complexity-test.XXXXXX")"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/src" "$tree/build"
cp "$here/complexity.sh" "$tree/scripts/"

# A function of complexity n: n ifs one after another.
ifs() { for ((i = 0; i < $1; ++i)); do echo "  if (a > $i) ++n;"; done; }
{ echo "inline int knotted(int a) { int n = 0;"; ifs 26; echo "return n; }"; } >"$tree/src/knot.h"
{ echo '#include "knot.h"'; echo "int tangled(int a) { int n = 0;"; ifs 30
  echo "return n + knotted(a); }"; } >"$tree/src/a.cpp"
# A warning that the build's warnings as errors would stop on does not stop the check.
{ echo '#include "knot.h"'; echo "int plain(int a) { int n = 0, unused = 0;"; ifs 25
  echo "return n + knotted(a); }"; } >"$tree/src/b.cpp"
# As CMake writes them: every path whole.
entry() {
  printf '{"directory": "%s/build", "command": "c++ -std=c++17 -Wall -Werror -c %s", "file": "%s"}' \
    "$tree" "$tree/src/$1" "$tree/src/$1"
}
printf '[%s,\n%s]\n' "$(entry a.cpp)" "$(entry b.cpp)" >"$tree/build/compile_commands.json"

failed=0
# check NAME WANT_STATUS WANT_LINES... [-- ARGS]: the status and the exact lines printed.
check() {
  local name="$1" want="$2" args=() lines=()
  shift 2
  while (($#)) && [[ "$1" != -- ]]; do lines+=("$1"); shift; done
  (($#)) && { shift; args=("$@"); }
  local got=0 out
  out="$(bash "$tree/scripts/complexity.sh" "${args[@]}" "$tree/build" 2>&1)" || got=$?
  local expected
  expected="$(printf '%s\n' "${lines[@]}")"
  if [[ "$got" != "$want" || "$out" != "$expected" ]]; then
    echo "FAIL $name: status $got (want $want), printed:"
    echo "$out"
    echo "wanted:"
    echo "$expected"
    failed=1
  else
    echo "ok   $name"
  fi
}

# A header's function is reported once, however many files include it; 25 is not above.
check "each function above, once" 1 \
  "src/a.cpp:2: tangled: cognitive complexity 30 (above 25)" \
  "src/knot.h:1: knotted: cognitive complexity 26 (above 25)"

printf '# known\nsrc/a.cpp:tangled\n\nsrc/knot.h:knotted\n' >"$tree/known"
check "the known ones let through" 0 \
  "complexity: 2 known function(s) still above 25 ($tree/known)" \
  "complexity: no other function in src/ above 25" -- --known "$tree/known"

printf 'src/a.cpp:tangled\nsrc/b.cpp:plain\n' >"$tree/known"
check "a known one no longer above, and one not known" 1 \
  "src/knot.h:1: knotted: cognitive complexity 26 (above 25)" \
  "src/b.cpp:plain: no longer above 25: remove its line from $tree/known" \
  "complexity: 1 known function(s) still above 25 ($tree/known)" -- --known "$tree/known"

# check_has NAME WANT_STATUS TEXT...: the status, and each TEXT somewhere in what it printed.
check_has() {
  local name="$1" want="$2" got=0 out text
  shift 2
  out="$(bash "$tree/scripts/complexity.sh" "$tree/build" 2>&1)" || got=$?
  for text in "$@"; do [[ "$out" == *"$text"* ]] || got="$got, without '$text'"; done
  if [[ "$got" == "$want" ]]; then
    echo "ok   $name"
  else
    echo "FAIL $name: status $got (want $want), printed:"
    echo "$out"
    failed=1
  fi
}

# A file clang-tidy cannot compile is a failure of the check, not a file let through.
echo "int broken( {" >"$tree/src/c.cpp"
printf '[%s,\n%s,\n%s]\n' "$(entry a.cpp)" "$(entry b.cpp)" "$(entry c.cpp)" \
  >"$tree/build/compile_commands.json"
check_has "a file that does not compile" 2 "clang-tidy failed" "c.cpp"

# A command naming its file by a relative path would have clang-tidy name it so too,
# and its findings go unmatched: refused.
printf '[{"directory": "%s", "command": "c++ -std=c++17 -c src/a.cpp", "file": "src/a.cpp"}]\n' \
  "$tree" >"$tree/build/compile_commands.json"
check_has "a command with a relative path" 2 "does not name it by its whole path"
exit "$failed"
