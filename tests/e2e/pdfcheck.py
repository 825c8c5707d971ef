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
