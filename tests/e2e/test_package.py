"""The Debian package: built by CPack from a build with Debian's flags, checked by
lintian, and, as root, installed with dpkg -i, used, and purged again, so that the
machine is left as it was, also when the test fails."""

import fcntl
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("VELLIX_BUILD_DIR", os.path.join(SOURCE, "build", "release"))
# What the package holds, and where each shell and man look for it on Debian.
FILES = {
    "/usr/bin/vellix",
    "/usr/share/man/man1/vellix.1.gz",
    "/usr/share/doc/vellix/copyright",
    "/usr/share/doc/vellix/changelog.gz",
    "/usr/share/bash-completion/completions/vellix",
    "/usr/share/zsh/vendor-completions/_vellix",
    "/usr/share/fish/vendor_completions.d/vellix.fish",
}

pytestmark = pytest.mark.skipif(
    not os.path.exists("/etc/debian_version") or shutil.which("dpkg") is None,
    reason="not a Debian system")


def run(*args, check=True, **kw):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=300, **kw)
    if check:
        assert r.returncode == 0, f"{args}: {r.stdout}{r.stderr}"
    return r


def installed():
    r = run("dpkg-query", "-W", "-f=${Status}", "vellix", check=False)
    return r.returncode == 0 and "installed" in r.stdout.split()


def dpkg(*args):
    """dpkg, waiting a while for a package manager that holds dpkg's lock."""
    deadline = time.monotonic() + 120
    while True:
        r = run("dpkg", *args, check=False)
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
            assert r.returncode == 0, f"dpkg {args}: {r.stdout}{r.stderr}"
            return r
        time.sleep(1)


