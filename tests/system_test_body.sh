#!/usr/bin/env bash
# The system test proper (see system_test.sh), run in a mount namespace of
# its own: /run here is a private tmpfs, so nspawn's state stays out of the
# machine's.
#
#   system_test_body.sh WORK-DIR PACKAGE LATER-PACKAGE SUITE ROOT-TARBALL [NEXT-RELEASE-PACKAGE]
#
# With NEXT-RELEASE-PACKAGE (the package built for trixie), a bookworm root
# is at last upgraded to trixie with apt full-upgrade, then to that package.
set -eEuo pipefail
# On the first failure: where, and what the unit and its journal say. A
# command that fails in a substitution is an answer, not a failure.
trap '((BASH_SUBSHELL)) || { trap - ERR; echo "system test: line $LINENO failed: $BASH_COMMAND" >&2; diagnose; }' ERR
diagnose() {
  [[ -n ${leader:-} ]] || return 0
  nsenter -t "$leader" -m -u -i -p -C -- systemctl status --no-pager zevuzizu-watchdog.service >&2 || true
  nsenter -t "$leader" -m -u -i -p -C -- journalctl -b -q --no-pager -n 30 >&2 || true
}
work=$1 deb=$2 upgrade=$3 suite=$4 tarball=$5 next_release=${6:-}
root=$work/root
mount -t tmpfs tmpfs /run
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

failures=0
step() { echo "-- $*"; }
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "   ok: $1"; else echo "   FAILED: $1" >&2; failures=$((failures + 1)); fi
}
die() { echo "system test: $*" >&2; exit 1; }

step "a minimal $suite root with systemd, dbus and rsyslog"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"

# The sample worker does what /etc/zevuzizu-test/mode says and notes each
# start as "PID PPID".
mkdir -p "$root/etc/zevuzizu-test" "$root/etc/rsyslog.d"
cat >"$root/usr/local/bin/zevuzizu-test-worker" <<'EOF'
#!/bin/sh
echo "$$ $PPID" >>/var/log/zevuzizu-test-runs
case $(cat /etc/zevuzizu-test/mode) in
  hold) exec sleep infinity ;;
  ignore-int) trap '' INT; exec sleep infinity ;;
  exit-on-int) sleep infinity & child=$!; trap 'kill $child; exit 0' INT; wait $child ;;
  # A graceful shutdown, 0.3 s long, that a second SIGINT makes fatal.
  oneshot) sleep infinity & child=$!; trap 'trap - INT; sleep 0.3; kill $child; exit 0' INT; wait $child ;;
  # A shutdown of 3 s, noted as it begins and as it ends.
  slow-int) sleep infinity & child=$!
    trap 'echo "$$ sigint" >>/var/log/zevuzizu-test-ends; sleep 3; echo "$$ ended" >>/var/log/zevuzizu-test-ends; kill $child; exit 0' INT
    wait $child ;;
  # The same, once it has dropped root, as many servers do: the kernel
  # then sends it nothing when its supervisor dies.
  drop-root) exec setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c 'sleep infinity & child=$!
    trap "echo \"\$\$ sigint\" >>/var/log/zevuzizu-test-ends; sleep 3; echo \"\$\$ ended\" >>/var/log/zevuzizu-test-ends; kill \$child; exit 0" INT
    wait $child' ;;
  # The same, as a root server that takes an account's ids to deliver and
  # takes root's back: the kernel has dropped its request all the same.
  borrow-ids) exec perl -e '$> = 65534; $> = 0; open(my $f, ">>", "/var/log/zevuzizu-test-ends") or die;
    $f->autoflush(1); $SIG{INT} = sub { print $f "$$ sigint\n"; sleep 3; print $f "$$ ended\n"; exit 0 };
    sleep 1 while 1' ;;
  segv) kill -SEGV $$ ;;
  # What a mail server does, each noted as it succeeds or fails.
  abilities)
    note() { if "$@" >/dev/null 2>&1; then echo "$what ok"; else echo "$what FAILED"; fi >>/var/log/zevuzizu-test-abilities; }
    what="writing under /opt/velmorand" note sh -c 'echo x >/opt/velmorand/queue/test-file && rm /opt/velmorand/queue/test-file'
    what="writing under /var" note sh -c 'mkdir -p /var/spool/zevuzizu-test && echo x >/var/spool/zevuzizu-test/message'
    what="writing under /tmp" note sh -c 'echo x >/tmp/zevuzizu-test-message'
    what="local delivery" note sh -c 'echo "From x" >>/var/mail/nobody && chown nobody:mail /var/mail/nobody'
    what="a setgid helper" note sh -c '[ "$(/usr/local/bin/zevuzizu-test-sgid-id -gn)" = mail ]'
    what="changing user" note sh -c '[ "$(setpriv --reuid=nobody --regid=nogroup --clear-groups id -un)" = nobody ]'
    what="changing user through PAM" note sh -c '[ "$(runuser -u nobody -- id -un)" = nobody ]'
    what="a privileged port" note perl -MIO::Socket::INET -e \
      'IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 25, Listen => 1, ReuseAddr => 1) or exit 1'
    exec sleep infinity ;;
