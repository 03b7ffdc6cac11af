#!/bin/sh
# The package's life in a root where systemd is not PID 1, run there by
# package_test.sh as PID 1 of a PID namespace of its own: install, a
# supervisor started by hand, removal, reinstall, another start, purge.
set -eu
# The caller's TMPDIR is no directory of this root.
export TMPDIR=/tmp
program=/opt/velmorand/bin/zevuzizu-watchdog
failures=0
check() {  # check DESCRIPTION COMMAND...
  what=$1
  shift
  if "$@"; then echo "   ok: $what"; else echo "   FAILED: $what" >&2; failures=$((failures + 1)); fi
}
# Live supervisors, and launchers, of the installed program.
supervisors() {
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$program" ] && echo "${exe%/exe}" | cut -d/ -f3
  done
  return 0
}
count() { supervisors | wc -l; }
# Orphans come to this process, PID 1: reap the ended ones.
reap() { wait 2>/dev/null || true; }
quietly() { "$@" >/tmp/lifecycle.log 2>&1 || { cat /tmp/lifecycle.log >&2; return 1; }; }

check "/opt is there before" test -d /opt

# The package of a later commit upgrades it, as apt sees it; the running
# supervisor is handled as on any upgrade without systemd: it runs on, and
# no second one starts. Going back is a downgrade, which apt refuses
# unasked.
version() { dpkg-query -W -f '${Version}' zevuzizu-watchdog; }
older=$(dpkg-deb -f /root/package.deb Version) newer=$(dpkg-deb -f /root/newer.deb Version)
quietly dpkg -i /root/package.deb
printf '#!/bin/sh\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
chmod 755 /opt/velmorand/bin/velmorand
$program
before_upgrade=$(supervisors)
(cd /root && quietly env DEBIAN_FRONTEND=noninteractive apt-get install -y ./newer.deb)
check "apt upgrades $older to the later commit's $newer" [ "$(version)" = "$newer" ]
check "whose files are in place" sh -c "zcat /usr/share/doc/zevuzizu-watchdog/changelog.Debian.gz | head -1 | grep -qF '($newer)'"
check "the running supervisor runs on" sh -c "[ \"\$(cat /opt/velmorand/queue/pid)\" = $before_upgrade ]"
status=0
$program 2>/tmp/lifecycle.err || status=$?
check "and no second one starts" [ "$status" = 1 ]
status=0
(cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y ./package.deb >/tmp/lifecycle.log 2>&1) || status=$?
check "apt does not go back to $older unasked" sh -c "[ $status != 0 ] && [ \"\$(dpkg-query -W -f '\${Version}' zevuzizu-watchdog)\" = '$newer' ]"
(cd /root && quietly env DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades ./package.deb)
check "but does with --allow-downgrades" [ "$(version)" = "$older" ]
quietly dpkg -P zevuzizu-watchdog
reap
check "purge stops that supervisor, of the replaced program" sh -c "! kill -0 $before_upgrade 2>/dev/null"
quietly dpkg -i /root/package.deb
# A stand-in for the server: it dies of the SIGINT that stops it.
printf '#!/bin/sh\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
chmod 755 /opt/velmorand/bin/velmorand

$program
first=$(supervisors)
check "a supervisor started by hand runs" [ "$(count)" = 1 ]
check "the PID file names it" [ "$(cat /opt/velmorand/queue/pid)" = "$first" ]
quietly dpkg -r zevuzizu-watchdog
reap
check "removal stops it" [ "$(count)" = 0 ]
check "and its worker" [ -z "$(pgrep -x sleep || true)" ]
check "removal leaves no PID file" test ! -e /opt/velmorand/queue/pid
check "nor a lock" test ! -e /run/zevuzizu-watchdog.lock
check "nor a state" test ! -e /run/zevuzizu-watchdog.state

quietly dpkg -i /root/package.deb
$program
check "after a reinstall and a start, exactly one supervisor runs" [ "$(count)" = 1 ]
check "with exactly one worker" [ "$(pgrep -c -x sleep || true)" = 1 ]
check "which the PID file names" [ "$(cat /opt/velmorand/queue/pid)" = "$(supervisors)" ]

