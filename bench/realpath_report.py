"""The tables and the goals' ratios of bench_realpath.py, from its runs' rows."""

import statistics

from realpath_net import JITTER, ONE_WAY

# Loss rows judge medians over interleaved runs; fewer than this say so.
LOSS_RUNS = 5


def chain(r, base_rtt_ms):
    """The page-view chain from nginx's log: mean step, and the steps stretched by a loss
    (over 2 x the base round trip): how many and what they cost above it (s)."""
    log = r["log"]
    for e in log:
        e["start"] = e["end"] - e["time"]
    views = sorted((e for e in log if e["path"].startswith("/en/")), key=lambda e: e["start"])
    steps = [1000 * (b["start"] - a["start"]) for a, b in zip(views, views[1:])]
    long_ = [s for s in steps if s > 2 * base_rtt_ms]
    by_page = {e["path"].split("/")[-2]: e for e in log if e["path"].startswith("/img/")}
    lags = [1000 * (by_page[a["path"].rsplit("/", 1)[1]]["start"] - b["start"])
            for a, b in zip(views[1:], views[2:]) if a["path"].rsplit("/", 1)[1] in by_page]
    return {"steps": steps, "step_ms": statistics.mean(steps) if steps else 0.0,
            "lag_ms": (statistics.median(lags) if lags and r["kind"] in ("vellix", "before")
                       else None),
            "median_ms": statistics.median(steps) if steps else 0.0,
            "long": len(long_), "long_s": sum(s - base_rtt_ms for s in long_) / 1000}


ORDER = [("floor", "h2", "floor: curl, page views only, h2"),
         ("floor", "h1", "floor: curl, page views only, h1"),
         ("images", "h2", "images alone, one curl, all at once (over one h2 connection; "
                          "where answers close, 20 h1 at a time)"),
         ("vellix", "h2", "vellix over h2"), ("vellix", "h1", "vellix over h1"),
         ("before", "h2", "vellix before, h2"), ("before", "h1", "vellix before, h1"),
         ("oracle", "h2", "oracle: the h2 chain beside every image at once"),
         ("oracle", "h1", "oracle: the h1 chain beside every image at once"),
         ("loaded", "h2", "loaded: the h2 chain beside the images one after another"),
         ("loaded", "h1", "loaded: the h1 chain beside the images one after another"),
         ("spread", "h2", "spread: the h2 chain beside the images one after another on "
                          "--spread h1 connections"),
         ("spread", "h1", "spread: the h1 chain beside the images one after another on "
                          "--spread h1 connections"),
         ("pinged", "h2", "floor with a ping alongside (64 bytes every 5 ms)"),
         ("sequential", "h2", "sequential curl script")]
BOUND_NAMES = {"loaded": "loaded chain", "images": "images alone", "oracle": "oracle",
               "floor": "floor", "spread": "spread"}


def _span(xs, fmt):
    """The median, and the range where there are several runs."""
    if not xs:
        return ""
    if min(xs) == max(xs):
        return fmt.format(xs[0])
    return f"{fmt.format(statistics.median(xs))} ({fmt.format(min(xs))}–{fmt.format(max(xs))})"


def _median(xs):
    return statistics.median(xs) if xs else None


def _walls(rows, kind, p, field="wall"):
    return [r[field] for r in rows.get((kind, p), []) if r["ok"] and r.get(field) is not None]


def _steps(rows, kind, p, base):
    """Every page-view step of the kind's runs, pooled (ms)."""
    return [s for r in rows.get((kind, p), []) if r["ok"] for s in chain(r, base)["steps"]]


def _bound(rows, what, p, base):
    """The median of a bound over the row's runs: (value, what it is), or None."""
    if what == "loaded":
        v = _median(_walls(rows, "loaded", p, "chain_wall"))
    elif what == "images":
        v = _median(_walls(rows, "images", "h2"))
    elif what == "step":
        v = _median(_steps(rows, "floor", p, base))
    else:
        v = _median(_walls(rows, what, p))
    return v


