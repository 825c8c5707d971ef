"""The real TCP path of bench_realpath.py: three network namespaces joined through a
bridge, taps, vde_switch and wirefilter, created and removed here."""

import os
import re
import shutil
import signal
import subprocess
import time

PREFIX = "vxrp"  # namespaces vxrp-srv, vxrp-cli, vxrp-path
NS_SRV, NS_CLI, NS_PATH = f"{PREFIX}-srv", f"{PREFIX}-cli", f"{PREFIX}-path"
# The one subnet, on the namespaces' interfaces only. The server has one address per
# offer, so that the same https://library.example/ reaches h2 or h1 only, keeping
# connections open or closing each after one answer, by what the client's hosts file says.
NET = "10.213.18.0/28"
CLIENT = "10.213.18.9"
OFFERS = {("h2", "keep"): "10.213.18.1", ("h1", "keep"): "10.213.18.2",
          ("h2", "close"): "10.213.18.3", ("h1", "close"): "10.213.18.4"}
HOST = "library.example"

# One-way delay and jitter in ms (wirefilter adds it in each direction: RTT 40 +- 10).
ONE_WAY, JITTER = 20, 5


def sh(*cmd, check=True, timeout=20, capture=True, **kw):
    return subprocess.run(list(cmd), check=check, timeout=timeout, capture_output=capture,
                          text=True, **kw)


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


