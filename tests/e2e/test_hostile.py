"""Hostile or broken answers from the site: the run ends by itself with a complete book or
one clear error, in bounded memory, and writes nothing outside its working directory and
the output directory."""

import os
import re
import signal
import stat
import subprocess
import sys
import threading

import pytest

from conftest import vellix_binary
from pdfcheck import embedded_images, page_count, qpdf_check

BOOK = "bbb/0003"
THUMBS = "/en/thumbs/bbb/0003"
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
THUMBS_FAILED = r"book bbb/0003 \(https://library\.example/en/thumbs/bbb/0003\): "
TOO_COMPLEX = THUMBS_FAILED + r"html: document too complex to parse"
PARSER_FAILED = THUMBS_FAILED + r"html: parser failed on this document"
# Markup on which gumbo fails one of its own assertions.
GUMBO_ASSERT = "<table><svg><foreignObject><![CDATA[x]]>m"
# The C library's report of a failed assertion, which a build without the glibc hook
# cannot hold back: "vellix: src/parser.c:3071: handle_in_table: Assertion `...' failed."
LIBC_ASSERTION = re.compile(r"[Aa]ssertion .*failed|[Aa]ssertion failed")
MB = 1 << 20

# Markup that parses into many small elements, none of them matching.
PARAGRAPH = ('<p class="thumbnail">Lorem <a href="/en/view/bbb/0003/0">ipsum</a> '
             '<span>dolor</span> sit amet</p>\n')
# NULs, stray continuation bytes, an overlong form, a surrogate, a cut-off sequence;
# inside text, a comment, a tag name and attribute values.
BROKEN = ("\x00text\xff\xfe\x80 \xc0\xaf \xed\xa0\x80 \xe2\x82<!-- \x00\xff -->"
          "<p\x00 class=\"\xff\x00\" title='\xc3'>\x00</p\x00>\n")

PDF = "complete book"
VIEW = "https://library.example/en/view/bbb/0003/"
IMG = "https://library.example/img/"

