"""What the PDF makes of the pages as the site serves them: a page too large for PDF
readers is scaled down with its image untouched, and pages that share one image (a site's
placeholder) are named in a warning while the book is still bound."""

import re

import pytest

from pdfcheck import assert_pages, embedded_images, image_placements, media_boxes

BOOK = "bbb/0003"
PDF = "bbb_0003.pdf"
LOG = r"(INFO|WARNING): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
PT_PER_MM = 72 / 25.4


def logged(stdout):
    return [re.sub(LOG, r"\1: ", line) for line in stdout.splitlines() if re.match(LOG, line)]


# (pixels of page 3, its media box in points)
LARGE = [
    ("6000 pixels tall", (4000, 6000), (9600.0, 14400.0)),
    ("6000 pixels wide", (6000, 3000), (14400.0, 7200.0)),
    ("5080 pixels, the limit itself", (5080, 400), (14400.0, 400 * PT_PER_MM)),
]


@pytest.mark.parametrize("name,pixels,box", LARGE, ids=[c[0] for c in LARGE])
def test_page_past_the_size_readers_show_is_scaled_down(library, run_vellix, tmp_path, name,
                                                        pixels, box):
    # PDF 1.3 readers need not show a page side past 14 400 units (200 inches); a millimetre
    # a pixel reaches that at 5080 pixels.
    site = library(books={BOOK: {"pages": 5, "pixels": {"3": list(pixels)}}})
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    pdf = str(tmp_path / "out" / PDF)
    assert_pages(pdf, 5, lambda n: site.image_bytes(BOOK, n))
    medium = (600 * PT_PER_MM, 800 * PT_PER_MM)
    want = [medium, medium, box, medium, medium]
    assert media_boxes(pdf) == [pytest.approx(b, abs=0.01) for b in want]
    # Each image covers its page: its pixels over the page's inches, the same both ways.
    for (page, w, h, xppi, yppi), (bw, bh) in zip(image_placements(pdf), want):
        assert (w, h) == (pixels if page == 3 else (600, 800))
        assert (xppi, yppi) == (round(w / (bw / 72)), round(h / (bh / 72))), page


def test_pages_sharing_an_image_are_named_and_the_book_is_bound(library, run_vellix, tmp_path):
    # The site serves page 17's image for pages 18 and 40 too, and page 8's for page 9.
    site = library(books={BOOK: {"pages": 40, "image_of": {"18": 17, "40": 17, "9": 8}}})
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert logged(r.stdout) == [
        "INFO: finding pages...",
        "INFO: downloading pages...",
        "WARNING: pages 8 and 9 have the same image",
        "WARNING: pages 17, 18 and 40 have the same image",
        "INFO: Saving pdf to out/bbb_0003.pdf...",
    ]
    pdf = str(tmp_path / "out" / PDF)
    assert_pages(pdf, 40, lambda n: site.image_bytes(BOOK, n))
    images = embedded_images(pdf)
    assert images[17] == images[39] == images[16] != images[15]


def test_a_book_of_its_own_images_has_no_warning(library, run_vellix, tmp_path):
    site = library(books={BOOK: 12})
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path, timeout=180)
    assert r.returncode == 0, r.stderr
    assert not [line for line in r.stdout.splitlines() if line.startswith("WARNING")], r.stdout
