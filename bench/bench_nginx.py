#!/usr/bin/env python3
"""Download benchmark against nginx across a simulated link.

nginx (tests/site/nginxsite.py) serves a generated book as static files; every
run goes through a fresh link proxy (tests/site/linkproxy.py) that adds the
round trip and, where a set-up says so, one shared rate towards the client.
For each set-up, side by side in one run: the floor (curl reading only the
thumbnails page and the page views, one after another over one connection,
per protocol), vellix over h2 and over h1, the sequential curl + img2pdf
script, and the bound max(floor, bytes / rate).

    python3 bench/bench_nginx.py [--quick] [--pages N] [--rtt-ms MS]
        [--setup NAME]... [--vellix PATH] [--before PATH] [--json FILE]

See bench/README.md for what the columns mean.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "site"))

import books as booklib  # noqa: E402
import linkproxy  # noqa: E402
import nginxsite  # noqa: E402

BOOK = "bench/0001"
PDF_NAME = "bench_0001.pdf"
# Noise sigma that makes the generated pages about as large as scans: ~80 KB and ~400 KB.
GRAIN = {"medium": 4.5, "large": 6.5}
SETUPS = {
    "medium": dict(size="medium", down_mbit=None,
                   title="no rate limit, medium pages (~80 KB)", goal=1.03),
    "large": dict(size="large", down_mbit=None,
                  title="no rate limit, large pages (~400 KB)", goal=1.03),
    "large-100mbit": dict(size="large", down_mbit=100,
                          title="100 Mbit/s down, large pages", goal=1.10),
    "slow-link": dict(size="medium", down_mbit=10,
                      title="10 Mbit/s down, medium pages: the images dominate", goal=1.03),
}
PROXY_VARS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
              "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR")


def render(args):
    n, size = args
    booklib.image_bytes(CACHE, n, size, "jpeg", GRAIN[size])


def timed(cmd, env=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
    """Runs cmd; returns (wall s, CPU s of it and the children it waited for, peak RSS MiB,
    exit status). The peak comes from /usr/bin/time: the kernel carries a process's peak
    over exec, so a child forked from this (large) python would report python's."""
    fd, rss_file = tempfile.mkstemp(prefix="vellix-bench-rss.")
    os.close(fd)
    t0 = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd, env=env,
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(rss_file) as f:
        lines = [x for x in f.read().split() if x.isdigit()]
    os.unlink(rss_file)
    rss = int(lines[-1]) / 1024 if lines else ru.ru_maxrss / 1024
    return wall, ru.ru_utime + ru.ru_stime, rss, proc.returncode


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.pages = args.pages
        self.rtt = args.rtt_ms
        sizes = sorted({SETUPS[s]["size"] for s in args.setup})
        jobs = [(n, s) for s in sizes for n in range(1, self.pages + 1)
                if not os.path.exists(booklib.image_path(CACHE, n, s, "jpeg", GRAIN[s]))]
        if jobs:
            print(f"rendering {len(jobs)} page images into {CACHE} ...", flush=True)
            with concurrent.futures.ProcessPoolExecutor(min(6, os.cpu_count() or 1)) as ex:
                list(ex.map(render, jobs, chunksize=8))
        self.site = nginxsite.NginxSite(os.path.join(work, "nginx"), {BOOK: self.pages},
                                        sizes=sizes, grain=GRAIN, cache_dir=CACHE,
                                        lifetime=3600).start()
        self.book = self.site.books[BOOK]
        self.thumbs = self.site.url(f"/en/thumbs/{BOOK}")
        self.seq = 0

    def proxy(self, protocol, setup):
        self.seq += 1
        return linkproxy.LinkProxyProcess(
            self.site.port(protocol), os.path.join(self.work, f"proxy{self.seq}"),
            rtt_ms=self.rtt, down_mbit=setup["down_mbit"], lifetime=3600)

    def run(self, kind, protocol, setup):
        """One row: floor, vellix or sequential, through a fresh proxy."""
        proxy = self.proxy(protocol, setup)
        log_from = len(self.site.access_log())
        d = os.path.join(self.work, f"run{self.seq}")
        os.makedirs(d)
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        # A state directory of its own: a journal of another bench run of the same book
        # (another build, another checkout) would refuse this one.
        env.update(HTTPS_PROXY=proxy.url, SSL_CERT_FILE=self.site.ca, TMPDIR=d,
                   XDG_STATE_HOME=os.path.join(d, "state"))
        size = setup["size"]
        pdf = None
        try:
            flag = "--http2" if protocol == "h2" else "--http1.1"
            curl = ["curl", "-sS", "--fail", flag, "--cacert", self.site.ca, "--proxy",
                    proxy.url, "-K"]
            if kind in ("floor", "loaded"):
                cfg = self._config(d, "chain", [self.thumbs] + [
                    self.site.url(self.book.view_path(n)) for n in range(1, self.pages + 1)])
                cmd = curl + [cfg]
            if kind == "loaded":
                # A second curl fetches the images, one after another, on a connection of
                # its own while the chain is read: what the link and the proxy cost the
                # chain when image bytes flow alongside, without vellix.
                imgs = self._config(d, "imgs", [self.site.url(self.book.img_path(n, size))
                                                for n in range(1, self.pages + 1)])
                loader = subprocess.Popen(curl + [imgs], stdin=subprocess.DEVNULL)
            if kind in ("vellix", "before"):
                pdf = os.path.join(d, "out", PDF_NAME)
                binary = self.args.vellix if kind == "vellix" else self.args.before
                cmd = [binary, "-s", size, "-o", os.path.join(d, "out"), BOOK]
            elif kind == "sequential":
                pdf = os.path.join(d, "seq", "baseline.pdf")
                cmd = ["bash", os.path.join(ROOT, "bench", "sequential.sh"), self.site.ca,
                       proxy.url, self.thumbs, size, os.path.join(d, "seq")]
            with open(os.path.join(d, "stderr"), "wb") as err:
                wall, cpu, rss, rc = timed(cmd, env=env, stderr=err)
            if kind == "loaded":
                loader.wait()
            stats = proxy.stats()
        finally:
            proxy.stop()
        row = {"kind": kind, "protocol": protocol, "wall": wall, "cpu": cpu, "rss": rss,
               "rc": rc, "tunnels": stats["tunnels"], "link": stats["down"],
               "log": self.site.access_log()[log_from:]}
        ok = rc == 0
        if pdf is not None:
            ok = ok and self._pages(pdf) == self.pages
        if kind in ("vellix", "before") and ok:
            ok = self._byte_exact(pdf, size)
        row["ok"] = ok
        if not ok:
            with open(os.path.join(d, "stderr"), errors="replace") as f:
                print(f"--- {kind} {protocol} failed (status {rc}):\n{f.read()[-800:]}",
                      file=sys.stderr)
        return row

    @staticmethod
    def _config(d, name, urls):
        path = os.path.join(d, f"{name}.cfg")
        with open(path, "w") as f:
            for u in urls:
                f.write(f'url = "{u}"\noutput = "/dev/null"\n')
        return path

    @staticmethod
    def _pages(pdf):
        if not os.path.exists(pdf):
            return 0
        out = subprocess.run(["qpdf", "--show-npages", pdf], capture_output=True, text=True)
        return int(out.stdout.strip() or 0)

    def _byte_exact(self, pdf, size):
        """Every page of the PDF holds its own image byte for byte (a written PDF's
        working directory is gone, so the PDF is what is read back)."""
        with tempfile.TemporaryDirectory() as t:
            subprocess.run(["pdfimages", "-j", pdf, os.path.join(t, "img")], check=True)
            images = sorted(os.listdir(t), key=lambda x: int(x.split("-")[1].split(".")[0]))
            if len(images) != self.pages:
                return False
            for n, name in enumerate(images, start=1):
                with open(os.path.join(t, name), "rb") as f:
                    if f.read() != self.site.image_bytes(BOOK, n, size):
                        return False
        return True


