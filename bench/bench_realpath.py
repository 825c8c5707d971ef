#!/usr/bin/python3
"""Download benchmark across a real TCP path: delay, jitter, loss and rate on real packets.

nginx runs in a network namespace of its own, the clients (vellix, curl) in another;
the two are joined through a third that carries the path: a veth pair from each side
into a bridge with a tap device, the two taps joined by vde_switch and wirefilter,
which delays, jitters, drops and rate-limits the frames on the way, both directions.
The kernel's own TCP (congestion control, retransmissions) runs at both ends, unlike
the link proxy of bench_nginx.py. Everything lives on one fixed private /28 that exists
only inside these namespaces; the bench creates them, and removes them, the taps, the
vde processes and its /etc/netns entry on exit, also on a signal or its time limit.

    /usr/bin/python3 bench/bench_realpath.py [--quick] [--pages N] [--row NAME]...
        [--kind KIND]... [--protocol h1|h2]... [--repeat N] [--vellix PATH]
        [--before PATH] [--congestion NAME] [--json FILE [--json-logs]]
        [--trace-dir DIR] [--spread N] [--spread-rate R] [--limit-s S] [--run-limit-s S]

The path itself is in realpath_net.py, the tables and goals in realpath_report.py.

Needs root (namespaces, taps) and the tools of scripts/install-deps.sh; says so and
exits 0 without measuring where it cannot create a namespace. See bench/README.md.
"""

import argparse
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "site"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import bench_nginx  # noqa: E402
import nginxsite  # noqa: E402
from realpath_net import (HOST, JITTER, NS_CLI, NS_SRV, OFFERS, ONE_WAY,  # noqa: E402
                          Path, can_namespace, in_ns, sh, tcp_counters)
from realpath_report import LOSS_RUNS, report  # noqa: E402

BOOK = bench_nginx.BOOK

# Each row's goal is a ratio to a bound measured in the same run: the loaded chain's own
# time, the images alone, or the oracle (chain and every image at once, both done); on
# the loss rows medians over interleaved runs, and the median page-view step against the
# floor's.
ROWS = {
    "no-loss": dict(title="no loss", loss=0, rate=None, serve="keep",
                    goals=[("loaded", 1.02)]),
    "loss-1": dict(title="1 % loss", loss=1, rate=None, serve="keep",
                   goals=[("oracle", 1.05), ("step", 1.08)]),
    "loss-3": dict(title="3 % loss", loss=3, rate=None, serve="keep",
                   goals=[("oracle", 1.05), ("step", 1.08)]),
    "rate-10mbit": dict(title="10 Mbit/s, no loss", loss=0, rate=10, serve="keep",
                        goals=[("images", 1.10)]),
    "close": dict(title="every answer closes (keepalive_timeout 0), no loss", loss=0,
                  rate=None, serve="close", goals=[("oracle", 1.03)]),
}
KINDS = ("floor", "images", "vellix", "before", "oracle", "pinged", "loaded", "spread",
         "sequential")

SS_SAMPLER = """
import subprocess, sys, time
with open(sys.argv[1], "w") as out:
    while True:
        t = time.time()
        r = subprocess.run(["ss", "-tinH", "state", "established", "( sport = :443 )"],
                           capture_output=True, text=True).stdout
        out.write(f"@ {t:.6f}\\n" + r)
        out.flush()
"""


