"""A site that throttles is waited out politely, one image at a time, within a stated
bound; a connection that never gets set up fails within its bound, saying which step
hung; a terminal shows both while they last."""

import email.utils
import re
import socket
import threading
import time

import pytest

from conftest import max_overlap
from pdfcheck import embedded_images, qpdf_check
from test_progress_tty import ERASE, run_with_terminal, screen

BOOK = "bbb/0003"
PAGES = 20
IMAGES = r"/img/bbb/0003/\d+/medium"
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
WARN = r"WARNING: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def storm(seconds, status=429, retry_after=None):
    rule = {"path_regex": IMAGES, "status": status, "for_seconds": seconds}
    if retry_after is not None:
        rule["headers"] = {"Retry-After": retry_after}
    return [rule]


def check_book(site, pdf):
    qpdf_check(pdf)
    images = embedded_images(pdf)
    assert len(images) == PAGES
    for n, data in enumerate(images, start=1):
        assert data == site.image_bytes(BOOK, n), f"page {n}"


def image_requests(site):
    return sorted((q for q in site.requests() if re.fullmatch(IMAGES, q["path"])),
                  key=lambda q: q["start"])


def probes_within(seconds):
    """The most requests a run sends to ask again during a storm of `seconds` without a
    usable Retry-After: pauses of 1, 2, 4 ... s, each at least 0.75 of that."""
    n, t = 0, 0.75
    while t <= seconds:
        n += 1
        t += 0.75 * 2 ** n
    return n


def doubling(seconds):
    """What a storm of `seconds` without a usable Retry-After may cost at most: every
    image once refused and once delivered, and the requests that ask again."""
    return 2 * PAGES + probes_within(seconds)


# (name, rules, storm seconds, most image requests, pauses double as without a header)
# One storm per kind of pause, against the real site: the pauses a header asks for, and
# the doubling ones without it. Which statuses throttle, "Retry-After: 0" or a date past
# taken as no header, and the doubling on to its cap are the throttle's own rules, each a
# table in tests/unit/throttle_test.cpp; ten seconds of storm show the doubling through
# 1, 2 and 4 s here.
WAITED_OUT = [
    ("429 with Retry-After: 1", storm(10, retry_after="1"), 10, PAGES + 20, False),
    ("503 without Retry-After", storm(10, 503), 10, doubling(10), True),
]


@pytest.mark.parametrize("name,rules,seconds,most,doubles", WAITED_OUT,
                         ids=[c[0] for c in WAITED_OUT])
def test_a_throttling_site_is_waited_out(library, run_vellix, tmp_path, name, rules, seconds,
                                         most, doubles):
    site = library(books={BOOK: PAGES}, rules=rules)
    began = time.monotonic()
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=300)
    took = time.monotonic() - began
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    check_book(site, str(tmp_path / "out" / "bbb_0003.pdf"))

    # One warning, saying how long the run waits at most.
    warnings = [line for line in r.stdout.splitlines() if line.startswith("WARNING: ")]
    assert len(warnings) == 1, r.stdout
    assert re.fullmatch(WARN + r"library\.example throttles the run \(\d{3} [A-Za-z ]+\): one "
                        r"image at a time .*gives up after 15m0s of throttling .*", warnings[0])

    reqs = image_requests(site)
    throttled = [q for q in reqs if q["rule"] is not None]
    assert throttled and all(q["status"] == rules[0]["status"] for q in throttled)
    # Once the first refusal is in, at most one image is asked for at a time until the
    # site answers again. Requests the client had sent before it read that refusal may
    # still arrive just after it (a slow build, a loaded machine): the first pause the
    # run takes is 1 s, so half of it marks what came after the client knew.
    first, last = throttled[0], throttled[-1]
    during = [(q["start"], q["end"]) for q in reqs
              if first["end"] + 0.5 < q["start"] <= last["end"]]
    assert max_overlap(during) <= 1, during
    assert len(reqs) <= most, f"{len(reqs)} image requests"
    if doubles:
        # The site's log shows the pauses: each request that asks again comes at least
        # 0.75 of 1, 2, 4 ... s after the refusal before it, and the refusals of the
        # requests that were out already do not move them on.
        probes = [q for q in reqs if q["start"] > first["end"] + 0.5]
        assert probes, "asked again"
        refused = [q for q in probes if q["rule"] is not None]
        assert len(refused) <= probes_within(seconds), [q["start"] - first["end"]
                                                        for q in refused]
        before = first
        for k, q in enumerate(refused + probes[len(refused):len(refused) + 1]):
            assert q["start"] - before["end"] >= 0.75 * 2 ** k - 0.05, (k, q, before)
            before = q
    else:
        # The header sets the pauses: a probe each second, more than pauses that double
        # would let through in the storm.
        probes = [q for q in reqs if q["start"] > first["end"] + 0.5 and q["rule"] is not None]
        assert len(probes) > probes_within(seconds), [q["start"] - first["end"] for q in probes]
    # No image was given up on: each came once it was answered with 200.
    assert sorted(q["path"] for q in reqs if q["status"] == 200) == \
        sorted(f"/img/bbb/0003/{n}/medium" for n in range(1, PAGES + 1))
    print(f"{name}: {len(reqs)} image requests ({len(throttled)} refused) in {took:.1f}s")
    assert took >= seconds


