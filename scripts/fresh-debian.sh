#!/usr/bin/env bash
# Runs a command of the project's on a fresh Debian made by debootstrap: a clean copy of
# a base system, git installed in it, a fresh clone of this repository's HEAD (what is
# committed; uncommitted changes are not in it), and the command run in the clone, which
# installs everything else itself as the README's commands do. CI runs the test suite
# this way on Debian 13 (.ci/run).
#
#   bash scripts/fresh-debian.sh [OPTIONS] [-- COMMAND...]
#
#   --suite SUITE     the Debian release: trixie (Debian 13, the default) or bookworm (12)
#   --variant NAME    debootstrap's variant: buildd (the default), minbase, or normal
#                     (debootstrap's default set, as a tester's chroot has it)
#   --user            run COMMAND as a user with sudo (for the installs), its clone in a
#                     home of mode 0700, instead of as root in /root
#   --keep            keep the chroot (unmounted) and print where it is
#   COMMAND           what runs in the clone (default: bash scripts/test.sh)
#
# Needs root (runs itself again under sudo) and, on the first run or when the cached
# base is a week old, the package archive. The base system made by debootstrap is
# cached as a tarball under /var/tmp/vellix-debootstrap (VELLIX_DEBOOTSTRAP_CACHE); each
# run unpacks a fresh copy of it, so nothing of an earlier run is ever in it.
# VELLIX_JOBS and VELLIX_FUZZ_SECONDS are passed to COMMAND.
set -euo pipefail
# The whole script is read before it runs (the braces), so that editing it in the
# checkout during a run does not change the rest of that run.
{
suite=trixie
variant=buildd
as_user=0
keep=0
given=("$@") # for the run again under sudo
while (($#)); do
  case "$1" in
    --suite) suite="${2:?--suite needs a release name}"; shift 2 ;;
    --variant) variant="${2:?--variant needs a name}"; shift 2 ;;
    --user) as_user=1; shift ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    *) echo "usage: $0 [--suite trixie|bookworm] [--variant buildd|minbase|normal] [--user] [--keep] [-- COMMAND...]" >&2
      exit 2 ;;
  esac