quietly dpkg -P zevuzizu-watchdog
reap
check "purge stops it" [ "$(count)" = 0 ]
check "dpkg knows the package no more" sh -c '! dpkg -s zevuzizu-watchdog >/dev/null 2>&1'
for path in $program /opt/velmorand/queue /run/zevuzizu-watchdog.lock /run/zevuzizu-watchdog.worker /run/zevuzizu-watchdog.state \
            /lib/systemd/system/zevuzizu-watchdog.service \
            /usr/share/man/man8/zevuzizu-watchdog.8.gz /usr/share/doc/zevuzizu-watchdog; do
  check "purge leaves no $path" test ! -e "$path"
done
# The init script, as sysvinit's service runs it: registered, not enabled;
# each action does what it says, with LSB's exit statuses.
quietly dpkg -i /root/package.deb
printf '#!/bin/sh\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
chmod 755 /opt/velmorand/bin/velmorand
script=/etc/init.d/zevuzizu-watchdog
runs() {  # runs STATUS ACTION: the script's ACTION ends with STATUS
  status=0
  $script "$2" >/tmp/lifecycle.log 2>&1 || status=$?
  reap
  [ "$status" = "$1" ] || { echo "   $script $2: status $status" >&2; cat /tmp/lifecycle.log >&2; return 1; }
}
check "the init script is registered for every runlevel" test -e /etc/rc2.d/K01zevuzizu-watchdog
check "but not enabled" sh -c '! ls /etc/rc[2-5].d/S*zevuzizu-watchdog 2>/dev/null'
check "status says not running (3)" runs 3 status
check "start (0)" runs 0 start
check "starts one supervisor" [ "$(count)" = 1 ]
first=$(supervisors)
check "status says running (0)" runs 0 status
check "with the supervisor's line" grep -qE "zevuzizu-watchdog is running \(PID $first\): running worker PID [0-9]+, for [0-9]+ s; 1 worker started, 0 short runs in a row" /tmp/lifecycle.log
check "start again (0)" runs 0 start
check "leaves that one supervisor alone" [ "$(supervisors)" = "$first" ]
worker=$(pgrep -x sleep)
check "reload (0)" runs 0 reload
for _ in $(seq 100); do [ -n "$(pgrep -x sleep)" ] && [ "$(pgrep -x sleep)" != "$worker" ] && break; sleep 0.1; done
check "has a new worker started" sh -c "[ -n \"\$(pgrep -x sleep)\" ] && [ \"\$(pgrep -x sleep)\" != $worker ]"
check "by the same supervisor" [ "$(supervisors)" = "$first" ]
check "restart (0)" runs 0 restart
check "replaces the supervisor" [ "$(count)" = 1 ]
check "by a new one" [ "$(supervisors)" != "$first" ]
check "stop (0)" runs 0 stop
check "ends the supervisor" [ "$(count)" = 0 ]
check "and its worker" [ -z "$(pgrep -x sleep || true)" ]
check "status says not running again (3)" runs 3 status
check "with how the last supervisor ended" grep -qE "zevuzizu-watchdog is not running; its last supervisor \(PID [0-9]+\) stopped [0-9]+ s ago; 1 worker started, 0 short runs in a row; the last one was killed by signal 2 \(SIGINT\) after a stop request" /tmp/lifecycle.log
check "reload of none fails (7)" runs 7 reload
check "stop of none (0)" runs 0 stop
# A worker whose supervisor is killed, and which the kernel may not have
# asked to end: one that dropped root, or one that took an account's ids
# and took root's back, as local delivery does. The stop asks it, once,
# and waits for it to end.
for kind in "drops root" "takes an account's ids and root's back"; do
  case $kind in
  "drops root") ids='$( = 65534; $) = "65534 65534"; $< = 65534; $> = 65534;' ;;
  *) ids='$> = 65534; $> = 0;' ;;
  esac
  cat >/opt/velmorand/bin/velmorand <<WORKER
#!/bin/sh
exec perl -e '$ids
  \$SIG{INT} = sub { open(my \$f, ">>", "/tmp/asked"); print \$f "SIGINT\\n"; exit 0 };
  open(my \$f, ">", "/tmp/changed"); close \$f; sleep 1 while 1'
