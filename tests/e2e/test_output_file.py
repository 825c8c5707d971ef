"""The output PDF as the user finds it: a run killed while the PDF is written leaves the
older PDF as it was and nothing new beside it, and an existing output's permissions, mode
and symbolic link are respected."""

import fcntl
import os
import re
import signal
import socket
import stat
import subprocess

import pytest

from conftest import run_in_tree, vellix_binary
from pdfcheck import embedded_images, page_count, qpdf_check

BOOK = "bbb/0003"
PDF = "bbb_0003.pdf"
OLDER = b"%PDF-1.3 an older copy of the book\n"
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
NOBODY = 65534
PAGES = 200  # far more path lines than the 4 KiB pipe holds


# Whether the shipped command writes the PDF as an unnamed file (O_TMPFILE): Linux
# builds that are not portable ones.
UNNAMED = os.environ.get("VELLIX_UNNAMED_FILES") == "1"


def binaries():
    """The shipped command, and its test-only build that never tries O_TMPFILE (the same
    thing where the shipped one has no unnamed files)."""
    named = os.environ.get("VELLIX_NAMED_TMP_BIN")
    skip = None if named else "VELLIX_NAMED_TMP_BIN unset"
    if not UNNAMED:
        skip = "the shipped command writes a named temporary file itself in this build"
    return [pytest.param("vellix", id="O_TMPFILE" if UNNAMED else "named-temp"),
            pytest.param(named, id="named-temp-fallback",
                         marks=pytest.mark.skipif(skip is not None, reason=skip or ""))]


def small_channel():
    """(read end, write end) of a channel that holds about 4 KiB: a pipe shrunk to that
    where the system can (Linux), else a pair of sockets with buffers that small."""
    if hasattr(fcntl, "F_SETPIPE_SZ"):
        rfd, wfd = os.pipe()
        fcntl.fcntl(wfd, fcntl.F_SETPIPE_SZ, 4096)
        return rfd, wfd
    r, w = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    w.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return r.detach(), w.detach()


def binary(which):
    return vellix_binary() if which == "vellix" else which


def read_line(fd):
    """One line from a pipe, read byte by byte so that nothing after it is drained."""
    line = b""
    while not line.endswith(b"\n"):
        b = os.read(fd, 1)
        if not b:
            raise AssertionError(f"stdout ended after {line!r}")
        line += b
    return line.decode()


def listing(d):
    return {name: os.lstat(os.path.join(d, name)).st_ino for name in os.listdir(d)}


# (signal, moment). "writing": after the first page file's path line; the 4 KiB pipe that
# the test stops reading then holds the run inside the binding. None stands for standard
# output closed by its reader, which the next path line meets (SIGPIPE).
KILLS = [
    (signal.SIGINT, "writing"),
    (signal.SIGTERM, "writing"),
    (signal.SIGHUP, "writing"),
    (None, "writing"),
    (signal.SIGTERM, "download"),
]


@pytest.mark.parametrize("which", binaries())
@pytest.mark.parametrize("sig,moment", KILLS,
                         ids=[f"{s.name if s else 'stdout closed'}-{m}" for s, m in KILLS])
def test_killed_run_leaves_older_pdf_and_nothing_new(library, tmp_path, which, sig, moment):
    rules = []
    if moment == "download":
        # A page view that answers late holds the run in the download.
        rules = [{"path": "/en/view/bbb/0003/3", "delay_ms": 60000}]
    site = library(books={BOOK: PAGES}, rules=rules)
    out = tmp_path / "out"
    out.mkdir()
    (out / PDF).write_bytes(OLDER)
    before = listing(out)

    rfd, wfd = small_channel()
    p = subprocess.Popen([binary(which), "-s", "small", "-o", str(out), BOOK], env=site.env,
                         cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=wfd,
                         stderr=subprocess.PIPE)
    os.close(wfd)
    try:
        while True:
            line = read_line(rfd)
            if moment == "download" and "downloading pages..." in line:
                break
            if moment == "writing" and not line.startswith("INFO: "):
                assert line.startswith(site.tmpdir), line
                break
        temps = [n for n in os.listdir(out) if n.startswith(f".{PDF}.tmp")]
        if moment == "writing" and which == "vellix" and UNNAMED:
            assert temps == [], "the file being written has no name"
        elif moment == "writing":
            assert len(temps) == 1, "the fallback writes a named temporary file"
        if sig is None:
            os.close(rfd)
            rfd = -1
        else:
            p.send_signal(sig)
        p.wait(60)
    finally:
        if rfd >= 0:
            os.close(rfd)
        if p.poll() is None:
            p.kill()
            p.wait()
        err = p.stderr.read()
        p.stderr.close()
    assert p.returncode == -(sig or signal.SIGPIPE), err
    assert (out / PDF).read_bytes() == OLDER
    assert listing(out) == before, "nothing new in the output directory"
    [work] = site.work_dirs()
    if moment == "writing":
        assert len(os.listdir(work)) == PAGES, "the working directory stays, with its pages"


def run_as(site, base, args, user=None, umask=0o022):
    return run_in_tree(site, base, args, user=user, umask=umask)


