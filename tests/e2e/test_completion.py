"""Shell completion: the bash function driven as bash drives it (COMP_WORDS, COMP_CWORD),
and fish's and zsh's completion of the same command lines."""

import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
COMPLETIONS = os.path.normpath(os.path.join(HERE, "..", "..", "completions"))
ALL = ["-v", "--version", "-h", "--help", "-o", "--out-dir", "-s", "--size"]
SIZES = ["small", "medium", "large", "max"]

# bash splits a word at "=" when "=" is in COMP_WORDBREAKS (its default) and keeps it whole
# otherwise (as some setups do): both are here. (words, expected COMPREPLY, sorted)
BASH_CASES = [
    (["vellix", ""], ALL),
    (["vellix", "--"], ["--version", "--help", "--out-dir", "--size"]),
    (["vellix", "-o", "books", ""], ["-s", "--size"]),
    (["vellix", "-s", "large", "-"], ["-o", "--out-dir"]),
    (["vellix", "-slarge", "-"], ["-o", "--out-dir"]),
    (["vellix", "--size", "=", "max", "-"], ["-o", "--out-dir"]),
    (["vellix", "-s", "large", "-o", "x", ""], []),
    (["vellix", "-s", ""], SIZES),
    (["vellix", "--size", "m"], ["medium", "max"]),
    (["vellix", "-o", "x", "--size", "sm"], ["small"]),
    (["vellix", "--size", "=", "la"], ["large"]),
    (["vellix", "--size", "="], ["=small", "=medium", "=large", "=max"]),
    (["vellix", "--size=la"], ["--size=large"]),
    (["vellix", "-s", "=", "m"], ["medium", "max"]),
    (["vellix", "-s=m"], ["-s=medium", "-s=max"]),
    (["vellix", "-sl"], ["-slarge"]),
    (["vellix", "-s", "LARGE"], []),
    (["vellix", "-o", "a"], ["al dir", "alpha"]),
    (["vellix", "--out-dir", "b"], ["beta"]),
    (["vellix", "--out-dir", "=", "b"], ["beta"]),
    (["vellix", "--out-dir=b"], ["--out-dir=beta/"]),
    (["vellix", "-o", "=", "alpha/"], ["alpha/inner"]),
    (["vellix", "-ob"], ["-obeta/"]),
    (["vellix", "-v", ""], []),
    (["vellix", "--help", "-"], []),
    (["vellix", "bbb/0003", ""], []),
    (["vellix", "bbb/0003", "-"], []),
    (["vellix", "--", ""], []),
    (["vellix", "--", "-x/1", ""], []),
    (["vellix", "bb"], []),
]