WORKER
  rm -f /tmp/asked /tmp/changed
  check "start of a worker that $kind (0)" runs 0 start
  for _ in $(seq 100); do [ -e /tmp/changed ] && break; sleep 0.1; done
  kill -KILL "$(supervisors)"
  reap
  read -r up _ </proc/uptime
  started=${up%.*}
  check "stop once its supervisor was killed (0)" runs 0 stop
  read -r up _ </proc/uptime
  waited=$((${up%.*} - started))
  check "asks that worker once" [ "$(cat /tmp/asked 2>/dev/null)" = SIGINT ]
  check "and ends once it has ended (${waited} s)" sh -c "[ $waited -lt 60 ] && [ -z \"\$(pgrep -x perl || true)\" ]"
done

# The script's statuses as LSB gives them: a failure is never reported as
# success, and an ordinary user, who cannot tell root's supervisor or start
# and stop it, gets 4.
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
user_runs() {  # user_runs STATUS ACTION: as an ordinary user
  status=0
  as_user $script "$2" >/tmp/lifecycle.log 2>&1 || status=$?
  [ "$status" = "$1" ] || { echo "   $script $2 as a user: status $status" >&2; cat /tmp/lifecycle.log >&2; return 1; }
}
chmod 644 /opt/velmorand/bin/velmorand
check "start where the server cannot be executed fails (1)" runs 1 start
check "and says why" grep -q "failed to launch a worker (Permission denied)" /tmp/lifecycle.log
check "and leaves no supervisor" [ "$(count)" = 0 ]
check "restart there fails too (1)" runs 1 restart
check "as a user, status of none says not running (3)" user_runs 3 status
printf '#!/bin/sh\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
chmod 755 /opt/velmorand/bin/velmorand
check "start (0)" runs 0 start
first=$(supervisors)
check "as a user, status while root's runs says so (0)" user_runs 0 status
check "with the supervisor's line" grep -qE "zevuzizu-watchdog is running \(PID $first\): running worker PID [0-9]+, for [0-9]+ s; 1 worker started, 0 short runs in a row" /tmp/lifecycle.log
for action in start stop restart reload; do
  check "as a user, $action while root's runs cannot be done (4)" user_runs 4 $action
done
check "root's supervisor is left alone" [ "$(supervisors)" = "$first" ]
check "stop (0)" runs 0 stop

# A worker that ignores its SIGINT: the stop kills it once its 90 s have
# passed, as the unit's stop does, says so, and is no clean stop.
printf '#!/bin/sh\ntrap "" INT\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
check "start of a worker that ignores SIGINT (0)" runs 0 start
check "a stop that has to kill it fails (1)" runs 1 stop
check "and says what it did" grep -q "did not end within 90 s of its SIGINT and was killed with SIGKILL" /tmp/lifecycle.log
reap
check "and leaves no supervisor" [ "$(count)" = 0 ]
check "nor its worker" sh -c '[ -z "$(pgrep -x sleep || true)" ]'
printf '#!/bin/sh\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand

# The queue directory's account runs a copy of its own, with a /run that it
# can write, and names it in the PID file: it is not root's supervisor to
# any script, which starts root's beside it, and never signals it.
chown 65534:65534 /opt/velmorand/queue
rm -f /opt/velmorand/queue/pid.lock
# Its root is no mount point here: leave the propagation as it is.
unshare --mount --propagation unchanged sh -c 'mount -t tmpfs -o mode=1777 tmpfs /run &&
  exec setpriv --reuid=65534 --regid=65534 --clear-groups /opt/velmorand/bin/zevuzizu-watchdog' </dev/null >/dev/null 2>&1
copy=$(cat /opt/velmorand/queue/pid)
check "another account's copy runs and names itself in the PID file" sh -c "kill -0 $copy && [ \"\$(stat -c %u /proc/$copy)\" = 65534 ]"
check "status does not take it for root's (3)" runs 3 status
check "start runs root's supervisor (0)" runs 0 start
root_supervisor=$(cat /opt/velmorand/queue/pid)
check "which the PID file names now" sh -c "[ \"\$(stat -c %u /proc/$root_supervisor)\" = 0 ]"
check "stop (0)" runs 0 stop
check "stops root's" sh -c "! kill -0 $root_supervisor 2>/dev/null"
check "and leaves the copy alone" kill -0 "$copy"
read -r up _ </proc/uptime
started=${up%.*}
cp /var/lib/dpkg/info/zevuzizu-watchdog.prerm /tmp/prerm
quietly /tmp/prerm remove
read -r up _ </proc/uptime
waited=$((${up%.*} - started))
check "the prerm does not wait for the copy (${waited} s)" [ "$waited" -lt 20 ]
check "nor signal it" kill -0 "$copy"
kill -TERM "$copy"
for _ in $(seq 100); do kill -0 "$copy" 2>/dev/null || break; reap; sleep 0.1; done
reap
check "which ends when its account stops it" sh -c "! kill -0 $copy 2>/dev/null && [ -z \"\$(pgrep -x sleep || true)\" ]"
chown 0:0 /opt/velmorand/queue
rm -f /opt/velmorand/queue/pid /opt/velmorand/queue/pid.lock
printf '#!/bin/sh\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
quietly update-rc.d zevuzizu-watchdog enable
check "enabled, it starts in runlevels 2 to 5" sh -c 'for l in 2 3 4 5; do ls /etc/rc$l.d/S*zevuzizu-watchdog >/dev/null || exit 1; done'
quietly dpkg -P zevuzizu-watchdog
check "purge takes the script and its links" sh -c "[ ! -e $script ] && ! ls /etc/rc?.d/*zevuzizu-watchdog 2>/dev/null"