BOUND_MS = 6000
# With a header and without: the bound's arithmetic for both is
# Throttle.GivesUpAtTheBoundOfContinuousThrottling (tests/unit/throttle_test.cpp).
BEYOND = [
    ("Retry-After: 1", 429, "1"),
    ("a dead site: 503 for good", 503, None),
]
STATUS_TEXT = {429: "429 Too Many Requests", 503: "503 Service Unavailable"}


@pytest.mark.parametrize("name,status,retry_after", BEYOND, ids=[c[0] for c in BEYOND])
def test_throttling_beyond_the_bound_fails_within_it(library, run_vellix, tmp_path, name,
                                                     status, retry_after):
    site = library(books={BOOK: PAGES}, rules=storm(120, status, retry_after))
    env = dict(site.env, VELLIX_TEST_THROTTLE_MS=str(BOUND_MS))
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=120)
    ended = time.monotonic()
    assert r.returncode == 1, r.stdout + r.stderr
    [line] = r.stderr.splitlines()
    assert re.fullmatch(
        ERR + r"page (\d+) of 20 \(https://library\.example/img/bbb/0003/\1/medium\): "
        r"Get https://library\.example/img/bbb/0003/\1/medium: " + STATUS_TEXT[status] +
        r": the site kept throttling for \ds.*", line), line
    assert "6s" in line
    reqs = image_requests(site)
    assert ended - reqs[0]["start"] < BOUND_MS / 1000 + 3, "within the bound"
    assert len(reqs) <= PAGES + 10


# A document the site answers 503 for good: (name, path, the error after the bound)
DEAD_DOCUMENTS = [
    ("thumbnails page", "/en/thumbs/bbb/0003",
     r"Get https://library\.example/en/thumbs/bbb/0003: 503 Service Unavailable: the site "
     r"kept throttling for 3s, the longest a run waits while throttled"),
    ("page view", "/en/view/bbb/0003/4",
     r"page 4 of 20 \(https://library\.example/en/view/bbb/0003/4\): Get "
     r"https://library\.example/en/view/bbb/0003/4: 503 Service Unavailable: the site kept "
     r"throttling for 3s, the longest a run waits while throttled"),
]


@pytest.mark.parametrize("name,path,message", DEAD_DOCUMENTS, ids=[c[0] for c in DEAD_DOCUMENTS])
def test_a_dead_document_fails_within_the_bound_naming_it(library, run_vellix, tmp_path, name,
                                                          path, message):
    site = library(books={BOOK: PAGES}, rules=[{"path": path, "status": 503}])
    env = dict(site.env, VELLIX_TEST_THROTTLE_MS="3000")
    began = time.monotonic()
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=120)
    assert time.monotonic() - began < 3 + 5, "within the bound"
    assert r.returncode == 1, r.stdout + r.stderr
    [line] = r.stderr.splitlines()
    assert re.fullmatch(ERR + message, line), line
    asked = [q for q in site.requests() if q["path"] == path]
    # Pauses of 1 and 2 s fill the bound: the first request and two more, no storm.
    assert 2 <= len(asked) <= 4, len(asked)