def older_pdf(out, mode, owner=None):
    """The PDF of an earlier run, the test runner's own unless `owner` is given."""
    path = os.path.join(out, PDF)
    with open(path, "wb") as f:
        f.write(OLDER)
    if owner is not None:
        os.chown(path, owner, owner)
    os.chmod(path, mode)


def complete(site, path, pages=3):
    qpdf_check(path)
    assert page_count(path) == pages
    images = embedded_images(path)
    assert [site.image_bytes(BOOK, n) for n in range(1, pages + 1)] == images


def link_to_store(out, base, name):
    store = os.path.join(base, "store")
    os.makedirs(store, exist_ok=True)
    os.symlink(os.path.join("..", "store", name), os.path.join(out, PDF))
    return os.path.join(store, name)


def setup_link(out, base):
    target = link_to_store(out, base, "kept.pdf")
    with open(target, "wb") as f:
        f.write(OLDER)
    os.chmod(target, 0o640)


def check_replaced(mode):
    def check(site, out, base):
        path = os.path.join(out, PDF)
        assert stat.S_ISREG(os.lstat(path).st_mode)
        assert stat.S_IMODE(os.stat(path).st_mode) == mode
        complete(site, path)
    return check


def check_older(site, out, base):
    with open(os.path.join(out, PDF), "rb") as f:
        assert f.read() == OLDER


def check_link(site, out, base):
    link = os.path.join(out, PDF)
    assert os.readlink(link) == "../store/kept.pdf", "the link stays"
    target = os.path.join(base, "store", "kept.pdf")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    complete(site, target)
    assert sorted(os.listdir(os.path.join(base, "store"))) == ["kept.pdf"]


def check_dangling(site, out, base):
    assert os.readlink(os.path.join(out, PDF)) == "../store/new.pdf"
    target = os.path.join(base, "store", "new.pdf")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644
    complete(site, target)


# (name, out directory mode, setup(out, base), user, umask, exit status, error message,
#  check(site, out, base), whether the output directory's entries stay the same files)
PATH_CASES = [
    ("write-protected PDF, another user", 0o777, lambda o, b: older_pdf(o, 0o444), NOBODY,
     0o022, 1, f"open out/{PDF}: permission denied", check_older, True),
    ("write-protected PDF, its owner may not write it", 0o777,
     lambda o, b: older_pdf(o, 0o444, NOBODY), NOBODY, 0o022, 1,
     f"open out/{PDF}: permission denied", check_older, True),
    ("write-protected PDF, root may write it: mode kept", 0o755,
     lambda o, b: older_pdf(o, 0o444), None, 0o022, 0, None, check_replaced(0o444), False),
    ("existing mode kept over the umask", 0o755, lambda o, b: older_pdf(o, 0o604), None,
     0o077, 0, None, check_replaced(0o604), False),
    ("new file: 0666 less the umask", 0o755, lambda o, b: None, None, 0o027, 0, None,
     check_replaced(0o640), True),
    ("symbolic link: link kept, target replaced", 0o755, setup_link, None, 0o022, 0, None,
     check_link, True),
    ("dangling symbolic link: target created", 0o755,
     lambda o, b: link_to_store(o, b, "new.pdf"), None, 0o022, 0, None, check_dangling, True),
    ("read-only directory, writable PDF: written in place", 0o555,
     lambda o, b: older_pdf(o, 0o666), NOBODY, 0o022, 0, None, check_replaced(0o666), True),
    ("read-only directory, no PDF", 0o555, lambda o, b: None, NOBODY, 0o022, 1,
     f"open out/{PDF}: permission denied", lambda s, o, b: None, True),
    ("a directory at the output path", 0o755, lambda o, b: os.mkdir(os.path.join(o, PDF)),
     None, 0o022, 1, f"open out/{PDF}: is a directory", lambda s, o, b: None, True),
]


@pytest.mark.parametrize("name,dir_mode,setup,user,umask,status,message,check,same_files",
                         PATH_CASES, ids=[c[0] for c in PATH_CASES])
def test_output_path(library, shared, name, dir_mode, setup, user, umask, status, message,
                     check, same_files):
    if user is not None and os.geteuid() != 0:
        pytest.skip("needs root to run as another user")
    if "root may write it" in name and os.geteuid() != 0:
        pytest.skip("needs root to write a write-protected file")
    site = library(books={BOOK: 3})
    out = os.path.join(shared, "out")
    os.mkdir(out)
    setup(out, shared)
    os.chmod(out, dir_mode)
    before = listing(out)

    r = run_as(site, shared, ["-o", "out", BOOK], user=user, umask=umask)
    assert r.returncode == status, r.stderr
    if message is None:
        assert r.stderr == ""
    else:
        lines = r.stderr.splitlines()
        assert len(lines) == 1 and re.match(ERR, lines[0]), r.stderr
        assert re.sub(ERR, "", lines[0]) == message
    check(site, out, shared)
    after = listing(out)
    # Nothing else in the output directory; an overwritten file or a kept link is the
    # same inode, a replaced file a new one.
    assert sorted(after) == sorted(set(before) | ({PDF} if status == 0 else set()))
    assert ({n: after[n] for n in before} == before) == same_files, (before, after)
