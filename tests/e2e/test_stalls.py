"""Every unattended run ends: an answer that trickles is a stall, a page that keeps
stalling fails within a stated bound, a genuinely slow line never trips the rule, and a
server that closes its connections after one or two answers fails no page."""

import os
import re
import time

import pytest

from pdfcheck import embedded_images, page_count, qpdf_check

BOOK = "bbb/0003"
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
# The test build's limits: a 4 s stall window (1333 ms for a transfer that stalled
# before) and a 50 ms backoff base.
STALL_MS = 4000
BACKOFF_MS = 50
ATTEMPTS = 5
SHORT_WINDOW = f"{STALL_MS // 3}ms"


def failure_bound(window_s, backoff_s, attempts=ATTEMPTS):
    """The longest a page whose answers keep stalling takes to fail, as the man page says:
    the first attempt watches a whole window, the later ones a third of it, a window may
    span a quarter more before its verdict, and the backoff doubles from its base with up
    to a quarter more jitter."""
    windows = window_s + (attempts - 1) * window_s / 3
    backoff = sum(backoff_s * 2 ** k for k in range(attempts - 1))
    return 1.25 * (windows + backoff)


def test_shipped_bound_is_the_one_the_man_page_states():
    assert failure_bound(60, 0.5) == pytest.approx(184.375)
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "man", "vellix.1")) as f:
        man = f.read()
    assert "185 s" in man


def assert_book(site, pdf, pages):
    qpdf_check(pdf)
    assert page_count(pdf) == pages
    images = embedded_images(pdf)
    assert len(images) == pages
    for n, data in enumerate(images, start=1):
        assert data == site.image_bytes(BOOK, n), f"page {n} differs"


def quick_limits(site):
    return dict(site.env, VELLIX_TEST_STALL_MS=str(STALL_MS),
                VELLIX_TEST_BACKOFF_MS=str(BACKOFF_MS))


# (name, protocol, the throttled path, nginx's lines for it, what the error line names)
# Each kind of transfer once and each protocol's verdict on images: over HTTP/2 nothing
# comes ("no data received"), over HTTP/1.1 a byte a second ("under N bytes/s"). The
# arithmetic of the bound they all check, windows and backoff over every attempt, is
# StallRule.ShippedBoundToALoudFailure and StallRule.Verdicts (tests/unit/stallrule_test.cpp).
TRICKLES = [
    ("image after 8 KB", "h2", "/img/bbb/0003/5/medium", "limit_rate_after 8k; limit_rate 1;",
     "page 5 of 12 (https://library.example/img/bbb/0003/5/medium): "
     "Get https://library.example/img/bbb/0003/5/medium"),
    ("image after 8 KB", "h1", "/img/bbb/0003/5/medium", "limit_rate_after 8k; limit_rate 1;",
     "page 5 of 12 (https://library.example/img/bbb/0003/5/medium): "
     "Get https://library.example/img/bbb/0003/5/medium"),
    ("page view after 300 bytes", "h2", "/en/view/bbb/0003/7",
     "limit_rate_after 300; limit_rate 1;",
     "page 7 of 12 (https://library.example/en/view/bbb/0003/7): "
     "Get https://library.example/en/view/bbb/0003/7"),
    ("thumbnails page after 1 KB", "h1", "/en/thumbs/bbb/0003",
     "limit_rate_after 1k; limit_rate 1;", "Get https://library.example/en/thumbs/bbb/0003"),
]


@pytest.mark.parametrize("name,protocol,path,lines,names", TRICKLES,
                         ids=[f"{c[0]}-{c[1]}" for c in TRICKLES])
