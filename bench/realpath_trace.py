#!/usr/bin/python3
"""What was in flight at each page-view step of a bench_realpath.py run with --trace-dir.

    /usr/bin/python3 bench/realpath_trace.py DIR [KIND-PROTOCOL ...]

Per run file (run<N>-<kind>-<protocol>.json: the run's nginx log lines and the server's
`ss -ti` samples), per page-view step (from one page view's request at nginx to the
next's): how many image connections held unsent or unacknowledged bytes at the server at
the moment the next request arrived (the sample just before it), those bytes, the image
bytes the server sent during the step, how many images were asked for in the 10 ms
before the request, and how long before the step's own page view the latest image was
asked for. Then the step by each of these. See
bench/README.md, "What an HTTP/1.1 step carries beside it".
"""

import bisect
import json
import os
import re
import statistics
import sys

LINE = re.compile(r'(\S+) (\S+) (\d+) (\d+) (\S+) (\d+) (\d+) (\d+) "(\S+) (\S+) [^"]*" (\d+) (\S+)')
SOCK = re.compile(r'^\s*(\d+)\s+(\d+)\s+\S+:443\s+\S+:(\d+)')
FIELD = re.compile(r'(bytes_sent|bytes_acked|cwnd|pacing_rate|unacked|notsent):?\s*(\d+)')
GAIN = re.compile(r'pacing_gain:([\d.]+)')


def load(path):
    with open(path) as f:
        run = json.load(f)
    log = []
    for line in run["access"]:
        m = LINE.match(line)
        if m:
            end, took = float(m[1]), float(m[2])
            log.append({"start": end - took, "end": end, "bytes": int(m[4]), "conn": int(m[7]),
                        "path": m[10], "port": int(m[11])})
    samples = []  # (time, {port: {sendq, bytes_sent, ...}})
    cur, port = None, None
    for line in run["ss"].splitlines():
        if line.startswith("@ "):
            cur = (float(line[2:]), {})
            samples.append(cur)
            continue
        m = SOCK.match(line)
        if m and cur is not None:
            port = int(m[3])
            cur[1][port] = {"sendq": int(m[2])}
        elif cur is not None and port in cur[1]:
            for k, v in FIELD.findall(line):
                cur[1][port][k] = int(v)
            g = GAIN.search(line)
            cur[1][port]["gain"] = float(g[1]) if g else 1.0
    return run, log, samples


def analyse(path):
    run, log, samples = load(path)
    views = sorted((e for e in log if e["path"].startswith("/en/view/")), key=lambda e: e["start"])
    imgs = sorted((e for e in log if e["path"].startswith("/img/")), key=lambda e: e["start"])
    chain_ports = {e["port"] for e in log if e["path"].startswith("/en/")}
    times = [s[0] for s in samples]
    starts = [e["start"] for e in imgs]
    gaps = [b[0] - a[0] for a, b in zip(samples, samples[1:])]

    def at(t):
        i = bisect.bisect_right(times, t) - 1
        return samples[i][1] if i >= 0 else {}

    def sent(t, port):
        s = at(t).get(port)
        return s.get("bytes_sent", 0) if s else None

    rows = []
    for a, b in zip(views, views[1:]):
        step = 1000 * (b["start"] - a["start"])
        snap = at(b["start"])
        busy = {p: s["sendq"] for p, s in snap.items() if p not in chain_ports and s["sendq"] > 0}
        img_ports = {e["port"] for e in imgs}
        during = 0
        for p in img_ports - chain_ports:
            x, y = sent(a["start"], p), sent(b["start"], p)
            if x is not None and y is not None:
                during += y - x
        asked = bisect.bisect_right(starts, b["start"]) - bisect.bisect_left(starts, b["start"] - 0.010)
        # The latest image asked for in the 60 ms before this step's page view (ms before
        # it): its bytes and their acknowledgements cross the path during the step.
        i = bisect.bisect_left(starts, a["start"])
        before = 1000 * (a["start"] - starts[i - 1]) if i > 0 else None
        rows.append({"step": step, "busy": len(busy), "outstanding": sum(busy.values()),
                     "sent": during, "asked10": asked,
                     "before": before if before is not None and before < 60 else None})
    conns = {e["port"] for e in imgs} - chain_ports
    # The image connections while they hold bytes: BBR's pacing rate and gain, and how
    # long each spell of held bytes lasts (an image's time on the wire, about).
    rates, gains, spells = [], [], []
    open_ = {}
    for t, socks in samples:
        for p in conns:
            s = socks.get(p)
            if s and s["sendq"] > 0:
                rates.append(s.get("pacing_rate", 0))
                gains.append(s.get("gain", 1.0))
                open_.setdefault(p, t)
            elif p in open_:
                spells.append(t - open_.pop(p))
    bbr = {"rate": statistics.median(rates) if rates else 0,
           "startup": sum(g > 2 for g in gains) / len(gains) if gains else 0,
           "spell": statistics.median(spells) if spells else 0}
    return run, rows, conns, gaps, bbr


