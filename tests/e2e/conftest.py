"""Fixtures for the end-to-end tests: the local test library site and a
runner for the real vellix binary.

    def test_x(library, run_vellix, tmp_path):
        site = library(books={"bbb/0003": 25}, protocol="h2")
        r = run_vellix(["-o", str(tmp_path), "bbb/0003"], env=site.env)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from pdfcheck import assert_pages

HERE = os.path.dirname(os.path.abspath(__file__))
SITE_DIR = os.path.normpath(os.path.join(HERE, "..", "site"))
sys.path.insert(0, SITE_DIR)

import books as booklib  # noqa: E402
import linkproxy  # noqa: E402
import nginxsite  # noqa: E402

# The interpreter the build found (tests/CMakeLists.txt), else this one.
PYTHON = os.environ.get("VELLIX_PYTHON") or sys.executable
PROXY_VARS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
              "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD", "SSL_CERT_DIR")


def max_overlap(intervals):
    """Largest number of (start, end) intervals open at one moment."""
    events = sorted([(s, 1) for s, _ in intervals] + [(e, -1) for _, e in intervals])
    best = cur = 0
    for _, d in events:
        cur += d
        best = max(best, cur)
    return best



def run_environment(workdir, proxy_url, ca):
    """(TMPDIR, XDG_STATE_HOME, environment) for runs against a site: its proxy and CA,
    working directories and resume journals kept with the site."""
    tmpdir = os.path.join(workdir, "tmp")
    os.makedirs(tmpdir, exist_ok=True)
    state_home = os.path.join(workdir, "state")
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    env.update(HTTPS_PROXY=proxy_url, SSL_CERT_FILE=ca, TMPDIR=tmpdir,
               XDG_STATE_HOME=state_home)
    return tmpdir, state_home, env

class Library:
    """A running test site with its proxy; see tests/site/README.md."""

    def __init__(self, workdir, scenario, lifetime):
        self.workdir = workdir
        self.scenario = scenario
        path = os.path.join(workdir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(SITE_DIR, "serve.py"), "--dir", workdir,
             "--scenario", path, "--lifetime", str(lifetime)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read().decode(errors="replace")
            self.proc.wait()
            raise RuntimeError(f"test site did not start: {err}")
        self.info = json.loads(line)
        self.port = self.info["port"]
        self.proxy_port = self.info["proxy_port"]
        self.ca = self.info["ca"]
        self.base_url = self.info["base_url"]
        self.direct_url = self.info["direct_url"]
        self.proxy_url = f"http://127.0.0.1:{self.proxy_port}"
        self.tmpdir, self.state_home, self.env = run_environment(workdir, self.proxy_url,
                                                                 self.ca)
        self._books = {k: booklib.Book(k, v) for k, v in scenario["books"].items()}
        self._revisions = {}

    def url(self, path):
        """The public address of a path on the site (as the pages link it)."""
        return self.base_url + path

    def sync(self):
        """Waits until every answer in progress has ended and been logged, and every
        tunnel closed (the site gives up after SYNC_LIMIT_S); returns the site's reply."""
        if self.proc.poll() is None:
            self.proc.stdin.write(b"sync\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())
        return {"synced": True, "inflight": 0, "tunnels_open": 0}

    def command(self, **cmd):
        """Changes the running site (rules=[...], revise={"book", "page"},
        validators=[...]); returns its reply."""
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        assert reply.get("ok"), reply
        if "revise" in cmd:
            key = (cmd["revise"]["book"], int(cmd["revise"]["page"]))
            self._revisions[key] = self._revisions.get(key, 0) + 1
        return reply

    def requests(self):
        """The request log, one dict per answered request (see README.md)."""
        self.sync()
        return _read_jsonl(self.info["requests_log"])

    def tunnels(self):
        self.sync()
        return _read_jsonl(self.info["tunnels_log"])

    def max_simultaneous_tunnels(self):
        return max_overlap([(t["open"], t["close"]) for t in self.tunnels() if "close" in t])

    def book(self, book_id):
        return self._books[book_id]

    def image_bytes(self, book_id, n, size="medium"):
        """The exact bytes the site serves for page n of the book at size."""
        return self._books[book_id].image(os.path.join(self.workdir, "cache"), n, size,
                                          self._revisions.get((book_id, n), 0))

    def work_dirs(self):
        """The working directories vellix runs left under this site's TMPDIR: those of
        failed runs (a written PDF's is removed)."""
        return sorted(os.path.join(self.tmpdir, d) for d in os.listdir(self.tmpdir))

    def stop(self):
        linkproxy.stop_child(self.proc)


def _read_jsonl(path):
    out = []
    with open(path) as f:
        for line in f:
            if line.strip():
                out.append(json.loads(line))
    return out


@pytest.fixture
def library(tmp_path):
    """Factory: library(books=..., protocol="h2"|"h1", rules=[...], delay_ms=0)."""
    started = []

    def start(books=None, protocol="h2", rules=(), delay_ms=0, lifetime=300,
              validators=("etag", "last-modified")):
        workdir = str(tmp_path / f"site{len(started)}")
        os.makedirs(workdir)
        scenario = {"books": books or {"bbb/0003": 25}, "protocol": protocol,
                    "rules": list(rules), "delay_ms": delay_ms,
                    "validators": list(validators)}
        site = Library(workdir, scenario, lifetime)
        started.append(site)
        return site

    yield start
    for site in started:
        site.stop()


class NginxLibrary:
    """nginx serving the books as files, reached through a link proxy for one protocol."""

    def __init__(self, workdir, books, protocol, sizes, rtt_ms, down_mbit, lifetime, **server):
        self.workdir = workdir
        self.protocol = protocol
        self.server = nginxsite.NginxSite(os.path.join(workdir, "nginx"), books, sizes=sizes,
                                          lifetime=lifetime, **server)
        self.proxy = None
        self.server.start()
        try:
            self.proxy = linkproxy.LinkProxyProcess(
                self.server.port(protocol), os.path.join(workdir, "proxy"), rtt_ms=rtt_ms,
                down_mbit=down_mbit, lifetime=lifetime)
        except Exception:
            self.server.stop()
            raise
        self.ca = self.server.ca
        self.base_url = self.server.base_url
        self.proxy_url = self.proxy.url
        self.tmpdir, self.state_home, self.env = run_environment(workdir, self.proxy_url,
                                                                 self.ca)

    def port(self, protocol=None):
        return self.server.port(protocol or self.protocol)

    def direct_url(self, path="", protocol=None):
        """The address of a path straight at nginx (no proxy), under localhost."""
        return self.server.direct_url(protocol or self.protocol, path)

    def url(self, path):
        return self.base_url + path

    def image_bytes(self, book_id, n, size="medium"):
        return self.server.image_bytes(book_id, n, size)

    def book(self, book_id):
        return self.server.books[book_id]

    def access_log(self):
        """nginx's access log, one dict per request (see tests/site/nginxsite.py)."""
        return self.server.access_log()

    def tunnels(self):
        """The proxy's log, one dict per tunnel (= TLS connection), once all are closed."""
        return self.proxy.tunnels()

    def work_dirs(self):
        return sorted(os.path.join(self.tmpdir, d) for d in os.listdir(self.tmpdir))

    def stop(self):
        if self.proxy is not None:
            self.proxy.stop()
        self.server.stop()


@pytest.fixture
def nginx_site(tmp_path):
    """Factory: nginx_site(books={"bbb/0003": 25}, protocol="h2"|"h1", sizes=("medium",),
    rtt_ms=0, down_mbit=None, and NginxSite's keepalive_timeout, keepalive_requests and
    throttle). nginx must be installed: a missing one fails the test."""
    started = []

    def start(books=None, protocol="h2", sizes=("medium",), rtt_ms=0, down_mbit=None,
              lifetime=300, **server):
        workdir = str(tmp_path / f"nginx{len(started)}")
        os.makedirs(workdir)
        site = NginxLibrary(workdir, books or {"bbb/0003": 25}, protocol, sizes, rtt_ms,
                            down_mbit, lifetime, **server)
        started.append(site)
        return site

    yield start
    for site in started:
        site.stop()


def vellix_binary(env=None):
    """The binary to run: the shipped command, or its test build (which alone reads the
    VELLIX_TEST_* variables) when `env` sets one of those."""
    # VELLIX_TEST_BIN names the test build and sets nothing in it; the environment a
    # test passes is mostly a copy of this process's, which carries it.
    if env and any(k.startswith("VELLIX_TEST_") and k != "VELLIX_TEST_BIN" for k in env):
        path = os.environ.get("VELLIX_TEST_BIN")
        if not path:
            pytest.skip("VELLIX_TEST_BIN is not set")
        return path
    path = os.environ.get("VELLIX_BIN")
    if path:
        return path
    build = os.environ.get("VELLIX_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "dev"))
    candidate = os.path.join(build, "vellix")
    if os.path.exists(candidate):
        return candidate
    pytest.skip("VELLIX_BIN is not set and no built vellix was found")


def curl_version():
    """The version of the libcurl that the binaries under test run on, as (major, minor,
    patch), asked of the test build itself (it may link another libcurl than Python's)."""
    env = dict(os.environ, VELLIX_TEST_CURL_VERSION="1")
    r = subprocess.run([vellix_binary(env), "bbb/0001"], env=env, capture_output=True,
                       text=True, timeout=30, stdin=subprocess.DEVNULL, cwd=tempfile.gettempdir())
    m = re.search(r"^libcurl (\d+)$", r.stdout, re.M)
    assert r.returncode == 0 and m, r.stdout + r.stderr
    n = int(m.group(1))
    return (n >> 16, (n >> 8) & 0xFF, n & 0xFF)


def _run_vellix(args, env=None, cwd=None, timeout=120, input=None):
    return subprocess.run([vellix_binary(env), *args], env=env, cwd=cwd, timeout=timeout,
                          input=input, stdin=None if input is not None else subprocess.DEVNULL,
                          capture_output=True, text=True, errors="surrogateescape")


def page_path_lines(stdout):
    """The bare path lines of the bound page files, in the order they were written."""
    return [line for line in stdout.splitlines() if not re.match(r"(INFO|WARNING): ", line)]


def bound_work_dir(site, stdout):
    """The working directory the run bound its pages from, as its path lines name it: one
    directory under the site's TMPDIR, gone since the PDF was written."""
    dirs = {os.path.dirname(line) for line in page_path_lines(stdout)}
    assert len(dirs) == 1, dirs
    [work] = dirs
    assert os.path.dirname(work) == site.tmpdir and re.fullmatch(r"vellix\d{9}",
                                                                  os.path.basename(work)), work
    assert not os.path.exists(work), "a written PDF's working directory is removed"
    return work


def fetch_whole_book(site, cwd, book, pages, timeout=120):
    """Runs vellix for `book` into `cwd`/out against `site` and checks the run: exit 0,
    nothing on stderr, and a PDF whose every page holds that page's own image, byte for
    byte. Returns the finished process."""
    r = _run_vellix(["-o", "out", book], env=site.env, cwd=cwd, timeout=timeout)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_pages(os.path.join(cwd, "out", book.replace("/", "_") + ".pdf"), pages,
                 lambda n: site.image_bytes(book, n))
    if pages:
        bound_work_dir(site, r.stdout)
    return r


def run_in_tree(site, base, args, user=None, umask=None, **extra_env):
    """Runs vellix in `base` against `site`, with a TMPDIR there that any user may write
    and a copy of the site's CA that any user may read, as `user` (a uid) when given, with
    `umask` when given, and `extra_env` on top of the site's environment. As another user
    it runs a copy of the binary in `base`: the build may lie where only its owner can go
    (a clone under a home of mode 0700)."""
    binary = vellix_binary()
    if user is not None:
        own = os.path.join(base, "bin")
        os.makedirs(own, exist_ok=True)
        os.chmod(own, 0o755)
        binary = shutil.copy(binary, os.path.join(own, os.path.basename(binary)))
        os.chmod(binary, 0o755)
    env = dict(site.env)
    tmp = os.path.join(base, "tmp")
    os.makedirs(tmp, exist_ok=True)
    os.chmod(tmp, 0o1777)
    ca = os.path.join(base, "ca.pem")
    shutil.copy(site.ca, ca)
    os.chmod(ca, 0o644)
    env.update(TMPDIR=tmp, SSL_CERT_FILE=ca, **extra_env)

    def child():
        if umask is not None:
            os.umask(umask)
        if user is not None:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)

    return subprocess.run([binary, *args], env=env, cwd=base, preexec_fn=child,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


@pytest.fixture
def run_vellix():
    """run_vellix(args, env, cwd, timeout=120) -> CompletedProcess (text output)."""
    return _run_vellix


@pytest.fixture
def shared():
    """A tree that an unprivileged user can reach (the tests that drop privileges run
    vellix in it as nobody); removed afterwards, whatever modes a test left on it."""
    base = tempfile.mkdtemp(prefix="vellix-shared-")
    os.chmod(base, 0o755)
    yield base
    for root, dirs, _ in os.walk(base):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(base, ignore_errors=True)


def pytest_sessionfinish(session, exitstatus):
    """A file whose every test was skipped (the package's tests where dpkg -i cannot run)
    ends with the status ctest takes for a skip (VELLIX_SKIP_STATUS, which ctest sets),
    so that it is shown as skipped there rather than as passed."""
    status = os.environ.get("VELLIX_SKIP_STATUS")
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if not status or exitstatus != 0 or reporter is None:
        return
    ran = [k for k in ("passed", "failed", "error", "xfailed", "xpassed") if reporter.stats.get(k)]
    if reporter.stats.get("skipped") and not ran:
        session.exitstatus = int(status)
