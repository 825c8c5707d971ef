"""The real vellix binary against the local library site, reached through the proxy
under the built-in base URL, as a user's run would go."""

import os
import re
import subprocess

import pytest

from conftest import bound_work_dir, page_path_lines, vellix_binary
from pdfcheck import assert_pages, embedded_images, page_count, qpdf_check

BOOK = "bbb/0003"
LOG = r"INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def info_lines(stdout):
    return [line for line in stdout.splitlines() if line.startswith("INFO: ")]


def error_message(stderr):
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    assert re.match(ERR, lines[0]), lines[0]
    return re.sub(ERR, "", lines[0], count=1)


def assert_book(site, pdf, book_id, pages, size="medium"):
    qpdf_check(pdf)
    assert page_count(pdf) == pages
    images = embedded_images(pdf)
    assert len(images) == pages
    for n, data in enumerate(images, start=1):
        assert data == site.image_bytes(book_id, n, size), f"page {n} differs"


@pytest.mark.parametrize("protocol", ["h2", "h1"])
def test_book_becomes_pdf(library, run_vellix, tmp_path, protocol):
    site = library(books={BOOK: 25}, protocol=protocol)
    out = tmp_path / "out"
    r = run_vellix(["-o", str(out), BOOK], env=site.env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    pdf = out / "bbb_0003.pdf"
    assert_book(site, str(pdf), BOOK, 25)

    # Three progress lines, then one bare path line per page file, in page order.
    lines = r.stdout.splitlines()
    assert [re.sub(LOG, "", line) for line in lines[:3]] == [
        "finding pages...", "downloading pages...", f"Saving pdf to {pdf}..."]
    assert all(re.match(LOG, line) for line in lines[:3])
    work = bound_work_dir(site, r.stdout)
    assert lines[3:] == [os.path.join(work, f"{i:06d}.jpg") for i in range(25)]
    assert site.work_dirs() == [], "the pages are in the PDF: nothing is left behind"

    reqs = site.requests()
    expected = {"h2": [":method", ":scheme", ":authority", ":path", "user-agent",
                       "accept-encoding"],
                "h1": ["host", "user-agent", "accept-encoding"]}[protocol]
    for req in reqs:
        assert sorted(k for k, _ in req["headers"]) == sorted(expected), req
        headers = dict(req["headers"])
        assert headers["accept-encoding"] == "gzip"
        assert req["method"] == "GET"
    assert len({dict(r["headers"])["user-agent"] for r in reqs}) == 1
    assert reqs[0]["path"] == "/en/thumbs/bbb/0003"

    views = [r for r in reqs if r["path"].startswith("/en/view/")]
    assert len(views) == 25
    if protocol == "h2":
        assert len({r["conn"] for r in views}) == 1, "page views reuse one TLS connection"
    else:
        # Page views and images share the host's connections, never more than its cap.
        assert len({r["conn"] for r in reqs}) <= 8, "connections are reused"
    assert site.max_simultaneous_tunnels() <= 8
    if protocol == "h2":
        assert len(site.tunnels()) == 1, "HTTP/2 multiplexes everything over one connection"


def test_default_out_dir_and_path_cleaning(library, run_vellix, tmp_path):
    site = library(books={BOOK: 2})
    r = run_vellix([BOOK], env=site.env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert re.sub(LOG, "", info_lines(r.stdout)[2]) == "Saving pdf to bbb_0003.pdf..."
    assert_pages(str(tmp_path / "bbb_0003.pdf"), 2, lambda n: site.image_bytes(BOOK, n))
    works = {bound_work_dir(site, r.stdout)}

    for given, expected in [("out//", "out/bbb_0003.pdf"), ("out/./", "out/bbb_0003.pdf"),
                            ("new/sub/deeper", "new/sub/deeper/bbb_0003.pdf")]:
        r = run_vellix(["-o", given, BOOK], env=site.env, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert re.sub(LOG, "", info_lines(r.stdout)[2]) == f"Saving pdf to {expected}..."
        assert_pages(str(tmp_path / expected), 2, lambda n: site.image_bytes(BOOK, n))
        works.add(bound_work_dir(site, r.stdout))
    assert len(works) == 4, "every run has a working directory of its own"
    assert site.work_dirs() == [], "and removes it once its PDF is written"


# (name, books, rules, check of the error message, page files left in the working dir)
FAILURES = [
    ("thumbnails 404", {BOOK: 5}, [{"path": "/en/thumbs/bbb/0003", "status": 404}],
     lambda m: m == "book bbb/0003 not found: status code error: 404 404 Not Found", None),
    ("page view 404", {BOOK: 5}, [{"path": "/en/view/bbb/0003/3", "status": 404}],
     lambda m: m == "page 3 of 5 (https://library.example/en/view/bbb/0003/3): "
                    "status code error: 404 404 Not Found", ["000000.jpg", "000001.jpg"]),
    ("thumbnails 410", {BOOK: 5}, [{"path": "/en/thumbs/bbb/0003", "status": 410}],
     lambda m: m == "book bbb/0003 (https://library.example/en/thumbs/bbb/0003): "
                    "status code error: 410 410 Gone", None),
    ("thumbnails 403", {BOOK: 5}, [{"path": "/en/thumbs/bbb/0003", "status": 403}],
     lambda m: m == "book bbb/0003 (https://library.example/en/thumbs/bbb/0003): "
                    "status code error: 403 403 Forbidden", None),
    ("ten redirects", {BOOK: 5},
     [{"path": "/en/thumbs/bbb/0003", "redirect": {"hops": 10, "status": 302}}],
     lambda m: m.startswith("Get https://library.example/")
     and m.endswith(": stopped after 10 redirects"), None),
    ("redirect without Location", {BOOK: 5},
     [{"path": "/en/thumbs/bbb/0003", "redirect": {"hops": 1, "status": 301,
                                                    "location": "none"}}],
     lambda m: m == "Get https://library.example/en/thumbs/bbb/0003: "
                    "301 response missing Location header", None),
    ("relative page view href", {BOOK: {"pages": 3, "thumb_hrefs": {"2": "relative"}}}, [],
     lambda m: m == 'page 2 of 3 (/en/view/bbb/0003/2): Get /en/view/bbb/0003/2: '
                    'unsupported protocol scheme ""', ["000000.jpg"]),
    ("file: page view href", {BOOK: {"pages": 3, "thumb_hrefs": {"1": "file"}}}, [],
     lambda m: m.startswith("page 1 of 3 (file://") and m.endswith(
         ': unsupported protocol scheme "file"'), []),
    ("file: image href", {BOOK: {"pages": 3, "img_hrefs": {"2": "file"}}}, [],
     lambda m: re.fullmatch(r'page 2 of 3 \(file://\S+/local/medium\): Get file://\S+/local/'
                            r'medium: unsupported protocol scheme "file"', m), None),
]


@pytest.mark.parametrize("name,books,rules,check,left", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures(library, run_vellix, tmp_path, name, books, rules, check, left):
    site = library(books=books, rules=rules)
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    message = error_message(r.stderr)
    assert check(message), message
    assert not (tmp_path / "out").exists(), "no output directory and no PDF after a failure"
    if name.startswith("thumbnails") or name.startswith("ten") or name.startswith("redirect"):
        assert site.work_dirs() == [], "a thumbnails failure leaves nothing on disk"
    if left is not None:
        [work] = site.work_dirs()
        assert sorted(os.listdir(work)) == left
    if "file:" in name:
        assert not any(r["path"].startswith("/local") for r in site.requests())


def test_output_directory_cannot_be_created(library, run_vellix, tmp_path):
    """Checked before the download (test_first_run.py), and again where the directory is
    made: here it turns into a file while the pages download."""
    site = library(books={BOOK: 3}, delay_ms=300)
    p = subprocess.Popen([vellix_binary(), "-o", "late/sub", BOOK], env=site.env, cwd=tmp_path,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    for line in p.stdout:
        if "downloading pages..." in line:
            break
    (tmp_path / "late").write_text("x")
    _, err = p.communicate(timeout=120)
    assert p.returncode == 1
    assert error_message(err) == "mkdir late: not a directory"
    [work] = site.work_dirs()
    assert sorted(os.listdir(work)) == ["000000.jpg", "000001.jpg", "000002.jpg"]


# Books whose markup or transport varies but whose pages must all arrive.
VARIANTS = [
    ("three redirect hops", {BOOK: 4},
     [{"path": "/en/thumbs/bbb/0003", "redirect": {"hops": 3, "status": 302,
                                                    "location": "relative"}},
      {"path": "/img/bbb/0003/2/medium", "redirect": {"hops": 2, "status": 307}}], 4),
    ("gzip pages and image", {BOOK: 4},
     [{"path_regex": "/en/.*", "gzip": True}, {"path": "/img/bbb/0003/1/medium", "gzip": True}],
     4),
    ("&amp; in hrefs", {BOOK: {"pages": 3, "amp": True}}, [], 3),
    ("anchor without href", {BOOK: {"pages": 3, "thumb_hrefs": {"2": None}}}, [], 2),
    ("upper-case markup", {BOOK: {"pages": 3, "markup": "upper"}}, [], 3),
    ("foster-parented anchors", {BOOK: {"pages": 3, "markup": "foster"}}, [], 3),
    ("unclosed elements", {BOOK: {"pages": 3, "markup": "unclosed"}}, [], 3),
    ("decoy links, last size link wins", {BOOK: {"pages": 3, "markup": "decoys"}}, [], 3),
    ("every anchor on one page view", {BOOK: {"pages": 30, "same_view": 1}}, [], 30),
]


@pytest.mark.parametrize("name,books,rules,pages", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_variants(library, run_vellix, tmp_path, name, books, rules, pages):
    site = library(books=books, rules=rules)
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    pdf = str(tmp_path / "out" / "bbb_0003.pdf")
    qpdf_check(pdf)
    images = embedded_images(pdf)
    assert len(images) == pages
    book = site.book(BOOK)
    for data, n in zip(images, book.expected_view_pages()):
        assert data == site.image_bytes(BOOK, n, "medium")
    if name.startswith("&amp;"):
        assert all("&amp;" not in r["path"] for r in site.requests())
    if name.startswith("anchor"):
        work = bound_work_dir(site, r.stdout)
        assert page_path_lines(r.stdout) == [os.path.join(work, "000000.jpg"),
                                             os.path.join(work, "000001.jpg")]
    warnings = [line.split(" ", 3)[3] for line in r.stdout.splitlines()
                if line.startswith("WARNING: ")]
    # One page view for every anchor: every page is that view's image, and the run says so.
    assert warnings == (["pages 1 to 30 have the same image"] if name.startswith("every anchor")
                        else []), r.stdout


@pytest.mark.parametrize("books,rules", [
    ({BOOK: 0}, []),
    ({BOOK: 5}, [{"path": "/en/thumbs/" + BOOK, "body": "<html><body>Down for maintenance"
                  "</body></html>"}]),
    ({BOOK: 5}, [{"path": "/en/thumbs/" + BOOK, "body": ""}]),
], ids=["no thumbnail", "maintenance page", "empty body"])
def test_thumbnails_page_without_pages_fails_and_keeps_the_older_pdf(library, run_vellix,
                                                                      tmp_path, books, rules):
    # No book has no pages: a blank PDF in place of a good one would pass for the book.
    site = library(books=books, rules=rules)
    out = tmp_path / "out"
    out.mkdir()
    older = out / "bbb_0003.pdf"
    older.write_bytes(b"%PDF-1.3 an older copy\n")
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.rstrip("\n").endswith(
        "no pages found on the thumbnails page " + site.base_url + "/en/thumbs/" + BOOK), r.stderr
    assert older.read_bytes() == b"%PDF-1.3 an older copy\n"
    assert site.work_dirs() == [], "nothing downloaded, so no working directory"


def test_shipped_binary_reads_no_variable_of_its_own(library, tmp_path):
    # Values that the test build would refuse: the shipped command never looks at them.
    site = library(books={BOOK: 3})
    env = dict(site.env, VELLIX_TEST_STALL_MS="soon", VELLIX_TEST_BACKOFF_MS="x")
    r = subprocess.run([vellix_binary(), "-o", "out", BOOK], env=env, cwd=tmp_path,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert_book(site, str(tmp_path / "out" / "bbb_0003.pdf"), BOOK, 3)