done
command=("$@")
((${#command[@]})) || command=(bash scripts/test.sh)
case "$variant" in
  buildd | minbase | normal) ;;
  *) echo "$0: unknown variant '$variant' (buildd, minbase, normal)" >&2; exit 2 ;;
esac

repo="$(cd "$(dirname "$0")/.." && pwd)"
if [[ "$(id -u)" != 0 ]]; then
  exec sudo --preserve-env=VELLIX_JOBS,VELLIX_FUZZ_SECONDS,VELLIX_DEBOOTSTRAP_CACHE \
    bash "$repo/scripts/fresh-debian.sh" "${given[@]}"
fi

began=$SECONDS
step() { echo "== fresh-debian: $* ($((SECONDS - began)) s)"; }

# debootstrap itself, from the host's own archive.
if ! command -v debootstrap >/dev/null; then
  step "installing debootstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

# The base system, made once and kept as a tarball: a week at most, so that the packages
# installed on top of it need not replace half of it.
cache="${VELLIX_DEBOOTSTRAP_CACHE:-/var/tmp/vellix-debootstrap}"
base="$cache/$suite-$variant.tar"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [[ ! -s "$base" || -n "$(find "$base" -mtime +6)" ]]; then
  step "debootstrap $suite ($variant)"
  made="$(mktemp -d "$cache/$suite-$variant.XXXXXX")"
  chmod 755 "$made" # the chroot's / (mktemp makes it 0700)
  variant_opt=()
  [[ "$variant" == normal ]] || variant_opt=(--variant="$variant")
  if ! debootstrap "${variant_opt[@]}" "$suite" "$made" http://deb.debian.org/debian \
    >"$made.log" 2>&1; then
    tail -20 "$made.log" >&2
    echo "$0: debootstrap failed (log: $made.log)" >&2
    rm -rf --one-file-system "$made"
    exit 1
  fi
  tar -C "$made" --numeric-owner -cf "$base.new" .
  mv "$base.new" "$base"
  rm -rf --one-file-system "$made" "$made.log"
fi
exec 9>&-

root="$(mktemp -d /var/tmp/vellix-chroot.XXXXXX)"

# Everything mounted under the chroot, deepest first.
# shellcheck disable=SC2317 # called by the trap's clean-up
mounts_under() {
  awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r
}
# shellcheck disable=SC2317 # the trap's
cleanup() {
  local status=$? pid tries
  set +e
  # Whatever still runs inside (a server a failed test left) holds mounts: ended by id.
  for tries in 1 2 3; do
    local inside=()
    for pid in /proc/[0-9]*; do
      [[ "$(readlink "$pid/root" 2>/dev/null)" == "$root" ]] && inside+=("${pid#/proc/}")
    done
    ((${#inside[@]})) || break
    kill -TERM "${inside[@]}" 2>/dev/null
    sleep 1
    ((tries == 3)) && kill -KILL "${inside[@]}" 2>/dev/null
  done
  local m
  for tries in 1 2 3; do
    while read -r m; do
      umount "$m" 2>/dev/null || umount --lazy "$m"
    done < <(mounts_under)
    [[ -z "$(mounts_under)" ]] && break
    sleep 1
  done
  if [[ -n "$(mounts_under)" ]]; then
    echo "fresh-debian: still mounted under $root, left in place:" >&2
    mounts_under >&2
  elif ((keep)); then
    echo "fresh-debian: the chroot is kept at $root"
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "unpacking a fresh $suite into $root"
tar -C "$root" --numeric-owner -xpf "$base"
chmod 755 "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The /etc/hosts that Debian's installer writes and debootstrap does not (sudo looks the
# host's name up in it).
if [[ ! -e "$root/etc/hosts" ]]; then
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$(hostname)" >"$root/etc/hosts"
fi
# What the tests need of a running system, as a booted Debian 13 has it (/tmp a tmpfs).
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"

# in_root COMMAND...: as root inside, with a login's environment and no trace of ours.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive "$@"
}

step "installing git$( ((as_user)) && echo " and sudo")"
in_root apt-get update -qq
extra=()
((as_user)) && extra=(sudo)
in_root apt-get install -y -qq --no-install-recommends git "${extra[@]}" >/dev/null

user=root
home=/root
if ((as_user)); then
  user=tester
  home=/home/$user
  in_root useradd --create-home --shell /bin/bash "$user"
  chmod 700 "$root$home"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
  chmod 440 "$root/etc/sudoers.d/$user"
fi

step "cloning $(git -C "$repo" rev-parse --short HEAD) into $home/vellix as $user"
git -C "$repo" bundle create "$root/var/tmp/vellix.bundle" HEAD 2>/dev/null
chmod 644 "$root/var/tmp/vellix.bundle"
pass=()
for v in VELLIX_JOBS VELLIX_FUZZ_SECONDS; do
  if [[ -n "${!v:-}" ]]; then pass+=("$v=${!v}"); fi
done
# in_user COMMAND...: as the user (its groups too), with a login's environment.
in_user() {
  local path=/usr/local/bin:/usr/bin:/bin
  [[ "$user" == root ]] && path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  chroot "$root" /usr/sbin/runuser -u "$user" -- /usr/bin/env -i HOME="$home" USER="$user" \
    LOGNAME="$user" PATH="$path" LANG=C.UTF-8 TERM="${TERM:-dumb}" "${pass[@]}" "$@"
}
in_user git -c init.defaultBranch=main -c advice.detachedHead=false clone -q /var/tmp/vellix.bundle "$home/vellix"

step "running in the clone: ${command[*]}"
# In the background and waited for, so that a signal to this script is handled at once
# (the clean-up ends what runs inside), not only once the command has ended.
# shellcheck disable=SC2016 # expanded by the shell inside
in_user /bin/bash -c 'cd "$HOME/vellix" && exec "$@"' bash "${command[@]}" </dev/null &
wait $!
step "done: ${command[*]} passed on a fresh $suite"
exit 0
}
