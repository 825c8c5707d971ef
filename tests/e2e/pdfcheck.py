"""Reading back what vellix wrote, with independent tools (poppler, qpdf)."""

import glob
import os
import re
import subprocess
import tempfile


def page_count(pdf):
    out = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^Pages:\s+(\d+)", out, re.M).group(1))


def embedded_images(pdf):
    """The image streams of the PDF in page order, as stored (pdfimages -j keeps DCT data)."""
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["pdfimages", "-j", pdf, os.path.join(d, "img")], check=True)
        files = sorted(glob.glob(os.path.join(d, "img-*")))
        return [open(f, "rb").read() for f in files]


def qpdf_check(pdf):
    r = subprocess.run(["qpdf", "--check", pdf], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def assert_pages(pdf, pages, image_of):
    """The PDF is sound and holds `pages` pages, page n's image being image_of(n) byte
    for byte."""
    qpdf_check(pdf)
    images = embedded_images(pdf)
    assert len(images) == pages
    for n in range(1, pages + 1):
        assert images[n - 1] == image_of(n), f"page {n} in the PDF differs"