esac
EOF
chmod 755 "$root/usr/local/bin/zevuzizu-test-worker"
# A setgid helper, as mail drops are.
cp "$root/usr/bin/id" "$root/usr/local/bin/zevuzizu-test-sgid-id"
chown "0:$(awk -F: '$1 == "mail" { print $3 }' "$root/etc/group")" "$root/usr/local/bin/zevuzizu-test-sgid-id"
chmod 2755 "$root/usr/local/bin/zevuzizu-test-sgid-id"
# Facility and severity of each line, as rsyslog saw them.
cat >"$root/etc/rsyslog.d/50-zevuzizu-test.conf" <<'EOF'
template(name="ZevuzizuTest" type="string" string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg:::sp-if-no-1st-sp%%msg:::drop-last-lf%\n")
if $programname == 'Velmorand-ZEVUzizu' then /var/log/zevuzizu-test.log;ZevuzizuTest
EOF
cp "$deb" "$upgrade" "$root/root/"

# The container's init: a descendant of our nspawn that is PID 1 in its
# own namespace.
source "$(dirname "$0")/container_cgroups.sh"
nspawn= leader=
network=(--private-network)
# Boots the root, with a network of its own (a loopback only), and waits
# until systemd has started everything.
boot() {
  # systemd 257 runs only on the unified cgroup hierarchy.
  # A root that is to become trixie starts on it too.
  local unified=()
  [[ $suite == bookworm && -z $next_release ]] || unified=(env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1)
  "${unified[@]}" systemd-nspawn --quiet -D "$root" --register=no --keep-unit "${network[@]}" --console=pipe -b \
    >>"$work/console.log" 2>&1 &
  nspawn=$! leader=
  for _ in $(seq 300); do
    for pid in $(pgrep -x systemd || true); do
      [[ $(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null) == 1 ]] && descends "$pid" "$nspawn" &&
        leader=$pid
    done
    [[ -n $leader ]] && break
    sleep 0.1
  done
  [[ -n $leader ]] || die "the container did not start: $(cat "$work/console.log")"
  local state=
  for _ in $(seq 300); do
    state=$(timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl is-system-running --wait 2>/dev/null) && break
    [[ $state == degraded ]] && break
    sleep 0.1
  done
  echo "   the container is ${state:-not running}: $(inside systemctl --version | head -1)"
}
# This script's TMPDIR is no directory of the container's.
inside() { nsenter -t "$leader" -m -u -i -p -C -- env -u TMPDIR "$@"; }
shut_down() {
  [[ -n $nspawn ]] || return 0
  kill -RTMIN+4 "$leader" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  nspawn=
}
trap shut_down EXIT

step "boot it with systemd-nspawn"
boot

step "install the package with apt"
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/root/$(basename "$deb")" \
  >"$work/apt.log" 2>&1 || die "apt install failed: $(tail -20 "$work/apt.log")"
known() { [ "$(inside systemctl show -P LoadState zevuzizu-watchdog.service)" = loaded ]; }
check "the unit is known to systemd" known
check "the unit is not enabled by the install" [ "$(inside systemctl is-enabled zevuzizu-watchdog.service)" = disabled ]
check "the unit is not started by the install" [ "$(inside systemctl is-active zevuzizu-watchdog.service)" = inactive ]
check "the queue directory is there" inside test -d /opt/velmorand/queue
inside ln -s /usr/local/bin/zevuzizu-test-worker /opt/velmorand/bin/velmorand

unit=zevuzizu-watchdog.service
show() { inside systemctl show -P "$1" "$unit"; }
mode() { echo "$1" >"$root/etc/zevuzizu-test/mode"; }
runs() { if [[ -f $root/var/log/zevuzizu-test-runs ]]; then wc -l <"$root/var/log/zevuzizu-test-runs"; else echo 0; fi; }
alive() { inside sh -c "kill -0 $1" 2>/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  until "${@:2}"; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}
at_least_runs() { (($(runs) >= $1)); }
wait_runs() { wait_for 30 at_least_runs "$1"; }
state_is() { [ "$(show ActiveState)" = "$1" ]; }
last_run() { tail -1 "$root/var/log/zevuzizu-test-runs"; }
# MainPID, the PID file and the newest worker's parent agree.
agree() {
  local main pidfile worker
  main=$(show MainPID) pidfile=$(inside cat /opt/velmorand/queue/pid 2>/dev/null || echo none) worker=$(last_run)
  [[ $main != 0 && $main == "$pidfile" && ${worker#* } == "$main" ]] || {
    echo "   MainPID $main, PID file $pidfile, worker (pid ppid) $worker" >&2
    return 1
  }
}
# After a stop: no supervisor, no worker, no PID file.
gone() {
  local supervisor=$1 worker=$2
  ! alive "$supervisor" && ! alive "$worker" && ! inside test -e /opt/velmorand/queue/pid
}

# The unit's status text, as the supervisor tells it, names the first
# worker of its start; --status says the same with the time it has run.
told_first() {
  local told="running worker PID $1; 1 worker started, 0 short runs in a row"
  wait_for 10 eval '[ "$(show StatusText)" = "$told" ]' || {
    echo "   status text: $(show StatusText)" >&2
    return 1
  }
  local line
  line=$(inside /opt/velmorand/bin/zevuzizu-watchdog --status) &&
    grep -qxE "zevuzizu-watchdog is running \(PID $(show MainPID)\): running worker PID $1, for [0-9]+ s; 1 worker started, 0 short runs in a row" <<<"$line" || {
    echo "   --status: $line" >&2
    return 1
  }
}

step "20 starts and stops"
mode hold
started_ok=0 stopped_ok=0 told_ok=0
for round in $(seq 20); do
  before=$(runs)
  timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl start "$unit" || die "start $round failed or hung"
  wait_runs $((before + 1)) || die "no worker after start $round"
  agree && started_ok=$((started_ok + 1))
  supervisor=$(show MainPID) worker=$(last_run)
  told_first "${worker% *}" && told_ok=$((told_ok + 1))
  timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl stop "$unit" || die "stop $round failed or hung"
  gone "$supervisor" "${worker% *}" && stopped_ok=$((stopped_ok + 1))
done
check "MainPID = the PID file's id = the worker's parent, 20 of 20 ($started_ok)" [ "$started_ok" = 20 ]
check "each stop leaves no process and no PID file, 20 of 20 ($stopped_ok)" [ "$stopped_ok" = 20 ]
check "the status text and --status name each first worker, 20 of 20 ($told_ok)" [ "$told_ok" = 20 ]
refused=$(inside journalctl -b -q -u "$unit" -o cat | grep -i "notification message" || true)
check "systemd refused no notification" [ -z "$refused" ]
[[ -z $refused ]] || echo "$refused" | head -5 >&2
complaints=$(inside journalctl -b -q -u "$unit" -o cat | grep -i "pid file" || true)
check "the journal has no complaint about the PID file" [ -z "$complaints" ]
[[ -z $complaints ]] || echo "$complaints" | head -5 >&2

step "reload replaces the worker"
mode exit-on-int
before=$(runs)
inside systemctl start "$unit"
wait_runs $((before + 1))
first=$(last_run) main=$(show MainPID)
sleep 5.3  # a long run: the next worker comes at once
inside systemctl reload "$unit"
check "a new worker after the reload" wait_runs $((before + 2))
same_supervisor() { [ "${first#* }" = "$main" ] && [ "$(show MainPID)" = "$main" ] && agree; }
check "of the same supervisor" same_supervisor
check "the first worker has ended" wait_for 10 eval "! alive ${first% *}"
worker=$(last_run)
told_counts="2 workers started, 0 short runs in a row; the last one exited with status 0 after a restart request"
told="running worker PID ${worker% *}; $told_counts"
check "the status text names the new worker and how the first one ended" wait_for 10 eval '[ "$(show StatusText)" = "$told" ]'
told="zevuzizu-watchdog is running \(PID $main\): running worker PID ${worker% *}, for [0-9]+ s; $told_counts"
check "--status names the new worker and how the first one ended" eval 'inside /opt/velmorand/bin/zevuzizu-watchdog --status | grep -qxE "$told"'
inside systemctl stop "$unit"
check "stop after the reload leaves nothing" gone "$main" "${worker% *}"

step "a burst of reloads gives one new worker"
mode oneshot
before=$(runs)
inside systemctl start "$unit"
wait_runs $((before + 1))
main=$(show MainPID)
sleep 5.3  # a long run: the next worker comes at once
for _ in 1 2 3; do inside systemctl reload "$unit"; done
check "one new worker" wait_runs $((before + 2))
sleep 1
check "and only one ($(($(runs) - before - 1)))" [ "$(runs)" = $((before + 2)) ]
check "the unit is still active" state_is active
check "with the same supervisor" eval '[ "$(show MainPID)" = "$main" ] && agree'
inside systemctl stop "$unit"

step "a burst of SIGHUPs with no pause between them leaves one worker"
mode hold  # dies of SIGINT, as a worker still starting up does
before=$(runs)
inside systemctl start "$unit"
wait_runs $((before + 1))
main=$(show MainPID)
inside sh -c "for i in \$(seq 100); do kill -HUP $main; done"
# Settled: the supervisor's one child is the newest worker.
one_worker() {
  local children newest
  children=$(inside pgrep -P "$main" | tr '\n' ' ') newest=$(last_run)
  [[ $children == "${newest% *} " ]]
}
# The burst kills the first worker: a new one must follow it.
settled() { (($(runs) > before + 1)) && one_worker; }
check "a new worker follows, and it alone runs" wait_for 30 settled
sleep 1
check "and still alone a second later ($(($(runs) - before)) started)" settled
check "the unit is still active" state_is active
check "with the same supervisor" eval '[ "$(show MainPID)" = "$main" ] && agree'
complaints=$(inside journalctl -b -q -t Velmorand-ZEVUzizu --since=-60s -o cat || true)
check "nothing logged" [ -z "$complaints" ]
inside systemctl stop "$unit"

step "a start through the unit beside a supervisor started by hand"
mode hold
inside /opt/velmorand/bin/zevuzizu-watchdog
hand=$(inside cat /opt/velmorand/queue/pid)
status=0
timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl start "$unit" 2>/dev/null || status=$?
check "the start is refused" [ "$status" != 0 ]
check "the unit is failed" state_is failed
named() { inside journalctl -b -q -u "$unit" -o cat | grep -xF "ZEVUzizu already running (PID $hand)" >/dev/null; }
check "its journal names the supervisor that runs" wait_for 10 named
check "which still runs" alive "$hand"
held_by_hand() {
  local inode
  inode=$(inside stat -c %i /run/zevuzizu-watchdog.lock)
  inside grep -qE "POSIX +ADVISORY +WRITE +$hand +[0-9a-f]+:[0-9a-f]+:$inode " /proc/locks
}
check "and holds the lock, as the kernel's lock table says" held_by_hand
inside kill -TERM "$hand"
check "the id that the journal gave stops it" wait_for 30 eval "! alive $hand"
inside systemctl reset-failed "$unit"
before=$(runs)
inside systemctl start "$unit"
wait_runs $((before + 1))
check "then the unit starts" agree
inside systemctl stop "$unit"

step "a killed supervisor: its worker is asked to end, has the time to, and the unit comes back"
mode slow-int
before=$(runs)
inside systemctl start "$unit"
wait_runs $((before + 1))
main=$(show MainPID) worker=$(last_run) restarts=$(show NRestarts)
inside kill -KILL "$main"
ends() { grep -qx "${worker% *} $1" "$root/var/log/zevuzizu-test-ends" 2>/dev/null; }
check "the worker is sent SIGINT" wait_for 10 ends sigint
sleep 1
check "and is still shutting down a second later" alive "${worker% *}"
check "it ends by itself" wait_for 30 ends ended
back() { state_is active && [ "$(show NRestarts)" = $((restarts + 1)) ] && (($(runs) >= before + 2)); }
check "the unit comes back by itself, with a new worker" wait_for 30 back
check "started after the old one ended" eval "! alive ${worker% *}"
check "one supervisor, the PID file's, with one worker" eval 'main=$(show MainPID) && agree && one_worker'
check "and the one new worker only ($(($(runs) - before)) started)" [ "$(runs)" = $((before + 2)) ]
main=$(show MainPID) worker=$(last_run) before=$(runs)
inside systemctl stop "$unit"
check "a stop is still a stop" eval 'state_is inactive && gone "$main" "${worker% *}"'
sleep 1
check "and it stays stopped" eval 'state_is inactive && [ "$(runs)" = "$before" ]'

# Workers that the kernel does not ask as their supervisor dies: the unit's
# stop asks them, and the unit comes back.
touch "$root/var/log/zevuzizu-test-ends"
chmod 666 "$root/var/log/zevuzizu-test-ends"
for kind in "drop-root nobody dropped root" "borrow-ids root took an account's ids and root's back"; do
  read -r worker_mode user what <<<"$kind"
  step "a killed supervisor whose worker $what: the unit's stop asks it, and the unit comes back"
  mode "$worker_mode"
  before=$(runs)
  inside systemctl start "$unit"
  wait_runs $((before + 1))
  main=$(show MainPID) worker=$(last_run) restarts=$(show NRestarts)
  check "the worker runs as $user" eval "[ \"\$(inside ps -o user= -p ${worker% *})\" = $user ]"
  inside kill -KILL "$main"
  check "the worker is sent SIGINT" wait_for 10 ends sigint
  check "it ends by itself, not killed" wait_for 30 ends ended
  check "the unit comes back by itself, with a new worker" wait_for 30 back
  check "one supervisor, the PID file's, with one worker" eval 'main=$(show MainPID) && agree && one_worker'
  mode slow-int
  inside systemctl stop "$unit"
done

step "a worker that ignores SIGINT is killed at TimeoutStopSec"
mkdir -p "$root/etc/systemd/system/$unit.d"
printf '[Service]\nTimeoutStopSec=2\n' >"$root/etc/systemd/system/$unit.d/timeout.conf"
inside systemctl daemon-reload
mode ignore-int
before=$(runs)
inside systemctl start "$unit"
wait_runs $((before + 1))
main=$(show MainPID) worker=$(last_run)
timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl stop "$unit" || true
check "the stop ends in a timeout ($(show Result))" [ "$(show Result)" = timeout ]
check "the unit is failed" [ "$(show ActiveState)" = failed ]
check "nothing is left" gone "$main" "${worker% *}"
rm -r "$root/etc/systemd/system/$unit.d"
inside systemctl daemon-reload
inside systemctl reset-failed "$unit"
mode hold
before=$(runs)
inside systemctl start "$unit"
wait_runs $((before + 1))
check "the next start is clean" agree
inside systemctl stop "$unit"

step "give-up after six crashes in a row (about 30 s)"
mode segv
before=$(runs)
inside systemctl start "$unit"
gave_up=$(show MainPID)
check "the unit fails" wait_for 60 state_is failed
check "with Result=exit-code" [ "$(show Result)" = exit-code ]
check "and status 1" [ "$(show ExecMainStatus)" = 1 ]
six_workers_once() { [ "$(($(runs) - before))" = 6 ] && [ "$(show NRestarts)" = 0 ]; }
check "six workers, no restart of the unit" six_workers_once
inside systemctl reset-failed "$unit"

step "a worker that cannot be launched, 20 times"
inside rm /opt/velmorand/bin/velmorand
results=()
for round in $(seq 20); do
  status=0
  timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl start "$unit" 2>/dev/null || status=$?
  ((status != 124)) || die "start $round hung"
  wait_for 30 state_is failed || true
  results+=("$(show Result)")
  inside systemctl reset-failed "$unit"
done
outcomes=$(printf '%s\n' "${results[@]}" | sort | uniq -c | tr -s ' \n' ' ')
check "each try ends with Result=exit-code ($outcomes)" [ "$outcomes" = " 20 exit-code " ]
inside ln -s /usr/local/bin/zevuzizu-test-worker /opt/velmorand/bin/velmorand

step "the messages in the journal and in rsyslog's mail log"
# journalctl's JSON: PRIORITY, SYSLOG_FACILITY, SYSLOG_IDENTIFIER, SYSLOG_PID.
journal=$(inside journalctl -b -q -t Velmorand-ZEVUzizu -o json \
  --output-fields=PRIORITY,SYSLOG_FACILITY,SYSLOG_IDENTIFIER,SYSLOG_PID,MESSAGE)
in_journal() {  # in_journal PRIORITY PID|any TEXT
  local lines
  lines=$(grep -F "\"MESSAGE\":\"$3\"" <<<"$journal" | grep -F "\"PRIORITY\":\"$1\"" |
    grep -F '"SYSLOG_FACILITY":"2"' | grep -F '"SYSLOG_IDENTIFIER":"Velmorand-ZEVUzizu"' || true)
  [[ $2 == any ]] || lines=$(grep -F "\"SYSLOG_PID\":\"$2\"" <<<"$lines" || true)
  [[ -n $lines ]]
}
give_up="Exiting after 6 subsequent failed ZEVUzizu launch attempts (run time < 5 seconds)"
check "the journal: the crash notice, priority 5, facility mail, the supervisor's pid" \
  in_journal 5 "$gave_up" "ZEVUzizu SIGSEGV - restarting"
check "the journal: the give-up, priority 3" in_journal 3 "$gave_up" "$give_up"
check "the journal: the launch failure, priority 3" in_journal 3 any "Failed to launch ZEVUzizu (128 = 128)"
in_mail_log() { wait_for 10 grep -qF "Velmorand-ZEVUzizu[$1]: $2" "$root/var/log/mail.log"; }
check "rsyslog's mail.log: the crash notice with the supervisor's pid" in_mail_log "$gave_up" "ZEVUzizu SIGSEGV - restarting"
check "rsyslog's mail.log: the give-up" in_mail_log "$gave_up" "$give_up"
check "rsyslog: mail.notice for the crash" grep -qF "mail.notice Velmorand-ZEVUzizu[$gave_up]: ZEVUzizu SIGSEGV - restarting" \
  "$root/var/log/zevuzizu-test.log"
check "rsyslog: mail.err for the give-up" grep -qF "mail.err Velmorand-ZEVUzizu[$gave_up]: $give_up" \
  "$root/var/log/zevuzizu-test.log"

apt_get() { inside env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >>"$work/apt.log" 2>&1 || die "apt-get $*: $(tail -20 "$work/apt.log")"; }

step "the hardening keeps what a mail server does"
mode abilities
abilities=$root/var/log/zevuzizu-test-abilities
rm -f "$abilities"
inside systemctl start "$unit"
noted_all() { [[ -f $abilities ]] && (($(wc -l <"$abilities") == 8)); }
wait_for 30 noted_all || true
while read -r line; do
  check "the worker, under the unit: $line" [ "${line% ok}" != "$line" ]
done <"$abilities"
check "it noted all eight" noted_all
inside systemctl stop "$unit"
exposure() { inside systemd-analyze security "$1" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
# The same unit without the hardening, for comparison.
sed '/^Protect\|^Restrict\|^LockPersonality\|^CapabilityBoundingSet/d' "$root/lib/systemd/system/$unit" \
  >"$root/etc/systemd/system/zevuzizu-unhardened.service"
inside systemctl daemon-reload
before=$(exposure zevuzizu-unhardened.service) after=$(exposure "$unit")
echo "   systemd-analyze security: ${before:-?} without the hardening, ${after:-?} with it"
check "the hardening lowers the exposure" awk -v before="$before" -v after="$after" \
  'BEGIN { exit !(before != "" && after != "" && after + 0 < before + 0) }'
rm "$root/etc/systemd/system/zevuzizu-unhardened.service"
inside systemctl daemon-reload

step "a power loss: the PID file names systemd-journald"
mode hold
journald=$(inside systemctl show -P MainPID systemd-journald)
inside sh -c "echo $journald >/opt/velmorand/queue/pid"
before=$(runs)
timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl start "$unit" || true
check "the unit starts" state_is active
check "MainPID is the new supervisor" eval 'wait_runs $((before + 1)) && agree && [ "$(show MainPID)" != "$journald" ]'
check "journald is untouched" eval '[ "$(inside systemctl show -P MainPID systemd-journald)" = "$journald" ] &&
  [ "$(inside systemctl is-active systemd-journald)" = active ]'
inside systemctl stop "$unit"

step "the queue handed to a service account that locks its files"
inside useradd --system --no-create-home --shell /usr/sbin/nologin velmorand-test
inside sh -c 'echo 1 >/opt/velmorand/queue/pid && : >/opt/velmorand/queue/pid.lock && chown -R velmorand-test: /opt/velmorand'
# It holds a lock on every file in the queue directory, from before the
# start on, and on the new PID file after it.
hold_locks() {
  inside sh -c 'for file in /opt/velmorand/queue/*; do
    setpriv --reuid=velmorand-test --regid=velmorand-test --clear-groups flock -n "$file" sleep infinity &
  done'
}
hold_locks
before=$(runs)
timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl start "$unit" || true
check "systemctl start works" eval 'state_is active && wait_runs $((before + 1)) && agree'
hold_locks
timeout 60 nsenter -t "$leader" -m -u -i -p -C -- systemctl restart "$unit" || true
check "and so does a restart" eval 'state_is active && wait_runs $((before + 2)) && agree'
inside systemctl stop "$unit"
inside pkill -u velmorand-test || true
inside chown -R root: /opt/velmorand

step "an upgrade keeps an enabled unit enabled and running"
before=$(runs)
inside systemctl enable --now "$unit" 2>/dev/null
wait_runs $((before + 1))
main=$(show MainPID)
apt_get install "/root/$(basename "$upgrade")"
check "the unit is still enabled" [ "$(inside systemctl is-enabled "$unit")" = enabled ]
check "and running" state_is active
check "restarted on the new program" eval '[ "$(show MainPID)" != "$main" ] && wait_runs $((before + 2)) && agree'
check "which is the installed one" eval '[ "$(inside readlink "/proc/$(show MainPID)/exe")" = /opt/velmorand/bin/zevuzizu-watchdog ]'

step "policy-rc.d that says 101 keeps it from being restarted"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
main=$(show MainPID)
inside dpkg -i "/root/$(basename "$upgrade")" >>"$work/apt.log" 2>&1
check "the supervisor was not restarted" eval '[ "$(show MainPID)" = "$main" ] && state_is active'
rm "$root/usr/sbin/policy-rc.d"

step "a reboot with a stale PID file: the enabled unit starts at boot"
# A power loss: supervisor and worker gone without a word, the PID file
# left behind; by the next boot its id belongs to another process.
inside systemctl kill -s KILL "$unit"
wait_for 10 state_is failed || true
inside sh -c 'echo 1 >/opt/velmorand/queue/pid'
before=$(runs)
shut_down
boot
check "the unit is active after the boot" wait_for 30 state_is active
check "with a new supervisor, named by the PID file" eval 'wait_runs $((before + 1)) && agree'

step "removal, then purge, leave nothing"
apt_get remove zevuzizu-watchdog
check "removal stops the supervisor" [ "$(inside pgrep -c -x zevuzizu-watchd || true)" = 0 ]
check "the program is gone" inside test ! -e /opt/velmorand/bin/zevuzizu-watchdog
check "the queue directory is gone" inside test ! -e /opt/velmorand/queue
check "the lock is gone" inside test ! -e /run/zevuzizu-watchdog.lock
check "the state is gone" inside test ! -e /run/zevuzizu-watchdog.state
check "the unit is gone" inside test ! -e /lib/systemd/system/zevuzizu-watchdog.service
check "the manual page is gone" inside test ! -e /usr/share/man/man8/zevuzizu-watchdog.8.gz
check "systemd no longer knows the unit" eval '[ "$(inside systemctl show -P LoadState zevuzizu-watchdog.service)" = not-found ]'
apt_get purge zevuzizu-watchdog
check "dpkg keeps no trace of it" eval '! inside dpkg -s zevuzizu-watchdog >/dev/null 2>&1'
check "purge after enable leaves no link" \
  inside test ! -e /etc/systemd/system/multi-user.target.wants/zevuzizu-watchdog.service
check "/opt is still there" inside test -d /opt

if [[ -n $next_release ]]; then
  step "an upgrade to Debian 13: apt full-upgrade, then the package built for it"
  # It has the same name as the bookworm package.
  mkdir -p "$root/root/next"
  cp "$next_release" "$root/root/next/"
  mode hold
  apt_get install "/root/$(basename "$deb")"
  before=$(runs)
  inside systemctl enable --now "$unit" >/dev/null 2>&1
  wait_runs $((before + 1)) || die "no worker before the upgrade"
  # The release upgrade downloads from the machine's mirror: the
  # container shares the machine's network for it.
  shut_down
  network=()
  boot
  inside sh -c 'sed -i "s/\bbookworm\b/trixie/g" /etc/apt/sources.list'
  apt_get update
  apt_get -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold full-upgrade
  check "the root is Debian 13 now" inside grep -qx VERSION_CODENAME=trixie /etc/os-release
  apt_get install "/root/next/$(basename "$next_release")"
  # Its unit is in /usr/lib/systemd/system, where bookworm's was in /lib.
  check "the package is the one built for Debian 13" \
    eval 'inside dpkg -L zevuzizu-watchdog | grep -x "/usr/lib/systemd/system/$unit" >/dev/null'
  shut_down
  network=(--private-network)
  boot
  echo "   after the reboot: $(inside systemctl --version | head -1)"
  check "the unit is still enabled" [ "$(inside systemctl is-enabled "$unit")" = enabled ]
  check "and running" wait_for 30 state_is active
  check "from /usr/lib/systemd/system" [ "$(show FragmentPath)" = /usr/lib/systemd/system/$unit ]
  check "exactly one supervisor" [ "$(inside pgrep -c -x zevuzizu-watchd || true)" = 1 ]
  check "with exactly one worker" eval '[ "$(inside pgrep -c -P "$(show MainPID)")" = 1 ] && agree'
  lost=$(inside sh -c 'dpkg -L zevuzizu-watchdog | while read -r path; do [ -e "$path" ] || echo "$path"; done')
  check "no file of the package is lost${lost:+: $lost}" [ -z "$lost" ]
  inside systemctl stop "$unit"
fi

((failures == 0)) || die "$failures checks failed"
echo "system test: passed"
