"""The test library site and its proxy, checked with the system curl."""

import subprocess

import pytest

IMG = "/img/bbb/0003/3/medium"


def curl(site, path, *extra, direct=False):
    url = (site.direct_url if direct else site.base_url) + path
    proxy = [] if direct else ["--proxy", site.proxy_url, "--suppress-connect-headers"]
    cmd = ["curl", "-sS", "--cacert", site.ca, *proxy, "-o", "-", "-D", "/dev/stderr",
           "-w", "", *extra, url]
    env = {"PATH": "/usr/bin:/bin"}
    return subprocess.run(cmd, capture_output=True, timeout=60, env=env)


@pytest.mark.parametrize("protocol,flag,version", [
    ("h2", "--http2", "2"), ("h2", "--http1.1", "1.1"), ("h1", "--http2", "1.1")])
def test_book_through_proxy(library, protocol, flag, version):
    site = library(books={"bbb/0003": 5}, protocol=protocol)
    thumbs = curl(site, "/en/thumbs/bbb/0003", flag)
    assert thumbs.returncode == 0, thumbs.stderr
    assert thumbs.stdout.count(b'<div class="thumbnail-image"><a href="https://library.example'
                               b'/en/view/bbb/0003/') == 5
    img = curl(site, IMG, flag)
    assert img.returncode == 0 and img.stdout == site.image_bytes("bbb/0003", 3, "medium")
    assert img.stdout[:2] == b"\xff\xd8"
    assert curl(site, "/img/bbb/0003/6/medium", flag).stderr.splitlines()[0].startswith(
        b"HTTP/%s 404" % version.encode())
    direct = curl(site, "/en/view/bbb/0003/2", flag, direct=True)
    assert direct.returncode == 0 and f"https://localhost:{site.port}/img/".encode() in direct.stdout

    reqs = site.requests()
    assert [r["http_version"] for r in reqs] == [version] * 4
    assert [r["status"] for r in reqs] == [200, 200, 404, 200]
    authority = [v for r in reqs[:1] for k, v in r["headers"] if k in (":authority", "host")]
    assert authority == ["library.example"]
    tunnels = site.tunnels()
    assert [t["host"] for t in tunnels] == ["library.example:443"] * 3
    assert len({r["conn"] for r in reqs}) == 4


# (rule, curl options, check of (returncode, headers, body))
FAULTS = [
    ({"path": IMG, "status": 503, "reason": "Slow Down", "headers": {"Retry-After": "1"},
      "times": 1}, ["--http1.1"],
     lambda rc, h, b: rc == 0 and h.startswith(b"HTTP/1.1 503 Slow Down")
     and b"retry-after: 1" in h),
    ({"path": IMG, "redirect": {"hops": 3, "status": 301, "location": "relative"}},
     ["-L", "-w", "%{num_redirects}"], lambda rc, h, b: rc == 0 and b.endswith(b"3")),
    ({"path": IMG, "redirect": {"hops": 1, "status": 302, "location": "none"}}, [],
     lambda rc, h, b: rc == 0 and b"HTTP/2 302" in h and b"location" not in h),
    ({"path_regex": "/en/.*", "gzip": True}, ["--compressed"],
     lambda rc, h, b: rc == 0 and b"content-encoding: gzip" in h),
    ({"path": IMG, "abort": {"after_bytes": 1000}}, [], lambda rc, h, b: rc != 0),
    ({"path": IMG, "abort": {"after_bytes": 1000, "mode": "rst"}}, ["--http1.1"],
     lambda rc, h, b: rc != 0 and len(b) <= 1000),
    ({"path": IMG, "short": 1000}, ["--http1.1"], lambda rc, h, b: rc == 18 and len(b) == 1000),
    ({"path": IMG, "short": 1000}, [], lambda rc, h, b: rc != 0 and len(b) == 1000),
    ({"path": IMG, "stall": {"after_bytes": 100, "seconds": 30}}, ["--max-time", "1"],
     lambda rc, h, b: rc == 28 and len(b) == 100),
    ({"path": IMG, "slow": {"bytes": 4096, "interval_ms": 10}}, [],
     lambda rc, h, b: rc == 0 and len(b) > 4096),
    ({"path": IMG, "status": 200, "body": "<html>oops</html>"}, [],
     lambda rc, h, b: rc == 0 and b == b"<html>oops</html>"),
]


@pytest.mark.parametrize("rule,opts,check", FAULTS, ids=[
    "status", "redirect3", "no-location", "gzip", "reset-stream", "tcp-rst", "short-h1",
    "short-h2", "stall", "slow", "html-as-image"])
def test_fault_rules(library, rule, opts, check):
    site = library(books={"bbb/0003": 5}, rules=[rule])
    path = "/en/thumbs/bbb/0003" if "path_regex" in rule else IMG
    r = curl(site, path, *opts)
    assert check(r.returncode, r.stderr, r.stdout), (r.returncode, r.stderr[:2000])
    if rule.get("times") == 1:
        again = curl(site, path)
        assert again.returncode == 0 and again.stdout == site.image_bytes("bbb/0003", 3, "medium")
