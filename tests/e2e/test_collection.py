"""Whole collections: the README's recipe (a list of IDs, a few runs at once, the failed
ones run again) against the local site, and two runs of one book at once."""

import glob
import os
import re
import signal
import subprocess
import time

from conftest import max_overlap, vellix_binary
from pdfcheck import embedded_images, qpdf_check

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.normpath(os.path.join(HERE, "..", "..", "README.md"))
MANPAGE = os.path.normpath(os.path.join(HERE, "..", "..", "man", "vellix.1"))
PAGES = 8
# Each book's images padded differently, so that a page file shows whose it is.
BOOKS = {f"col/{i:04d}": {"pages": PAGES, "pad_kib": i} for i in range(1, 7)}
FAILING = "col/0004"
# Refused until the first pass has ended, and late, so its other pages have arrived.
REFUSED = {"path": f"/img/{FAILING}/5/medium", "status": 403, "delay_ms": 2000}
ERROR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def recipe_blocks():
    """The command blocks of the README's collection section, exactly as documented."""
    with open(README) as f:
        text = f.read()
    section = text.split("\n## Whole collections\n", 1)[1].split("\n## ", 1)[0]
    blocks, current = [], []
    for line in section.splitlines():
        if line.startswith("    "):
            current.append(line[4:])
        elif current and not line.strip():
            blocks.append("\n".join(current))
            current = []
    if current:
        blocks.append("\n".join(current))
    return blocks


def test_man_page_gives_the_same_recipe():
    with open(MANPAGE) as f:
        section = f.read().split(".SS Whole collections\n", 1)[1]
    block = section.split(".EX\n", 1)[1].split("\n.EE", 1)[0]
    assert block.replace("\\-", "-").replace("\\(aq", "'") == recipe_blocks()[0]


def collection_dir(tmp_path):
    """The user's folder for the collection, with ids.txt listing every book."""
    coll = tmp_path / "collection"
    coll.mkdir()
    (coll / "ids.txt").write_text("".join(b + "\n" for b in BOOKS))
    return coll


def recipe_env(site, tmp_path):
    """The site's environment with the binary under test as `vellix` on the PATH."""
    bindir = tmp_path / "bin"
    bindir.mkdir(exist_ok=True)
    link = bindir / "vellix"
    if not link.exists():
        link.symlink_to(os.path.abspath(vellix_binary()))
    return dict(site.env, PATH=f"{bindir}:{os.environ.get('PATH', '/usr/bin:/bin')}")


def journals(site):
    return glob.glob(os.path.join(site.state_home, "vellix", "*.journal"))


def journal_entries(path):
    """(page number from 1, page file) of the complete entry lines of a journal."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    out = []
    for line in lines[1:]:
        fields = line.split(b"\t")
        if len(fields) == 8:
            out.append((int(fields[0]) + 1, fields[2].decode()))
    return lines[0].decode(), out


def book_of_requests(site, since=0):
    """Book ID -> its requests logged after the first `since` lines."""
    out = {}
    for q in site.requests()[since:]:
        m = re.fullmatch(r"/(?:en/thumbs|en/view|img)/(col/\d{4})(?:/.*)?", q["path"])
        assert m, q["path"]
        out.setdefault(m.group(1), []).append(q)
    return out


def owner_of(site, work):
    """The one book whose page images fill this working directory's files."""
    owners = set()
    for name in sorted(os.listdir(work)):
        with open(os.path.join(work, name), "rb") as f:
            data = f.read()
        n = int(name[:6]) + 1
        owners |= {b for b in BOOKS if data == site.image_bytes(b, n)}
    assert len(owners) == 1, (work, owners)
    return owners.pop()


def assert_complete(site, pdf, book):
    qpdf_check(pdf)
    assert embedded_images(pdf) == [site.image_bytes(book, n) for n in range(1, PAGES + 1)]


