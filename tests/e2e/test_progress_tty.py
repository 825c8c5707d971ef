"""The progress display of the real binary: drawn on standard error only when that is a
terminal, redrawn in place, and gone before the final lines; standard output keeps
exactly the lines it has without a terminal."""

import fcntl
import glob
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import threading
import time

import pytest

from conftest import vellix_binary
from pdfcheck import assert_pages

BOOK = "bbb/0003"
PAGES = 40
COLUMNS = 100
LOG = r"INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
ERR = r"ERROR: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
ERASE = "\r\x1b[2K"
# Slow enough that the display has time to be drawn a few times.
SLOW = [{"path_regex": r"/img/.*", "delay_ms": 100},
        {"path_regex": r"/en/view/.*", "delay_ms": 15}]
LOST = [{"path": "/img/bbb/0003/30/medium", "status": 404}]


def journaled(site):
    """The page files the book's resume journal holds, one entry line each."""
    [path] = glob.glob(os.path.join(site.state_home, "vellix", "*.journal"))
    with open(path, "rb") as f:
        return [line for line in f.read().split(b"\n")[1:] if line.count(b"\t") == 7]


def screen(data):
    """What a terminal shows after `data`: carriage return, line feed, erase line and
    plain text (the only controls the tool may send)."""
    lines, row, col = [[]], 0, 0
    i = 0
    while i < len(data):
        if data.startswith("\x1b[2K", i):
            lines[row] = []
            i += 4
            continue
        c = data[i]
        i += 1
        if c == "\r":
            col = 0
        elif c == "\n":
            row += 1
            if row == len(lines):
                lines.append([])
        else:
            assert c.isprintable(), f"unexpected control {c!r}"
            line = lines[row]
            line.extend(" " * (col - len(line)))
            line[col:col + 1] = [c]
            col += 1
    return ["".join(line).rstrip() for line in lines]


