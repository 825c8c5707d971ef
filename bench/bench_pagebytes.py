#!/usr/bin/env python3
"""What a whole run costs in CPU and wall time, this build beside another, in rounds.

The nginx site and the link proxy of bench_nginx.py, HTTP/2, no added delay (the link
proxy on loopback); per book (200 medium, 200 large, 1000 medium pages) ROUNDS rounds,
each running this build, the build before and the sequential script once, in an order
that turns from round to round, so that the load of a shared machine falls on all three
alike. Every PDF is checked (page count, every image byte for byte). Prints per book the
median and range, over the rounds, of CPU this / before, CPU this / sequential script and
wall this / before, each taken within one round.

    python3 bench/bench_pagebytes.py --before OLD/vellix [--vellix NEW] [--rounds 5]
        [--book PAGES:SIZE]...
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_nginx as bn  # noqa: E402

BOOKS = ["200:medium", "200:large", "1000:medium"]
KINDS = ["vellix", "before", "sequential"]


def spread(xs):
    return f"{statistics.median(xs):.3f} [{min(xs):.3f}–{max(xs):.3f}]"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vellix", default=os.environ.get(
        "VELLIX_BIN", os.path.join(bn.ROOT, "build", "release", "vellix")))
    ap.add_argument("--before", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--book", action="append", help="PAGES:SIZE (default: the three books)")
    args = ap.parse_args()
    books = args.book or BOOKS
    print(f"Whole runs, this build beside {args.before}: HTTP/2, no delay, {args.rounds} "
          f"rounds, {os.cpu_count()} cores, {time.strftime('%Y-%m-%d %H:%M')}", flush=True)
    work = tempfile.mkdtemp(prefix="vellix-bench-pagebytes.")
    failed = False
    try:
        for spec in books:
            pages, size = spec.split(":")
            setup = dict(bn.SETUPS[size])
            ns = types.SimpleNamespace(pages=int(pages), rtt_ms=0, setup=[size],
                                       vellix=args.vellix, before=args.before)
            os.makedirs(os.path.join(work, spec.replace(":", "-")))
            bench = bn.Bench(ns, os.path.join(work, spec.replace(":", "-")))
            rows = []
            try:
                for r in range(args.rounds):
                    order = KINDS[r % 3:] + KINDS[:r % 3]
                    rows.append({k: bench.run(k, "h2", setup) for k in order})
            finally:
                bench.site.stop()
            ok = all(row[k]["ok"] for row in rows for k in KINDS)
            failed = failed or not ok
            cpu_old = [row["vellix"]["cpu"] / row["before"]["cpu"] for row in rows]
            cpu_seq = [row["vellix"]["cpu"] / row["sequential"]["cpu"] for row in rows]
            wall_old = [row["vellix"]["wall"] / row["before"]["wall"] for row in rows]
            print(f"\n{pages} pages {size}: every PDF whole and byte-exact: "
                  f"{'yes' if ok else 'NO'}")
            for k in KINDS:
                print(f"  {k:<10} CPU s {spread([row[k]['cpu'] for row in rows])}  "
                      f"wall s {spread([row[k]['wall'] for row in rows])}  "
                      f"peak RSS MiB {spread([row[k]['rss'] for row in rows])}")
            print(f"  CPU this / before      {spread(cpu_old)}")
            print(f"  CPU this / sequential  {spread(cpu_seq)}")
            print(f"  wall this / before     {spread(wall_old)}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
