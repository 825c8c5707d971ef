"""Behind a CONNECT proxy every new connection is a tunnel of its own: connections are
reused over HTTP/1.1 when every one is busy, and a reset on a fresh tunnel is retried."""

import os
import re
from urllib.parse import urlsplit

import pytest

from conftest import fetch_whole_book
from pdfcheck import assert_pages

BOOK = "bbb/0003"
IMAGES = r"/img/bbb/0003/\d+/medium"


def test_http11_book_behind_proxy_reuses_its_connections(library, run_vellix, tmp_path):
    # Slow images keep every connection busy at once, so a transfer handed to libcurl
    # beyond the connection cap would close an idle connection and open another.
    site = library(books={BOOK: 100}, protocol="h1",
                   rules=[{"path_regex": IMAGES, "delay_ms": 250}])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=300)
    assert r.returncode == 0, r.stderr
    assert_pages(str(tmp_path / "out" / "bbb_0003.pdf"), 100, lambda n: site.image_bytes(BOOK, n))
    reqs = site.requests()
    assert {q["http_version"] for q in reqs} == {"1.1"}
    tunnels = site.tunnels()
    assert 1 <= len(tunnels) <= 8, f"{len(tunnels)} TLS connections"
    assert len({q["conn"] for q in reqs}) <= 8
    # The connections were busy, so the cap did bite.
    assert site.max_simultaneous_tunnels() >= 2


@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_reset_on_an_image_tunnel_of_its_own_is_retried(library, tmp_path, protocol):
    # The images live on a host of their own, so the first image opens a fresh tunnel
    # (the proxy answered its CONNECT with 200) over either protocol, and its first
    # attempt is reset by TCP RST mid-body.
    pages = 12
    host = urlsplit(os.environ.get("VELLIX_BASE_URL", "https://library.example")).hostname
    hrefs = {str(n): f"https://img.{host}/img/{{id}}/{{n}}/{{size}}" for n in range(1, pages + 1)}
    site = library(books={BOOK: {"pages": pages, "img_hrefs": hrefs}}, protocol=protocol,
                   rules=[{"path": "/img/bbb/0003/1/medium", "times": 1,
                           "abort": {"after_bytes": 2000, "mode": "rst"}}])
    fetch_whole_book(site, str(tmp_path), BOOK, pages, timeout=180)
    reqs = site.requests()
    first = [q for q in reqs if q["path"] == "/img/bbb/0003/1/medium"]
    assert first[0]["rule"] == 0 and first[0]["outcome"] != "complete"
    assert len(first) >= 2, "the reset image was asked for again"
    # The reset attempt was the first request on its connection: a tunnel of its own.
    conn = first[0]["conn"]
    assert min(q["start"] for q in reqs if q["conn"] == conn) == first[0]["start"]
    hosts = {t["host"] for t in site.tunnels()}
    assert any(re.match(r"img\.", h) for h in hosts), hosts
