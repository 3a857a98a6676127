#!/usr/bin/env bash
# Proves on a real Debian system, without test wrappers (setuid programs ignore LD_PRELOAD),
# that the Debian package lets the server's account check local passwords and no one else:
# builds the package, installs it with dpkg, installs the example PAM service, adds a local
# user with a password, a service account in group quorvane and an account outside it, runs
# the installed quorvane-pam as each, then removes and purges the package. One PASS or FAIL
# line per check; the exit status is 1 when any check failed.
#
#   bash scripts/check-pam-setuid.sh
#
# Run it as root on a scratch system only (a fresh chroot or container with this tree built):
# it installs packages and changes /etc. It refuses to start where the package, the PAM
# service or one of its accounts already exists, and undoes its accounts and the service
# file at the end.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

package=quorvane-host-helpers
program=/usr/libexec/quorvane/quorvane-pam
service=/etc/pam.d/quorvane
example=/usr/share/doc/$package/examples/quorvane.pam
group=quorvane
user=qvcheck-user          # the account whose password is checked
server=qvcheck-server      # the print-management server's account, in group quorvane
outsider=qvcheck-outsider  # an account outside the group

die() { echo "check-pam-setuid: $*" >&2; exit 2; }
[ "$(id -u)" = 0 ] || die "run as root, on a scratch system"
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed &&
  die "$package is installed already"
[ -e "$service" ] && die "$service exists already"
for account in "$user" "$server" "$outsider"; do
  getent passwd "$account" >/dev/null && die "account $account exists already"
done
group_existed=no
getent group "$group" >/dev/null && group_existed=yes

