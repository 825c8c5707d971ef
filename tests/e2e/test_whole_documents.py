"""Every document whole: a thumbnails page or a page view cut where nothing vouches for
its end (no length, a clean close, an HTTP/2 stream ended early, a gzip stream without its
end behind a length that matches the cut) is asked for again; the book comes out whole, or
the run fails naming the document."""
import os
import re
import sys

import pytest

from test_whole_pages import (BOOK, PDF, THUMBS, asked, assert_older_kept, assert_pages,
                              error_message, own_pages, view, with_older_pdf)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site"))
import books as booklib  # noqa: E402

PAGES = 40
# Text that reads as the end of a page but is none to the parser.
FALSE_ENDS = {
    "in a script": b"<script>var end = '</body></html>",
    "in a comment": b"<!-- </body></html>",
}


def cut_rule(protocol, path, body, cut):
    """The first answer of `path`: `body` without a length, cut after `cut` bytes by an end
    that looks clean (HTTP/2: a reset with NO_ERROR; HTTP/1.1: the connection closed, with
    neither a length nor chunks)."""
    rule = {"path": path, "times": 1, "body": body.decode("latin-1"), "no_length": True,
            "abort": {"after_bytes": cut, "mode": "no_error"}}
    if protocol == "h1":
        rule["close_delimited"] = True
    return rule


def document(site, what):
    if what == "thumbnails page":
        page = booklib.thumbnails_html(site.book(BOOK), site.base_url, site.workdir)
        at = [m.start() for m in re.finditer(rb'<div class="thumbnail-image">', page)][20]
        return THUMBS, page, at
    page = booklib.view_html(site.book(BOOK), 7, site.base_url, site.workdir)
    return view(7), page, page.index(b'<ul class="download-page-list">')


@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("what", ["thumbnails page", "page view"])
@pytest.mark.parametrize("false_end", list(FALSE_ENDS), ids=list(FALSE_ENDS))
def test_cut_after_an_end_that_is_text_is_asked_again(library, run_vellix, tmp_path, protocol,
                                                      what, false_end):
    site = library(books={BOOK: PAGES}, protocol=protocol)
    path, page, at = document(site, what)
    text = FALSE_ENDS[false_end]
    body = page[:at] + text + page[at:]
    site.command(rules=[cut_rule(protocol, path, body, at + len(text))])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_pages(str(tmp_path / "out" / PDF), own_pages(site, PAGES))
    first, *again = asked(site, path)
    assert first["rule"] == 0 and first["bytes_sent"] == at + len(text), first
    assert again and all(q["rule"] is None for q in again)


@pytest.mark.parametrize("protocol", ["h2", "h1"])
@pytest.mark.parametrize("what", ["thumbnails page", "page view"])
def test_gzip_cut_behind_a_matching_length_is_asked_again(library, run_vellix, tmp_path,
                                                          protocol, what):
    site = library(books={BOOK: PAGES}, protocol=protocol)
    path = THUMBS if what == "thumbnails page" else view(7)
    site.command(rules=[{"path": path, "times": 1, "gzip": True, "gzip_truncate": 0.5}])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert_pages(str(tmp_path / "out" / PDF), own_pages(site, PAGES))
    first, again = asked(site, path)
    assert first["rule"] == 0 and again["rule"] is None


@pytest.mark.parametrize("what", ["thumbnails page", "page view"])
def test_gzip_always_cut_fails_naming_the_document(library, run_vellix, tmp_path, what):
    site = library(books={BOOK: PAGES})
    path = THUMBS if what == "thumbnails page" else view(7)
    site.command(rules=[{"path": path, "gzip": True, "gzip_truncate": 0.5}])
    out = with_older_pdf(tmp_path)
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 1, r.stderr
    url = site.url(path)
    message = error_message(r.stderr)
    assert message.endswith(f"Get {url}: unexpected EOF"), message
    assert_older_kept(out)
    assert len(asked(site, path)) == 5  # each of a page's attempts, each cut


def test_page_view_without_its_link_once_is_asked_again(library, run_vellix, tmp_path):
    # A whole answer (its length met) that lacks the link: a stale copy, or a cut the
    # front end sealed with a length of its own.
    site = library(books={BOOK: PAGES})
    page = booklib.view_html(site.book(BOOK), 7, site.base_url, site.workdir)
    start = page.index(b'<ul class="download-page-list">')
    end = page.index(b"</ul>", start) + len(b"</ul>")
    site.command(rules=[{"path": view(7), "times": 1,
                         "body": (page[:start] + page[end:]).decode("latin-1")}])
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert_pages(str(tmp_path / "out" / PDF), own_pages(site, PAGES))
    assert [q["rule"] for q in asked(site, view(7))] == [0, None]
