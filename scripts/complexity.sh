#!/usr/bin/env bash
# No function in src/ above cognitive complexity 25, as clang-tidy's
# readability-function-cognitive-complexity counts it, over the files of a build tree's
# compile_commands.json (headers of src/ included), several at a time.
#
#   bash scripts/complexity.sh [--known FILE] [BUILD_DIR]     (default build/release)
#
# --known FILE: functions known to be above it (`src/PATH:FUNCTION`, one a line, # for
# comments) are let through while they are; one listed that is no longer above fails
# too, so the list only shrinks: whoever brings one down removes its line.
# Exits 0 when nothing is above, 1 naming each function that is, 77 (a skip) when
# clang-tidy is missing, 2 when the check cannot run. CLANG_TIDY picks the clang-tidy,
# VELLIX_JOBS how many run at once (default: the cores).
set -euo pipefail

threshold=25
root="$(cd "$(dirname "$0")/.." && pwd -P)"
known=""
if [[ "${1:-}" == --known ]]; then
  known="${2:?--known needs a FILE}"
  shift 2
fi
build="${1:-$root/build/release}"
db="$build/compile_commands.json"
if [[ ! -f "$db" ]]; then
  echo "complexity: no $db (configure a build with one of the presets first)" >&2
  exit 2
fi
if [[ -n "$known" && ! -f "$known" ]]; then
  echo "complexity: no list $known" >&2
  exit 2
fi
tidy="${CLANG_TIDY:-clang-tidy}"
if ! command -v "$tidy" >/dev/null; then
  # In the form scripts/test.sh lists skips by: the name, then the reason.
  echo "complexity: Skipped"
  echo "$tidy not found (scripts/install-deps.sh installs clang-tidy)"
  exit 77
fi
jobs="${VELLIX_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}"

work="$(mktemp -d "${TMPDIR:-/tmp}/vellix-complexity.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The library's own translation units, by their real paths (a build tree may have been
# configured from a path with a symbolic link in it). clang-tidy names a file in its
# findings, and matches the header filter, as the compile command spells it: a command
# that names its file by a relative path would have its findings missed, so the check
# takes only commands that name it whole, as CMake writes them.
python3 - "$db" "$root/src/" >"$work/files" <<'EOF' || exit 2
import json, os, shlex, sys
src = sys.argv[2]
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.realpath(os.path.join(e["directory"], e["file"]))
    if not f.startswith(src) or f in seen:
        continue
    args = e.get("arguments") or shlex.split(e.get("command", ""))
    if not any(os.path.isabs(a) and os.path.realpath(a) == f for a in args):
        sys.exit(f"complexity: {sys.argv[1]}: the command for {e['file']} does not name it "
                 "by its whole path, so its findings could not be told apart")
    seen.add(f)
    print(f)
EOF
if [[ ! -s "$work/files" ]]; then
  echo "complexity: $db names no file under $root/src/" >&2
  exit 2
fi

# A function of complexity threshold + 1, which must be reported: should a clang-tidy
# word its finding otherwise, or count differently, the check fails rather than passing
# everything.
{
  echo "int canary(int a) {"
  echo "  int n = 0;"
  for ((i = 0; i <= threshold; ++i)); do echo "  if (a > $i) ++n;"; done
  echo "  return n;"
  echo "}"
} >"$work/canary.cpp"
echo "$work/canary.cpp" >>"$work/files"

checks='-*,readability-function-cognitive-complexity'
# The headers of src/ too: a function defined in one is reported once per file that
# includes it, and counted once.
src_regex="^$(printf '%s' "$root/src/" | sed 's/[][\\.^$*+?(){}|]/\\&/g')"
config="{CheckOptions: [{key: readability-function-cognitive-complexity.Threshold,"
config+=" value: $threshold}]}"
# The canary has no entry in the database: clang-tidy then compiles it with the flags of
# a file beside it, or none, which it needs none of. -Wno-error: a build with warnings as
# errors (VELLIX_WERROR) would otherwise stop on a warning of this clang that the build's
# compiler does not give; warnings are the builds' to check, not this one's.
rc=0
tr '\n' '\0' <"$work/files" |
  xargs -0 -n 1 -P "$jobs" "$tidy" -p "$build" --quiet --checks="$checks" --config="$config" \
    --header-filter="$src_regex" --extra-arg=-Wno-error >"$work/out" 2>"$work/err" || rc=$?
if ((rc != 0)); then
  # A file clang-tidy could not compile would go unchecked.
  echo "complexity: clang-tidy failed (status $rc):" >&2
  grep -E 'error:' "$work/out" "$work/err" | head -20 >&2 || tail -20 "$work/err" >&2
  exit 2
fi

python3 - "$work/out" "$root" "$work/canary.cpp" "$threshold" "${known:-}" <<'EOF'
import re, sys
out, root, canary, threshold, known = sys.argv[1:6]
finding = re.compile(r"^(/\S+?):(\d+):\d+: warning: function '([^']+)' has cognitive "
                     r"complexity of (\d+) \(threshold \d+\)")
above = {}  # path:function -> (line, complexity); a header's function once
canary_seen = False
for line in open(out, errors="replace"):
    m = finding.match(line)
    if not m:
        continue
    path, lineno, name, n = m.group(1), int(m.group(2)), m.group(3), int(m.group(4))
    if path == canary:
        canary_seen = n == int(threshold) + 1
        continue
    key = path[len(root) + 1:] + ":" + name
    above[key] = (lineno, n)
if not canary_seen:
    print(f"complexity: clang-tidy did not report a function of complexity {int(threshold) + 1}"
          " as this script reads its findings; the check cannot be trusted", file=sys.stderr)
    sys.exit(2)
listed = []
if known:
    for line in open(known):
        line = line.split("#", 1)[0].strip()
        if line:
            listed.append(line)
failed = False
for key in sorted(above):
    if key in listed:
        continue
    path, name = key.rsplit(":", 1)
    lineno, n = above[key]
    print(f"{path}:{lineno}: {name}: cognitive complexity {n} (above {threshold})")
    failed = True
for key in listed:
    if key not in above:
        print(f"{key}: no longer above {threshold}: remove its line from {known}")
        failed = True
still = [k for k in listed if k in above]
if still:
    print(f"complexity: {len(still)} known function(s) still above {threshold} ({known})")
if not failed:
    print(f"complexity: no other function in src/ above {threshold}")
sys.exit(1 if failed else 0)
EOF