def test_trickling_answer_fails_the_run_within_the_bound(nginx_site, run_vellix, tmp_path,
                                                         name, protocol, path, lines, names):
    # nginx sends a byte a second after the first bytes: no silence over HTTP/1.1 long
    # enough for "no data received", and over HTTP/2 nothing at all.
    site = nginx_site(books={BOOK: 12}, protocol=protocol, throttle={path: lines})
    out = tmp_path / "out"
    out.mkdir()
    begin = time.monotonic()
    r = run_vellix(["-o", str(out), BOOK], env=quick_limits(site), cwd=tmp_path, timeout=120)
    elapsed = time.monotonic() - begin
    assert r.returncode == 1, r.stdout + r.stderr
    lines_out = r.stderr.splitlines()
    assert len(lines_out) == 1 and re.match(ERR, lines_out[0]), r.stderr
    message = re.sub(ERR, "", lines_out[0])
    assert re.fullmatch(re.escape(names) + r": stalled: (no data received|under \d+ bytes/s) "
                        + f"for {SHORT_WINDOW}", message), message
    assert os.listdir(out) == [], "no PDF"
    # A few seconds for the run itself besides the page's attempts.
    assert elapsed < failure_bound(STALL_MS / 1000, BACKOFF_MS / 1000) + 3, elapsed
    # nginx logs a throttled request only when its rate timer next finds the client
    # gone, which may be a second or more after the run has ended.
    deadline = time.monotonic() + 15
    while True:
        served = [e for e in site.access_log() if e["path"] == path]
        if len(served) >= ATTEMPTS or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert len(served) == ATTEMPTS, "every attempt asked for it again"


@pytest.mark.parametrize("protocol", ["h2", "h1"])
def test_trickle_that_ends_after_two_attempts_gives_the_book(library, run_vellix, tmp_path,
                                                            protocol):
    path = "/img/bbb/0003/5/medium"
    rules = [{"path": path, "slow": {"bytes": 1, "interval_ms": 1000}, "times": 2}]
    site = library(books={BOOK: 12}, rules=rules, protocol=protocol)
    r = run_vellix(["-o", "out", BOOK], env=quick_limits(site), cwd=tmp_path, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_book(site, str(tmp_path / "out" / "bbb_0003.pdf"), 12)
    assert site.work_dirs() == []
    asked = sorted((q for q in site.requests() if q["path"] == path), key=lambda q: q["start"])
    # Two trickles given up on, then the whole image.
    assert [q["rule"] is None for q in asked] == [False, False, True], asked


@pytest.mark.parametrize("protocol", ["h2", "h1"])
def test_slow_rated_line_where_every_image_is_slow_never_stalls(nginx_site, run_vellix,
                                                                tmp_path, protocol):
    # 0.5 Mbit/s: images in flight together share the line at a few KB/s each, for longer
    # than the test build's 1.5 s window; with a single attempt per page any stall verdict
    # would fail the run.
    mbit, pages = 0.5, 24
    site = nginx_site(books={BOOK: pages}, protocol=protocol, rtt_ms=20, down_mbit=mbit)
    env = dict(site.env, VELLIX_TEST_STALL_MS="1500", VELLIX_TEST_ATTEMPTS="1")
    begin = time.monotonic()
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=120)
    elapsed = time.monotonic() - begin
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_book(site, str(tmp_path / "out" / "bbb_0003.pdf"), pages)
    images = [e for e in site.access_log() if e["path"].startswith("/img/")]
    assert len(images) == pages, "no image asked for twice"
    # The line, not the site, set the pace: several windows' worth of it.
    line_s = sum(len(site.image_bytes(BOOK, n)) for n in range(1, pages + 1)) / (mbit * 1e6 / 8)
    assert line_s > 4 * 1.5 and elapsed >= line_s, (line_s, elapsed)


# (name, nginx's directives): every connection closed after one answer, or after two.
CLOSING = [
    ("keepalive_timeout 0", {"keepalive_timeout": "0"}),
    ("keepalive_requests 2", {"keepalive_requests": 2}),
]


# Once each in CI; bench/stress_closing.sh runs many, several at once, to find a rare race.
CLOSING_RUNS = int(os.environ.get("VELLIX_STRESS_RUNS", "1"))


@pytest.mark.parametrize("run", range(CLOSING_RUNS))
@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("name,server", CLOSING, ids=[c[0] for c in CLOSING])
def test_server_closing_its_connections_fails_no_page(nginx_site, run_vellix, tmp_path,
                                                      protocol, name, server, run):
    # At a 50 ms round trip requests meet connections the server is closing; with a single
    # attempt per page, any such race that cost an attempt would fail the run.
    pages = 40
    site = nginx_site(books={BOOK: pages}, protocol=protocol, rtt_ms=50, **server)
    env = dict(site.env, VELLIX_TEST_ATTEMPTS="1")
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_book(site, str(tmp_path / "out" / "bbb_0003.pdf"), pages)
    log = site.access_log()
    most = 1 if server.get("keepalive_timeout") == "0" else 2
    assert max(e["conn_requests"] for e in log) == most, "the server closed as configured"
