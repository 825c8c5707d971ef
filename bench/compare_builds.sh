#!/usr/bin/env bash
# Two builds side by side on the project's download benches: the chain against nginx
# (bench_nginx.py), a download's wall and CPU against the test site (bench_download.sh)
# and the real TCP path (bench_realpath.py), ROUNDS rounds interleaved, the two builds'
# order swapped every round. Prints per figure each build's median with its range and
# the ratio new / old of the medians.
#
#   bash bench/compare_builds.sh OLD NEW      (each a commit, or a build directory
#                                              holding a vellix)
#
# A commit is built in a temporary worktree (release preset, the command only) and the
# worktree removed afterwards. ROUNDS (default 5); PAGES (default 100: runs of 2 to 5 s,
# long enough that a run's start and binding are a small part of it, short enough for
# the whole comparison to take under 10 minutes); JOBS (the build's, default 6). Each
# bench at its smallest set-up: nginx without a rate limit on medium pages, the real
# path without loss; the real path runs only as root and is left out where it cannot
# (its own message says why).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
if (($# != 2)); then
  echo "usage: $0 OLD NEW   (commits or build directories)" >&2
  exit 2
fi
rounds="${ROUNDS:-5}"
pages="${PAGES:-100}"
jobs="${JOBS:-6}"
py="$(command -v python3)"

work="$(mktemp -d "${TMPDIR:-/tmp}/vellix-compare.XXXXXX")"
cleanup() {
  for w in "${worktrees[@]}"; do
    git -C "$root" worktree remove --force "$w" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# vellix_of NAME REF: the vellix of a build directory, or of REF built in a worktree.
vellix_of() {
  local name="$1" ref="$2"
  if [[ -d "$ref" ]]; then
    [[ -x "$ref/vellix" ]] || { echo "compare: no vellix in $ref" >&2; exit 2; }
    (cd "$ref" && echo "$PWD/vellix")
    return
  fi
  local tree="$work/$name"
  git -C "$root" worktree add --detach "$tree" "$ref" >/dev/null 2>&1 ||
    { echo "compare: cannot check out $ref" >&2; exit 2; }
  echo "building $name ($ref) ..." >&2
  (cd "$tree" && cmake --preset release -DVELLIX_BUILD_TESTS=OFF >"$work/$name-build.log" 2>&1 &&
    cmake --build --preset release -j "$jobs" --target vellix >>"$work/$name-build.log" 2>&1) ||
    { echo "compare: the build of $ref failed:" >&2; tail -20 "$work/$name-build.log" >&2; exit 2; }
  echo "$tree/build/release/vellix"
}

# Set before the builds, which run in subshells: the cleanup removes what was added.
worktrees=("$work/old" "$work/new")
old_bin="$(vellix_of old "$1")"
new_bin="$(vellix_of new "$2")"

# bench_download.sh reports no CPU: each build runs there behind a wrapper that records
# its user and system time (bash's times: milliseconds, where /usr/bin/time gives
# hundredths), one line a run, HTTP/2 first, then HTTP/1.1.
for b in old new; do
  bin="$old_bin"
  [[ "$b" == new ]] && bin="$new_bin"
  cat >"$work/$b-timed" <<EOF
#!/usr/bin/env bash
"$bin" "\$@"
rc=\$?
# In this shell, not a pipe's subshell, whose children are none; its second line.
times >"$work/$b-times-last"
sed -n 2p "$work/$b-times-last" >>"$work/$b-download-times"
exit \$rc
EOF
  chmod +x "$work/$b-timed"
done

realpath_ok=1
echo "comparing $1 (old) with $2 (new): $rounds rounds, $pages pages, $(nproc) cores," \
  "$(date -u '+%Y-%m-%d %H:%M') UTC" >&2
for ((r = 1; r <= rounds; ++r)); do
  first=new second=old
  ((r % 2 == 0)) && first=old second=new
  bin_first="$new_bin" bin_second="$old_bin"
  [[ "$first" == old ]] && bin_first="$old_bin" bin_second="$new_bin"
  echo "round $r of $rounds: $first first" >&2
  # The chain bench runs both builds in one run: "vellix" the first, "before" the second.
  "$py" "$root/bench/bench_nginx.py" --pages "$pages" --setup medium --vellix "$bin_first" \
    --before "$bin_second" --json "$work/nginx-$r-$first-$second.json" >"$work/nginx-$r.log" 2>&1 ||
    { echo "  bench_nginx.py failed; this round's chain figures are missing:" >&2
      tail -5 "$work/nginx-$r.log" >&2; }
  for b in "$first" "$second"; do
    before_lines=0
    [[ -f "$work/$b-download-times" ]] && before_lines="$(wc -l <"$work/$b-download-times")"
    if PAGES="$pages" VELLIX_BIN="$work/$b-timed" bash "$root/bench/bench_download.sh" \
      >"$work/download-$r-$b.log" 2>&1 &&
      (($(grep -cE '^vellix over HTTP/(2|1\.1) .* ok$' "$work/download-$r-$b.log") == 2)); then
      # The wall times from the bench's table, the CPU from the wrapper's lines.
      paste -d ' ' \
        <(sed -nE 's/^vellix over HTTP\/(2|1\.1) +([0-9.]+) .*/\2/p' "$work/download-$r-$b.log") \
        <(tail -n +"$((before_lines + 1))" "$work/$b-download-times" | head -2) \
        >"$work/download-$r-$b.times"
    else
      echo "  bench_download.sh with $b failed; this round's download figures are missing:" >&2
      tail -5 "$work/download-$r-$b.log" >&2
    fi
  done
  if ((realpath_ok)); then
    "$py" "$root/bench/bench_realpath.py" --pages "$pages" --row no-loss --kind vellix \
      --kind before --vellix "$bin_first" --before "$bin_second" \
      --json "$work/realpath-$r-$first-$second.json" >"$work/realpath-$r.log" 2>&1 ||
      { echo "  bench_realpath.py failed; this round's real-path figures are missing:" >&2
        tail -5 "$work/realpath-$r.log" >&2; }
    if grep -q "skipped" "$work/realpath-$r.log"; then
      realpath_ok=0
      echo "  $(grep skipped "$work/realpath-$r.log" | head -1)" >&2
    fi
  fi
done

"$py" - "$work" "$rounds" <<'EOF'
import glob, json, os, re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
fig = {}  # figure -> build -> [values]

def seconds(t):  # bash's times: 0m0.034s
    m, s = re.fullmatch(r"(\d+)m([\d.]+)s", t).groups()
    return 60 * int(m) + float(s)

def add(name, build, value):
    fig.setdefault(name, {"old": [], "new": []})[build].append(value)

for bench, setup in (("nginx", "medium"), ("realpath", "no-loss")):
    for f in sorted(glob.glob(os.path.join(work, f"{bench}-*.json"))):
        _, _, first, second = os.path.basename(f)[:-5].split("-")
        raw = json.load(open(f)).get(setup, {})
        for kind, build in (("vellix", first), ("before", second)):
            for p in ("h2", "h1"):
                rows = raw.get(f"{kind}-{p}", [])
                for row in rows if isinstance(rows, list) else [rows]:
                    if row.get("ok"):
                        add(f"{bench} {p} wall (s)", build, row["wall"])
                        add(f"{bench} {p} CPU (s)", build, row["cpu"])
for f in sorted(glob.glob(os.path.join(work, "download-*.times"))):
    build = os.path.basename(f).split("-")[2].split(".")[0]
    for p, line in zip(("h2", "h1"), open(f).read().split("\n")):
        if line:
            wall, user, sys_ = line.split()
            add(f"download {p} wall (s)", build, float(wall))
            add(f"download {p} CPU (s)", build, seconds(user) + seconds(sys_))

def cell(v):
    if not v:
        return "n/a"
    return f"{statistics.median(v):.3f} ({min(v):.3f}-{max(v):.3f}, n={len(v)})"

order = [f"{b} {p} {w}" for b in ("nginx", "download", "realpath") for p in ("h2", "h1")
         for w in ("wall (s)", "CPU (s)")]
print(f"\n{'figure':<24} {'old: median (range, n)':<30} {'new: median (range, n)':<30} new/old")
for name in order:
    if name not in fig:
        print(f"{name:<24} {'n/a':<30} {'n/a':<30}")
        continue
    o, n = fig[name]["old"], fig[name]["new"]
    ratio = (f"{statistics.median(n) / statistics.median(o):.3f}"
             if o and n and statistics.median(o) > 0 else "n/a")
    print(f"{name:<24} {cell(o):<30} {cell(n):<30} {ratio}")
EOF