class Path:
    """The three namespaces and the vde path between them."""

    def __init__(self, work):
        self.work = work
        self.made_ns = []
        self.etc = f"/etc/netns/{NS_CLI}"
        self.made_etc = False
        self.pgids = []  # process groups of the vde processes
        self.filter_pgid = None

    def create(self, congestion):
        for ns in (NS_SRV, NS_CLI, NS_PATH):
            if os.path.exists(f"/run/netns/{ns}"):
                sh("ip", "netns", "del", ns, check=False)  # left by a run that was killed
            sh("ip", "netns", "add", ns)
            self.made_ns.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        p = NS_PATH
        sh("ip", "-n", NS_SRV, "link", "add", "vs0", "type", "veth", "peer", "name", "vs1",
           "netns", p)
        sh("ip", "-n", NS_CLI, "link", "add", "vc0", "type", "veth", "peer", "name", "vc1",
           "netns", p)
        for tap in ("ta", "tb"):
            sh("ip", "-n", p, "tuntap", "add", "dev", tap, "mode", "tap")
        for br, members in (("bs", ("vs1", "ta")), ("bc", ("vc1", "tb"))):
            sh("ip", "-n", p, "link", "add", br, "type", "bridge")
            for m in members:
                sh("ip", "-n", p, "link", "set", m, "master", br)
                sh("ip", "-n", p, "link", "set", m, "up")
            sh("ip", "-n", p, "link", "set", br, "up")
        for addr in OFFERS.values():
            sh("ip", "-n", NS_SRV, "addr", "add", f"{addr}/28", "dev", "vs0")
        sh("ip", "-n", NS_CLI, "addr", "add", f"{CLIENT}/28", "dev", "vc0")
        for ns, dev in ((NS_SRV, "vs0"), (NS_CLI, "vc0")):
            sh("ip", "-n", ns, "link", "set", dev, "up")
            # Each namespace has its own; a new one inherits the machine's. It may pick
            # only one of net.ipv4.tcp_allowed_congestion_control.
            if congestion:
                sh(*in_ns(ns, "sysctl", "-q", "-w",
                          f"net.ipv4.tcp_congestion_control={congestion}"))
        self.congestion = sh(*in_ns(NS_SRV, "sysctl", "-n",
                                    "net.ipv4.tcp_congestion_control")).stdout.strip()
        # Static neighbours: a dropped ARP frame would otherwise stall a connection.
        mac = {ns: self._mac(ns, dev) for ns, dev in ((NS_SRV, "vs0"), (NS_CLI, "vc0"))}
        sh("ip", "-n", NS_SRV, "neigh", "replace", CLIENT, "lladdr", mac[NS_CLI], "dev", "vs0",
           "nud", "permanent")
        for addr in OFFERS.values():
            sh("ip", "-n", NS_CLI, "neigh", "replace", addr, "lladdr", mac[NS_SRV], "dev",
               "vc0", "nud", "permanent")
        self.sock = os.path.join(self.work, "vde.sock")
        # vde_switch makes a daemon of itself (in a session of its own): its pid file.
        pidf = os.path.join(self.work, "switch.pid")
        with open(os.path.join(self.work, "vde-switch.log"), "ab") as log:
            sh(*in_ns(NS_PATH, "vde_switch", "--daemon", "--hub", "--tap", "ta", "--sock",
                      self.sock, "--pidfile", pidf),
               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, capture=False)
        deadline = time.monotonic() + 10
        while not (os.path.exists(os.path.join(self.sock, "ctl")) and os.path.exists(pidf)
                   and open(pidf).read().strip()):
            if time.monotonic() > deadline:
                raise RuntimeError("vde_switch did not start (see vde-switch.log)")
            time.sleep(0.05)
        self.pgids.append(os.getpgid(int(open(pidf).read())))
        os.makedirs(self.etc, exist_ok=True)
        self.made_etc = True

    @staticmethod
    def _mac(ns, dev):
        out = sh("ip", "-n", ns, "-o", "link", "show", dev).stdout
        return re.search(r"link/ether (\S+)", out)[1]

    def _spawn(self, name, script):
        """Starts `script` in a session of its own inside the path namespace; its pgid."""
        pidf = os.path.join(self.work, f"{name}.pgid")
        if os.path.exists(pidf):
            os.unlink(pidf)
        log = os.path.join(self.work, f"vde-{name}.log")
        sh(*in_ns(NS_PATH, "setsid", "-f", "sh", "-c", f"echo $$ >{pidf}; {script}"),
           stdin=subprocess.DEVNULL, stdout=open(log, "ab"), stderr=subprocess.STDOUT,
           capture=False)
        deadline = time.monotonic() + 5
        while not os.path.exists(pidf) or not open(pidf).read().strip():
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name} did not start")
            time.sleep(0.02)
        return int(open(pidf).read())

    def shape(self, loss, rate_mbit):
        """(Re)starts wirefilter with the row's delay, jitter, loss and rate."""
        if self.filter_pgid:
            self._kill(self.filter_pgid)
            self.pgids.remove(self.filter_pgid)
        opts = f"-d {ONE_WAY}+{JITTER}U"
        if loss:
            opts += f" -l {loss}"
        if rate_mbit:
            # The rate both ways; a 256 KiB queue, beyond which frames are dropped, as on
            # an access line.
            opts += f" -b {int(rate_mbit * 1e6 / 8)} -c 262144"
        # wirefilter -v reads management commands from stdin: a sleep keeps it open.
        self.filter_pgid = self._spawn(
            "filter", f"sleep infinity | wirefilter -v {self.sock}:tap://tb {opts}")
        self.pgids.append(self.filter_pgid)
        self.filter_opts = opts
        time.sleep(0.3)

    def hosts(self, address):
        """Where the client's library.example points from now on (ip netns exec mounts it)."""
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n{address} {HOST}\n")

    @staticmethod
    def _kill(pgid):
        try:
            os.killpg(pgid, signal.SIGTERM)
        except ProcessLookupError:
            return
        for _ in range(50):
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.02)
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def remove(self):
        for pgid in reversed(self.pgids):
            self._kill(pgid)
        self.pgids = []
        for ns in reversed(self.made_ns):
            sh("ip", "netns", "del", ns, check=False)
        self.made_ns = []
        if self.made_etc:
            shutil.rmtree(self.etc, ignore_errors=True)
            try:
                os.rmdir("/etc/netns")  # only when nothing else is in it
            except OSError:
                pass
            self.made_etc = False


def tcp_counters(ns):
    """The namespace's TCP segment counters from /proc/net/snmp."""
    text = sh(*in_ns(ns, "cat", "/proc/net/snmp")).stdout
    rows = [line.split() for line in text.splitlines() if line.startswith("Tcp:")]
    return dict(zip(rows[0][1:], (int(x) for x in rows[1][1:])))


def can_namespace():
    if os.geteuid() != 0:
        return "not root"
    probe = f"{PREFIX}-probe"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return r.stderr.strip() or "ip netns add failed"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None
