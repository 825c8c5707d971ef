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


def media_boxes(pdf):
    """Each page's media box in page order, as (width, height) in points."""
    out = subprocess.run(["pdfinfo", "-box", "-f", "1", "-l", str(page_count(pdf)), pdf],
                         capture_output=True, text=True, check=True).stdout
    boxes = re.findall(r"^Page\s+\d+ MediaBox:\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)", out, re.M)
    return [(float(x1) - float(x0), float(y1) - float(y0)) for x0, y0, x1, y1 in boxes]


def image_placements(pdf):
    """Per image drawn, in page order: (page, width and height in pixels, x and y
    resolution in pixels per inch), as pdfimages finds them from the page's drawing."""
    out = subprocess.run(["pdfimages", "-list", pdf], capture_output=True, text=True,
                         check=True).stdout
    rows = []
    for line in out.splitlines()[2:]:
        f = line.split()
        rows.append((int(f[0]), int(f[3]), int(f[4]), int(f[12]), int(f[13])))
    return rows