def report(name, row, rows, pages):
    """The row's table (medians and ranges over its runs) and its goals' ratios."""
    base = 2 * ONE_WAY
    runs = max((len(v) for v in rows.values()), default=0)
    old = {}
    for p in ("h2", "h1"):
        parts = [_median(_walls(rows, "floor", p)), _median(_walls(rows, "images", "h2"))]
        # Without both rows there is no such bound: the column stays empty then.
        old[p] = max(parts) if all(parts) else None
    lines = [f"#### {row['title']}: {pages} pages, RTT {base} ms ± {2 * JITTER} ms"
             + (f", {row['rate']} Mbit/s" if row["rate"] else "")
             + (f", {row['loss']} % loss each way" if row["loss"] else "")
             + (f", {runs} interleaved runs (median, range)" if runs > 1 else ""), "",
             "| row | wall (s) | chain curl (s) | × max(floor, images) | TCP conns "
             "| retrans / segs | RTT under load (ms, median) | view step (ms, mean / median) "
             "| view steps > 2 RTT (n, s) | image k − view k+1 asked (ms) "
             "| views asked twice | views over h1 | ok |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for kind, p, label in ORDER:
        rs = rows.get((kind, p))
        if not rs:
            continue
        cs = [chain(r, base) for r in rs]
        chained = kind != "images"
        rtts = [x for r in rs for x in r["rtts"]]
        rtt = f"{statistics.median(rtts):.1f}" if rtts else ""
        steps = [s for c in cs for s in c["steps"]]
        step = (f"{statistics.mean(steps):.1f} / {statistics.median(steps):.1f}"
                if chained and steps else "")
        long_ = (f"{_span([c['long'] for c in cs], '{:g}')}, "
                 f"{_span([c['long_s'] for c in cs], '{:.2f}')}" if chained else "")
        lags = [c["lag_ms"] for c in cs if c["lag_ms"] is not None]
        lag = _span(lags, "{:.1f}")
        twice, over_h1 = [], []
        for r in rs:
            views = [e for e in r["log"] if e["path"].startswith("/en/view/")]
            twice.append(len(views) - len({e["path"] for e in views}))
            # Over h2 these went apart (or were asked twice) on HTTP/1.1 connections.
            over_h1.append(sum(e["protocol"] == "HTTP/1.1" for e in views))
        walls = [r["wall"] for r in rs]
        ratio = f"{statistics.median(walls) / old[p]:.3f}" if old[p] else ""
        chain_s = _span([r["chain_wall"] for r in rs if r.get("chain_wall")], "{:.3f}")
        failed = sum(not r["ok"] for r in rs)
        ok = "ok" if not failed else f"FAILED {failed} of {len(rs)}"
        lines.append(
            f"| {label} | {_span(walls, '{:.3f}')} | {chain_s} | {ratio} "
            f"| {_span([r['conns'] for r in rs], '{:g}')} "
            f"| {_span([r['retrans'] for r in rs], '{:g}')} / "
            f"{_span([r['segs'] for r in rs], '{:g}')} | {rtt} | {step} | {long_} | {lag} "
            f"| {_span(twice, '{:g}') if chained else ''} "
            f"| {_span(over_h1, '{:g}') if chained else ''} | {ok} |")
    lines.append("")
    verdicts = []
    for what, limit in row["goals"]:
        for p in ("h2", "h1"):
            bound = _bound(rows, what, p, base)
            for kind in ("vellix", "before"):
                rs = rows.get((kind, p))
                if not rs or bound is None:
                    continue
                which = "vellix" if kind == "vellix" else "vellix before"
                if what == "step":
                    v = _median(_steps(rows, kind, p, base))
                    desc = f"{which} over {p}, median page-view step / the floor's"
                    unit, f = " ms", "{:.1f}"
                else:
                    v = _median(_walls(rows, kind, p))
                    desc = (f"{which} over {p}" + (" (median)" if runs > 1 else "")
                            + f" / {BOUND_NAMES[what]}")
                    unit, f = " s", "{:.3f}"
                if v is None:
                    lines.append(f"- {desc}: no run completed: MISSED")
                    if kind == "vellix":
                        verdicts.append(False)
                    continue
                ratio = v / bound
                met = all(r["ok"] for r in rs) and ratio <= limit
                if kind == "vellix":
                    verdicts.append(met)
                note = ""
                if row["loss"] and runs < LOSS_RUNS:
                    note = f" ({runs} run{'s' if runs > 1 else ''}; the goal is over ≥ {LOSS_RUNS})"
                lines.append(f"- {desc} = {f.format(v)}{unit} / {f.format(bound)}{unit} = {ratio:.3f} "
                             f"(goal ≤ {limit}): {'met' if met else 'MISSED'}{note}")
    # The other bounds, for reference: where the time goes is clearer against all of them.
    for p in ("h2", "h1"):
        for kind in ("vellix", "before"):
            v = _median(_walls(rows, kind, p))
            if v is None:
                continue
            refs = []
            # The spread run paced to one image a step (--spread-rate) is what a client
            # that reads each image from its page view carries beside the chain.
            for what in ("floor", "loaded", "oracle", "images", "spread"):
                b = _bound(rows, what, p, base)
                if b:
                    refs.append(f"{v / b:.3f} × {BOUND_NAMES[what]}")
            if refs:
                which = "vellix" if kind == "vellix" else "vellix before"
                lines.append(f"- {which} over {p}: " + ", ".join(refs))
    lines.append("")
    return "\n".join(lines), verdicts