class RealSite(nginxsite.NginxSite):
    """The book behind nginx in the server namespace, on the four offers' addresses."""

    def start(self):
        binary = nginxsite.nginx_binary()
        os.makedirs(os.path.join(self.workdir, "tmp"), exist_ok=True)
        self.ca, leaf, key = nginxsite.testsite.make_certificates(self.workdir, HOST)
        for book in self.books.values():
            self.image_totals[book.id] = nginxsite.write_book(
                self.docroot, book, self.base_url, self.cache_dir, self.sizes, self.grain)
        conf = self._conf(leaf, key, nginxsite.nginx_version(binary) >= (1, 25, 1))
        cmd = in_ns(NS_SRV, "timeout", "-k", "5", str(int(self.lifetime)), binary,
                    "-p", self.workdir + "/", "-c", conf, "-e", self._path("error.log"))
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self._path("stderr.log"), "ab"),
                                     start_new_session=True)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            out = sh(*in_ns(NS_SRV, "cat", "/proc/net/tcp"), check=False).stdout
            if out.count(":01BB ") >= len(OFFERS):  # every address listens on 443
                return self
            time.sleep(0.05)
        raise RuntimeError("nginx did not start: " + self._tail("error.log"))

    def _conf(self, leaf, key, new_h2):
        servers = []
        for (proto, serve), addr in OFFERS.items():
            listen = f"{addr}:443 ssl" + (" http2" if proto == "h2" and not new_h2 else "")
            directives = ["http2 on;"] if proto == "h2" and new_h2 else []
            directives.append("keepalive_timeout 0;" if serve == "close"
                              else "keepalive_timeout 120s;")
            servers.append(nginxsite.server_block(listen, leaf, key, self.docroot, directives))
        conf = nginxsite.nginx_conf(self.workdir, nginxsite.ACCESS_FORMAT + " $remote_port $tcpinfo_rtt",
                                    servers, ["keepalive_requests 100000;"])
        path = self._path("nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        return path

    def rtts(self, from_line):
        """nginx's smoothed RTT of the connection at each answer (ms), after from_line."""
        out = []
        with open(self._path("access.log")) as f:
            for i, line in enumerate(f):
                if i >= from_line:
                    v = line.rsplit(" ", 1)[-1].strip()
                    if v.isdigit():
                        out.append(int(v) / 1000)
        return out

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None


class Bench:
    def __init__(self, args, work, path):
        self.args, self.work, self.path = args, work, path
        self.pages = args.pages
        jobs = [(n, "medium") for n in range(1, self.pages + 1)]
        missing = [j for j in jobs if not os.path.exists(
            bench_nginx.booklib.image_path(bench_nginx.CACHE, j[0], "medium", "jpeg",
                                           bench_nginx.GRAIN["medium"]))]
        if missing:
            print(f"rendering {len(missing)} page images into {bench_nginx.CACHE} ...",
                  flush=True)
            for j in missing:
                bench_nginx.render(j)
        self.site = RealSite(os.path.join(work, "nginx"), {BOOK: self.pages},
                             sizes=("medium",), grain=bench_nginx.GRAIN,
                             cache_dir=bench_nginx.CACHE, lifetime=args.limit_s + 60).start()
        self.book = self.site.books[BOOK]
        self.thumbs = self.site.url(f"/en/thumbs/{BOOK}")
        self.seq = 0
        self.child = None

    def run(self, kind, protocol, row):
        self.seq += 1
        d = os.path.join(self.work, f"run{self.seq}")
        os.makedirs(d)
        self.path.hosts(OFFERS[(protocol, row["serve"])])
        env = {k: v for k, v in os.environ.items() if k not in bench_nginx.PROXY_VARS}
        env.update(SSL_CERT_FILE=self.site.ca, TMPDIR=d, XDG_STATE_HOME=os.path.join(d, "state"),
                   HOME=d)
        env_extra = {}
        flag = "--http2" if protocol == "h2" else "--http1.1"
        curl = ["curl", "-sS", "--fail", flag, "--cacert", self.site.ca, "-K"]
        pages = range(1, self.pages + 1)
        chain = bench_nginx.Bench._config(d, "chain", [self.thumbs] + [
            self.site.url(self.book.view_path(n)) for n in pages])
        imgs = bench_nginx.Bench._config(d, "imgs", [
            self.site.url(self.book.img_path(n, "medium")) for n in pages])
        pdf = None
        # Where the images go when they run beside a chain: the row's HTTP/2 address,
        # whatever the chain's protocol, so that "every image at once" is one connection.
        to_h2 = ["--resolve", f"{HOST}:443:{OFFERS[('h2', row['serve'])]}"]
        at_once = (["--http1.1", "--parallel", "--parallel-immediate", "--parallel-max", "20"]
                   if row["serve"] == "close"
                   else ["--http2", "--parallel", "--parallel-max", "100"])
        if kind == "floor":
            cmd = curl + [chain]
        elif kind == "spread":
            # The loaded chain with its images spread over several HTTP/1.1 connections,
            # as an HTTP/1.1 client must to have them in by the chain's end: --spread curls
            # at once, each on a connection of its own reading every n-th image one after
            # another (at most --spread-rate images a second in all, spread evenly over
            # the curls). What several image connections beside the chain cost it.
            n = self.args.spread
            parts = []
            for k in range(n):
                cfg = bench_nginx.Bench._config(d, f"imgs{k}", [
                    self.site.url(self.book.img_path(i, "medium")) for i in pages
                    if (i - 1) % n == k])
                rate = (["--rate", f"{round(60 * self.args.spread_rate / n)}/m"]
                        if self.args.spread_rate else [])
                parts.append(shlex.join(curl[:-1] + ["--http1.1", *to_h2, *rate, "-K", cfg]))
            script = os.path.join(d, "spread.sh")
            with open(script, "w") as f:
                f.write("".join(f"{c} & p{k}=$!\n" for k, c in enumerate(parts))
                        + "rc=0\n" + "".join(f"wait $p{k} || rc=1\n" for k in range(n))
                        + "exit $rc\n")
            cmd = ["sh", self._pair(d, curl + [chain], ["sh", script])]
        elif kind in ("loaded", "oracle"):
            # The chain beside a second curl on a connection of its own. "loaded": the
            # images one after another, what image bytes on the path cost the chain;
            # "oracle": every image at once from the start, what a client that knew every
            # image in advance would take (the run ends when both have).
            chain_cmd = curl + [chain]
            if kind == "loaded":
                imgs_cmd = curl[:-1] + ["--http1.1", *to_h2, "-K", imgs]
            else:
                imgs_cmd = curl[:-1] + [*to_h2, *at_once, "-K", imgs]
            cmd = ["sh", self._pair(d, chain_cmd, imgs_cmd)]
        elif kind == "pinged":
            # The chain while a 64-byte ping crosses the path every 5 ms, both ways: what
            # the least traffic beside it costs the chain on a path that keeps packets in
            # order.
            cmd = ["sh", "-c", 'ping -q -i 0.005 "$SRV" >/dev/null 2>&1 & pid=$!; "$@"; rc=$?; '
                   'kill $pid; exit $rc', "sh", *curl, chain]
            env_extra = {"SRV": OFFERS[(protocol, row["serve"])]}
        elif kind == "images":
            # Every image at once, multiplexed on one HTTP/2 connection: what the line
            # itself delivers, with no chain in front of the images. Where every answer
            # closes its connection: HTTP/1.1, one connection each, 20 at a time (over
            # HTTP/2 curl would ask for more on a connection that closes).
            cmd = curl[:-1] + [*at_once, "-K", imgs]
        elif kind in ("vellix", "before"):
            pdf = os.path.join(d, "out", bench_nginx.PDF_NAME)
            binary = self.args.vellix if kind == "vellix" else self.args.before
            cmd = [binary, "-s", "medium", "-o", os.path.join(d, "out"), BOOK]
        else:  # sequential
            pdf = os.path.join(d, "seq", "baseline.pdf")
            cmd = ["bash", os.path.join(ROOT, "bench", "sequential.sh"), self.site.ca, "",
                   self.thumbs, "medium", os.path.join(d, "seq")]
        env.update(env_extra)
        log_from = len(self.site.access_log())
        with open(os.path.join(self.site.workdir, "access.log")) as f:
            lines_from = sum(1 for _ in f)
        before = {ns: tcp_counters(ns) for ns in (NS_SRV, NS_CLI)}
        sampler = None
        if self.args.trace_dir and kind in ("vellix", "before", "loaded", "spread"):
            # The server's sockets as `ss -ti` sees them, as often as ss runs (a few ms):
            # bytes sent and acknowledged, window and pacing rate per connection.
            sampler = subprocess.Popen(in_ns(NS_SRV, sys.executable, "-c", SS_SAMPLER,
                                             os.path.join(d, "ss.txt")),
                                       stdin=subprocess.DEVNULL, start_new_session=True)
            time.sleep(0.2)
        with open(os.path.join(d, "stderr"), "wb") as err:
            wall, cpu, rss, rc = self._timed(in_ns(NS_CLI, *cmd), env, err)
        if sampler is not None:
            os.killpg(sampler.pid, signal.SIGTERM)
            sampler.wait()
        after = {ns: tcp_counters(ns) for ns in (NS_SRV, NS_CLI)}
        time.sleep(0.05)
        log = self.site.access_log()[log_from:]
        out = {"kind": kind, "protocol": protocol, "wall": wall, "cpu": cpu, "rss": rss,
               "rc": rc, "log": log, "rtts": self.site.rtts(lines_from),
               "retrans": sum(after[ns]["RetransSegs"] - before[ns]["RetransSegs"]
                              for ns in after),
               "segs": sum(after[ns]["OutSegs"] - before[ns]["OutSegs"] for ns in after),
               "conns": after[NS_CLI]["ActiveOpens"] - before[NS_CLI]["ActiveOpens"]}
        if kind in ("loaded", "oracle", "spread"):
            for part in ("chain", "imgs"):
                try:  # missing where the run was cut off
                    with open(os.path.join(d, f"{part}.t")) as f:
                        out[f"{part}_wall"] = int(f.read().split()[1]) / 1e9
                except (OSError, IndexError, ValueError):
                    out[f"{part}_wall"] = None
                    rc = rc or 1
        ok = rc == 0
        if pdf is not None:
            ok = ok and bench_nginx.Bench._pages(pdf) == self.pages
        if kind in ("vellix", "before") and ok:
            ok = bench_nginx.Bench._byte_exact(self, pdf, "medium")
        out["ok"] = ok
        if sampler is not None:
            with open(os.path.join(self.site.workdir, "access.log")) as f:
                access = f.readlines()[lines_from:]
            with open(os.path.join(d, "ss.txt")) as f:
                ss = f.read()
            name = f"run{self.seq}-{kind}-{protocol}.json"
            os.makedirs(self.args.trace_dir, exist_ok=True)
            with open(os.path.join(self.args.trace_dir, name), "w") as f:
                json.dump({"kind": kind, "protocol": protocol, "wall": wall, "ok": ok,
                           "access": access, "ss": ss}, f)
        if not ok:
            with open(os.path.join(d, "stderr"), errors="replace") as f:
                print(f"--- {kind} {protocol} failed (status {rc}):\n{f.read()[-800:]}",
                      file=sys.stderr)
        return out

    @staticmethod
    def _pair(d, chain_cmd, imgs_cmd):
        """A script that starts both commands at once and notes each one's status and
        time (ns) in chain.t / imgs.t; it fails if either does."""
        lines = ["t0=$(date +%s%N)"]
        for part, c in (("chain", chain_cmd), ("imgs", imgs_cmd)):
            lines.append(f"( {shlex.join(c)}; echo $? $(($(date +%s%N) - t0)) "
                         f">{shlex.quote(os.path.join(d, part + '.t'))} ) &")
        lines += ["wait"] + [f"read rc _ <{shlex.quote(os.path.join(d, part + '.t'))}; "
                             '[ "$rc" = 0 ] || exit 1' for part in ("chain", "imgs")]
        path = os.path.join(d, "pair.sh")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def _timed(self, cmd, env, err):
        """bench_nginx.timed, bounded in time, in a process group of its own that is
        killed when the bench stops in the middle of it."""
        fd, rss_file = tempfile.mkstemp(prefix="vellix-bench-rss.")
        os.close(fd)
        t0 = time.monotonic()
        # timeout leads the process group (it makes one of its own), so that killing the
        # group ends the command too.
        self.child = subprocess.Popen(
            ["timeout", "-k", "5", str(self.args.run_limit_s), "/usr/bin/time", "-f", "%M",
             "-o", rss_file, *cmd],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
            start_new_session=True)
        _, status, ru = os.wait4(self.child.pid, 0)
        wall = time.monotonic() - t0
        self.child.returncode = os.waitstatus_to_exitcode(status)
        self.child = None
        with open(rss_file) as f:
            lines = [x for x in f.read().split() if x.isdigit()]
        os.unlink(rss_file)
        rss = int(lines[-1]) / 1024 if lines else 0.0
        return wall, ru.ru_utime + ru.ru_stime, rss, os.waitstatus_to_exitcode(status)

    def kill_child(self):
        if self.child is not None and self.child.poll() is None:
            os.killpg(self.child.pid, signal.SIGKILL)
            self.child.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="40 pages, for a first look")
    ap.add_argument("--pages", type=int)
    ap.add_argument("--row", action="append", choices=list(ROWS))
    ap.add_argument("--vellix", default=os.environ.get(
        "VELLIX_BIN", os.path.join(ROOT, "build", "release", "vellix")))
    ap.add_argument("--before", help="another vellix build, run beside it (rows 'before')")
    ap.add_argument("--json", help="write the raw rows here")
    ap.add_argument("--json-logs", action="store_true",
                    help="keep each run's nginx log (start, end, connection, path) in --json")
    ap.add_argument("--spread-rate", type=float, default=0,
                    help="the 'spread' kind's images a second at most, all curls together "
                    "(default: as fast as they go)")
    ap.add_argument("--trace-dir",
                    help="write each vellix, loaded and spread run's nginx log and the "
                    "server's `ss -ti` samples (every few ms) here, one JSON file a run")
    ap.add_argument("--spread", type=int, default=3,
                    help="image connections of the 'spread' kind (default 3)")
    ap.add_argument("--kind", action="append", choices=KINDS,
                    help="only these kinds of row; each goal needs vellix and its bound "
                    "(loaded, images, oracle; the step goal: floor)")
    ap.add_argument("--protocol", action="append", choices=("h2", "h1"),
                    help="only the runs over this protocol (the floors included)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="runs of each kind per row, interleaved; the loss rows' goals are "
                    f"medians over at least {LOSS_RUNS}")
    ap.add_argument("--congestion",
                    help="TCP congestion control at both ends (default: the machine's)")
    ap.add_argument("--limit-s", type=int, default=1800, help="the whole bench, at most")
    ap.add_argument("--run-limit-s", type=int, default=240, help="one run, at most")
    args = ap.parse_args()
    args.pages = args.pages or (40 if args.quick else 200)
    args.row = args.row or list(ROWS)
    for tool in ("nginx", "curl", "qpdf", "img2pdf", "ip", "vde_switch", "wirefilter",
                 "setsid", "timeout", "ping"):
        if not (shutil.which(tool) or os.path.exists(f"/usr/sbin/{tool}")):
            sys.exit(f"bench: {tool} is missing (scripts/install-deps.sh)")
    if not os.access(args.vellix, os.X_OK):
        sys.exit(f"bench: no vellix at {args.vellix} (cmake --build --preset release)")
    why = can_namespace()
    if why:
        print(f"bench_realpath: skipped, cannot create network namespaces here ({why})")
        return

    def stop(signum, _frame):
        raise SystemExit(f"bench_realpath: stopped by signal {signum}")

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(s, stop)
    signal.alarm(args.limit_s)

    print(f"Download benchmark across a real TCP path: {args.pages} pages, medium, "
          f"RTT {2 * ONE_WAY} ms ± {2 * JITTER} ms (wirefilter), {os.cpu_count()} cores, "
          f"{time.strftime('%Y-%m-%d %H:%M')}", flush=True)
    work = tempfile.mkdtemp(prefix="vellix-bench-realpath.")
    path = Path(work)
    bench = None
    raw = {}
    all_met = True
    judged = 0
    try:
        path.create(args.congestion)
        print(f"TCP congestion control at both ends: {path.congestion}\n", flush=True)
        bench = Bench(args, work, path)
        for name in args.row:
            row = ROWS[name]
            path.shape(row["loss"], row["rate"])
            load_from = os.getloadavg()[0]
            rows = {}
            # Run by run, every kind in turn (floor, vellix and the bounds interleaved),
            # so that a slow patch of the machine or the path falls on all of them.
            for rep in range(args.repeat):
                if args.repeat > 1:
                    print(f"{name}: run {rep + 1} of {args.repeat}", flush=True)
                for kind, p in (("floor", "h2"), ("vellix", "h2"), ("before", "h2"),
                                ("oracle", "h2"), ("images", "h2"), ("floor", "h1"),
                                ("vellix", "h1"), ("before", "h1"), ("oracle", "h1"),
                                ("pinged", "h2"), ("loaded", "h2"), ("loaded", "h1"),
                                ("spread", "h2"), ("spread", "h1"), ("sequential", "h2")):
                    if ((kind == "before" and not args.before)
                            or (args.kind and kind not in args.kind)
                            or (args.protocol and p not in args.protocol)):
                        continue
                    rows.setdefault((kind, p), []).append(bench.run(kind, p, row))
            text, verdicts = report(name, row, rows, args.pages)
            all_met = all_met and all(verdicts)
            judged += len(verdicts)
            # The machine may be shared: its load beside each table.
            print(f"wirefilter {path.filter_opts}; load average (1 min) "
                  f"{load_from:.1f} at the row's start, {os.getloadavg()[0]:.1f} at its end\n")
            print(text, flush=True)
            drop = () if args.json_logs else ("log",)
            raw[name] = {f"{k}-{p}": [{x: y for x, y in r.items() if x not in drop}
                                      for r in rs]
                         for (k, p), rs in rows.items()}
    finally:
        signal.alarm(0)
        if bench is not None:
            bench.kill_child()
            bench.site.stop()
        path.remove()
        shutil.rmtree(work, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(raw, f, indent=1)
    if not judged:
        print("no goal judged: it needs vellix and the row's bound")
    else:
        print("all goals met" if all_met else "some goals missed (see above)")


if __name__ == "__main__":
    main()