def test_collection_recipe_three_at_a_time_and_the_failed_book_again(library, tmp_path):
    first, rerun = recipe_blocks()
    site = library(books=BOOKS, rules=[REFUSED])
    env = recipe_env(site, tmp_path)
    coll = collection_dir(tmp_path)

    r = subprocess.run(["sh", "-c", first], cwd=coll, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode != 0, "xargs says that a run failed"
    assert (coll / "failed.txt").read_text() == FAILING + "\n"
    [error] = r.stderr.splitlines()
    assert re.match(ERROR + re.escape(f"page 5 of {PAGES} ({site.url(REFUSED['path'])}): "),
                    error), r.stderr
    for book in BOOKS:
        pdf = coll / "books" / (book.replace("/", "_") + ".pdf")
        assert pdf.exists() == (book != FAILING), book
        if book != FAILING:
            assert_complete(site, str(pdf), book)

    spans = {b: (min(q["start"] for q in qs), max(q["end"] for q in qs))
             for b, qs in book_of_requests(site).items()}
    assert sorted(spans) == sorted(BOOKS)
    assert 2 <= max_overlap(spans.values()) <= 3, spans

    # The finished books' working directories are gone with their pages in the PDFs;
    # the failed book's stays, holding its own pages only, for the rerun.
    [failed_work] = site.work_dirs()
    assert owner_of(site, failed_work) == FAILING
    # Only the failed book's journal is left, naming only its own working directory.
    [journal] = journals(site)
    header, entries = journal_entries(journal)
    assert FAILING in header
    assert entries and {os.path.dirname(p) for _, p in entries} == {failed_work}
    arrived = {n for n, _ in entries}
    assert 5 not in arrived

    site.command(rules=[])
    since = len(site.requests())
    r = subprocess.run(["sh", "-c", rerun], cwd=coll, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0 and r.stderr == "", r.stdout + r.stderr
    assert not (coll / "failed.txt").exists()
    assert_complete(site, str(coll / "books" / "col_0004.pdf"), FAILING)
    requests = book_of_requests(site, since)
    assert list(requests) == [FAILING], "only the failed book is run again"
    images = {}
    for q in requests[FAILING]:
        m = re.fullmatch(rf"/img/{FAILING}/(\d+)/medium", q["path"])
        if m:
            conditional = any(k in ("if-none-match", "if-modified-since") for k, _ in q["headers"])
            images.setdefault(int(m.group(1)), []).append((conditional, q["status"]))
    # Only the missing pages are fetched; the others are confirmed with a 304.
    assert images == {n: [(True, 304)] if n in arrived else [(False, 200)]
                      for n in range(1, PAGES + 1)}
    assert journals(site) == []
    assert site.work_dirs() == [], "the book is done: its directories, earlier ones too, go"


# Books 1 and 2 come at once, the others all but their last page: Ctrl-C comes once 1
# and 2 are done, with the next three mid-download and the last not started.
SLOW_TAIL = {"path_regex": rf"/img/col/000[3-6]/{PAGES}/medium", "delay_ms": 30000}


def pdf_of(coll, book):
    return coll / "books" / (book.replace("/", "_") + ".pdf")


def test_collection_interrupted_by_ctrl_c_and_finished_by_the_rerun(library, tmp_path):
    first, rerun = recipe_blocks()
    site = library(books=BOOKS, rules=[SLOW_TAIL])
    env = recipe_env(site, tmp_path)
    coll = collection_dir(tmp_path)
    fast, slow = ["col/0001", "col/0002"], ["col/0003", "col/0004", "col/0005"]

    # A process group of its own, as a terminal's foreground job; Ctrl-C is SIGINT to it.
    p = subprocess.Popen(["sh", "-c", first], cwd=coll, env=env, start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            started = set(book_of_requests(site))
            if all(pdf_of(coll, b).exists() for b in fast) and set(slow) <= started and \
                    len(journals(site)) == 3 and \
                    all(len(journal_entries(j)[1]) == PAGES - 1 for j in journals(site)):
                break
            time.sleep(0.05)
        else:
            raise AssertionError("the collection did not get mid-way")
        os.killpg(p.pid, signal.SIGINT)
        p.communicate(timeout=60)
        # The group's last members are the little shells writing failed.txt.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                os.killpg(p.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            raise AssertionError("processes of the collection outlived Ctrl-C")
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()

    started = set(book_of_requests(site))
    assert started == set(fast + slow), "no book was started after Ctrl-C"
    assert sorted((coll / "failed.txt").read_text().split()) == slow
    for book in fast:
        assert_complete(site, str(pdf_of(coll, book)), book)
    for book in slow + ["col/0006"]:
        assert not pdf_of(coll, book).exists(), book
    arrived = {}
    for j in journals(site):
        header, entries = journal_entries(j)
        [book] = [b for b in slow if b in header]
        arrived[book] = {n for n, _ in entries}
    assert arrived == {b: set(range(1, PAGES)) for b in slow}

    site.command(rules=[])
    since = len(site.requests())
    r = subprocess.run(["sh", "-c", rerun], cwd=coll, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0 and r.stderr == "", r.stdout + r.stderr
    assert not (coll / "failed.txt").exists()
    requests = book_of_requests(site, since)
    assert sorted(requests) == sorted(slow + ["col/0006"]), "finished books are not fetched"
    for book in BOOKS:
        assert_complete(site, str(pdf_of(coll, book)), book)
    for book in slow:
        fetched = {int(m.group(1)) for q in requests[book]
                   if (m := re.fullmatch(rf"/img/{book}/(\d+)/medium", q["path"]))
                   and q["status"] == 200}
        assert fetched == set(range(1, PAGES + 1)) - arrived[book], book
    assert journals(site) == []


# The first run of the book holds page 6 back for a while, mid-download.
HELD = {"path": "/img/col/0001/6/medium", "stall": {"after_bytes": 1000, "seconds": 6},
        "times": 1}


def start_held_run(site, tmp_path, out):
    p = subprocess.Popen([vellix_binary(), "-o", out, "col/0001"], env=site.env, cwd=tmp_path,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        js = journals(site)
        if js and len(journal_entries(js[0])[1]) == PAGES - 1:
            return p
        time.sleep(0.02)
    p.kill()
    p.communicate()
    raise AssertionError("the first run did not get to page 6")


def test_second_run_of_a_book_is_refused_while_the_first_holds_it(library, run_vellix,
                                                                   tmp_path):
    site = library(books={"col/0001": BOOKS["col/0001"]}, rules=[HELD])
    first = start_held_run(site, tmp_path, "first")
    try:
        [journal] = journals(site)
        with open(journal, "rb") as f:
            before = f.read()
        r = run_vellix(["-o", "second", "col/0001"], env=site.env, cwd=tmp_path, timeout=30)
        assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
        assert re.fullmatch(ERROR + re.escape(
            "book col/0001 (size medium) is being downloaded by another run: it holds the "
            f"resume journal {journal}") + "\n", r.stderr), r.stderr
        with open(journal, "rb") as f:
            assert f.read() == before
        assert len(site.work_dirs()) == 1, "the refused run created no working directory"
        out, err = first.communicate(timeout=60)
    finally:
        if first.poll() is None:
            first.kill()
            first.communicate()
    assert first.returncode == 0 and err == "", out + err
    assert_complete(site, str(tmp_path / "first" / "col_0001.pdf"), "col/0001")
    assert not (tmp_path / "second").exists()
    thumbs = [q for q in site.requests() if q["path"] == "/en/thumbs/col/0001"]
    assert len(thumbs) == 1, "the refused run fetched nothing"
    assert journals(site) == []


def test_run_killed_mid_download_leaves_the_book_to_the_next_run(library, run_vellix,
                                                                  tmp_path):
    site = library(books={"col/0001": BOOKS["col/0001"]}, rules=[HELD])
    first = start_held_run(site, tmp_path, "out")
    first.kill()  # SIGKILL: nothing of the run's own lets go of the journal
    first.communicate()
    since = len(site.requests())
    r = run_vellix(["-o", "out", "col/0001"], env=site.env, cwd=tmp_path)
    assert r.returncode == 0 and r.stderr == "", r.stdout + r.stderr
    assert "WARNING" not in r.stdout
    statuses = sorted(q["status"] for q in site.requests()[since:] if q["path"].startswith("/img/"))
    assert statuses == [200] + [304] * (PAGES - 1), "the pages of the killed run are reused"
    assert_complete(site, str(tmp_path / "out" / "col_0001.pdf"), "col/0001")
    assert journals(site) == []
    assert site.work_dirs() == [], "the killed run's directory goes with the finished book"


def test_mistyped_id_fails_and_leaves_no_journal(library, run_vellix, tmp_path):
    site = library(books={"col/0001": BOOKS["col/0001"]})
    r = run_vellix(["-o", "out", "col/0010"], env=site.env, cwd=tmp_path)
    assert r.returncode == 1 and r.stderr.endswith(" status code error: 404 404 Not Found\n")
    assert journals(site) == [] and site.work_dirs() == []