# (name, book, rules, protocol, expected: PDF, an error regex, or a set of allowed
# outcomes, peak RSS bound in MiB)
CASES = [
    ("enormous thumbnails page",
     {"pages": 5, "filler": {"text": PARAGRAPH, "times": 20 * MB // len(PARAGRAPH)}}, [], "h2",
     PDF, 1000),
    # The parser gives up on a page that costs it too much time; either way is clean.
    ("100000 nested div", {"pages": 5, "filler": {"text": "<div>", "times": 100000}}, [], "h2",
     {PDF, TOO_COMPLEX}, 300),
    ("100000 nested b", {"pages": 5, "filler": {"text": "<b>", "times": 100000}}, [], "h2",
     {PDF, TOO_COMPLEX}, 300),
    # Each noscript's text, read as markup, hides the next one: one parse all the same.
    ("a megabyte of noscripts each hiding the next",
     {"pages": 5, "filler": {"text": "<noscript><!--</noscript>", "times": MB // 25}}, [], "h2",
     PDF, 300),
    ("parser assertion on the thumbnails page",
     {"pages": 5, "filler": {"text": GUMBO_ASSERT}}, [], "h2", PARSER_FAILED, 300),
    ("a million nested svg", {"pages": 5, "filler": {"text": "<svg>", "times": 1000000}}, [],
     "h2", PDF, 600),
    ("NUL bytes and invalid UTF-8",
     {"pages": 5, "filler": {"text": BROKEN, "times": 200, "views": [2, 5]}}, [], "h2", PDF, 300),
    ("answer header of 400000 bytes, HTTP/2", 5, [{"path": THUMBS, "huge_header": 400000}],
     "h2", r"Get https://library\.example/en/thumbs/bbb/0003: .+", 300),
    ("answer header of 400000 bytes, HTTP/1.1", 5, [{"path": THUMBS, "huge_header": 400000}],
     "h1", r"Get https://library\.example/en/thumbs/bbb/0003: .+", 300),
    ("HTML body over 64 MiB", 5, [{"path": THUMBS, "oversize": 70000000}], "h2",
     r"Get https://library\.example/en/thumbs/bbb/0003: .*body exceeds 67108864 bytes", 300),
    ("3000 anchors to one page view", {"pages": 3000, "same_view": 1}, [], "h2", PDF, 300),
    ("megabyte-long page-view href",
     {"pages": 5, "thumb_hrefs": {"2": "{base}/en/view/bbb/0003/2?" + "a" * MB}}, [], "h2",
     r"page 2 of 5 \(https://library\.example/en/view/bbb/0003/2\?a+\): .+", 300),
    ("page view at file:///etc/passwd",
     {"pages": 5, "thumb_hrefs": {"3": "file:///etc/passwd"}}, [], "h2",
     r'page 3 of 5 \(file:///etc/passwd\): Get file:///etc/passwd: unsupported protocol scheme '
     r'"file"', 300),
    ("image at file:///etc/passwd",
     {"pages": 5, "img_hrefs": {"2": "file:///etc/passwd?/small"}}, [], "h2",
     r'page 2 of 5 \(file:///etc/passwd\?/small\): '
     r'Get file:///etc/passwd\?/small: unsupported protocol scheme "file"', 300),
    ("../ in a page-view href",
     {"pages": 5, "thumb_hrefs": {"2": "{base}/en/view/bbb/0003/../../../../../etc/passwd"}}, [],
     "h2", r"page 2 of 5 \(https://library\.example/en/view/bbb/0003/\.\./\.\./\.\./\.\./\.\./etc/"
     r"passwd\): status code error: 404 404 Not Found", 300),
    ("../ in an image href",
     {"pages": 5, "img_hrefs": {"4": "{base}/img/../../../../../etc/passwd/small"}}, [], "h2",
     r"page 4 of 5 \(https://library\.example/img/\.\./\.\./\.\./\.\./\.\./etc/passwd/"
     r"small\): status code error: 404 404 Not Found", 300),
]


def sanitized(binary):
    """AddressSanitizer's shadow memory and quarantine would dwarf the program's own."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def tree(root, skip):
    """Every entry under root: (kind, size, mtime) for files, kind for directories."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if path in skip:
                continue
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            out[path] = (kind,) if stat.S_ISDIR(st.st_mode) else (kind, st.st_size,
                                                                  st.st_mtime_ns)
    return out


def run_measured(args, env, cwd, timeout):
    """Runs the binary with its output in files; returns (wait status, stdout, stderr,
    peak RSS in MiB, killed by the timeout)."""
    with open(os.path.join(cwd, "..", "stdout"), "w+b") as out, \
            open(os.path.join(cwd, "..", "stderr"), "w+b") as err:
        proc = subprocess.Popen([vellix_binary(env), *args], env=env, cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        killed = []

        def kill():
            killed.append(True)
            proc.kill()

        timer = threading.Timer(timeout, kill)
        timer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = 0  # reaped above
        out.seek(0)
        err.seek(0)
        scale = 1 if sys.platform == "darwin" else 1024  # ru_maxrss: bytes there, KiB here
        return (status, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                usage.ru_maxrss * scale / MB, bool(killed))


@pytest.mark.parametrize("name,book,rules,protocol,expected,max_rss", CASES,
                         ids=[c[0] for c in CASES])
def test_hostile_site_gives_a_book_or_one_clear_error(library, tmp_path, name, book, rules,
                                                     protocol, expected, max_rss):
    site = library(books={BOOK: book}, rules=rules, protocol=protocol)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    site_owned = {os.path.join(site.workdir, f) for f in
                  ("requests.jsonl", "tunnels.jsonl", "site-errors.log", "cache")}
    before = tree(str(tmp_path), site_owned)

    status, stdout, stderr, rss, killed = run_measured(
        ["-s", "small", "-o", "out", BOOK], dict(site.env, VELLIX_TEST_BACKOFF_MS="50"),
        str(cwd), timeout=300)

    assert not killed, "the run did not end by itself"
    assert os.WIFEXITED(status), f"ended by signal {signal.Signals(os.WTERMSIG(status)).name}"
    code = os.WEXITSTATUS(status)
    assert code in (0, 1), stderr[-3000:]
    if not sanitized(vellix_binary()):
        assert rss < max_rss, f"peak RSS {rss:.0f} MiB"

    outcomes = expected if isinstance(expected, set) else {expected}
    pdf = cwd / "out" / "bbb_0003.pdf"
    if code == 0:
        assert PDF in outcomes, "a complete book where an error was due"
        assert stderr == ""
        qpdf_check(str(pdf))
        views = site.book(BOOK).expected_view_pages()
        assert page_count(str(pdf)) == len(views)
        images = embedded_images(str(pdf))
        assert len(images) == len(views)
        for i, n in enumerate(views):
            assert images[i] == site.image_bytes(BOOK, n, "small"), f"page {i + 1}"
    else:
        lines = stderr.splitlines()
        if outcomes == {PARSER_FAILED} and len(lines) == 2 and LIBC_ASSERTION.search(lines[0]):
            lines = lines[1:]
        assert len(lines) == 1 and re.match(ERR, lines[0]), stderr[-3000:]
        message = re.sub(ERR, "", lines[0])
        assert any(re.fullmatch(o, message) for o in outcomes - {PDF}), message
        assert not pdf.exists()
        assert "Saving pdf" not in stdout

    # Nothing was written outside the working directory, the output directory and the
    # state directory, which holds at most the book's resume journal, and only while
    # the book has no PDF.
    work = set(site.work_dirs())
    state = os.path.join(site.state_home, "vellix")
    journals = os.listdir(state) if os.path.isdir(state) else []
    assert len(journals) <= 1 and all(j.endswith(".journal") for j in journals), journals
    assert not (code == 0 and journals), "a written PDF ends the journal"
    assert not (code == 0 and work), "and its working directory"
    after = tree(str(tmp_path), site_owned | work | {str(cwd / "out"), site.state_home})
    for path in ("stdout", "stderr"):
        before.pop(str(tmp_path / path), None)
        after.pop(str(tmp_path / path), None)
    assert after == before, "files outside the run's own"
    assert len(work) <= 1
    passwd = open("/etc/passwd", "rb").read()
    for d in work:
        for f in os.listdir(d):
            assert open(os.path.join(d, f), "rb").read() != passwd, "a local file was read"

    thumbs = [q for q in site.requests() if q["path"] == THUMBS]
    assert 1 <= len(thumbs) <= 5, "bounded attempts at the thumbnails page"
    if isinstance(book, dict) and "filler" in book:
        assert thumbs[0]["bytes_sent"] > len(book["filler"]["text"]), "the filler was served"
