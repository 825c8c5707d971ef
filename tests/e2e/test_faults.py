"""No page lost: transient faults are retried into a complete book, and a page that
cannot be had ends the run loudly, leaving any older PDF untouched."""

import os
import re
import resource
import subprocess

import pytest

from conftest import max_overlap, vellix_binary
from pdfcheck import assert_pages, embedded_images, qpdf_check

BOOK = "bbb/0003"
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
IMAGES = r"/img/bbb/0003/\d+/medium"


def img(n):
    return f"/img/bbb/0003/{n}/medium"


# (name, rules, extra environment)
RECOVERED = [
    ("image 503 once", [{"path": img(4), "status": 503, "times": 1}], {}),
    ("image reset mid-body once",
     [{"path": img(5), "abort": {"after_bytes": 2000, "mode": "close"}, "times": 1}], {}),
    ("image body cut short once", [{"path": img(6), "short": {"after_bytes": 1000}, "times": 1}],
     {}),
    ("429 with Retry-After on several images",
     [{"path_regex": IMAGES, "times": 3, "status": 429, "headers": {"Retry-After": "1"}}], {}),
    ("page view 503 once", [{"path": "/en/view/bbb/0003/7", "status": 503, "times": 1}], {}),
    ("thumbnails 502 once", [{"path": "/en/thumbs/bbb/0003", "status": 502, "times": 1}], {}),
    ("stalled image",
     [{"path": img(8), "stall": {"after_bytes": 1000, "seconds": 120}, "times": 1}],
     {"VELLIX_TEST_STALL_MS": "1500"}),
]


@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("name,rules,extra", RECOVERED, ids=[c[0] for c in RECOVERED])
def test_transient_faults_give_a_complete_book(library, run_vellix, tmp_path, name, rules,
                                               extra, protocol):
    site = library(books={BOOK: 12}, rules=rules, protocol=protocol)
    env = dict(site.env, **extra)
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    pdf = str(tmp_path / "out" / "bbb_0003.pdf")
    qpdf_check(pdf)
    images = embedded_images(pdf)
    assert len(images) == 12
    for n, data in enumerate(images, start=1):
        assert data == site.image_bytes(BOOK, n, "medium"), f"page {n}"
    faulty = [q for q in site.requests() if q["rule"] is not None]
    assert faulty, "the fault was served"
    if name.startswith("429"):
        # Retry-After is honoured: no retry of a throttled image within the second.
        reqs = site.requests()
        for q in faulty:
            later = [x for x in reqs if x["path"] == q["path"] and x["start"] > q["end"]]
            assert later and min(x["start"] for x in later) - q["end"] >= 0.9


def test_throttling_lowers_transfers_in_flight(library, run_vellix, tmp_path):
    slow = {"path_regex": IMAGES, "delay_ms": 300}
    overlaps = {}
    for label, rules in [("plain", [slow]),
                         ("throttled", [{"path_regex": IMAGES, "times": 3, "status": 429,
                                         "headers": {"Retry-After": "1"}}, slow])]:
        site = library(books={BOOK: 40}, rules=rules)
        r = run_vellix(["-o", label, BOOK], env=site.env, cwd=tmp_path, timeout=180)
        assert r.returncode == 0, r.stderr
        assert_pages(str(tmp_path / label / "bbb_0003.pdf"), 40,
                     lambda n: site.image_bytes(BOOK, n))
        images = [q for q in site.requests() if re.fullmatch(IMAGES, q["path"])]
        overlaps[label] = max_overlap([(q["start"], q["end"]) for q in images])
    assert overlaps["throttled"] < overlaps["plain"], overlaps


# (name, books, rules, expected error message)
LOST = [
    ("image 404 every time", {BOOK: 12}, [{"path": img(5), "status": 404}],
     "page 5 of 12 (https://library.example/img/bbb/0003/5/medium): "
     "status code error: 404 404 Not Found"),
    ("page view without the size link", {BOOK: {"pages": 12, "missing_size": {"7": ["medium"]}}},
     [], 'page 7 of 12 (https://library.example/en/view/bbb/0003/7): '
         'no "medium" image on its page view'),
    ("HTML page served as an image", {BOOK: 12},
     [{"path": img(3), "status": 200, "body": "<html><body>Service busy</body></html>"}],
     "page 3 of 12 (https://library.example/img/bbb/0003/3/medium): "
     "Get https://library.example/img/bbb/0003/3/medium: image is not a JPEG (38 bytes)"),
    # A 500 is the page's own failure (a 503 for good is a dead site: test_throttle.py).
    ("image 500 on every attempt", {BOOK: 12}, [{"path": img(9), "status": 500}],
     "page 9 of 12 (https://library.example/img/bbb/0003/9/medium): "
     "status code error: 500 500 Internal Server Error"),
]


@pytest.mark.parametrize("name,books,rules,message", LOST, ids=[c[0] for c in LOST])
def test_lost_page_fails_loudly(library, run_vellix, tmp_path, name, books, rules, message):
    site = library(books=books, rules=rules)
    out = tmp_path / "out"
    out.mkdir()
    older = out / "bbb_0003.pdf"
    older.write_bytes(b"%PDF-1.3 an older copy\n")
    env = dict(site.env, VELLIX_TEST_BACKOFF_MS="50")
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=180)
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and re.match(ERR, lines[0]), r.stderr
    assert re.sub(ERR, "", lines[0]) == message
    assert older.read_bytes() == b"%PDF-1.3 an older copy\n"
    assert sorted(os.listdir(out)) == ["bbb_0003.pdf"], "no temporary file left behind"
    assert "Saving pdf" not in r.stdout
    [work] = site.work_dirs()
    assert os.listdir(work), "the pages that arrived stay behind"


def test_thousand_pages_with_few_file_descriptors(library, tmp_path):
    site = library(books={BOOK: 1000})

    def limit_fds():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    r = subprocess.run([vellix_binary(), "-s", "small", "-o", "out", BOOK], env=site.env,
                       cwd=tmp_path, preexec_fn=limit_fds, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-2000:]
    pdf = str(tmp_path / "out" / "bbb_0003.pdf")
    assert_pages(pdf, 1000, lambda n: site.image_bytes(BOOK, n, "small"))


@pytest.mark.parametrize("protocol", ["h2", "h1"])
def test_a_page_view_held_back_is_asked_again(library, run_vellix, tmp_path, protocol):
    # The first request for one page view is answered only after 8 s, as one whose
    # segment was lost waits for TCP to send it again; asked again on a connection of its
    # own, it is answered at once. (Over HTTP/1.1 the site notices that the client has
    # left the first request only when it answers it: the hold is kept short.)
    view = "/en/view/bbb/0003/15"
    site = library(books={BOOK: 20}, protocol=protocol,
                   rules=[{"path": view, "delay_ms": 8000, "times": 1}])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr
    images = embedded_images(str(tmp_path / "out" / "bbb_0003.pdf"))
    assert [d == site.image_bytes(BOOK, n, "medium") for n, d in enumerate(images, 1)] == \
        [True] * 20
    reqs = site.requests()
    held, again = sorted((q for q in reqs if q["path"] == view), key=lambda q: q["start"])
    assert held["rule"] is not None
    assert again["rule"] is None and again["status"] == 200
    assert again["start"] - held["start"] < 2
    assert again["conn"] != held["conn"] and again["http_version"] == "1.1"
    views = [q["path"] for q in reqs if q["path"].startswith("/en/view/")]
    assert len(views) == 21, "no other page view was asked for twice"