# A supervisor that outlives its removal: its worker ignores SIGINT, and
# its PID file is gone. Removal and purge find it by its lock, and leave
# what it holds; no second supervisor can start beside it.
printf '#!/bin/sh\ntrap "" INT\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
quietly dpkg -i /root/package.deb
$program
stubborn=$(supervisors)
rm /opt/velmorand/queue/pid
# Supervisors of the installed program and of the removed one.
every_supervisor() {
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in
    "$program" | "$program (deleted)") echo "${exe%/exe}" | cut -d/ -f3 ;;
    esac
  done
  return 0
}
read -r up _ </proc/uptime
started=${up%.*}
dpkg -r zevuzizu-watchdog >/tmp/lifecycle.log 2>&1 || { cat /tmp/lifecycle.log >&2; false; }
read -r up _ </proc/uptime
waited=$((${up%.*} - started))
check "removal waits 30 s for it (${waited} s)" sh -c "[ $waited -ge 29 ] && [ $waited -le 40 ]"
check "and says that it still runs" grep -q "supervisor $stubborn still runs" /tmp/lifecycle.log
check "it still runs after the removal" [ "$(every_supervisor)" = "$stubborn" ]
check "its lock is left in place" test -e /run/zevuzizu-watchdog.lock
quietly dpkg -P zevuzizu-watchdog
check "purge leaves its lock too" test -e /run/zevuzizu-watchdog.lock
quietly dpkg -i /root/package.deb
status=0
$program 2>/tmp/lifecycle.err || status=$?
check "a start beside it is refused" [ "$status" = 1 ]
check "naming it" [ "$(cat /tmp/lifecycle.err)" = "ZEVUzizu already running (PID $stubborn)" ]
check "so one supervisor runs, never two" [ "$(every_supervisor)" = "$stubborn" ]
check "with one worker" [ "$(pgrep -c -x sleep || true)" = 1 ]
# Its worker ends; it acts on the removal's stop.
pkill -KILL -x sleep
for _ in $(seq 100); do [ -z "$(every_supervisor)" ] && break; reap; sleep 0.1; done
reap
check "once its worker ends, it stops" [ -z "$(every_supervisor)" ]
printf '#!/bin/sh\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
$program
check "then a start brings exactly one supervisor" [ "$(count)" = 1 ]
quietly dpkg -P zevuzizu-watchdog
reap
check "which purge stops" [ -z "$(every_supervisor)" ]
check "and whose lock purge removes" test ! -e /run/zevuzizu-watchdog.lock

# A worker that outlives its killed supervisor (it ignores SIGINT): removal
# keeps the lock file that records it, so that the next start, after a
# reinstall, waits for it instead of running a second worker beside it.
quietly dpkg -i /root/package.deb
printf '#!/bin/sh\ntrap "" INT\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
$program
orphan=$(pgrep -x sleep)
kill -KILL "$(supervisors)"
reap
quietly dpkg -r zevuzizu-watchdog
check "removal keeps the lock that records a worker outliving its supervisor" test -e /run/zevuzizu-watchdog.lock
check "and the record's copy" test -e /run/zevuzizu-watchdog.worker
quietly dpkg -i /root/package.deb
$program
sleep 1
check "so the next start runs no second worker beside it" [ "$(pgrep -x sleep)" = "$orphan" ]
printf '#!/bin/sh\nexec sleep infinity\n' >/opt/velmorand/bin/velmorand
kill -KILL "$orphan"
for _ in $(seq 100); do [ -n "$(pgrep -x sleep)" ] && [ "$(pgrep -x sleep)" != "$orphan" ] && break; reap; sleep 0.1; done
check "and starts its own once that one has ended" sh -c "[ -n \"\$(pgrep -x sleep)\" ] && [ \"\$(pgrep -x sleep)\" != $orphan ]"
quietly dpkg -P zevuzizu-watchdog
reap
check "which purge stops" [ "$(count)" = 0 ]
check "taking the lock with it" test ! -e /run/zevuzizu-watchdog.lock
check "and the record's copy" test ! -e /run/zevuzizu-watchdog.worker

