"""Runs the built vellix binary with each command-line form and checks what it writes."""

import os
import re
import subprocess

import pytest

BIN = os.environ.get("VELLIX_BIN", "")
# The test build of the command, which alone reads VELLIX_TEST_BACKOFF_MS.
TEST_BIN = os.environ.get("VELLIX_TEST_BIN", "")
BASE_URL = os.environ.get("VELLIX_BASE_URL", "https://library.example")

COL = 18  # first-column width of the help listing
HELP = (
    "\n"
    "Usage: vellix [-o=<PATH>] [-s=<SIZE>] ID\n"
    "\n"
    f"Download books from {BASE_URL}\n"
    + " " * COL + "\n"
    + "Arguments:" + " " * (COL - 10) + "\n"
    + "  ID" + " " * (COL - 4)
    + "ID of the book to download. Copy the last two url parts on the overview page to get it"
    " (for example bbb/0003).\n"
    + " " * COL + "\n"
    + "Options:" + " " * (COL - 8) + "\n"
    + "  -v, --version" + " " * (COL - 15) + "Show the version and exit\n"
    + "  -o, --out-dir" + " " * (COL - 15) + 'save pdf in PATH (default ".")\n'
    + "  -s, --size" + " " * (COL - 12)
    + 'Size of the downloaded images. One of small, medium, large, max. (default "medium")\n'
)
USAGE = "Error: incorrect usage\n" + HELP
VERSION = "0.1.0\n"

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"
# A run that got past recognition and the size check: the download was tried and
# failed (no network here), reported as exactly one ERROR line.
DOWNLOAD_FAILED = re.compile(rf"ERROR: {STAMP} \S.*\n")
BAD_SIZE = re.compile(rf"ERROR: {STAMP} SIZE must be one of: small, medium, large, max\n")


def run(args, tmp_path, fast_retries=False, **extra_env):
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "all_proxy")}
    # Any connection attempt is refused at once, on loopback.
    env.update(HTTPS_PROXY="http://127.0.0.1:1", https_proxy="http://127.0.0.1:1",
               HTTP_PROXY="http://127.0.0.1:1", http_proxy="http://127.0.0.1:1",
               TMPDIR=str(tmp_path / "tmp"))
    # The refused connection counts as transient; the test build keeps its retries short.
    if fast_retries:
        env.update(VELLIX_TEST_BACKOFF_MS="1")
    env.update(extra_env)
    (tmp_path / "tmp").mkdir(exist_ok=True)
    work = tmp_path / "cwd"
    work.mkdir(exist_ok=True)
    return subprocess.run([TEST_BIN if fast_retries else BIN, *args], cwd=work, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)


@pytest.fixture(autouse=True)
def _binary():
    if not BIN or not os.access(BIN, os.X_OK):
        pytest.fail("VELLIX_BIN does not name the built vellix binary")
    if not TEST_BIN or not os.access(TEST_BIN, os.X_OK):
        pytest.fail("VELLIX_TEST_BIN does not name the test build of vellix")


EXACT = [
    # (arguments, exit status, standard error)
    ([], 2, USAGE),
    (["-v"], 0, VERSION),
    (["--version"], 0, VERSION),
    (["-v", "-h"], 0, VERSION),
    (["-v", "bbb/0003", "extra", "--bogus"], 0, VERSION),
    (["-h"], 0, HELP),
    (["--help"], 0, HELP),
    (["-h", "bbb/0003"], 0, HELP),
    (["-h", "-v"], 0, HELP),
    (["bbb/0003", "-h"], 2, USAGE),
    (["bbb/0003", "-v"], 2, USAGE),
    (["bbb/0003", "--version"], 2, USAGE),
    (["bbb/0003", "-o", "out"], 2, USAGE),
    (["-o", "a", "-o", "b", "bbb/0003"], 2, USAGE),
    (["-o", "a", "--out-dir=b", "bbb/0003"], 2, USAGE),
    (["bbb/0003", "extra"], 2, USAGE),
    (["-o", "-x", "bbb/0003"], 2, USAGE),
    (["-o=", "bbb/0003"], 2, USAGE),
    (["--size=", "bbb/0003"], 2, USAGE),
    (["-x/1"], 2, USAGE),
    (["--out", "bbb/0003"], 2, USAGE),
    (["-x", "bbb/0003"], 2, USAGE),
    (["-o", "out"], 2, USAGE),
    (["--"], 2, USAGE),
    (["--", "a", "b"], 2, USAGE),
    # The synopsis is checked before the size.
    (["--size=LARGE", "bbb/0003", "extra"], 2, USAGE),
]