work=$(mktemp -d)
passes=0 failures=0
pass() { echo "PASS: $*"; passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check NAME COMMAND...: PASS when the command succeeds
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
not() { ! "$@"; }
silent() { "$@" >/dev/null 2>&1; }
quiet() {  # quiet COMMAND...: its output only when it fails
  "$@" >"$work/log" 2>&1 || { cat "$work/log"; return 1; }
}

cleanup() {
  rm -f "$service"
  for account in "$user" "$server" "$outsider"; do
    getent passwd "$account" >/dev/null && userdel "$account" 2>/dev/null
  done
  if dpkg-query -W "$package" >/dev/null 2>&1; then dpkg --purge "$package" >/dev/null 2>&1; fi
  if dpkg-statoverride --list "$program" >/dev/null; then
    dpkg-statoverride --remove "$program"
  fi
  if [ "$group_existed" = no ] && getent group "$group" >/dev/null; then groupdel "$group"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A password that cannot turn up in any output by chance.
password="qv-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# run_as ACCOUNT INPUT [ARG...]: the installed program as ACCOUNT (its own groups, no sudo);
# stdout in $work/out, stderr in $work/err, status in $status. Every output is kept for the
# password check. Extra environment for the program goes in $run_env.
run_env=()
run_as() {
  local account=$1 input=$2
  shift 2
  printf '%s' "$input" |
    env "${run_env[@]}" setpriv --reuid="$account" --regid="$(id -g "$account")" --init-groups \
      "$program" "$@" >"$work/out" 2>"$work/err"
  status=$?
  cat "$work/out" "$work/err" >>"$work/all-output"
}
reply_is() { [ "$(cat "$work/out")" = "$1" ] && [ "$status" = 0 ]; }

echo "== building and installing the package"
deb=$(bash scripts/package.sh 2>"$work/package.log" | tail -n 1)
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  cat "$work/package.log" >&2
  die "scripts/package.sh built no package"
fi
# dpkg installs no dependencies; apt fetches those the package names.
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/|.*//; s/ //g')
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $depends \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; die "the package's dependencies do not install"; }
check "dpkg -i installs the package" quiet dpkg -i "$deb"
check "group $group exists" quiet getent group "$group"
mode=$(stat -c '%a %U:%G' "$program" 2>/dev/null)
check "$program is 4750 root:$group (is: $mode)" [ "$mode" = "4750 root:$group" ]
check "the mode is a stat override" \
  [ "$(dpkg-statoverride --list "$program")" = "root $group 4750 $program" ]

echo "== accounts and the PAM service"
cp "$example" "$service"
useradd --no-create-home --shell /usr/sbin/nologin "$user"
printf '%s:%s\n' "$user" "$password" | chpasswd
useradd --system --no-create-home --shell /usr/sbin/nologin --groups "$group" "$server"
useradd --system --no-create-home --shell /usr/sbin/nologin "$outsider"

echo "== checks"
run_as "$server" "$user"$'\n'"$password"$'\n'
check "service account, right password: valid" reply_is '{"valid" : true}'
run_as "$server" "$user"$'\n'"wrong-$password"$'\n' --debug
check "service account, wrong password: invalid" \
  reply_is '{"valid" : false, "error" : "Authentication failure"}'

# Where the kernel enforces the mode, the outsider cannot even start the program (exit 126);
# where it does not (root in some containers), the program's own check must refuse.
refused='{"valid" : false, "error" : "Permission denied: caller not in the allowed group."}'
run_as "$outsider" "$user"$'\n'"$password"$'\n'
if [ "$status" = 126 ] && [ ! -s "$work/out" ]; then
  pass "outside the group: refused by the file mode"
else
  check "outside the group: refused by the program itself (mode not enforced here)" \
    reply_is "$refused"
fi
# The restriction does not rest on the mode: opened to everyone, the program still refuses.
chmod 4755 "$program"
run_as "$outsider" "$user"$'\n'"$password"$'\n'
check "outside the group, program made 4755: still refused" reply_is "$refused"
chmod 4750 "$program"

# The setuid run gets a fixed environment, umask 077 and no core files: the tree's test
# module reports what the modules inherit.
module=$(find build* -path '*/tests/pam/pam_scripted.so' 2>/dev/null | head -n 1)
if [ -n "$module" ]; then
  cp "$service" "$work/service.saved"
  printf 'auth required %s state\naccount required pam_permit.so\n' "$(realpath "$module")" \
    >"$service"
  run_env=(LD_LIBRARY_PATH=/nonexistent LANG=C.UTF-8 LANGUAGE=de QUORVANE_CALLER_VARIABLE=1)
  run_as "$server" "$user"$'\n'"$password"$'\n'
  run_env=()
  expected='ERROR: umask=0077 core=0 env=PATH=/usr/sbin:/usr/bin:/sbin:/bin|LC_ALL=C[4]'
  check "setuid run: fixed environment, umask 077, no core files" \
    [ "$(cat "$work/err")" = "$expected" ]
  [ "$(cat "$work/err")" = "$expected" ] || cat "$work/err"
  cp "$work/service.saved" "$service"
else
  echo "SKIP: setuid run's environment (no built tests/pam/pam_scripted.so)"
fi

check "the password appears in no output" not grep -qF -- "$password" "$work/all-output"

echo "== removing the package"
check "dpkg -r removes the package" quiet dpkg -r "$package"
check "the program is gone" [ ! -e "$program" ]
check "group $group stays after remove" quiet getent group "$group"
check "dpkg -P purges the package" quiet dpkg -P "$package"
check "the package is unknown to dpkg after purge" not silent dpkg-query -W "$package"
check "purge removes the package's stat override" not silent dpkg-statoverride --list "$program"
check "group $group stays after purge" quiet getent group "$group"

# An administrator's own override, made before the package comes, wins and outlives purge.
dpkg-statoverride --add root root 0755 "$program"
quiet dpkg -i "$deb"
mode=$(stat -c '%a %U:%G' "$program" 2>/dev/null)
check "an administrator's override wins (is: $mode)" [ "$mode" = "755 root:root" ]
quiet dpkg -P "$package"
check "purge keeps an administrator's override" \
  [ "$(dpkg-statoverride --list "$program")" = "root root 755 $program" ]

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
