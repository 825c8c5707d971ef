"""The real vellix binary against nginx serving a generated book as static files,
through the link proxy: what library sites actually run, over HTTP/2 and HTTP/1.1."""

import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from conftest import bound_work_dir, fetch_whole_book, page_path_lines
from pdfcheck import embedded_images, page_count, qpdf_check

BOOK = "bbb/0003"
PAGES = 40
# vellix's limit of simultaneous connections to one host.
MAX_HOST_CONNECTIONS = 8


# (name, pages, link): a fast link, and a slow line where an image (~100 KB) is several of
# the pacer's windows (10 Mbit/s x 20 ms = 25 KB), so that images are held back, ride
# behind the page views, and the loop sleeps while no page view's answer can be due.
LINKS = [
    ("fast link", PAGES, {"rtt_ms": 10}),
    ("slow line", 16, {"rtt_ms": 20, "down_mbit": 10}),
]


@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("name,pages,link", LINKS, ids=[c[0] for c in LINKS])
def test_complete_book_over_keep_alive_connections(nginx_site, run_vellix, tmp_path, protocol,
                                                   name, pages, link):
    book_spec = {"pages": pages, "pad_kib": 80 if "down_mbit" in link else 0}
    site = nginx_site(books={BOOK: book_spec}, protocol=protocol, **link)
    out = tmp_path / "out"
    r = run_vellix(["-o", str(out), BOOK], env=site.env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    pdf = str(out / "bbb_0003.pdf")
    qpdf_check(pdf)
    assert page_count(pdf) == pages
    images = embedded_images(pdf)
    assert len(images) == pages
    for n in range(1, pages + 1):
        assert images[n - 1] == site.image_bytes(BOOK, n), f"page {n} in the PDF differs"
    work = bound_work_dir(site, r.stdout)
    assert page_path_lines(r.stdout) == [os.path.join(work, f"{i:06d}.jpg")
                                         for i in range(pages)]
    assert site.work_dirs() == []

    log = site.access_log()
    want = {"h2": "HTTP/2.0", "h1": "HTTP/1.1"}[protocol]
    assert {(e["status"], e["protocol"], e["port"]) for e in log} == {(200, want, site.port())}
    paths = [e["path"] for e in log]
    book = site.book(BOOK)
    views = [p for p in paths if p.startswith("/en/view/")]
    assert views == [book.view_path(n) for n in range(1, pages + 1)]
    assert sorted(p for p in paths if p.startswith("/img/")) == sorted(
        book.img_path(n, "medium") for n in range(1, pages + 1))
    assert len(paths) == 1 + 2 * pages

    # Keep-alive: a handful of TLS connections carry all 81 requests, and nginx sees
    # exactly the connections that the proxy tunnelled.
    tunnels = site.tunnels()
    conns = {e["conn"] for e in log}
    assert len(conns) == len(tunnels)
    if protocol == "h2":
        assert len(tunnels) == 1
    else:
        assert 2 <= len(tunnels) <= MAX_HOST_CONNECTIONS
    assert max(e["conn_requests"] for e in log) >= pages


def test_page_views_go_apart_on_a_line_slower_than_the_images(nginx_site, tmp_path):
    # Images of ~80 KB at 5 Mbit/s: 0.13 s each on the line, six windows of it at a 20 ms
    # round trip, and each page view's answer on the images' HTTP/2 connection waits
    # behind about one. Once the client has measured that, the page views go over HTTP/1.1
    # on a connection of their own; the images stay on HTTP/2.
    pages = 30
    site = nginx_site(books={BOOK: pages}, protocol="h2", rtt_ms=20, down_mbit=5,
                      grain={"medium": 4.5})
    fetch_whole_book(site, str(tmp_path), BOOK, pages)

    log = site.access_log()
    book = site.book(BOOK)
    views = [e for e in log if e["path"].startswith("/en/view/")]
    assert [e["path"] for e in views] == [book.view_path(n) for n in range(1, pages + 1)]
    assert {e["protocol"] for e in log if e["path"].startswith("/img/")} == {"HTTP/2.0"}
    over = [e["protocol"] for e in views]
    apart = over.index("HTTP/1.1") if "HTTP/1.1" in over else pages
    # The line is judged once ten images and five page views on the shared connection
    # are in; from then on every page view goes apart.
    assert 10 <= apart <= pages - 5, over
    assert set(over[:apart]) == {"HTTP/2.0"} and set(over[apart:]) == {"HTTP/1.1"}, over
    assert len({e["conn"] for e in views[apart:]}) == 1, "one connection of their own"


class ReceiveBuffers:
    """The receive buffers (`ss -tm`, rb) of the sockets connected to `port`, sampled
    every 20 ms while the block runs."""

    def __init__(self, port):
        self.port = port
        self.seen = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        cmd = ["ss", "-tmnH", "state", "established", f"( dport = :{self.port} )"]
        while not self._stop.is_set():
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout
            self.seen.update(int(v) for v in re.findall(r"\brb(\d+)", out))
            time.sleep(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def _initial_receive_buffer():
    with open("/proc/sys/net/ipv4/tcp_rmem") as f:
        return int(f.read().split()[1])


# (name, link, held): a line slower than the images need, and a fast one.
RECEIVE_LINKS = [
    ("5 Mbit/s", {"rtt_ms": 20, "down_mbit": 5}, True),
    ("fast link", {"rtt_ms": 20}, False),
]


@pytest.mark.skipif(not sys.platform.startswith("linux") or not shutil.which("ss"),
                    reason="reads socket buffers with Linux's ss")
@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("name,link,held", RECEIVE_LINKS, ids=[c[0] for c in RECEIVE_LINKS])
def test_receive_buffers_are_held_only_on_a_slow_line(nginx_site, tmp_path, protocol, name,
                                                      link, held):
    # Once the line is judged slower than the images need, vellix sets its sockets'
    # receive buffer to the line's window (at least 32 KiB): below the system's initial
    # size, which its own tuning only grows from.
    pages = 30
    site = nginx_site(books={BOOK: pages}, protocol=protocol, grain={"medium": 4.5}, **link)
    port = urllib.parse.urlsplit(site.proxy_url).port
    with ReceiveBuffers(port) as buffers:
        fetch_whole_book(site, str(tmp_path), BOOK, pages)
    assert buffers.seen, "no socket of the run was seen"
    smaller = {b for b in buffers.seen if b < _initial_receive_buffer()}
    assert bool(smaller) == held, sorted(buffers.seen)


def _curl_get(site, protocol, path, headers=()):
    """(status, headers dict, body) of one GET straight at nginx."""
    flag = {"h2": "--http2", "h1": "--http1.1"}[protocol]
    cmd = ["curl", "-sS", flag, "--cacert", site.ca, "-D", "-", "-o", "-"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [site.direct_url(path, protocol)], capture_output=True,
                         check=True, timeout=30).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    return status, fields, body


# (request headers built from the first answer's ETag and Last-Modified, status, body)
CONDITIONAL = [
    ("same ETag", lambda etag, lm: [f"If-None-Match: {etag}"], 304, "none"),
    ("one of several ETags", lambda etag, lm: [f'If-None-Match: "x-1", {etag}'], 304, "none"),
    ("another ETag", lambda etag, lm: ['If-None-Match: "0-0"'], 200, "all"),
    ("not modified since", lambda etag, lm: [f"If-Modified-Since: {lm}"], 304, "none"),
    ("modified since 2001", lambda etag, lm: ["If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"],
     200, "all"),
    ("range of the same file", lambda etag, lm: ["Range: bytes=1000-", f"If-Range: {etag}"],
     206, "tail"),
    ("range of a changed file", lambda etag, lm: ["Range: bytes=1000-", 'If-Range: "0-0"'],
     200, "all"),
]


@pytest.mark.parametrize("protocol", ["h2", "h1"])
def test_conditional_requests(nginx_site, protocol):
    site = nginx_site(books={BOOK: 2}, protocol=protocol)
    path = site.book(BOOK).img_path(2, "medium")
    data = site.image_bytes(BOOK, 2)
    status, fields, body = _curl_get(site, protocol, path)
    assert status == 200 and body == data
    etag, lm = fields["etag"], fields["last-modified"]
    assert etag.startswith('"') and lm.endswith(" GMT")
    for name, make, want_status, want_body in CONDITIONAL:
        status, got, body = _curl_get(site, protocol, path, make(etag, lm))
        assert status == want_status, name
        assert body == {"none": b"", "all": data, "tail": data[1000:]}[want_body], name
        if status in (304, 206):
            assert got["etag"] == etag, name


def test_link_proxy_adds_the_round_trip_and_holds_the_rate(nginx_site):
    # The benchmark's instrument: through the proxy no exchange is faster than the RTT
    # it adds, and the bytes towards the client never leave faster than the rate.
    rtt, mbit = 0.06, 2
    site = nginx_site(books={BOOK: 3}, protocol="h1", rtt_ms=rtt * 1000, down_mbit=mbit)
    book = site.book(BOOK)
    urls = [site.url(f"/en/thumbs/{BOOK}")] + [site.url(book.img_path(n, "medium"))
                                                 for n in (1, 2, 3)]
    cmd = ["curl", "-sS", "--fail", "--http1.1", "--cacert", site.ca, "--proxy",
           site.proxy_url, "-w", "%{time_connect} %{time_appconnect} %{time_total}\n"]
    for u in urls:
        cmd += ["-o", "/dev/null", u]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=60).stdout
    times = [tuple(map(float, line.split())) for line in out.splitlines()]
    assert len(times) == 4
    # First exchange: the TLS handshake and the request cross the link, two round trips
    # at least (CONNECT is answered by the proxy itself, on the client's side of the link).
    assert times[0][2] >= 2 * rtt
    [tunnel] = site.tunnels()
    stats = site.proxy.stats()
    images = sum(len(site.image_bytes(BOOK, n)) for n in (1, 2, 3))
    assert stats["tunnels"] == 1 and tunnel["down_bytes"] == stats["down"]["bytes"] > images
    rate = mbit * 1e6 / 8
    assert stats["down"]["busy_s"] == pytest.approx(stats["down"]["bytes"] / rate, rel=1e-3)
    # The later exchanges reuse the connection: one round trip plus the body at the rate.
    for n, (connect, tls, total) in zip((1, 2, 3), times[1:]):
        assert connect == 0 and tls == 0
        assert total >= rtt + len(site.image_bytes(BOOK, n)) / rate
