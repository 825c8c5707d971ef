# Sourced by the project's scripts, at their top (before any cd: it may run the
# script again by its $0).
#
# The scripts need bash 4.3 or newer (coproc, wait -n, associative arrays).
# macOS ships bash 3.2: run the script again under Homebrew's bash, which
# scripts/install-deps.sh installs.
if ((BASH_VERSINFO[0] < 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] < 3))); then
  for vellix_bash in "$(brew --prefix 2>/dev/null)/bin/bash" /opt/homebrew/bin/bash \
    /usr/local/bin/bash; do
    if [[ -x "$vellix_bash" ]] && "$vellix_bash" -c '((BASH_VERSINFO[0] >= 5 ||
        (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 3)))'; then
      exec "$vellix_bash" "$0" "$@"
    fi
  done
  echo "$0: needs bash 4.3 or newer (this is $BASH_VERSION); on macOS run" \
    "'bash scripts/install-deps.sh' or 'brew install bash'" >&2
  exit 1
fi

# vellix_python ROOT: the interpreter with the test site's packages: the project's
# own virtual environment (ROOT/.venv, made by scripts/install-deps.sh on macOS),
# else the first python3 on PATH that has them, else python3.
vellix_python() {
  if [[ -x "$1/.venv/bin/python3" ]]; then
    echo "$1/.venv/bin/python3"
    return
  fi
  local py
  while read -r py; do
    if "$py" -c 'import hypercorn, h2, PIL' 2>/dev/null; then
      echo "$py"
      return
    fi
  done < <(type -ap python3)
  echo python3
}

# The test site makes its certificates with `openssl req ... -addext`, which macOS's
# own openssl (LibreSSL) lacks: Homebrew's OpenSSL 3, keg-only, goes first on PATH for
# whatever these scripts start. (tests/CMakeLists.txt does the same for ctest.)
if [[ "$(uname -s)" == "Darwin" ]]; then
  vellix_openssl="$(brew --prefix openssl@3 2>/dev/null || true)"
  if [[ -n "$vellix_openssl" && -x "$vellix_openssl/bin/openssl" ]]; then
    export PATH="$vellix_openssl/bin:$PATH"
  fi
  unset vellix_openssl
fi

# stress_binaries BUILD: exports VELLIX_BIN and VELLIX_TEST_BIN (the command and its test
# build from BUILD, unless set already) for the e2e rows that the stress scripts run,
# and exits the script if either is missing.
stress_binaries() {
  export VELLIX_BIN="${VELLIX_BIN:-$1/vellix}"
  export VELLIX_TEST_BIN="${VELLIX_TEST_BIN:-$1/tests/vellix_testbuild}"
  local bin
  for bin in "$VELLIX_BIN" "$VELLIX_TEST_BIN"; do
    [[ -x "$bin" ]] || { echo "stress: $bin is missing (cmake --build --preset release)" >&2; exit 1; }
  done
}