def tomorrow():
    return email.utils.formatdate(time.time() + 86400, usegmt=True)


@pytest.mark.parametrize("retry_after", ["86400", "tomorrow"])
def test_a_wait_of_a_day_fails_at_once(library, run_vellix, tmp_path, retry_after):
    value = tomorrow() if retry_after == "tomorrow" else retry_after
    site = library(books={BOOK: PAGES}, rules=storm(600, retry_after=value))
    began = time.monotonic()
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=120)
    assert time.monotonic() - began < 10
    assert r.returncode == 1, r.stdout + r.stderr
    [line] = r.stderr.splitlines()
    assert re.fullmatch(
        ERR + r"page \d+ of 20 \(\S+\): Get \S+: 429 Too Many Requests: the site asks to "
        r"wait (23h59m5\ds|24h0m0s) \(Retry-After: " + re.escape(value) +
        r"\), longer than a run waits while throttled \(15m0s\)", line), line


class Listener:
    """A TCP listener on 127.0.0.1 that accepts every connection and never says a word,
    or, as a proxy, answers the tunnel request and then never says a word. Stops by
    itself after `lifetime` seconds."""

    def __init__(self, tunnel=False, lifetime=60):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.tunnel = tunnel
        self.accepted = 0
        self.deadline = time.monotonic() + lifetime
        self.conns = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while time.monotonic() < self.deadline:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.accepted += 1
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()
        for c in self.conns:
            c.close()
        self.sock.close()

    def _serve(self, c):
        c.settimeout(1)
        data = b""
        try:
            while self.tunnel and b"\r\n\r\n" not in data and time.monotonic() < self.deadline:
                try:
                    chunk = c.recv(4096)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                data += chunk
            if self.tunnel:
                c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            while time.monotonic() < self.deadline:
                try:
                    if not c.recv(4096):
                        return
                except socket.timeout:
                    continue
        except OSError:
            return

    def stop(self):
        self.deadline = 0
        self.thread.join(5)


@pytest.fixture
def listener():
    started = []

    def start(**kw):
        started.append(Listener(**kw))
        return started[-1]

    yield start
    for x in started:
        x.stop()


CONNECT_MS = 1500
THUMBS = "https://library.example/en/thumbs/bbb/0003"


@pytest.mark.parametrize("case", ["silent proxy", "handshake through a proxy",
                                  "handshake direct"])
def test_a_connection_never_set_up_fails_within_its_bound(library, listener, run_vellix,
                                                          tmp_path, case):
    silent = listener(tunnel=case == "handshake through a proxy")
    if case == "handshake direct":
        # Page 1's image lives on a server that accepts and never finishes the handshake;
        # loopback is reached without the proxy.
        href = f"https://127.0.0.1:{silent.port}/img/{{id}}/{{n}}/{{size}}"
        site = library(books={BOOK: {"pages": 3, "img_hrefs": {"1": href}}})
        env = dict(site.env)
        url = f"https://127.0.0.1:{silent.port}/img/bbb/0003/1/medium"
        cause = (f"page 1 of 3 \\({re.escape(url)}\\): Get {re.escape(url)}: tls: handshake "
                 f"with 127\\.0\\.0\\.1:{silent.port}: the server accepted the connection and "
                 f"never finished the TLS handshake in 1500ms")
    else:
        site = library(books={BOOK: 3})
        env = dict(site.env, HTTPS_PROXY=f"http://127.0.0.1:{silent.port}")
        if case == "silent proxy":
            cause = (f"Get {THUMBS}: proxyconnect tcp: 127\\.0\\.0\\.1:{silent.port}: the proxy "
                     f"accepted the connection and never answered the tunnel request in 1500ms")
        else:
            cause = (f"Get {THUMBS}: tls: handshake with library\\.example: the server accepted "
                     f"the connection and never finished the TLS handshake in 1500ms")
    env["VELLIX_TEST_CONNECT_MS"] = str(CONNECT_MS)
    began = time.monotonic()
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=120)
    took = time.monotonic() - began
    assert r.returncode == 1, r.stdout + r.stderr
    [line] = r.stderr.splitlines()
    assert re.fullmatch(ERR + cause, line), line
    # Two attempts of the bound each, and the backoff between them.
    assert 2 * CONNECT_MS / 1000 <= took < 2 * CONNECT_MS / 1000 + 3, took
    assert silent.accepted == 2