@pytest.mark.parametrize("args,status,stderr", EXACT, ids=lambda v: repr(v)[:40])
def test_help_version_usage(args, status, stderr, tmp_path):
    p = run(args, tmp_path)
    assert p.stderr.decode() == stderr
    assert p.stdout == b""
    assert p.returncode == status


ACCEPTED = [
    ["bbb/0003"],
    ["-s", "large", "-o", "out", "bbb/0003"],
    ["-oout", "bbb/0003"],
    ["-o=out", "bbb/0003"],
    ["-o", "out", "bbb/0003"],
    ["--out-dir", "out", "bbb/0003"],
    ["--out-dir=out", "bbb/0003"],
    ["--out-dir=a=b", "bbb/0003"],
    ["-o=-x", "bbb/0003"],
    ["-o-x", "bbb/0003"],
    ["--out-dir=-x", "bbb/0003"],
    ["-slarge", "bbb/0003"],
    ["--size", "max", "bbb/0003"],
    ["-s=small", "bbb/0003"],
    ["--", "-x/1"],
    ["--", "-h/1"],
]


@pytest.mark.parametrize("args", ACCEPTED, ids=lambda v: repr(v)[:40])
def test_accepted_forms_reach_the_download(args, tmp_path):
    p = run(args, tmp_path, fast_retries=True)
    err = p.stderr.decode()
    assert "Usage:" not in err
    assert DOWNLOAD_FAILED.fullmatch(err), err
    assert "SIZE must be one of" not in err
    assert p.returncode == 1


# The ID is checked after the size and before anything is fetched or made; "--" still
# ends the options, so these reach that check.
@pytest.mark.parametrize("args", [["--", "-h"], ["-"], ["-o", "out", "--", "-x"]])
def test_malformed_id_fails_before_anything_is_made(args, tmp_path):
    p = run(args, tmp_path)
    err = p.stderr.decode()
    assert re.fullmatch(rf'ERROR: {STAMP} book ID "{re.escape(args[-1])}" is not two parts: .*'
                        r"\(for example bbb/0003\), or that address on \S+\n", err), err
    assert p.stdout == b""
    assert p.returncode == 1
    assert list((tmp_path / "cwd").iterdir()) == []
    assert list((tmp_path / "tmp").iterdir()) == []


@pytest.mark.parametrize("args", [
    ["--size=LARGE", "bbb/0003"],
    ["-s", "Large", "bbb/0003"],
    ["-s", "", "bbb/0003"],
    ["-s", "large ", "-o", "out", "bbb/0003"],
])
def test_bad_size_fails_before_anything_is_made(args, tmp_path):
    p = run(args, tmp_path)
    assert BAD_SIZE.fullmatch(p.stderr.decode()), p.stderr
    assert p.stdout == b""
    assert p.returncode == 1
    assert list((tmp_path / "cwd").iterdir()) == []
    assert list((tmp_path / "tmp").iterdir()) == []


def test_log_time_follows_tz(tmp_path):
    hours = set()
    for tz in ("UTC0", "XYZ-5:30"):
        p = run(["-s", "huge", "b"], tmp_path, TZ=tz)
        m = re.match(rf"ERROR: \d{{4}}/\d\d/\d\d (\d\d):\d\d:\d\d ", p.stderr.decode())
        assert m, p.stderr
        hours.add(m.group(1))
    assert len(hours) == 2


def test_internal_error_says_what_and_where(tmp_path):
    """An exception that escapes ends the run with status 2, what it was, and a stack
    trace where the system can walk the stack (execinfo), else a line saying so."""
    r = run(["bbb/0003"], tmp_path, fast_retries=True, VELLIX_TEST_INTERNAL_ERROR="boom")
    assert r.returncode == 2, r.stderr
    first, _, rest = r.stderr.decode().partition("\n")
    assert first == "vellix: internal error: boom"
    if os.environ.get("VELLIX_BACKTRACE") == "1":
        assert rest.strip(), "a stack trace"
    else:
        assert rest == "(no stack trace in this build)\n"


def test_site_runs_use_the_shipped_binary_unless_a_knob_is_set(tmp_path):
    # A run's environment is a copy of the test's, which names the test build: that alone
    # must not swap the binary under test for it.
    from conftest import run_environment, vellix_binary
    _, _, env = run_environment(str(tmp_path), "http://127.0.0.1:9", "/dev/null")
    assert "VELLIX_TEST_BIN" in env
    assert vellix_binary(env) == BIN
    assert vellix_binary({**env, "VELLIX_TEST_STALL_MS": "100"}) == TEST_BIN
