"""Shell completion: the bash function driven as bash drives it (COMP_WORDS, COMP_CWORD,
COMP_LINE), fish's and zsh's completion of the same command lines, and bash and zsh as
a user meets them: interactive, on a terminal (tmux), pressing Tab."""

import os
import shutil
import subprocess
import time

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
    # What bash replaces here is the empty text after the "=".
    (["vellix", "--size", "="], SIZES),
    (["vellix", "--size="], ["--size=small", "--size=medium", "--size=large", "--size=max"]),
    (["vellix", "-o", "="], ["al dir", "alpha", "beta"]),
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

# The words come split as bash splits them: a word "=" of its own when "=" is a word
# break, else "=" inside a word (and then not a word break). The line has no blanks
# around a "=" word, as typed.
DRIVER = r'''
source "$1"; shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=
for w in "$@"; do
  [[ $w == *=* && $w != = ]] && COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
  [[ -n $COMP_LINE && $w != = && ${COMP_LINE: -1} != = ]] && COMP_LINE+=" "
  COMP_LINE+=$w
done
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
    ("vellix --out-dir=", ["--out-dir=al dir/", "--out-dir=alpha/", "--out-dir=beta/"]),
    ("vellix -o=b", ["-o=beta/"]),
    ("vellix -ob", ["-obeta/"]),
    ("vellix -o x -", ["-s", "--size"]),
    ("vellix ", []),
    # Nothing after the ID: the command takes no option there.
    ("vellix bbb/0003 -", []),
    ("vellix -o x bbb/0003 -", []),
    ("vellix -s large bbb/0003 --", []),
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


# As a user meets it: an interactive shell on a terminal of its own (a tmux server on a
# private socket), the line typed, Tab pressed, and the terminal read back. The shell's
# own line handling splits the words, picks what is replaced and inserts the answer,
# so nothing of it is modelled here.
PROMPT = "VX> "


class Terminal:
    def __init__(self, tmp_path, cwd, shell_command, setup):
        self.sock = str(tmp_path / "tmux.sock")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm",
               "HOME": str(tmp_path), "LANG": "C.UTF-8"}
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "40", "-c", str(cwd),
                  " ".join(["env", "-i", *(f"{k}={v}" for k, v in env.items()), shell_command]))
        # The server ends by itself should a test leave it behind.
        self.tmux("set-option", "-g", "exit-empty", "on")
        self.keys(setup, "Enter")
        self.keys("clear", "Enter")
        self.wait_for(lambda screen: screen == [PROMPT.rstrip()])

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, *args], capture_output=True, text=True,
                              timeout=30, check=True).stdout

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def screen(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-p").splitlines()
                if line.strip()]

    def wait_for(self, ok, seconds=10):
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            screen = self.screen()
            if ok(screen) and screen == last:  # and no longer changing
                return screen
            last = screen
            time.sleep(0.1)
        pytest.fail(f"terminal shows {self.screen()!r}")

    def complete(self, line, tabs=1):
        """The screen after typing `line` and pressing Tab `tabs` times, then the line as
        it stands; the line is dropped afterwards."""
        self.keys("-l", line)
        for _ in range(tabs):
            time.sleep(0.2)
            self.keys("Tab")
        screen = self.wait_for(lambda s: s and s[-1].startswith(PROMPT))
        # The cursor tells a blank inserted at the end from none.
        row, col = map(int, self.tmux("display-message", "-p", "#{cursor_y} #{cursor_x}").split())
        raw = self.tmux("capture-pane", "-p").splitlines()[row]
        self.keys("C-e", "C-u")
        self.keys("clear", "Enter")
        self.wait_for(lambda s: s == [PROMPT.rstrip()])
        return screen[:-1], raw.ljust(col)[len(PROMPT):col]

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True, timeout=30)


@pytest.fixture
def terminal(tmp_path, tree):
    started = []

    def start(shell_command, setup):
        t = Terminal(tmp_path, tree, shell_command, setup)
        started.append(t)
        return t

    yield start
    for t in started:
        t.close()


needs_tmux = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

# (line typed, Tab presses, the line afterwards, words the listing shows)
BASH_TERMINAL_CASES = [
    ("vellix --size=", 2, "vellix --size=", SIZES),
    ("vellix -s=", 2, "vellix -s=", SIZES),
    ("vellix --size=la", 1, "vellix --size=large ", []),
    ("vellix -s=sm", 1, "vellix -s=small ", []),
    ("vellix -s m", 2, "vellix -s m", ["medium", "max"]),
    ("vellix -o=", 2, "vellix -o=", ["alpha/", "beta/"]),
    ("vellix -o=be", 1, "vellix -o=beta/", []),
    ("vellix --out-dir=", 2, "vellix --out-dir=", ["alpha/", "beta/"]),
    ("vellix --out-dir=alpha/", 1, "vellix --out-dir=alpha/inner/", []),
    ("vellix -obe", 1, "vellix -obeta/", []),
    ("vellix --si", 1, "vellix --size ", []),
]


@needs_tmux
@pytest.mark.parametrize("breaks", ["default", "without ="])
def test_bash_on_a_terminal(terminal, breaks):
    setup = f"PS1='{PROMPT}'; source {os.path.join(COMPLETIONS, 'vellix.bash')}"
    if breaks != "default":
        setup += "; COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}"
    t = terminal("bash --norc --noprofile -i", setup)
    for line, tabs, after, listed in BASH_TERMINAL_CASES:
        shown, now = t.complete(line, tabs)
        assert now == after, (line, shown)
        # Without "=" as a word break bash lists the whole words.
        words = " ".join(shown).split()
        assert all(any(x in (w, line.split()[-1] + w) for x in words) for w in listed), (line, shown)


# (line typed, the line after one Tab)
ZSH_TERMINAL_CASES = [
    ("vellix --si", "vellix --size"),
    ("vellix --vers", "vellix --version"),
    ("vellix -s large --o", "vellix -s large --out-dir"),
    ("vellix --size=la", "vellix --size=large"),
    ("vellix -s=sm", "vellix -s=small"),
    ("vellix -o=be", "vellix -o=beta/"),
    ("vellix --out-dir=be", "vellix --out-dir=beta/"),
]


@needs_tmux
@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
def test_zsh_on_a_terminal(terminal):
    t = terminal("zsh -f -i", f"PS1='{PROMPT}'; fpath=({COMPLETIONS} $fpath); "
                 "autoload -U compinit && compinit -u -D; vellix() {{ :; }}")
    for line, after in ZSH_TERMINAL_CASES:
        _, now = t.complete(line)
        # zsh may put a blank or a "=" after a whole option, to be taken back as typed.
        assert now.rstrip(" =") == after, line