def main():
    d = sys.argv[1]
    want = set(sys.argv[2:])
    for name in sorted(os.listdir(d), key=lambda n: int(re.match(r"run(\d+)", n)[1])):
        m = re.match(r"run\d+-(\w+)-(h[12])\.json", name)
        if not m or (want and f"{m[1]}-{m[2]}" not in want):
            continue
        run, rows, conns, gaps, bbr = analyse(os.path.join(d, name))
        if not rows:
            continue
        med = statistics.median
        print(f"{name}: wall {run['wall']:.3f} s, image connections {len(conns)}, "
              f"ss sample every {1000 * med(gaps):.1f} ms (median)")
        print(f"  step median {med(r['step'] for r in rows):.1f} ms, mean "
              f"{statistics.mean(r['step'] for r in rows):.1f}; at the next request: busy image "
              f"connections median {med(r['busy'] for r in rows)}, image bytes outstanding median "
              f"{med(r['outstanding'] for r in rows) / 1000:.0f} KB; image bytes sent per step "
              f"median {med(r['sent'] for r in rows) / 1000:.0f} KB; images asked in the 10 ms "
              f"before, mean {statistics.mean(r['asked10'] for r in rows):.2f}")
        print(f"  image connections holding bytes: pacing rate median {bbr['rate'] / 1e6:.1f} "
              f"Mbit/s, in BBR's startup (gain > 2) {100 * bbr['startup']:.0f} % of samples, "
              f"a spell of held bytes {1000 * bbr['spell']:.0f} ms (median)")
        by = {}
        for r in rows:
            by.setdefault(min(r["busy"], 4), []).append(r["step"])
        print("  median step by busy image connections: " + ", ".join(
            f"{k}{'+' if k == 4 else ''}: {med(v):.1f} ms (n {len(v)})" for k, v in sorted(by.items())))
        by = {}
        for r in rows:
            by.setdefault(-1 if r["before"] is None else int(r["before"] // 10), []).append(r["step"])
        print("  mean step by the latest image asked before the step's page view (ms before it, "
              "10 ms bins; none: none in 60 ms): " + ", ".join(
                  f"{'none' if k < 0 else 10 * k}: {statistics.mean(v):.1f} (n {len(v)})"
                  for k, v in sorted(by.items(), key=lambda kv: (kv[0] < 0, kv[0]))))
        by = {}
        for r in rows:
            by.setdefault(min(r["outstanding"] // 40000, 4), []).append(r["step"])
        print("  median step by image bytes outstanding (40 KB bins): " + ", ".join(
            f"{40 * k}{'+' if k == 4 else ''}: {med(v):.1f} ms (n {len(v)})" for k, v in sorted(by.items())))


if __name__ == "__main__":
    main()