def test_a_terminal_shows_the_wait_and_the_throttling(library, listener, tmp_path):
    # The thumbnails page behind a proxy that never answers: the display says so.
    silent = listener()
    site = library(books={BOOK: 3})
    env = dict(site.env, HTTPS_PROXY=f"http://127.0.0.1:{silent.port}",
               VELLIX_TEST_CONNECT_MS="2500")
    code, terminal, _, _, _ = run_with_terminal(["-o", "out", BOOK], env, str(tmp_path),
                                                True, True)
    assert code == 1
    frames = [f.split("\r")[0].split("\n")[0] for f in terminal.split(ERASE)[1:]]
    assert any(re.fullmatch(r"finding pages  thumbnails page 0:0[2-5]", f) for f in frames), \
        frames
    shown = [line for line in screen(terminal) if line]
    assert len(shown) == 2 and "finding pages..." in shown[0] and "proxy accepted" in shown[1]

    # A short storm: the warning stands whole among the log lines, and the display says
    # "throttled" while it lasts.
    site = library(books={BOOK: PAGES}, rules=storm(4, retry_after="1"))
    code, terminal, _, _, _ = run_with_terminal(["-o", "out", BOOK], site.env, str(tmp_path),
                                                True, True)
    assert code == 0, terminal
    shown = [line for line in screen(terminal) if line]
    assert [re.sub(r" \d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", " ", line).split(" (")[0]
            for line in shown[:4]] == [
        "INFO: finding pages...", "INFO: downloading pages...",
        "WARNING: library.example throttles the run", "INFO: Saving pdf to out/bbb_0003.pdf..."]
    frames = [f.split("\r")[0].split("\n")[0] for f in terminal.split(ERASE)[1:]]
    assert any("throttled" in f for f in frames), frames
    assert "throttled" not in [f for f in frames if f][-1], "gone once the site answers"
    check_book(site, str(tmp_path / "out" / "bbb_0003.pdf"))


def test_a_terminal_counts_down_to_the_next_try(library, tmp_path):
    # 503 without Retry-After: pauses of 1, 2, 4 s; the second and third are counted
    # down a second at a time, with no time left guessed while no image arrives.
    site = library(books={BOOK: PAGES}, rules=storm(6, 503))
    code, terminal, _, stderr, _ = run_with_terminal(["-o", "out", BOOK], site.env,
                                                     str(tmp_path), False, True,
                                                     stdout_file=str(tmp_path / "log.txt"))
    assert code == 0, terminal + stderr
    check_book(site, str(tmp_path / "out" / "bbb_0003.pdf"))
    frames = [f.split("\r")[0].split("\n")[0] for f in terminal.split(ERASE)[1:]]
    throttled = [f for f in frames if f.startswith("pages ") and "throttled" in f]
    assert throttled and all("left --" in f for f in throttled), [
        f for f in throttled if "left --" not in f]
    counts = [int(m.group(1)) for f in throttled
              for m in [re.search(r"throttled, next try in 0:0(\d)", f)] if m]
    # Down from 3 or more (a pause of about 4 s) through each second to 1.
    runs, run = [], []
    for n in counts:
        if run and n > run[-1]:
            runs.append(run)
            run = []
        if not run or n != run[-1]:
            run.append(n)
    runs.append(run)
    assert any(r[0] >= 3 and r == list(range(r[0], 0, -1)) for r in runs), counts
    shown = [line for line in screen(terminal) if line]
    # The storm's 6 s and the pause that outlasts it: up to 8 s, a quarter more or less.
    m = re.fullmatch(r"Saved out/bbb_0003\.pdf: 20 pages, \S+ [KM]iB in 0:\d\d, "
                     r"throttled for 0:(\d\d)", shown[-1])
    assert m and 5 <= int(m.group(1)) <= 16, shown[-1]