def chain_figures(row, rtt_ms):
    """Where the time goes, from nginx's access log of one run (times in ms)."""
    log = row["log"]
    for e in log:
        e["start"] = e["end"] - e["time"]
    views = sorted((e for e in log if e["path"].startswith("/en/")), key=lambda e: e["start"])
    imgs = [e for e in log if e["path"].startswith("/img/")]
    steps = [b["start"] - a["start"] for a, b in zip(views, views[1:])]
    out = {
        "step_ms": 1000 * sum(steps) / max(1, len(steps)),
        "view_serve_ms": 1000 * sum(e["time"] for e in views) / max(1, len(views)),
        "img_serve_ms": 1000 * sum(e["time"] for e in imgs) / max(1, len(imgs)),
        "conns": len({e["conn"] for e in log}),
    }
    if imgs and row["kind"] in ("vellix", "before"):
        # When image k's request came in, against page view k+1's (negative: before).
        by_page = {i["path"].split("/")[-2]: i for i in imgs}
        lags = [by_page[a["path"].rsplit("/", 1)[1]]["start"] - b["start"]
                for a, b in zip(views[1:], views[2:]) if a["path"].rsplit("/", 1)[1] in by_page]
        out["img_vs_next_view_ms"] = 1000 * sum(lags) / max(1, len(lags))
    link = row["link"]
    out["link_busy"] = link["busy_s"] / row["wall"] if link["busy_s"] else None
    out["queue_wait_ms"] = 1000 * link["queue_wait_s"] / max(1, link["pieces"])
    out["down_mb"] = link["bytes"] / 1e6
    return out


