"""Every page is the page: a cut, trailed, crossed, lost or foreign page image never
reaches a PDF that exits 0. A page that arrives whole after a fault is bound byte for
byte as the site serves it; one that cannot be had ends the run naming it, and any
older PDF stays as it was."""

import glob
import os
import re
import subprocess
import sys
import time

import pytest

from conftest import PYTHON, curl_version, vellix_binary
from pdfcheck import embedded_images, page_count, qpdf_check

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site"))
import books as booklib  # noqa: E402

BOOK = "bbb/0003"
PDF = "bbb_0003.pdf"
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
IMAGES = r"/img/bbb/0003/\d+/medium"
THUMBS = "/en/thumbs/bbb/0003"
OLDER = b"%PDF-1.3 an older copy\n"
CUT_POINTS = [1000, 0.6, "after_sos", "after_sof", "without_eoi"]


def img(n):
    return f"/img/bbb/0003/{n}/medium"


def view(n):
    return f"/en/view/bbb/0003/{n}"


def error_message(stderr):
    lines = stderr.splitlines()
    assert len(lines) == 1 and re.match(ERR, lines[0]), stderr
    return re.sub(ERR, "", lines[0], count=1)


def assert_pages(pdf, expected):
    """The PDF holds exactly these images, page n the n-th, byte for byte."""
    images = embedded_images(pdf)
    wrong = [n for n, (got, want) in enumerate(zip(images, expected), 1) if got != want]
    assert not wrong, f"pages not their own: {wrong}"
    assert page_count(pdf) == len(expected) == len(images), (len(images), len(expected))
    qpdf_check(pdf)


def own_pages(site, pages, book=BOOK):
    return [site.image_bytes(book, n, "medium") for n in range(1, pages + 1)]


def with_older_pdf(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / PDF).write_bytes(OLDER)
    return out


def assert_older_kept(out):
    assert (out / PDF).read_bytes() == OLDER, "the older PDF is untouched"
    assert sorted(os.listdir(out)) == [PDF], "no new PDF, no temporary file left behind"


def asked(site, path):
    return sorted((q for q in site.requests() if q["path"] == path), key=lambda q: q["start"])


# --- cut and trailed images ----------------------------------------------------------

@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("cut", CUT_POINTS, ids=str)
def test_image_cut_once_is_fetched_again(library, run_vellix, tmp_path, cut, protocol):
    # A whole answer of part of the file: Content-Length says the cut, the answer ends
    # cleanly. Only the image's own structure tells that it is not all there.
    site = library(books={BOOK: 12}, protocol=protocol,
                   rules=[{"path": img(5), "truncate": cut, "times": 1}])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_pages(str(tmp_path / "out" / PDF), own_pages(site, 12))
    first, again = asked(site, img(5))
    whole = site.image_bytes(BOOK, 5)
    assert first["rule"] == 0 and first["status"] == 200
    assert first["bytes_sent"] == booklib.cut_point(whole, cut) < len(whole)
    assert again["rule"] is None and again["bytes_sent"] == len(whole)


@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("cut", CUT_POINTS, ids=str)
def test_image_always_cut_fails_naming_the_page(library, run_vellix, tmp_path, cut, protocol):
    site = library(books={BOOK: 12}, protocol=protocol,
                   rules=[{"path": img(5), "truncate": cut}])
    out = with_older_pdf(tmp_path)
    env = dict(site.env, VELLIX_TEST_BACKOFF_MS="50")
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=180)
    assert r.returncode == 1, r.stdout + r.stderr
    message = error_message(r.stderr)
    assert message.startswith(
        "page 5 of 12 (https://library.example/img/bbb/0003/5/medium): "), message
    assert "end-of-image marker" in message, message
    assert_older_kept(out)
    assert "Saving pdf" not in r.stdout
    assert len(asked(site, img(5))) > 1, "a cut image is a transient failure: asked again"


@pytest.mark.parametrize("protocol", ["h2", "h1"])
def test_bytes_after_the_end_marker_are_bound_as_served(library, run_vellix, tmp_path,
                                                        protocol):
    odd, even = "\x00" * 30 + "\r\n", "\r\n<!-- scanned at station 4 -->\n\x1a"
    site = library(books={BOOK: 8}, protocol=protocol, rules=[
        {"path_regex": r"/img/bbb/0003/[1357]/medium", "append": odd},
        {"path_regex": r"/img/bbb/0003/[2468]/medium", "append": even}])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    expected = [data + (odd if n % 2 else even).encode("latin-1")
                for n, data in enumerate(own_pages(site, 8), 1)]
    assert_pages(str(tmp_path / "out" / PDF), expected)
    assert len([q for q in site.requests() if re.fullmatch(IMAGES, q["path"])]) == 8


