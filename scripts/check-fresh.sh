#!/usr/bin/env bash
# Tries the README's two commands as a new user would: on a minimal Debian system made with
# debootstrap, in a clone of the committed tree (HEAD; uncommitted changes are not seen), as
# root with an empty environment. Before them it builds the Debian package, the first command
# of an admin who installs the notifier from the README, which has to install what it needs.
#   scripts/check-fresh.sh bookworm|trixie
# As root, on Debian, with debootstrap installed and the Debian archive reachable.
#
# The pristine base system is made once per release and kept in $QUORVANE_FRESH_CACHE
# (default /var/cache/quorvane-fresh), with the packages it downloads; each run works on a copy
# of it, removed at the end (QUORVANE_FRESH_KEEP=1 keeps it).
# Prints one line per command, "PASS"/"FAIL", the command and its duration, and exits 0 only
# when every command passed. Everything the commands print goes to the log file named at the
# start. After the two commands, scripts/lint.sh runs with that release's clang-format and
# clang-tidy (14 on bookworm, 19 on trixie), which is where a newer release's checks show up;
# when the clone has scripts/check-pam-setuid.sh, it runs last, the same way.
# Not part of .ci/run: a run takes tens of minutes, most of it installing packages.
set -euo pipefail

release=${1:-}
case "$release" in
  bookworm | trixie) ;;
  *)
    echo "usage: $0 bookworm|trixie" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh.sh: run as root (debootstrap, mounts and chroot need it)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null; then
  echo "check-fresh.sh: debootstrap is missing: apt-get install debootstrap" >&2
  exit 1
fi

top=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
commit=$(git -C "$top" rev-parse HEAD)
cache=${QUORVANE_FRESH_CACHE:-/var/cache/quorvane-fresh}
base=$cache/$release-base
log=${QUORVANE_FRESH_LOG:-/var/tmp/quorvane-fresh-$release.log}
mkdir -p "$cache"
: >"$log"
echo "check-fresh.sh: Debian $release, commit $commit; output in $log"

# One debootstrap per release, even with runs started side by side.
exec {lock}>"$cache/$release.lock"
flock "$lock"
if [ ! -d "$base" ]; then
  echo "== debootstrap --variant=minbase $release (once; cached in $base)"
  rm -rf "$base.partial"
  debootstrap --variant=minbase "$release" "$base.partial" ${QUORVANE_FRESH_MIRROR:-} \
    >>"$log" 2>&1 || { echo "check-fresh.sh: debootstrap failed; see $log" >&2; exit 1; }
  mv "$base.partial" "$base"
fi
flock -u "$lock"

work=$(mktemp -d "/var/tmp/quorvane-fresh-$release.XXXXXX")
root=$work/root
mounts=()

# Ends whatever still runs inside the chroot (a scheduler left by a failed test, say), then
# unmounts, then removes the copy; never removes anything while a mount is left under it.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in /proc/[0-9]*; do
    if [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${pid#/proc/}" 2>/dev/null || true
    fi
  done
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount --recursive "${mounts[i]}" 2>/dev/null || umount --recursive --lazy "${mounts[i]}" || true
  done
  if grep -q " $work/" /proc/mounts; then
    echo "check-fresh.sh: mounts left under $work; not removing it" >&2
  elif [ -z "${QUORVANE_FRESH_KEEP:-}" ]; then
    rm -rf "$work"
  else
    echo "check-fresh.sh: kept $root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== Copying the base system"
cp -a "$base" "$root"

# debootstrap writes no /etc/hosts, but every installed system has one.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# The root a mount point of its own, as on an installed system or in a container: tests that
# make a private mount namespace (unshare --propagation private) need "/" to be one.
mount --bind "$root" "$root" && mounts+=("$root")
mount -t proc proc "$root/proc" && mounts+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounts+=("$root/sys")
mount --rbind /dev "$root/dev" && mounts+=("$root/dev")
mount --make-rslave "$root/dev"
# The packages downloaded are kept between runs of a release; installing them is still each
# run's own work.
mkdir -p "$cache/$release-apt-archives/partial"
mount --bind "$cache/$release-apt-archives" "$root/var/cache/apt/archives" &&
  mounts+=("$root/var/cache/apt/archives")

echo "== Cloning $commit"
git clone --quiet --no-checkout "$top" "$root/root/quorvane" >>"$log" 2>&1
git -C "$root/root/quorvane" checkout --quiet --detach "$commit" >>"$log" 2>&1

failed=0
# check NAME: runs `NAME` from the top of the clone inside the chroot, as a root login shell
# would, with nothing of this script's environment.
check() {
  local command=$1 start status
  echo "== $command" >>"$log"
  start=$(date +%s)
  set +e
  chroot "$root" /usr/bin/env -i HOME=/root LOGNAME=root USER=root SHELL=/bin/bash \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/quorvane && $command" </dev/null >>"$log" 2>&1
  status=$?
  set -e
  local verdict=PASS
  if [ "$status" -ne 0 ]; then
    verdict=FAIL
    failed=1
  fi
  printf '%s  %-34s %5d s  (exit %d)\n' "$verdict" "$command" "$(($(date +%s) - start))" \
    "$status"
}

check "bash scripts/package.sh"
check "bash scripts/demo.sh"
check "bash scripts/test.sh"
check "bash scripts/lint.sh"
if [ -f "$root/root/quorvane/scripts/check-pam-setuid.sh" ]; then
  check "bash scripts/check-pam-setuid.sh"
fi
exit "$failed"
