#!/usr/bin/env python3
"""Runs the local test library site and its CONNECT proxy.

Prints one JSON line on standard output when ready, then serves until
--lifetime seconds have passed or its standard input (a pipe) closes.
See README.md beside this file.
"""

import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import testsite  # noqa: E402
from scenario import Scenario  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--dir", required=True, help="work directory (certificates, logs, cache)")
    ap.add_argument("--protocol", choices=["h2", "h1"], help="h2 offers h2 and http/1.1")
    ap.add_argument("--scenario", help="scenario JSON file (books, rules, delay_ms, protocol)")
    ap.add_argument("--book", action="append", default=[], metavar="ID=PAGES",
                    help="add a plain book (may be repeated)")
    ap.add_argument("--delay-ms", type=float, help="delay before every answer")
    ap.add_argument("--lifetime", type=float, default=600, help="seconds before stopping")
    ap.add_argument("--prerender", action="append", default=[], metavar="SIZE",
                    help="render every page of this size before getting ready")
    ap.add_argument("--pad-kib", type=int, default=0,
                    help="pad every JPEG image of the --book books by about this many KiB")
    ap.add_argument("--base-url", help="public base URL (default: $VELLIX_BASE_URL)")
    args = ap.parse_args()

    data = {}
    if args.scenario:
        with open(args.scenario) as f:
            data = json.load(f)
    if args.book:
        data.setdefault("books", {})
        for b in args.book:
            book_id, _, pages = b.rpartition("=")
            data["books"][book_id] = {"pages": int(pages), "pad_kib": args.pad_kib}
    if args.protocol:
        data["protocol"] = args.protocol
    if args.delay_ms is not None:
        data["delay_ms"] = args.delay_ms
    scenario = Scenario(data)
    workdir = os.path.abspath(args.dir)

    def ready(info):
        sys.stdout.write(json.dumps(info) + "\n")
        sys.stdout.flush()

    try:
        asyncio.run(testsite.serve(scenario, workdir, lifetime=args.lifetime,
                                   base_url=args.base_url, prerender=args.prerender,
                                   ready=ready))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
