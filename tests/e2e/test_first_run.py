"""What a new user meets first: the ID as pasted, and an output directory that cannot
be used. The ID forms reach the same book; the refused ones, like an unusable -o, fail
before anything is requested or made."""

import os
import re

import pytest

from conftest import run_in_tree
from pdfcheck import embedded_images, page_count, qpdf_check

BOOK = "bbb/0003"
PDF = "bbb_0003.pdf"
PAGES = 3
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
BASE_URL = os.environ.get("VELLIX_BASE_URL", "https://library.example")
ID_FORM = (": an ID is the last two parts of the address of the book's overview page"
           f" (for example bbb/0003), or that address on {BASE_URL}")
NOBODY = 65534


def error_message(stderr):
    lines = stderr.splitlines()
    assert len(lines) == 1 and re.match(ERR, lines[0]), stderr
    return re.sub(ERR, "", lines[0], count=1)


def listing(root):
    out = []
    for d, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            p = os.path.join(d, name)
            out.append((os.path.relpath(p, root), os.lstat(p).st_mode))
    return sorted(out)


@pytest.mark.parametrize("given", [
    f"{BASE_URL}/en/view/bbb/0003",
    f"{BASE_URL}/en/bbb/0003/?lang=en#pages",
    f" {BASE_URL}/en/view/bbb/0003 ",
    "bbb/0003/",
    "/bbb/0003",
    " bbb/0003\t",
    "//bbb/0003// ",
], ids=lambda g: repr(g))
def test_pasted_forms_fetch_the_book(library, run_vellix, tmp_path, given):
    site = library(books={BOOK: PAGES})
    r = run_vellix(["-o", "out", given], env=site.env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    pdf = str(tmp_path / "out" / PDF)
    qpdf_check(pdf)
    assert page_count(pdf) == PAGES
    assert embedded_images(pdf) == [site.image_bytes(BOOK, n) for n in range(1, PAGES + 1)]
    assert site.requests()[0]["path"] == "/en/thumbs/bbb/0003"


@pytest.mark.parametrize("given,why", [
    ("https://other.example/en/view/bbb/0003", f"is not an address on {BASE_URL}"),
    (BASE_URL.replace("https://", "http://", 1) + "/en/view/bbb/0003",
     f"is not an address on {BASE_URL}"),
    (f"{BASE_URL}/", "does not end in a book ID"),
    ("bbb", "is not two parts"),
    ("bbb/0003/extra", "is not two parts"),
    (" / ", "is not two parts"),
    ("bbb/00 03", "is not two parts"),
], ids=lambda g: repr(g))
def test_refused_ids_say_what_an_id_is(library, run_vellix, tmp_path, given, why):
    site = library(books={BOOK: PAGES})
    r = run_vellix(["-o", "out", given], env=site.env, cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    assert error_message(r.stderr) == f'book ID "{given}" {why}{ID_FORM}'
    assert site.requests() == [], "nothing is requested for a refused ID"
    assert os.listdir(tmp_path) == [os.path.basename(site.workdir)]
    assert site.work_dirs() == []


def test_unknown_book_is_named(library, run_vellix, tmp_path):
    site = library(books={BOOK: PAGES})
    r = run_vellix(["bbb/0009"], env=site.env, cwd=tmp_path)
    assert r.returncode == 1
    assert error_message(r.stderr) == "book bbb/0009 not found: status code error: 404 404 Not Found"


def run_in(site, base, args):
    """Runs vellix in `base`, as nobody when the tests run as root (to whom no
    permission is denied)."""
    return run_in_tree(site, base, args, user=NOBODY if os.geteuid() == 0 else None,
                       XDG_STATE_HOME=os.path.join(base, "tmp", "state"))


def as_runner(path):
    if os.geteuid() == 0:
        os.chown(path, NOBODY, NOBODY)


def regular_file(base):
    with open(os.path.join(base, "file"), "w") as f:
        f.write("x")


def read_only_dir(base, name="ro"):
    os.mkdir(os.path.join(base, name))
    as_runner(os.path.join(base, name))
    os.chmod(os.path.join(base, name), 0o555)


def pdf_is_a_directory(base):
    os.makedirs(os.path.join(base, "out", PDF))
    as_runner(os.path.join(base, "out"))


# (name, set-up in the run's directory, -o as given, the error)
UNUSABLE = [
    ("under a regular file", regular_file, ["-o", "file/sub"], "mkdir file: not a directory"),
    ("a regular file", regular_file, ["--out-dir=file"], "mkdir file: not a directory"),
    ("no permission to make it", read_only_dir, ["-o", "ro/sub/deeper"],
     "mkdir ro/sub: permission denied"),
    ("no permission to write in it", read_only_dir, ["-o", "ro"],
     f"open ro/{PDF}: permission denied"),
    ("the PDF's name taken by a directory", pdf_is_a_directory, ["-o", "out"],
     f"open out/{PDF}: is a directory"),
    ("empty, as the next argument", lambda base: None, ["-o", ""],
     "mkdir : no such file or directory"),
]


@pytest.mark.parametrize("name,setup,opt,message", UNUSABLE, ids=[u[0] for u in UNUSABLE])
def test_unusable_out_dir_fails_before_the_download(library, shared, name, setup, opt, message):
    site = library(books={BOOK: PAGES})
    setup(shared)
    r0 = run_in(site, shared, ["--version"])  # makes tmp/ and the CA beside the set-up
    assert r0.returncode == 0
    before = listing(shared)
    r = run_in(site, shared, [*opt, BOOK])
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout == ""
    assert error_message(r.stderr) == message
    assert site.requests() == [], "not one page view or image requested before the error"
    assert listing(shared) == before, "nothing made: no working directory, no journal"