DRIVER = r'''
source "$1"; shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
_vellix vellix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
'''


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A directory with three directories and a file, for -o to complete in."""
    d = tmp_path_factory.mktemp("tree")
    for sub in ("alpha/inner", "al dir", "beta"):
        (d / sub).mkdir(parents=True)
    (d / "afile").write_text("not a directory\n")
    (d / "bfile").write_text("not a directory\n")
    return d


@pytest.mark.parametrize("words,expected", BASH_CASES, ids=[" ".join(w) for w, _ in BASH_CASES])
def test_bash_completion(words, expected, tree):
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "bash",
                        os.path.join(COMPLETIONS, "vellix.bash"), *words],
                       cwd=tree, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert sorted(r.stdout.splitlines()) == sorted(expected)


def test_bash_completion_is_bound_to_the_command():
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                        'source "$1" && complete -p vellix', "bash",
                        os.path.join(COMPLETIONS, "vellix.bash")],
                       capture_output=True, text=True, timeout=30)
    assert r.stdout.strip() == "complete -F _vellix vellix", r.stdout + r.stderr


# (command line up to the cursor, expected completions)
FISH_CASES = [
    ("vellix -", ALL),
    ("vellix -s large -", ["-o", "--out-dir"]),
    ("vellix -s ", SIZES),
    ("vellix --size=m", ["--size=medium", "--size=max"]),
    ("vellix -sl", ["-slarge"]),
    ("vellix -s=m", ["-s=medium", "-s=max"]),
    ("vellix -o a", ["al dir/", "alpha/"]),
    ("vellix -o alpha/", ["alpha/inner/"]),
    ("vellix --out-dir=b", ["--out-dir=beta/"]),
    ("vellix -o=b", ["-o=beta/"]),
    ("vellix -ob", ["-obeta/"]),
    ("vellix -o x -", ["-s", "--size"]),
    ("vellix ", []),
]


@pytest.mark.skipif(shutil.which("fish") is None, reason="fish is not installed")
@pytest.mark.parametrize("line,expected", FISH_CASES, ids=[c[0] for c in FISH_CASES])
def test_fish_completion(line, expected, tree):
    r = subprocess.run(["fish", "--no-config", "-c", 'source $argv[1]; complete -C $argv[2]',
                        os.path.join(COMPLETIONS, "vellix.fish"), line],
                       cwd=tree, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert sorted(x.split("\t")[0] for x in r.stdout.splitlines()) == sorted(expected)


# zsh completes only inside its line editor: an interactive zsh on a pseudo-terminal
# (zpty) gets the line and a TAB, and a compadd wrapped around the real one writes down
# every match it is offered.
ZSH_SETUP = r'''
PS1=''
autoload -U compinit && compinit -u -D
bindkey '^I' complete-word
compadd() {
  # Calls that only gather matches into arrays offer nothing themselves.
  if (( ${@[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi
  local -a hits
  local -A opts
  builtin compadd -A hits "$@"
  zparseopts -E -A opts P: p: S: s: X: x: J: V: W: M: F: r: R: d: o: E: I: i:
  local h
  for h in $hits; do print -r -- "$IPREFIX$opts[-P]$opts[-p]$h" >> $VELLIX_OUT; done
  builtin compadd "$@"
}
_vellix_done() { : >> $VELLIX_OUT.done; }
comppostfuncs=(_vellix_done)
'''
ZSH_DRIVER = r'''
zmodload zsh/zpty
zpty vz zsh -f -i
zpty -w vz "VELLIX_OUT=${(q)2}; fpath=(${(q)1} \$fpath); source ${(q)3}"
zpty -w vz "$4"$'\t'
for i in {1..200}; do [[ -e $2.done ]] && break; sleep 0.05; done
zpty -d vz
[[ -e $2.done ]]
'''

# (command line up to the cursor, expected matches)
ZSH_CASES = [
    ("vellix -", ALL),
    ("vellix -o x -", ["-s", "--size"]),
    ("vellix -s large -", ["-o", "--out-dir"]),
    ("vellix -s ", SIZES),
    ("vellix --size la", ["large"]),
    ("vellix --size=m", ["--size=medium", "--size=max"]),
    ("vellix -sl", ["-slarge"]),
    ("vellix -s=m", ["-s=medium", "-s=max"]),
    ("vellix -o a", ["al\\ dir", "alpha"]),
    ("vellix -o=b", ["-o=beta"]),
    ("vellix --out-dir=b", ["--out-dir=beta"]),
    ("vellix -oa", ["-oal\\ dir", "-oalpha"]),
    ("vellix -v ", []),
    ("vellix -s large -o x ", []),
    ("vellix bbb/0003 -", []),
    ("vellix -- ", []),
]


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
@pytest.mark.parametrize("line,expected", ZSH_CASES, ids=[c[0] for c in ZSH_CASES])
def test_zsh_completion(line, expected, tree, tmp_path):
    setup, driver, out = tmp_path / "setup.zsh", tmp_path / "drive.zsh", tmp_path / "matches"
    setup.write_text(ZSH_SETUP)
    driver.write_text(ZSH_DRIVER)
    r = subprocess.run(["zsh", "-f", str(driver), COMPLETIONS, str(out), str(setup), line],
                       cwd=tree, capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, HOME=str(tmp_path)))
    assert r.returncode == 0, "the completion did not run: " + r.stdout + r.stderr
    offered = out.read_text().splitlines() if out.exists() else []
    assert sorted(set(offered)) == sorted(expected)
