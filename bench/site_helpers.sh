# Helpers shared by the benchmark scripts that drive the local test site through a
# coproc named SITE. Sourced; expects $py and, for request_count, $requests_log.

# Builds the release vellix when $vellix is not there yet (expects $root).
ensure_vellix() {
  if [[ ! -x "$vellix" ]]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j 6)
  fi
}

# Exits when one of the named tools is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
}

# Stops the site started as $site_pid, if any.
site_pid=""
stop_site() {
  if [[ -n "$site_pid" ]]; then
    kill "$site_pid" 2>/dev/null || true
    wait "$site_pid" 2>/dev/null || true
    site_pid=""
  fi
}

# No process start inside a measurement: bash 5 has the clock built in.
now() {
  if [[ -n "${EPOCHREALTIME:-}" ]]; then echo "$EPOCHREALTIME"; else "$py" -c 'import time; print(time.time())'; fi
}
calc() { "$py" -c "print($1)"; }
json_field() { "$py" -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# Returns once every answer in progress is in the site's logs (at most 2 s).
site_sync() {
  local reply
  echo sync >&"${SITE[1]}"
  read -r -t 10 reply <&"${SITE[0]}" || true
}

# Lines in the request log once every answer in progress is in it.
request_count() {
  site_sync
  wc -l <"$requests_log" | tr -d ' '
}

# log_stats FROM SCRIPT: runs the python SCRIPT with `rs`, the request log entries after
# line FROM.
log_stats() {
  tail -n +"$(($1 + 1))" "$requests_log" | "$py" -c "import json, sys
rs = [json.loads(l) for l in sys.stdin if l.strip()]
$2"
}