# --- a thumbnails page that lists no page -------------------------------------------

NO_PAGES = [
    ("maintenance page", {BOOK: 12},
     [{"path": THUMBS, "body": "<!DOCTYPE html><html><body><h1>Down for maintenance</h1>"
                              "<p>Back soon.</p></body></html>\n"}]),
    ("empty body", {BOOK: 12}, [{"path": THUMBS, "body": ""}]),
    ("thumbnails page without thumbnails", {BOOK: 0}, []),
]


@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("name,books,rules", NO_PAGES, ids=[c[0] for c in NO_PAGES])
def test_thumbnails_page_listing_no_page_fails(library, run_vellix, tmp_path, name, books,
                                               rules, protocol):
    site = library(books=books, protocol=protocol, rules=rules)
    out = with_older_pdf(tmp_path)
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=120)
    assert r.returncode == 1, r.stdout + r.stderr
    assert error_message(r.stderr) == \
        "no pages found on the thumbnails page https://library.example/en/thumbs/bbb/0003"
    assert_older_kept(out)
    assert not [q for q in site.requests() if q["path"].startswith(("/en/view/", "/img/"))]


# --- a page file lost between its download and binding -------------------------------

@pytest.mark.parametrize("harm", ["changed", "deleted"])
def test_page_file_harmed_before_binding_fails_naming_it(library, tmp_path, harm):
    # The last page trickles in, so the run is still downloading while page 2's file,
    # finished, is changed or deleted in the run's working directory.
    site = library(books={BOOK: 6},
                   rules=[{"path": img(6), "slow": {"bytes": 1000, "interval_ms": 150}}])
    out = with_older_pdf(tmp_path)
    want = site.image_bytes(BOOK, 2)
    proc = subprocess.Popen([vellix_binary(), "-o", "out", BOOK], env=site.env, cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="surrogateescape")
    try:
        deadline = time.monotonic() + 60
        path = None
        while time.monotonic() < deadline and proc.poll() is None:
            found = glob.glob(os.path.join(site.tmpdir, "vellix*", "000001.jpg"))
            if found and os.path.getsize(found[0]) == len(want):
                path = found[0]
                break
            time.sleep(0.005)
        assert path, "page 2's file did not appear whole while the run went on"
        if harm == "changed":
            with open(path, "r+b") as f:
                f.seek(len(want) // 2)
                f.write(bytes([want[len(want) // 2] ^ 0x55]))
        else:
            os.remove(path)
        harmed_at = time.monotonic()
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    [last] = asked(site, img(6))
    assert last["end"] > harmed_at, "the run was still downloading when the file was harmed"
    assert proc.returncode == 1, stdout + stderr
    message = error_message(stderr)
    assert "page 2 of 6" in message, message
    if harm == "changed":
        assert "changed" in message, message
    assert_older_kept(out)


# --- a page that is not a JPEG, or a JPEG the binder does not embed --------------------

def cannot_embed(kind):
    return f"image is {kind}, which this tool cannot embed"


# (format the site serves page 5 in, the cause after "Get <address>: ", as a regex)
NOT_EMBEDDED = [
    ("png", r"image is a PNG, not a JPEG \(\d+ bytes\)"),
    ("gif", r"image is a GIF, not a JPEG \(\d+ bytes\)"),
    ("jpeg-arithmetic", re.escape(cannot_embed("an arithmetic-coded JPEG"))),
    ("jpeg-lossless", re.escape(cannot_embed("a lossless JPEG"))),
    ("jpeg-12bit", re.escape(cannot_embed("a 12-bit JPEG"))),
    ("jpeg-dnl", re.escape(cannot_embed(
        "a JPEG whose height follows its first scan (a DNL segment)"))),
    ("jpeg-rgb", re.escape(cannot_embed("a JPEG whose colours are coded as RGB"))),
]


@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("fmt,cause", NOT_EMBEDDED, ids=[c[0] for c in NOT_EMBEDDED])
def test_page_the_binder_cannot_embed_fails_at_its_download(library, run_vellix, tmp_path, fmt,
                                                            cause, protocol):
    # Every other image trickles in for seconds: a run that fails at page 5's first
    # bytes leaves them unfinished; one that waited for them would see them complete.
    site = library(books={BOOK: {"pages": 12, "formats": {"5": fmt}}}, protocol=protocol,
                   rules=[{"path_regex": r"/img/bbb/0003/(?!5/)\d+/medium",
                           "slow": {"bytes": 1000, "interval_ms": 200}}])
    out = with_older_pdf(tmp_path)
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 1, r.stdout + r.stderr
    message = error_message(r.stderr)
    address = "https://library.example/img/bbb/0003/5/medium"
    assert re.fullmatch(re.escape(f"page 5 of 12 ({address}): Get {address}: ") + cause,
                        message), message
    assert_older_kept(out)
    assert "Saving pdf" not in r.stdout
    assert len(asked(site, img(5))) == 1, "no copy of such a page will do: it is not retried"
    others = [q for q in site.requests()
              if re.fullmatch(IMAGES, q["path"]) and q["path"] != img(5)]
    assert not [q["path"] for q in others if q["outcome"] == "complete"], \
        "the run did not wait for the other images"


# --- documents without a length, cut by a clean end of their stream -------------------

def thumbs_cut(site, pages, before_page):
    """Offset of page before_page's thumbnail on the thumbnails page."""
    page = booklib.thumbnails_html(site.book(BOOK), site.base_url, site.workdir)
    anchors = [m.start() for m in re.finditer(rb'<div class="thumbnail-image">', page)]
    assert len(anchors) == pages
    return anchors[before_page - 1]


def view_cut(site, n):
    """Offset of the download list on page n's view."""
    page = booklib.view_html(site.book(BOOK), n, site.base_url, site.workdir)
    return page.index(b'<ul class="download-page-list">')


@pytest.mark.parametrize("mode", ["no_error", "goaway"])
@pytest.mark.parametrize("what", ["thumbnails page", "page view"])
def test_document_cut_by_a_clean_stream_end_is_fetched_again(library, run_vellix, tmp_path,
                                                             what, mode):
    # HTTP/2 without Content-Length: the answer ends where the stream does. Reset with
    # NO_ERROR (or ended by GOAWAY) half-way, the first answer looks complete to a client
    # that trusts the stream's end.
    site = library(books={BOOK: 40})
    path, cut = (THUMBS, thumbs_cut(site, 40, 20)) if what == "thumbnails page" \
        else (view(7), view_cut(site, 7))
    site.command(rules=[{"path": path, "no_length": True, "times": 1,
                         "abort": {"after_bytes": cut, "mode": mode}}])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_pages(str(tmp_path / "out" / PDF), own_pages(site, 40))
    first, again = asked(site, path)
    assert first["rule"] == 0 and first["http_version"] == "2" and first["bytes_sent"] == cut
    assert first["outcome"] == "aborted"
    assert again["rule"] is None and again["outcome"] == "complete"


def test_same_cut_twice_is_taken_as_the_site_serves_it(library, run_vellix, tmp_path):
    # A thumbnails page that ends early the same way on both fetches is what the site
    # serves: the pages it lists are the book.
    site = library(books={BOOK: 40})
    cut = thumbs_cut(site, 40, 20)
    site.command(rules=[{"path": THUMBS, "no_length": True,
                         "abort": {"after_bytes": cut, "mode": "no_error"}}])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert_pages(str(tmp_path / "out" / PDF), own_pages(site, 19))
    assert [q["bytes_sent"] for q in asked(site, THUMBS)] == [cut, cut]


# --- a stray answer waiting on a kept-alive HTTP/1.1 connection ----------------------

STRAYS = [
    ("408 on an idle connection", "408"),
    ("bytes that are not HTTP",
     {"bytes": "<html><body>Request Timeout</body></html>\r\n"}),
]


@pytest.mark.parametrize("name,stray", STRAYS, ids=[c[0] for c in STRAYS])
def test_stray_answer_on_a_reused_connection_costs_no_attempt(library, run_vellix, tmp_path,
                                                               name, stray):
    # After the thumbnails page and the first page views, the site writes a stray answer
    # onto the connection; a client that reuses it reads that as its next answer. With a
    # single attempt per page, a retry that spent one would fail the run.
    site = library(books={BOOK: 12}, protocol="h1", rules=[
        {"path": THUMBS, "stray": stray},
        {"path_regex": r"/en/view/bbb/0003/[1-3]", "stray": stray},
        {"path_regex": r"/img/bbb/0003/[1-3]/medium", "stray": stray}])
    env = dict(site.env, VELLIX_TEST_ATTEMPTS="1")
    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_pages(str(tmp_path / "out" / PDF), own_pages(site, 12))
    reqs = site.requests()
    assert len([q for q in reqs if q["rule"] is not None]) >= 4, "the strays were served"
    assert all(q["status"] == 200 for q in reqs)


# --- crossed answers ------------------------------------------------------------------

STRESS_RUNS = int(os.environ.get("VELLIX_STRESS_RUNS", "6"))
GUARD = re.compile(r"TEST: crossing guard held back (\d+) requests")


@pytest.fixture
def cpu_load():
    """A few busy processes for the length of the test, so that the client's transfers
    are scheduled late and out of step as on a loaded machine."""
    code = "import time\nend = time.monotonic() + 900\nwhile time.monotonic() < end: pass\n"
    procs = [subprocess.Popen([PYTHON, "-c", code]) for _ in range(3)]
    yield
    for p in procs:
        p.kill()
        p.wait()


CROSSING = [
    ("pools apart", {}),
    ("pools together, the guard alone", {"VELLIX_TEST_POOLS_TOGETHER": "1"}),
]


@pytest.mark.parametrize("name,extra", CROSSING, ids=[c[0] for c in CROSSING])
def test_crossed_answers_never_swap_pages(library, run_vellix, tmp_path, cpu_load, name, extra):
    # Page views on HTTP/1.1 connections of their own beside HTTP/2 images to the same
    # host; the first HTTP/2 connection is cut mid-image, so a new one opens after the
    # HTTP/1.1 ones. A request written behind another's on an HTTP/1.1 connection would
    # take that one's answer: pages that are each byte-exact, but for another page.
    if extra and curl_version() >= (8, 5, 0):
        # The guard is for libcurl 7.88.0 to 8.4.x, which may hand a multiplexing request an
        # HTTP/1.1 connection that is still busy; from 8.5.0 on it never has to act, and the
        # row with the pools apart shows every page right.
        pytest.skip("libcurl %d.%d.%d never crosses the pools: no fault for the guard alone"
                    % curl_version())
    pages = 30
    site = library(books={BOOK: pages})
    env = dict(site.env, VELLIX_TEST_CHAIN_APART="1", VELLIX_TEST_GUARD_REPORT="1", **extra)
    held = []
    seen = 0
    for run in range(STRESS_RUNS):
        site.command(rules=[{"path": img(3), "times": 1,
                             "abort": {"after_bytes": 4000, "mode": "close"}}])
        r = run_vellix(["-o", f"out{run}", BOOK], env=env, cwd=tmp_path, timeout=180)
        assert r.returncode == 0, f"run {run}: {r.stderr}"
        assert_pages(str(tmp_path / f"out{run}" / PDF), own_pages(site, pages))
        reqs = site.requests()[seen:]
        seen += len(reqs)
        views = {q["http_version"] for q in reqs if q["path"].startswith("/en/view/")}
        images = {q["http_version"] for q in reqs if re.fullmatch(IMAGES, q["path"])}
        assert views == {"1.1"} and "2" in images, f"run {run}: views {views}, images {images}"
        if not extra:
            # An image asked again after its connection was cut goes over HTTP/1.1, on a
            # connection of its own: never one that carries a page view or another image.
            # (With the pools together an image may take an idle HTTP/1.1 connection: that
            # is what puts a request on a connection meant for the page views.)
            on_h1 = {}
            for q in reqs:
                if q["http_version"] == "1.1":
                    on_h1.setdefault(q["conn"], []).append(q["path"])
            for conn, paths in on_h1.items():
                imgs = [p for p in paths if re.fullmatch(IMAGES, p)]
                assert not imgs or len(paths) == 1, f"run {run}: {conn} carried {paths}"
        assert [q["outcome"] for q in reqs if q["rule"] is not None] == ["aborted"]
        reports = [GUARD.fullmatch(line) for line in r.stderr.splitlines()]
        assert len(reports) == 1 and reports[0], f"run {run}: {r.stderr}"
        held.append(int(reports[0].group(1)))
    print(f"{name}: the guard held back {held} requests in {STRESS_RUNS} runs")
    if extra:
        assert sum(held) > 0, f"the guard never had to act in {STRESS_RUNS} runs: {held}"