def cached(name):
    """A setting of the tests' own build, from its CMake cache."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        m = re.search(rf"^{name}:[A-Z]+=(.*)$", f.read(), re.M)
    return m.group(1) if m else None


def curl_min():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"set\(VELLIX_CURL_MIN (\S+)\)", f.read()).group(1)


def package_build_dir(compiler, base_url):
    """Where the package's build lives: beside the tests' build, one directory per compiler,
    base URL and version of the build's own files (CMakeLists.txt, cmake/), so that the
    sanitizer suite, whose compiler is the release suite's, builds only what changed since,
    and a changed build definition never meets a cache made by an older one."""
    key = hashlib.sha256(f"{compiler}\0{base_url}\0".encode())
    files = [os.path.join(SOURCE, "CMakeLists.txt")]
    for root, dirs, names in os.walk(os.path.join(SOURCE, "cmake")):
        dirs.sort()
        files += [os.path.join(root, n) for n in sorted(names)]
    for path in files:
        with open(path, "rb") as f:
            key.update(os.path.relpath(path, SOURCE).encode() + b"\0" + f.read() + b"\0")
    return os.path.join(os.path.dirname(os.path.abspath(BUILD)), "package-" + key.hexdigest()[:16])


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The package as it is meant to be made: the command alone, built with Debian's
    flags (VELLIX_DEB_BUILDFLAGS), with the compiler and base URL of the tests' build."""
    assert os.path.exists(os.path.join(BUILD, "CMakeCache.txt")), "configure the build first"
    compiler, base_url = cached("CMAKE_CXX_COMPILER"), cached("VELLIX_BASE_URL")
    build = package_build_dir(compiler, base_url)
    os.makedirs(build, exist_ok=True)
    # One suite at a time in it: two test runs of one checkout may share it.
    with open(build + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run("cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DVELLIX_DEB_BUILDFLAGS=ON", "-DVELLIX_BUILD_TESTS=OFF", "-DVELLIX_BUILD_BENCH=OFF",
            "-DVELLIX_WERROR=ON", f"-DCMAKE_CXX_COMPILER={compiler}",
            f"-DVELLIX_BASE_URL={base_url}")
        run("cmake", "--build", build, "--target", "vellix", "-j",
            os.environ.get("VELLIX_JOBS", "4"))
        return make_package(build, tmp_path_factory)


def make_package(build, tmp_path_factory):
    config = os.path.join(build, "CPackConfig.cmake")
    out = tmp_path_factory.mktemp("package")
    run(shutil.which("cpack") or "cpack", "-G", "DEB", "--config", config, "-B", str(out))
    [deb] = [os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")]
    return deb


def test_package_holds_the_install_tree_and_depends_on_what_dpkg_shlibdeps_derives(
        package, tmp_path):
    listing = run("dpkg-deb", "-c", package).stdout.splitlines()
    files = {line.split()[-1].lstrip(".") for line in listing if line.startswith("-")}
    assert files == FILES
    assert run("dpkg-deb", "-f", package, "Package").stdout.strip() == "vellix"
    version = run("dpkg-deb", "-f", package, "Version").stdout.strip()
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        assert re.search(rf"project\(vellix VERSION {re.escape(version)}\b", f.read())

    # dpkg-shlibdeps on the packaged binary, as a Debian source package would run it.
    root = tmp_path / "root"
    run("dpkg-deb", "-x", package, str(root))
    (root / "debian").mkdir()
    (root / "debian" / "control").write_text(
        "Source: vellix\n\nPackage: vellix\nArchitecture: any\n")
    derived = run("dpkg-shlibdeps", "-O", "usr/bin/vellix", cwd=root).stdout.strip()
    assert derived.startswith("shlibs:Depends=")
    # libcurl's symbols date from an older version than the newest option the client
    # sets: the package asks for the version the build itself requires, of the package
    # that dpkg-shlibdeps names (libcurl4 on Debian 12, libcurl4t64 on Debian 13).
    expected = re.sub(r"\b(libcurl4(?:t64)?) \(>= [^)]*\)", rf"\1 (>= {curl_min()})",
                      derived[len("shlibs:Depends="):])
    depends = run("dpkg-deb", "-f", package, "Depends").stdout.strip()
    assert depends == expected
    assert re.search(rf"\blibcurl4(t64)? \(>= {re.escape(curl_min())}\)", depends), depends
    # Each library the binary links, by the package name of the release it was built on
    # (Debian 13's 64-bit time_t transition renamed some: libssl3t64; gumbo's soname is
    # 1 on Debian 12 and 3 on Debian 13).
    names = {d.split()[0] for d in depends.split(", ")}
    for library in (r"libc6", r"libcurl4(t64)?", r"libgumbo[0-9]+", r"zlib1g", r"libssl3(t64)?"):
        assert any(re.fullmatch(library, n) for n in names), (library, depends)

    with gzip.open(root / "usr/share/doc/vellix/changelog.gz", "rt") as f:
        assert f.readline().startswith(f"vellix ({version}) "), "the changelog names this version"

    with open(root / "usr/share/doc/vellix/copyright") as f, \
            open(os.path.join(SOURCE, "LICENSE")) as licence:
        assert f.read() == licence.read()


def test_lintian_finds_nothing_to_report(package):
    """No error and no warning, and the binary hardened as Debian builds it (lintian
    reports a missing hardening feature only as information, so those are asked for)."""
    if shutil.which("lintian") is None:
        pytest.fail("lintian is not installed (scripts/install-deps.sh installs it)")
    r = run("lintian", "--display-info", "--tag-display-limit", "0", package,
            check=False)
    tags = [line for line in r.stdout.splitlines() if re.match(r"[EWI]: ", line)]
    assert [t for t in tags if t[0] in "EW"] == [], r.stdout
    assert [t for t in tags if "hardening-" in t] == [], r.stdout
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="dpkg -i needs root")
def test_package_installs_works_and_is_removed_without_a_trace(package, tmp_path):
    if installed():
        pytest.skip("a vellix package is installed on this machine; it is not replaced")
    present = sorted(f for f in FILES if os.path.lexists(f))
    if present:
        pytest.skip(f"files of the package are on this machine already: {present}")
    try:
        dpkg("-i", package)
        assert installed()
        r = run("/usr/bin/vellix", "--version")
        assert r.stderr == "0.1.0\n" and r.stdout == ""
        assert run("man", "-w", "vellix").stdout.strip() == "/usr/share/man/man1/vellix.1.gz"
        # Each shell finds its completion where the package put it, by itself.
        loaded = run("bash", "--norc", "--noprofile", "-c",
                     "source /usr/share/bash-completion/bash_completion; "
                     "__load_completion vellix; complete -p vellix")
        assert loaded.stdout.strip() == "complete -F _vellix vellix"
        if shutil.which("zsh"):
            z = run("zsh", "-f", "-c", "autoload -U compinit; compinit -u -D; "
                    "print -r -- $_comps[vellix]")
            assert z.stdout.strip() == "_vellix"
        if shutil.which("fish"):
            # Not --no-config, which leaves fish no completion path: an empty home instead.
            home = tmp_path / "home"
            home.mkdir()
            f = run("fish", "-c", "complete -C 'vellix --si'",
                    env=dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
                             XDG_DATA_HOME=str(home / "data")))
            assert f.stdout.split("\t")[0] == "--size"
    finally:
        if installed():
            dpkg("--purge", "vellix")
    assert not installed()
    left = sorted(f for f in FILES if os.path.lexists(f))
    assert left == [], "purge leaves nothing of the package behind"
    assert run("man", "-w", "vellix", check=False).returncode != 0
