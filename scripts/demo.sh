#!/usr/bin/env bash
# Shows the notifier doing its job, end to end, without touching the machine's own printing:
# installs what is missing, builds, then runs a private CUPS scheduler in a temp dir with the
# notifier installed under the `quorvane` scheme, subscribes it to a small sample receiver
# (scripts/sample-receiver.py), adds two virtual printers, prints a document and shows the
# calls the receiver gets, then runs quorvane-doctor against that scheduler. Everything is
# stopped and removed at the end, also on Ctrl-C.
#   bash scripts/demo.sh          (as root: cupsd runs its children as the lp user)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (a private scheduler has to switch to the lp user)" >&2
  exit 1
fi

bash scripts/install-deps.sh
echo "== Building"
bash scripts/build.sh >/dev/null
notifier=${BUILD_DIR:-build}/notifier/quorvane-notifier
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

T=$(mktemp -d /tmp/quorvane-demo.XXXXXX)
sock=$T/cupsd.sock
cupsd_pid='' receiver_pid='' tail_pid=''

# cupsd ends its notifiers itself on SIGTERM; a scheduler that does not stop in 10 s is killed.
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$cupsd_pid" ] && kill -0 "$cupsd_pid" 2>/dev/null; then
    kill -TERM "$cupsd_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$cupsd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$cupsd_pid" 2>/dev/null || true
    wait "$cupsd_pid" 2>/dev/null || true
  fi
  for pid in $receiver_pid $tail_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$T"
  echo "== Stopped the scheduler and the receiver; removed $T"
}
trap cleanup EXIT
trap 'echo; echo "== Interrupted"; exit 130' INT TERM

# Every client command gets a time limit: a scheduler that cannot start its notifier stops
# answering instead of failing.
client() { timeout -s KILL 10 env CUPS_SERVER="$sock" "$@"; }

# Bounded wait for a condition, polled every 0.1 s.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

echo "== A private CUPS scheduler in $T"
# lp runs the notifier, so it must reach it through every directory on the way.
chmod 0755 "$T"
mkdir -p -m 0755 "$T"/etc/ppd "$T"/etc/ssl "$T"/spool/tmp "$T"/cache "$T"/run "$T"/log \
  "$T"/lib/notifier
serverbin=$(cups-config --serverbin)
ln -s "$serverbin/daemon" "$T/lib/daemon"
ln -s "$serverbin/backend" "$T/lib/backend"
# A copy, root-owned and not writable by others: cupsd refuses to run anything else.
install -o root -g root -m 0755 "$notifier" "$T/lib/notifier/quorvane"

cat >"$T/etc/cups-files.conf" <<EOF
ServerRoot $T/etc
RequestRoot $T/spool
TempDir $T/spool/tmp
CacheDir $T/cache
StateDir $T/run
ServerBin $T/lib
AccessLog $T/log/access_log
ErrorLog $T/log/error_log
PageLog $T/log/page_log
Printcap $T/etc/printcap
User lp
Group lp
SystemGroup root
LogFileGroup root
SetEnv DBUS_SYSTEM_BUS_ADDRESS unix:path=$T/no-such-bus
EOF
cat >"$T/etc/cupsd.conf" <<EOF
LogLevel info
Listen $sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
IdleExitTimeout 0
DefaultAuthType None
<Location />
  Order allow,deny
  Allow localhost
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF

# Own sessions: Ctrl-C reaches this script, which then stops both in order.
# The receiver checks the id and key the build gave the notifier, without printing the key.
cache=${BUILD_DIR:-build}/CMakeCache.txt
setsid env QUORVANE_EXPECT_API_ID="$(sed -n 's/^QUORVANE_API_ID:STRING=//p' "$cache")" \
  QUORVANE_EXPECT_API_KEY="$(sed -n 's/^QUORVANE_API_KEY:STRING=//p' "$cache")" \
  "$python" scripts/sample-receiver.py --port-file "$T/port" >"$T/receiver.out" 2>&1 &
receiver_pid=$!
setsid env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/no-such-bus" \
  cupsd -f -c "$T/etc/cupsd.conf" -s "$T/etc/cups-files.conf" >"$T/log/cupsd.out" 2>&1 &
