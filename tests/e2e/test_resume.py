"""Run it again to resume: a run that ended early leaves a journal, and the same
command asks the site about every page it already has, downloads only what is
missing or changed, and binds the same PDF as a clean run."""

import glob
import hashlib
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import vellix_binary
from pdfcheck import embedded_images, qpdf_check

BOOK = "bbb/0003"
PAGES = 40
IMG = re.compile(r"/img/bbb/0003/(\d+)/medium")
WARN = r"WARNING: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
LOG = r"(INFO|WARNING): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
CONDITIONAL = ("if-none-match", "if-modified-since")
# Page 30 refuses for good, and late, so every other page has arrived by then, also on
# a loaded machine.
PAGE_30_FAILS = [{"path": "/img/bbb/0003/30/medium", "status": 404, "delay_ms": 3000}]
# Pages 21 to 40 take their time, so an interrupt finds 20 pages journaled.
SLOW_SECOND_HALF = [{"path_regex": r"/img/bbb/0003/(2[1-9]|3\d|40)/medium", "delay_ms": 30000}]


def journals(site):
    return glob.glob(os.path.join(site.state_home, "vellix", "*.journal"))


def journaled_pages(site):
    """Page numbers (from 1) of the complete entry lines of the book's journal."""
    [path] = journals(site)
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")[1:-1]
    return {int(line.split(b"\t")[0]) + 1 for line in lines if line.count(b"\t") == 7}


def image_requests(site, since):
    """Page number -> the image requests that reached the site at or after `since`
    (time.monotonic(), the site's clock too). By arrival, not by place in the log: an
    earlier run's answer that the site ends only when it sees that run gone may be
    logged after the next run has started."""
    out = {}
    for q in (q for q in site.requests() if q["start"] >= since):
        m = IMG.fullmatch(q["path"])
        if m:
            out.setdefault(int(m.group(1)), []).append(q)
    return out


def conditional_header(q):
    h = {k: v for k, v in q["headers"] if k in CONDITIONAL}
    assert len(h) <= 1, q
    return next(iter(h.items()), None)


def without_date(pdf):
    with open(pdf, "rb") as f:
        return re.sub(rb"/CreationDate \(D:\d{14}\)", b"", f.read())


def assert_fresh_run_output(r, warnings=0):
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    logged = [re.sub(LOG, "", line) for line in r.stdout.splitlines() if re.match(LOG, line)]
    warned = [line for line in r.stdout.splitlines() if re.match(WARN, line)]
    assert len(warned) == warnings, r.stdout
    assert [x for x in logged if not x.startswith("resume journal")] == [
        "finding pages...", "downloading pages...", "Saving pdf to out/bbb_0003.pdf..."]
    return [re.sub(WARN, "", w) for w in warned]


