"""The Debian package: built by CPack from the build tree, installed with dpkg -i, used,
and purged again, so that the machine is left as it was, also when the test fails."""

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
    "/usr/share/man/man1/vellix.1",
    "/usr/share/doc/vellix/copyright",
    "/usr/share/bash-completion/completions/vellix",
    "/usr/share/zsh/vendor-completions/_vellix",
    "/usr/share/fish/vendor_completions.d/vellix.fish",
}

pytestmark = [
    pytest.mark.skipif(not os.path.exists("/etc/debian_version") or shutil.which("dpkg") is None,
                       reason="not a Debian system"),
    pytest.mark.skipif(os.geteuid() != 0, reason="dpkg -i needs root"),
]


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


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    config = os.path.join(BUILD, "CPackConfig.cmake")
    assert os.path.exists(config), f"no {config}: configure the build first"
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
    depends = run("dpkg-deb", "-f", package, "Depends").stdout.strip()
    assert depends == derived[len("shlibs:Depends="):]
    names = {d.split()[0] for d in depends.split(", ")}
    assert {"libc6", "libcurl4", "libgumbo1", "zlib1g", "libssl3"} <= names, depends

    with open(root / "usr/share/doc/vellix/copyright") as f, \
            open(os.path.join(SOURCE, "LICENSE")) as licence:
        assert f.read() == licence.read()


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
        assert run("man", "-w", "vellix").stdout.strip() == "/usr/share/man/man1/vellix.1"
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
