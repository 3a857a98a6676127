#!/usr/bin/env bash
# Proves on a real Debian system, without test wrappers (setuid programs ignore LD_PRELOAD),
# that the Debian package lets the server's account check local passwords and no one else:
# builds the package, installs it with dpkg (which brings the PAM service as a conffile), adds
# a local user with a password, one without, a service account in group quorvane and an
# account outside it, runs the installed quorvane-pam as each, checks that nothing the service
# account sets in its own process (limits, signals, scheduling) reaches the PAM modules or keeps
# a hold on the running program, then removes and purges the package. One PASS or FAIL line per
# check; the exit status is 1 when any check failed.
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
empty=qvcheck-empty        # an account whose password field is empty
server=qvcheck-server      # the print-management server's account, in group quorvane
outsider=qvcheck-outsider  # an account outside the group
accounts=("$user" "$empty" "$server" "$outsider")

die() { echo "check-pam-setuid: $*" >&2; exit 2; }
[ "$(id -u)" = 0 ] || die "run as root, on a scratch system"
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed &&
  die "$package is installed already"
[ -e "$service" ] && die "$service exists already"
for account in "${accounts[@]}"; do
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
  [ -z "${waiting:-}" ] || kill -KILL "$waiting" 2>/dev/null
  rm -f "$service"
  for account in "${accounts[@]}"; do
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
# password check. Extra environment for the program goes in $run_env; commands that set up
# the process before it starts (prlimit, say) in $run_prefix.
run_env=()
run_prefix=()
run_as() {
  local account=$1 input=$2
  shift 2
  # The reply goes through a pipe, as to the server: a file size limit in $run_prefix that
  # the program cannot lift would bound a file, not a pipe.
  printf '%s' "$input" |
    "${run_prefix[@]}" env "${run_env[@]}" setpriv --reuid="$account" --regid="$(id -g "$account")" --init-groups \
      "$program" "$@" 2>"$work/err" | cat >"$work/out"
  status=${PIPESTATUS[1]}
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

check "$service is the shipped service" cmp -s "$example" "$service"
check "$service is a conffile" \
  grep -q "^ $service " <(dpkg-query --showformat='${Conffiles}\n' --show "$package")

echo "== accounts"
useradd --no-create-home --shell /usr/sbin/nologin "$user"
printf '%s:%s\n' "$user" "$password" | chpasswd
useradd --no-create-home --shell /usr/sbin/nologin "$empty"
passwd --quiet --delete "$empty"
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

# An empty password field proves nothing: not with the shipped service, and not where PAM
# falls back to "other" (on Debian pam_unix nullok).
run_as "$server" "$empty"$'\n'"any-$password"$'\n'
check "empty password field, shipped service: invalid" \
  reply_is '{"valid" : false, "error" : "Authentication failure"}'
mv "$service" "$work/service.saved"
run_as "$server" "$empty"$'\n'"any-$password"$'\n'
check "empty password field, no service (other): invalid" \
  grep -q '^{"valid" : false, ' "$work/out"
mv "$work/service.saved" "$service"

echo "== what the service account hands the program"
# Started with a soft file size limit of 0, SIGXFSZ ignored, SIGUSR1 blocked, nice 15, and
# its input held open through a FIFO, the program must wait for its input as root's alone.
mkfifo "$work/input"
exec 8<>"$work/input"
env --ignore-signal=XFSZ --block-signal=USR1 prlimit --fsize=0: nice -n 15 \
  setpriv --reuid="$server" --regid="$(id -g "$server")" --init-groups "$program" \
  <"$work/input" >"$work/out" 2>"$work/err" &
waiting=$!
for _ in $(seq 200); do  # at most 20 s
  # read(0, ...), or poll, which it calls on standard input only (x86-64 numbers)
  syscall=$(cut -d ' ' -f 1-2 "/proc/$waiting/syscall" 2>/dev/null)
  { [ "$syscall" = "0 0x0" ] || [ "${syscall%% *}" = 7 ]; } &&
    [ "$(awk '$1 == "Uid:" { print $2 $3 $4 $5 }' "/proc/$waiting/status")" = 0000 ] && break
  sleep 0.1
done
field() { awk -v name="$1:" '$1 == name { $1 = ""; print substr($0, 2) }' "/proc/$waiting/status"; }
check "waiting for input: ids 0 0 0 0, no groups (Uid: $(field Uid))" \
  [ "$(field Uid)/$(field Gid)/$(field Groups)" = "0 0 0 0/0 0 0 0/" ]
check "waiting for input: nothing blocked, only terminal signals and SIGPIPE ignored" \
  [ "$(field SigBlk)/$(field SigIgn)" = "0000000000000000/0000000000381007" ]
check "waiting for input: no file size limit, nice 0" \
  [ "$(awk '/^Max file size/ { print $4 }' "/proc/$waiting/limits")/$(cut -d ' ' -f 19 \
    "/proc/$waiting/stat")" = "unlimited/0" ]
setpriv --reuid="$server" --regid="$(id -g "$server")" --init-groups \
  sh -c 'kill -STOP "$1"' sh "$waiting" 2>"$work/kill.err"
check "the service account cannot stop it ($(cat "$work/kill.err"))" \
  grep -q 'not permitted' "$work/kill.err"
check "it is not stopped" [ "$(cut -d ' ' -f 3 "/proc/$waiting/stat")" = S ]
printf '%s\n%s\n' "$user" "$password" >&8
exec 8>&-
wait "$waiting"
status=$?
waiting=
cat "$work/out" "$work/err" >>"$work/all-output"
check "then it answers" reply_is '{"valid" : true}'

# pam_faillock with deny=3: three wrong passwords under a file size limit of 0 (the soft one,
# then both, which root raises again where it may), then the right one must be refused, and
# the tally must not belong to the service account's group.
tally_is_roots() { [ -s "$1" ] && [ "$(stat -c %g "$1")" = 0 ]; }
cp "$service" "$work/service.saved"
for limit in 0: 0; do
  tally=$work/tally-${limit/:/-soft}
  mkdir "$tally"
  sed "s|pam_faillock.so\\(.*\\)|pam_faillock.so\\1 dir=$tally deny=3|" "$work/service.saved" \
    >"$service"
  run_prefix=(env --ignore-signal=XFSZ prlimit --fsize="$limit")
  for attempt in 1 2 3; do run_as "$server" "$user"$'\n'"wrong-$attempt-$password"$'\n'; done
  run_as "$server" "$user"$'\n'"$password"$'\n'
  run_prefix=()
  if [ "$(cat "$work/out")" = '{"valid" : false, "error" : "Failed to raise the resource limits."}' ]; then
    check "fsize $limit: the program refuses the limit it cannot raise" [ "$limit" = 0 ]
  else
    check "fsize $limit: right password after three wrong: locked" \
      reply_is '{"valid" : false, "error" : "Authentication failure"}'
    check "fsize $limit: the tally holds the failures, group root" tally_is_roots "$tally/$user"
  fi
done
cp "$work/service.saved" "$service"

# The setuid run gets a fixed environment, umask 077 and no core files, and the modules learn
# who asked and no terminal of the caller's choosing: the tree's test module reports what they
# inherit.
module=$(find build* -path '*/tests/pam/pam_scripted.so' 2>/dev/null | head -n 1)
if [ -n "$module" ]; then
  cp "$service" "$work/service.saved"
  printf 'auth optional %s state\nauth required %s items\naccount required pam_permit.so\n' \
    "$(realpath "$module")" "$(realpath "$module")" >"$service"
  run_env=(LD_LIBRARY_PATH=/nonexistent LANG=C.UTF-8 LANGUAGE=de QUORVANE_CALLER_VARIABLE=1)
  run_as "$server" "$user"$'\n'"$password"$'\n'
  run_env=()
  expected='ERROR: umask=0077 core=0 env=PATH=/usr/sbin:/usr/bin:/sbin:/bin|LC_ALL=C[4]'
  expected+=$'\n'"ERROR: ruser=$server tty=quorvane[4]"
  check "setuid run: fixed environment, umask 077, no core files, PAM_RUSER and PAM_TTY" \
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