def clean_run(site, run_vellix, tmp_path):
    """A run of the same book against the same site, without any journal."""
    env = dict(site.env, XDG_STATE_HOME=str(tmp_path / "clean-state"))
    r = run_vellix(["-o", "clean", BOOK], env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    return str(tmp_path / "clean" / "bbb_0003.pdf")


def first_run_fails(site, run_vellix, tmp_path):
    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "page 30 of 40" in r.stderr
    assert not (tmp_path / "out" / "bbb_0003.pdf").exists()


def first_run_interrupted(site, tmp_path):
    p = subprocess.Popen([vellix_binary(), "-o", "out", BOOK], env=site.env, cwd=tmp_path,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if journals(site) and len(journaled_pages(site)) >= 20:
                break
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        assert p.wait(30) == -signal.SIGINT
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def damage(work):
    """Page 5 cut short, page 6 altered in place (same length)."""
    p5, p6 = os.path.join(work, "000004.jpg"), os.path.join(work, "000005.jpg")
    os.truncate(p5, os.path.getsize(p5) // 2)
    with open(p6, "r+b") as f:
        f.seek(os.path.getsize(p6) // 2)
        b = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([b[0] ^ 0xFF]))


# (name, site validators, first run, change between the runs, pages re-asked and
# answered 200, pages downloaded again without asking)
CASES = [
    ("page 30 fails, then mended", ("etag", "last-modified"), "fail", None, set(), set()),
    ("interrupted by SIGINT", ("etag", "last-modified"), "sigint", None, set(), set()),
    ("one image changed on the site", ("etag", "last-modified"), "fail", "revise", {5}, set()),
    ("page files damaged on disk", ("etag", "last-modified"), "fail", "damage", set(), {5, 6}),
    ("site sends Last-Modified only", ("last-modified",), "fail", None, set(), set()),
    ("site sends no validators", (), "fail", None, set(), None),
]


@pytest.mark.parametrize("name,validators,first,change,changed,damaged", CASES,
                         ids=[c[0] for c in CASES])
def test_rerun_resumes(library, run_vellix, tmp_path, name, validators, first, change,
                       changed, damaged):
    rules = PAGE_30_FAILS if first == "fail" else SLOW_SECOND_HALF
    site = library(books={BOOK: PAGES}, rules=rules, validators=validators)
    if first == "fail":
        first_run_fails(site, run_vellix, tmp_path)
    else:
        first_run_interrupted(site, tmp_path)
    [old_work] = site.work_dirs()
    arrived = journaled_pages(site)
    assert len(arrived) >= (39 if first == "fail" else 20), arrived

    site.command(rules=[])  # mended
    if change == "revise":
        site.command(revise={"book": BOOK, "page": 5})
    elif change == "damage":
        damage(old_work)
    since = time.monotonic()

    # The directories stay after the PDF, to show what the rerun linked in.
    r = run_vellix(["-o", "out", BOOK], env=dict(site.env, VELLIX_TEST_KEEP_WORK_DIRS="1"),
                   cwd=tmp_path)
    pdf = str(tmp_path / "out" / "bbb_0003.pdf")
    assert_fresh_run_output(r)
    assert journals(site) == [], "a written PDF ends the journal"

    reqs = image_requests(site, since)
    assert sorted(reqs) == list(range(1, PAGES + 1))
    if damaged is None:  # nothing to ask about: every page comes again
        damaged = arrived
    for n, qs in sorted(reqs.items()):
        assert len(qs) == 1, (n, qs)
        q = qs[0]
        header = conditional_header(q)
        if n in arrived and n not in damaged:
            assert header is not None, f"page {n} is asked about"
            want = "if-none-match" if "etag" in validators else "if-modified-since"
            assert header[0] == want
            assert q["status"] == (200 if n in changed else 304), (n, q)
        else:
            assert header is None, f"page {n} is downloaded without asking"
            assert q["status"] == 200 and q["outcome"] == "complete"

    [new_work] = [w for w in site.work_dirs() if w != old_work]
    reused = arrived - changed - damaged
    for n in reused:
        # The earlier copy itself, linked in, not a copy of it.
        name = f"{n - 1:06d}.jpg"
        assert os.path.samefile(os.path.join(new_work, name), os.path.join(old_work, name))

    qpdf_check(pdf)
    images = embedded_images(pdf)
    assert len(images) == PAGES
    for n, data in enumerate(images, start=1):
        assert data == site.image_bytes(BOOK, n), f"page {n}"
    assert without_date(pdf) == without_date(clean_run(site, run_vellix, tmp_path))


def write_outside_entry(path):
    """A well-formed entry that names a file outside any working directory."""
    body = "0\thttps://library.example/img/bbb/0003/1/medium\t/etc/passwd\t10\t" + \
        "0" * 64 + '\t"x"\t'
    check = hashlib.sha256(body.encode()).hexdigest()[:16]
    with open(path, "a") as f:
        f.write(f"{body}\t{check}\n")


def corrupt(path):
    with open(path, "wb") as f:
        f.write(b"\x00\x01 not a journal\n" + os.urandom(64))


def newer(path):
    with open(path, "r+b") as f:
        head, rest = f.read().split(b"\n", 1)
        f.seek(0)
        f.write(head.replace(b"vellix-journal\t1\t", b"vellix-journal\t2\t") + b"\n" + rest)


def symlink(path):
    target = path + ".elsewhere"
    os.rename(path, target)
    os.symlink(target, path)
    return target


# (name, what is done to the journal or its directory, Warning reason)
UNUSABLE = [
    ("corrupt journal", corrupt, r"unreadable content; starting a new one"),
    ("journal of a newer version", newer,
     r"written by a newer version of vellix \(journal version 2\)"),
    ("journal naming a file outside the working directories", write_outside_entry,
     r"it names a file outside the working directories; starting a new one"),
    ("journal is a symbolic link", symlink, r"it is a symbolic link"),
    ("state directory cannot be created", None, r"mkdir .*: not a directory"),
]


@pytest.mark.parametrize("name,spoil,reason", UNUSABLE, ids=[c[0] for c in UNUSABLE])
def test_unusable_journal_gives_a_fresh_run(library, run_vellix, tmp_path, name, spoil,
                                            reason):
    site = library(books={BOOK: PAGES}, rules=PAGE_30_FAILS)
    env = site.env
    if spoil is None:
        # A path element is a file: unwritable whatever the user's rights.
        blocker = tmp_path / "blocker"
        blocker.write_bytes(b"")
        env = dict(site.env, XDG_STATE_HOME=str(blocker / "state"))
    first = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path)
    assert first.returncode == 1, first.stdout + first.stderr
    target = None
    if spoil is not None:
        [path] = journals(site)
        before = open(path, "rb").read()
        target = spoil(path)
    site.command(rules=[])
    since = time.monotonic()

    r = run_vellix(["-o", "out", BOOK], env=env, cwd=tmp_path)
    pdf = str(tmp_path / "out" / "bbb_0003.pdf")
    [warning] = assert_fresh_run_output(r, warnings=1)
    assert re.fullmatch(r"resume journal (\S+ )?not used: " + reason, warning), warning
    reqs = image_requests(site, since)
    assert sorted(reqs) == list(range(1, PAGES + 1))
    for qs in reqs.values():
        assert len(qs) == 1 and conditional_header(qs[0]) is None and qs[0]["status"] == 200
    images = embedded_images(pdf)
    assert [len(i) for i in images] == [len(site.image_bytes(BOOK, n)) for n in
                                        range(1, PAGES + 1)]
    assert images == [site.image_bytes(BOOK, n) for n in range(1, PAGES + 1)]
    if target is not None:
        assert open(target, "rb").read() == before, "a link's target is never written"


def test_earlier_copy_gone_after_the_check_is_fetched_afresh(library, run_vellix, tmp_path):
    site = library(books={BOOK: PAGES}, rules=PAGE_30_FAILS)
    first_run_fails(site, run_vellix, tmp_path)
    [old_work] = site.work_dirs()
    assert 5 in journaled_pages(site)
    # Page 5's answer comes late: its earlier copy has been checked, and is then removed
    # while the site is still answering.
    site.command(rules=[{"path": "/img/bbb/0003/5/medium", "delay_ms": 2000, "times": 1}])
    since = time.monotonic()
    p = subprocess.Popen([vellix_binary(), "-o", "out", BOOK], env=site.env, cwd=tmp_path,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while len(site.work_dirs()) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.5)
    os.remove(os.path.join(old_work, "000004.jpg"))
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0 and err == "", out + err
    qs = image_requests(site, since)[5]
    assert [(conditional_header(q) is not None, q["status"]) for q in qs] == [
        (True, 304), (False, 200)]
    images = embedded_images(str(tmp_path / "out" / "bbb_0003.pdf"))
    assert images == [site.image_bytes(BOOK, n) for n in range(1, PAGES + 1)]


def test_rerun_resumes_against_nginx(nginx_site, run_vellix, tmp_path):
    """nginx answers If-None-Match itself: the pages of a failed run come back as 304."""
    site = nginx_site(books={BOOK: PAGES}, rtt_ms=5)
    # Page 30 is missing from the site (404) during the first run.
    page30 = site.server.image_path(BOOK, 30)
    os.rename(page30, page30 + ".away")
    first_run_fails(site, run_vellix, tmp_path)
    os.rename(page30 + ".away", page30)  # same file, same ETag as before
    [old_work] = site.work_dirs()
    arrived = journaled_pages(site)
    assert arrived and arrived <= set(range(1, 30)), arrived
    since = len(site.access_log())

    r = run_vellix(["-o", "out", BOOK], env=dict(site.env, VELLIX_TEST_KEEP_WORK_DIRS="1"),
                   cwd=tmp_path)
    pdf = str(tmp_path / "out" / "bbb_0003.pdf")
    assert_fresh_run_output(r)
    assert journals(site) == [], "a written PDF ends the journal"

    statuses = {}
    for e in site.access_log()[since:]:
        m = IMG.fullmatch(e["path"])
        if m:
            statuses.setdefault(int(m.group(1)), []).append(e["status"])
    assert statuses == {n: [304 if n in arrived else 200] for n in range(1, PAGES + 1)}
    [new_work] = [w for w in site.work_dirs() if w != old_work]
    for n in arrived:
        name = f"{n - 1:06d}.jpg"
        assert os.path.samefile(os.path.join(new_work, name), os.path.join(old_work, name))

    qpdf_check(pdf)
    assert embedded_images(pdf) == [site.image_bytes(BOOK, n) for n in range(1, PAGES + 1)]
    assert without_date(pdf) == without_date(clean_run(site, run_vellix, tmp_path))


def rewrite_with_its_line(site, work, page, spoil):
    """Page `page`'s file spoiled, and its journal line rewritten to match: the length,
    the digest and the line's own check all say the new bytes, as a tool or a person that
    knows the journal would leave them."""
    path = os.path.join(work, f"{page - 1:06d}.jpg")
    with open(path, "rb") as f:
        data = spoil(f.read())
    with open(path, "wb") as f:
        f.write(data)
    [journal] = journals(site)
    with open(journal, "rb") as f:
        lines = f.read().split(b"\n")
    for i, line in enumerate(lines[1:], start=1):
        fields = line.split(b"\t")
        if len(fields) == 8 and int(fields[0]) == page - 1:
            fields[3] = str(len(data)).encode()
            fields[4] = hashlib.sha256(data).hexdigest().encode()
            body = b"\t".join(fields[:7])
            fields[7] = hashlib.sha256(body).hexdigest()[:16].encode()
            lines[i] = b"\t".join(fields)
    with open(journal, "wb") as f:
        f.write(b"\n".join(lines))


def half(data):
    return data[:len(data) // 2]


def arithmetic_coded(data):
    at = data.find(b"\xff\xc0")
    return data[:at + 1] + b"\xc9" + data[at + 2:]


# (name, what is done to page 5's file, its line rewritten to match)
VOUCHED = [
    ("cut in half", half),
    ("relabelled arithmetic-coded", arithmetic_coded),
]


@pytest.mark.parametrize("name,spoil", VOUCHED, ids=[c[0] for c in VOUCHED])
def test_page_file_rewritten_with_its_line_is_fetched_again(library, run_vellix, tmp_path,
                                                           name, spoil):
    # The journal vouches for the file, but the bytes are no page: the run takes them as if
    # they had arrived now, and asks for the page afresh instead of reusing them on a 304.
    site = library(books={BOOK: PAGES}, rules=PAGE_30_FAILS)
    first_run_fails(site, run_vellix, tmp_path)
    [old_work] = site.work_dirs()
    arrived = journaled_pages(site)
    assert 5 in arrived
    rewrite_with_its_line(site, old_work, 5, spoil)
    site.command(rules=[])
    since = time.monotonic()

    r = run_vellix(["-o", "out", BOOK], env=site.env, cwd=tmp_path)
    assert_fresh_run_output(r)
    reqs = image_requests(site, since)
    [q5] = reqs[5]
    assert conditional_header(q5) is None, "page 5 is downloaded without asking"
    assert q5["status"] == 200 and q5["outcome"] == "complete"
    assert all(conditional_header(qs[0]) is not None for n, qs in reqs.items()
               if n in arrived and n != 5)
    pdf = str(tmp_path / "out" / "bbb_0003.pdf")
    qpdf_check(pdf)
    assert embedded_images(pdf) == [site.image_bytes(BOOK, n) for n in range(1, PAGES + 1)]