cupsd_pid=$!

wait_for 10 test -s "$T/port" || { echo "the sample receiver did not start" >&2; exit 1; }
port=$(cat "$T/port")
wait_for 10 client lpstat -h "$sock" -r >/dev/null 2>&1 ||
  { echo "the scheduler did not start:" >&2; cat "$T/log/cupsd.out" "$T/log/error_log" >&2; exit 1; }
echo "   scheduler on $sock, sample receiver on 127.0.0.1:$port"
# Shows what the receiver prints as it arrives; ends with the receiver.
tail --pid="$receiver_pid" -n +1 -f "$T/receiver.out" &
tail_pid=$!

echo "== Subscribing the scheduler to quorvane://127.0.0.1:$port"
# ipptool takes the socket path, percent-encoded, as the host of the scheduler's URI.
client ipptool -T 10 -d recipient="quorvane://127.0.0.1:$port" \
  "ipp://${sock//\//%2F}/" scripts/quorvane-subscription.test >/dev/null

ppd() {
  cat <<EOF
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "DEMO.PPD"
*Manufacturer: "Demo"
*Product: "(Demo)"
*ModelName: "Demo Printer"
*ShortNickName: "Demo Printer"
*NickName: "$1"
*cupsFilter: "*/* 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
EOF
}
echo "== Adding printer 'mirror' (make and model \"QUORVANE Virtual Printer\": one of the"
echo "   print-management system's own printers, whose events are not forwarded)"
ppd "QUORVANE Virtual Printer" >"$T/mirror.ppd"
client lpadmin -h "$sock" -p mirror -E -v file:///dev/null -P "$T/mirror.ppd" 2>/dev/null
echo "== Adding printer 'office' (make and model \"Acme LaserWriter 9\", prints to /dev/null)"
ppd "Acme LaserWriter 9" >"$T/office.ppd"
client lpadmin -h "$sock" -p office -E -v file:///dev/null -P "$T/office.ppd" 2>/dev/null

printf 'Quarterly report\n\nAll figures in order.\n' >"$T/report.txt"
echo "== Printing a page on 'mirror' (nothing should reach the receiver)"
client lp -h "$sock" -d mirror -t "mirror test page" "$T/report.txt" | sed 's/^/   /'
echo "== Printing 'report.txt' on 'office'"
client lp -h "$sock" -d office -t "report.txt" "$T/report.txt" | sed 's/^/   /'

# The notifier handles events in order: once office's job-completed is in, mirror's job and
# printer events would have arrived before it.
if wait_for 20 grep -q ' job-completed ' "$T/receiver.out"; then
  sleep 0.5
  calls=$(grep -c ' cups-event\.' "$T/receiver.out" || true)
  mirror=$(grep -c ' cups-event\..*"mirror"' "$T/receiver.out" || true)
  echo "== The receiver got $calls calls about 'office' and its job, $mirror about 'mirror'."
else
  echo "== No job-completed call reached the receiver within 20 s; the scheduler's log:" >&2
  grep -E '^[EW] |Notifier' "$T/log/error_log" >&2 || true
  exit 1
fi

# The doctor, pointed at this scheduler as the tests point it: CUPS_SERVERROOT and CUPS_SERVER.
# The helpers are copied in as a package installs them. This scheduler has no PAM service file
# and no subscription policy, so those two lines warn, each with its fix.
echo "== quorvane-doctor on the private scheduler"
build=${BUILD_DIR:-build}
install -d -m 0755 "$T/helpers"
install -m 0755 "$build/pam/quorvane-pam" "$build/nss/quorvane-nss" "$T/helpers/"
status=0
CUPS_SERVERROOT="$T/etc" CUPS_SERVER="$sock" timeout -s KILL 60 "$build/doctor/quorvane-doctor" \
  --helper-dir "$T/helpers" --pam-service "$T/helpers/quorvane" >"$T/doctor.out" || status=$?
sed 's/^/   /' "$T/doctor.out"
echo "== quorvane-doctor exit status $status (0: nothing FAILs)"