def imgs_of(row):
    return [e for e in row["log"] if e["path"].startswith("/img/")]


def report(name, setup, rows, pages, rtt):
    floor = {p: rows[("floor", p)]["wall"] for p in ("h2", "h1")}
    v = {p: rows[("vellix", p)] for p in ("h2", "h1")}
    seq = rows[("sequential", "h2")]
    rate = setup["down_mbit"] * 1e6 / 8 if setup["down_mbit"] else None
    bound = {}
    for p in ("h2", "h1"):
        bound[p] = floor[p]
        if rate:
            bound[p] = max(floor[p], v[p]["link"]["bytes"] / rate)
    mb = v["h2"]["link"]["bytes"] / 1e6
    lines = [f"### {setup['title']}: {pages} pages, RTT {rtt:g} ms, {mb:.1f} MB down", "",
             "| row | wall (s) | × bound | TLS conns | peak RSS (MiB) | CPU (s) | link busy | ok |",
             "|---|---|---|---|---|---|---|---|"]

    def line(label, wall, ratio="", r=None):
        tl = rss = cpu = busy = ok = ""
        if r is not None:
            tl, cpu = str(r["tunnels"]), f"{r['cpu']:.2f}"
            rss = f"{r['rss']:.1f}" if r["kind"] in ("vellix", "before") else ""
            lb = r["link"]["busy_s"]
            busy = f"{100 * lb / r['wall']:.0f} %" if lb else ""
            ok = "ok" if r["ok"] else "FAILED"
        lines.append(f"| {label} | {wall:.3f} | {ratio} | {tl} | {rss} | {cpu} | {busy} | {ok} |")

    for p, label in (("h2", "HTTP/2"), ("h1", "HTTP/1.1")):
        what = "max(floor, bytes / rate)" if rate else "the floor"
        line(f"bound over {label} ({what})", bound[p])
    for p, label in (("h2", "HTTP/2"), ("h1", "HTTP/1.1")):
        r = rows[("floor", p)]
        line(f"floor: curl, chain only, {label}", r["wall"], f"{r['wall'] / bound[p]:.3f}", r)
    for p, label in (("h2", "HTTP/2"), ("h1", "HTTP/1.1")):
        line(f"vellix over {label}", v[p]["wall"], f"{v[p]['wall'] / bound[p]:.3f}", v[p])
    for p, label in (("h2", "HTTP/2"), ("h1", "HTTP/1.1")):
        r = rows.get(("before", p))
        if r:
            line(f"vellix before over {label}", r["wall"], f"{r['wall'] / bound[p]:.3f}", r)
    r = rows[("loaded", "h1")]
    line("floor with images alongside (2 curls, HTTP/1.1)", r["wall"],
         f"{r['wall'] / bound['h1']:.3f}", r)
    line("sequential curl + img2pdf", seq["wall"], f"{seq['wall'] / bound['h2']:.3f}", seq)
    lines.append("")
    verdicts = []
    for p, label in (("h2", "HTTP/2"), ("h1", "HTTP/1.1")):
        ratio = v[p]["wall"] / bound[p]
        met = v[p]["ok"] and ratio <= setup["goal"]
        verdicts.append(met)
        lines.append(f"- vellix / bound over {label}: {ratio:.3f} (goal ≤ {setup['goal']:.2f}): "
                     f"{'met' if met else 'MISSED'}")
    cpu = max(v[p]["cpu"] for p in v) / max(1e-9, seq["cpu"])
    verdicts.append(cpu <= 0.3)
    lines.append(f"- vellix CPU / sequential script CPU: {cpu:.2f} (goal ≤ 0.30): "
                 f"{'met' if cpu <= 0.3 else 'MISSED'}; vellix CPU per page "
                 f"{1000 * v['h2']['cpu'] / pages:.2f} ms (h2), "
                 f"{1000 * v['h1']['cpu'] / pages:.2f} ms (h1)")
    lines.append("")
    lines.append("Where the time goes (nginx access log, proxy counters; ms):")
    lines.append("")
    lines.append("| run | step (view to view) | above RTT | view served in | image served in "
                 "| image k asked − view k+1 asked | link queue wait per piece | "
                 "nginx conns |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for key, label in ((("floor", "h2"), "floor h2"), (("floor", "h1"), "floor h1"),
                       (("loaded", "h1"), "floor + images h1"),
                       (("vellix", "h2"), "vellix h2"), (("vellix", "h1"), "vellix h1"),
                       (("before", "h2"), "before h2"), (("before", "h1"), "before h1")):
        if key not in rows:
            continue
        f = chain_figures(rows[key], rtt)
        lag = f.get("img_vs_next_view_ms")
        lines.append(
            f"| {label} | {f['step_ms']:.2f} | {f['step_ms'] - rtt:.2f} | "
            f"{f['view_serve_ms']:.2f} | "
            + (f"{f['img_serve_ms']:.2f} | " if imgs_of(rows[key]) else " | ")
            + (f"{lag:.2f}" if lag is not None else "")
            + f" | {f['queue_wait_ms']:.2f} | {f['conns']} |")
    lines.append("")
    return "\n".join(lines), verdicts


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="40 pages, for a first look")
    ap.add_argument("--pages", type=int)
    ap.add_argument("--rtt-ms", type=float, default=20)
    ap.add_argument("--setup", action="append", choices=list(SETUPS))
    ap.add_argument("--vellix", default=os.environ.get(
        "VELLIX_BIN", os.path.join(ROOT, "build", "release", "vellix")))
    ap.add_argument("--before", help="another vellix build, run beside it (rows 'before')")
    ap.add_argument("--json", help="write the raw rows here")
    args = ap.parse_args()
    args.pages = args.pages or (40 if args.quick else 200)
    args.setup = args.setup or list(SETUPS)
    for tool in ("nginx", "curl", "qpdf", "img2pdf"):
        if not (shutil.which(tool) or os.path.exists(f"/usr/sbin/{tool}")):
            sys.exit(f"bench: {tool} is missing (scripts/install-deps.sh)")
    if not os.access(args.vellix, os.X_OK):
        sys.exit(f"bench: no vellix at {args.vellix} (cmake --build --preset release)")

    print(f"Download benchmark against nginx: {args.pages} pages, RTT {args.rtt_ms:g} ms, "
          f"{os.cpu_count()} cores, {time.strftime('%Y-%m-%d %H:%M')}\n", flush=True)
    work = tempfile.mkdtemp(prefix="vellix-bench-nginx.")
    bench = None
    raw = {}
    all_met = True
    try:
        bench = Bench(args, work)
        for name in args.setup:
            setup = SETUPS[name]
            rows = {}
            for kind, p in (("floor", "h2"), ("vellix", "h2"), ("floor", "h1"),
                            ("vellix", "h1"), ("loaded", "h1"), ("sequential", "h2"),
                            ("before", "h2"), ("before", "h1")):
                if kind == "before" and not args.before:
                    continue
                rows[(kind, p)] = bench.run(kind, p, setup)
            text, verdicts = report(name, setup, rows, args.pages, args.rtt_ms)
            all_met = all_met and all(verdicts)
            print(text, flush=True)
            raw[name] = {f"{k}-{p}": {x: y for x, y in r.items() if x != "log"}
                         for (k, p), r in rows.items()}
    finally:
        if bench is not None:
            bench.site.stop()
        shutil.rmtree(work, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(raw, f, indent=1)
    print("all goals met" if all_met else "some goals missed (see above)")


CACHE = os.path.join(os.environ.get("TMPDIR") or "/tmp", "vellix-bench-nginx-cache")

if __name__ == "__main__":
    main()