# A FIFO, or a link to /dev/zero, at the PID path, as an account that can
# write the queue directory may leave there: removal and purge read no
# more of it than a plain file's first bytes, and finish.
for odd in fifo zero; do
  quietly dpkg -i /root/package.deb
  $program
  rm /opt/velmorand/queue/pid
  case $odd in
  fifo) mkfifo /opt/velmorand/queue/pid ;;
  zero) ln -s /dev/zero /opt/velmorand/queue/pid ;;
  esac
  read -r up _ </proc/uptime
  started=${up%.*}
  quietly timeout 60 dpkg -r zevuzizu-watchdog
  reap
  check "with a $odd at the PID path, removal stops the supervisor" [ "$(count)" = 0 ]
  quietly timeout 60 dpkg -P zevuzizu-watchdog
  read -r up _ </proc/uptime
  waited=$((${up%.*} - started))
  check "and removal and purge finish within their 30 s ($waited s)" [ "$waited" -lt 30 ]
  check "purge leaves no queue directory" test ! -e /opt/velmorand/queue
done

# Holders that the scripts cannot name: /proc/locks shows nothing (hidden
# under an empty file, and no PID file to go by), or the scripts run in a
# PID namespace of their own, where the supervisor is not. The kernel
# still says that the lock is held: it is kept, with the PID file, and the
# removal says so.
for hidden in locks namespace; do
  quietly dpkg -i /root/package.deb
  $program
  running=$(supervisors)
  case $hidden in
  locks)
    rm /opt/velmorand/queue/pid
    mount --bind /dev/null /proc/locks
    dpkg -r zevuzizu-watchdog >/tmp/lifecycle.log 2>&1 || true
    umount /proc/locks
    ;;
  namespace)
    # Its root is no mount point here: leave the propagation as it is.
    unshare --pid --fork --mount --propagation unchanged --mount-proc dpkg -r zevuzizu-watchdog >/tmp/lifecycle.log 2>&1 || true
    check "the PID file is kept" test -e /opt/velmorand/queue/pid
    ;;
  esac
  check "with $hidden hidden, removal finishes" sh -c '! dpkg -s zevuzizu-watchdog 2>/dev/null | grep -q "^Status: install ok installed"'
  check "it keeps the lock" test -e /run/zevuzizu-watchdog.lock
  check "and says why" grep -q "zevuzizu-watchdog.lock is held by a process that cannot be named here" /tmp/lifecycle.log
  check "the supervisor still runs" [ "$(every_supervisor)" = "$running" ]
  quietly dpkg -i /root/package.deb
  status=0
  $program 2>/tmp/lifecycle.err || status=$?
  check "a start beside it is refused" [ "$status" = 1 ]
  kill -TERM "$running"
  for _ in $(seq 100); do [ -z "$(every_supervisor)" ] && break; reap; sleep 0.1; done
  reap
  quietly dpkg -P zevuzizu-watchdog
  check "once it has ended, purge removes the lock" test ! -e /run/zevuzizu-watchdog.lock
done

rm /opt/velmorand/bin/velmorand
rmdir /opt/velmorand/bin /opt/velmorand
check "/opt is still there" test -d /opt

# A machine whose /opt was removed: the install makes it again, and the
# purge still leaves it.
rmdir /opt
quietly dpkg -i /root/package.deb
check "an install where /opt is missing puts the program in place" test -x $program
quietly dpkg -P zevuzizu-watchdog
check "and its purge leaves /opt" test -d /opt
[ "$failures" = 0 ] || { echo "lifecycle: $failures checks failed" >&2; exit 1; }