def run_with_terminal(args, env, cwd, stdout_tty, stderr_tty, timeout=120, stdout_file=None,
                      stderr_file=None, interrupt_when=None):
    """Runs the binary with the chosen streams on one pseudo-terminal of COLUMNS columns
    and the others on pipes (into `stdout_file` or `stderr_file` when given), sending it
    SIGINT once `interrupt_when()` is true; returns (exit status, terminal bytes, stdout,
    stderr, seconds)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
    start = time.monotonic()
    out_file = open(stdout_file, "w+b") if stdout_file else None
    err_file = open(stderr_file, "w+b") if stderr_file else None
    proc = subprocess.Popen([vellix_binary(env), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=slave if stdout_tty else out_file or subprocess.PIPE,
                            stderr=slave if stderr_tty else err_file or subprocess.PIPE)
    os.close(slave)
    piped = {}

    def drain(name, f):
        piped[name] = f.read().decode()

    readers = [threading.Thread(target=drain, args=(n, f))
               for n, f in (("stdout", proc.stdout), ("stderr", proc.stderr)) if f]
    for t in readers:
        t.start()
    terminal = b""
    deadline = start + timeout
    closed = False
    try:
        while time.monotonic() < deadline:
            if interrupt_when and interrupt_when():
                proc.send_signal(signal.SIGINT)
                interrupt_when = None
            if closed:  # nothing holds the terminal: only the interrupt is to come
                if not interrupt_when:
                    break
                time.sleep(0.05)
                continue
            ready, _, _ = select.select([master], [], [], 0.05 if interrupt_when else 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every holder of the terminal has closed it
                chunk = b""
            if not chunk:
                closed = True
                if not interrupt_when:
                    break
            terminal += chunk
        else:
            proc.kill()
            pytest.fail("the run did not end")
        code = proc.wait(timeout=10)
    finally:
        os.close(master)
    for t in readers:
        t.join(10)
    for name, f in (("stdout", out_file), ("stderr", err_file)):
        if f:
            f.seek(0)
            piped[name] = f.read().decode()
            f.close()
    return (code, terminal.decode(), piped.get("stdout", ""), piped.get("stderr", ""),
            time.monotonic() - start)


# (name, stdout on the terminal, stderr on the terminal, stdout to a file, rules, the
# run fails). Standard output on a pipe may reach the same terminal through `| cat`,
# later than a status line would be drawn: then none is drawn.
CASES = [
    ("stderr on a terminal, stdout to a file", False, True, True, SLOW, False),
    ("stderr on a terminal, stdout to a pipe", False, True, False, SLOW, False),
    ("both on one terminal", True, True, False, SLOW, False),
    ("stderr to a pipe", True, False, False, SLOW, False),
    ("a lost page, both on one terminal", True, True, False, LOST + SLOW, True),
    ("a lost page, stdout to a file", False, True, True, LOST + SLOW, True),
    ("a lost page, stderr to a pipe", True, False, False, LOST + SLOW, True),
]
# The line that closes a run on the terminal (standard error a terminal only).
SAVED = r"Saved out/bbb_0003\.pdf: 40 pages, \d+\.\d [KM]iB in 0:\d\d"
KEPT = r"(\d+) of 40 pages kept; the same command resumes the download"


@pytest.mark.parametrize("name,stdout_tty,stderr_tty,to_file,rules,fails", CASES,
                         ids=[c[0] for c in CASES])
def test_progress_display(library, tmp_path, name, stdout_tty, stderr_tty, to_file, rules,
                          fails):
    site = library(books={BOOK: PAGES}, rules=rules)
    env = dict(site.env, VELLIX_TEST_BACKOFF_MS="50")
    code, terminal, stdout, stderr, seconds = run_with_terminal(
        ["-o", "out", BOOK], env, str(tmp_path), stdout_tty, stderr_tty,
        stdout_file=str(tmp_path / "log.txt") if to_file else None)
    assert code == (1 if fails else 0), terminal + stderr

    # Standard output holds what it holds without a terminal.
    # A failed run keeps its working directory; a written PDF's is gone.
    assert len(site.work_dirs()) == (1 if fails else 0)
    work = re.escape(site.tmpdir) + r"/vellix\d{9}/"
    pdf = os.path.join("out", "bbb_0003.pdf")
    out_lines = [LOG + "finding pages\\.\\.\\.", LOG + "downloading pages\\.\\.\\."]
    if not fails:
        out_lines += [LOG + re.escape(f"Saving pdf to {pdf}..."),
                      *(work + f"{i:06d}\\.jpg" for i in range(PAGES))]
        assert_pages(str(tmp_path / pdf), PAGES, lambda n: site.image_bytes(BOOK, n))
    err_lines = [ERR + r"page 30 of 40 \(\S+/30/medium\): .*404 Not Found"] if fails else []
    if stderr_tty:
        err_lines.append(KEPT if fails else SAVED)

    # What stays on the terminal once the run has ended: its streams' lines and
    # nothing of the display.
    shown = screen(terminal)
    while shown and shown[-1] == "":
        shown.pop()
    expected = (out_lines if stdout_tty else []) + (err_lines if stderr_tty else [])
    piped = {"stdout": (stdout, [] if stdout_tty else out_lines),
             "stderr": (stderr, [] if stderr_tty else err_lines)}
    for lines, patterns in [(shown, expected)] + list(piped.values()):
        if isinstance(lines, str):
            lines = lines.splitlines()
        assert len(lines) == len(patterns), lines
        for line, pattern in zip(lines, patterns):
            assert re.fullmatch(pattern, line), (line, pattern)

    if not stderr_tty or not (stdout_tty or to_file):
        assert "\x1b" not in terminal, "nothing drawn"
        return
    # The display was drawn and redrawn in place, a whole line at a time, within the
    # width of the terminal, and erased before the final lines.
    # What follows the last erase is the run's final lines.
    frames = [f.split("\r")[0].split("\n")[0] for f in terminal.split(ERASE)[1:-1]]
    drawn = [f for f in frames if f]
    assert len(drawn) >= 3, terminal
    assert any(f.startswith(f"pages {PAGES}") and "images " in f for f in drawn), drawn
    assert all(len(f) < COLUMNS for f in drawn), drawn
    assert len(frames) <= seconds * 10 + 3, "redrawn at most about ten times a second"
    last = terminal.rindex(ERASE) + len(ERASE)
    final = "ERROR: " if fails else "INFO: " if stdout_tty else "Saved "
    assert terminal[last:].startswith(final), "the final lines start on a cleared line"
    if fails:
        # The pages kept are those the journal holds for the rerun.
        kept = int(re.fullmatch(KEPT, shown[-1]).group(1))
        assert kept == len(journaled(site)) > 0, shown[-1]


def test_progress_display_counts_reused_pages(library, tmp_path):
    """A resumed run shows how many pages the site confirmed as unchanged."""
    site = library(books={BOOK: PAGES}, rules=LOST)
    first = subprocess.run([vellix_binary(), "-o", "out", BOOK], env=site.env, cwd=tmp_path,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert first.returncode == 1, first.stderr
    site.command(rules=SLOW)  # mended, and slow enough to be drawn
    since = len(site.requests())
    code, terminal, stdout, stderr, _ = run_with_terminal(
        ["-o", "out", BOOK], site.env, str(tmp_path), False, True,
        stdout_file=str(tmp_path / "log.txt"))
    assert code == 0, terminal + stderr
    not_modified = sum(q["status"] == 304 for q in site.requests()[since:])
    assert not_modified > 0
    reused = [int(n) for n in re.findall(r"reused (\d+)", terminal)]
    assert reused and max(reused) <= not_modified, (reused, not_modified)
    assert reused == sorted(reused), "the count only grows"
    assert "reused" not in stdout, "standard output keeps its lines"


@pytest.mark.parametrize("stderr_tty", [True, False],
                         ids=["stderr on a terminal", "stderr to a file"])
def test_ctrl_c_says_how_many_pages_are_kept(library, tmp_path, stderr_tty):
    # The second half of the images come late: Ctrl-C comes with the first half in.
    late = {"path_regex": r"/img/bbb/0003/(2[1-9]|3\d|40)/medium", "delay_ms": 30000}
    site = library(books={BOOK: PAGES}, rules=[late])

    def half_in():
        return glob.glob(os.path.join(site.state_home, "vellix", "*.journal")) and \
            len(journaled(site)) >= PAGES // 2

    code, terminal, stdout, stderr, _ = run_with_terminal(
        ["-o", "out", BOOK], site.env, str(tmp_path), False, stderr_tty,
        stdout_file=str(tmp_path / "log.txt"),
        stderr_file=None if stderr_tty else str(tmp_path / "err.txt"), interrupt_when=half_in)
    assert code == -signal.SIGINT, terminal + stderr
    assert len(journaled(site)) == PAGES // 2
    if stderr_tty:
        shown = [line for line in screen(terminal) if line]
        assert re.fullmatch(KEPT, shown[-1]), shown
        assert int(re.fullmatch(KEPT, shown[-1]).group(1)) == PAGES // 2
    else:
        assert stderr == "" and terminal == "", "nothing but on a terminal"
    assert "kept" not in stdout


def test_ctrl_c_in_a_resumed_run_counts_the_earlier_pages(library, tmp_path):
    site = library(books={BOOK: PAGES}, rules=LOST)
    first = subprocess.run([vellix_binary(), "-o", "out", BOOK], env=site.env, cwd=tmp_path,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert first.returncode == 1, first.stderr
    earlier = len(journaled(site))
    assert earlier > 0
    # Mended, but the page views after the third come late: Ctrl-C comes while the rerun
    # has confirmed only its first pages.
    site.command(rules=[{"path_regex": r"/en/view/bbb/0003/([4-9]|\d\d)", "delay_ms": 8000}])
    since = len(site.requests())

    def confirmed():
        return sum(q["status"] == 304 for q in site.requests()[since:]) >= 2

    code, terminal, _, stderr, _ = run_with_terminal(
        ["-o", "out", BOOK], site.env, str(tmp_path), False, True,
        stdout_file=str(tmp_path / "log.txt"), interrupt_when=confirmed)
    assert code == -signal.SIGINT, terminal + stderr
    shown = [line for line in screen(terminal) if line]
    m = re.fullmatch(KEPT, shown[-1])
    assert m and int(m.group(1)) == earlier, (shown[-1], earlier)
