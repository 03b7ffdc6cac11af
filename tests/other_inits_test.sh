#!/usr/bin/env bash
# The package where systemd does not run the machine: a minimal Debian root
# with sysvinit-core, booted with systemd-nspawn, in which the init script,
# enabled, brings the watchdog up at boot; then reload, stop, start and
# removal through it. Then the launcher as a container's first process:
# nspawn runs it as PID 1 of the same root, not booted, and stops it from
# outside with SIGTERM, as a container runtime does.
#
#   tests/other_inits_test.sh WORK-DIR PACKAGE-DIR [SUITE]
#
# Exits 77 with "SKIP: reason" where it cannot run (not root, no nspawn, no
# cgroups of its own). It runs in a mount namespace of its own with a
# private /run, and in cgroups of its own that it removes at the end.
set -euo pipefail
work=$(realpath -m "$1")
packages=$(realpath "$2")
suite=${3:-bookworm}
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }

if [[ ${ZW_OTHER_INITS_BODY:-} != 1 ]]; then
  [[ ${ZW_TEST_NESTED:-0} != 1 ]] || skip "booting a container: inside the fresh-root test, containers are left to the run outside"
  ((EUID == 0)) || skip "booting a container needs root"
  for requirement in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container nsenter:util-linux; do
    command -v "${requirement%%:*}" >/dev/null ||
      skip "${requirement%%:*} is not installed (Debian package ${requirement#*:})"
  done
  source "$here/debian_roots.sh"
  [[ -n $mirror ]] || skip "no apt mirror in the machine's sources to build a root from"
  mkdir -p "$work"
  source "$here/container_cgroups.sh"
  cleanup() {
    remove_container_cgroups
    rm -rf "$work/root"
  }
  trap cleanup EXIT
  container_cgroups zevuzizu-other-inits
  tarball=$(cached_root "$suite" sysvinit) || exit 1
  deb=$(ls "$packages"/zevuzizu-watchdog_*.deb)
  body() {
    enter_container_cgroups
    ZW_OTHER_INITS_BODY=1 exec unshare -m --propagation private bash "$0" "$work" "$packages" "$suite" "$tarball" "$deb"
  }
  ( body )
  exit
fi

# The body, in a mount namespace of its own.
tarball=$4 deb=$5
root=$work/root
mount -t tmpfs tmpfs /run
failures=0
step() { echo "-- $*"; }
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "   ok: $1"; else echo "   FAILED: $1" >&2; failures=$((failures + 1)); fi
}
die() { echo "other inits test: $*" >&2; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  until "${@:2}"; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}

step "a minimal $suite root with sysvinit-core, and the package installed, its init script enabled"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp "$deb" "$root/root/package.deb"
# Nothing may start on this machine while the package is installed here.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
chroot "$root" dpkg -i /root/package.deb >"$work/dpkg.log" 2>&1 || die "dpkg -i: $(tail -5 "$work/dpkg.log")"
rm "$root/usr/sbin/policy-rc.d"
# The worker notes each start, and each SIGINT it dies of, with its id.
cat >"$root/opt/velmorand/bin/velmorand" <<'EOF'
#!/bin/sh
echo "$$ start" >>/var/log/zevuzizu-test-runs
sleep infinity &
child=$!
trap 'echo "$$ sigint" >>/var/log/zevuzizu-test-runs; kill $child; exit 0' INT
wait
EOF
chmod 755 "$root/opt/velmorand/bin/velmorand"
chroot "$root" update-rc.d zevuzizu-watchdog enable >/dev/null
check "the init script starts in runlevel 2" sh -c "ls $root/etc/rc2.d/S*zevuzizu-watchdog >/dev/null"

source "$here/container_cgroups.sh"
# The container's PID 1, a descendant of our nspawn, running COMMAND.
find_leader() {  # find_leader COMMAND
  local pid
  for _ in $(seq 300); do
    for pid in $(pgrep -x "$1" || true); do
      [[ $(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null) == 1 ]] && descends "$pid" "$nspawn" &&
        { leader=$pid; return 0; }
    done
    sleep 0.1
  done
  return 1
}
nspawn= leader=
inside() { nsenter -t "$leader" -m -u -i -p -- env -u TMPDIR "$@"; }
stop_container() {
  [[ -n $nspawn ]] || return 0
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  nspawn=
}
trap stop_container EXIT
runs() { if [[ -f $root/var/log/zevuzizu-test-runs ]]; then grep -c ' start$' "$root/var/log/zevuzizu-test-runs"; else echo 0; fi; }
at_least_runs() { (($(runs) >= $1)); }
supervisor_count() { inside sh -c 'n=0; for e in /proc/[0-9]*/exe; do [ "$(readlink $e 2>/dev/null)" = /opt/velmorand/bin/zevuzizu-watchdog ] && n=$((n + 1)); done; echo $n'; }
workers() { inside pgrep -c -x sleep || true; }
no_watchdog() { [ "$(supervisor_count)" = 0 ] && [ "$(workers)" = 0 ]; }
service() {  # service STATUS ACTION: the init script's ACTION ends with STATUS
  local status=0
  inside service zevuzizu-watchdog "$2" >"$work/service.log" 2>&1 || status=$?
  [[ $status == "$1" ]] || { echo "   service zevuzizu-watchdog $2: status $status: $(cat "$work/service.log")" >&2; return 1; }
}

step "boot it with systemd-nspawn: sysvinit as PID 1"
systemd-nspawn --quiet -D "$root" --register=no --keep-unit --private-network --console=pipe -b \
  >"$work/console.log" 2>&1 &
nspawn=$!
find_leader init || die "the container did not boot: $(tail -20 "$work/console.log")"
echo "   booted: $(inside cat /proc/1/comm), $(chroot "$root" dpkg-query -W -f '${Package} ${Version}' sysvinit-core)"
check "the watchdog comes up at boot with its worker" wait_for 60 at_least_runs 1
check "one supervisor runs" [ "$(supervisor_count)" = 1 ]
check "status says running (0)" service 0 status
check "with the supervisor's line" grep -qE "zevuzizu-watchdog is running \(PID [0-9]+\): running worker PID [0-9]+, for [0-9]+ s; 1 worker started, 0 short runs in a row" "$work/service.log"
check "reload (0)" service 0 reload
check "brings a new worker" wait_for 30 at_least_runs 2
check "the first worker was asked with SIGINT" grep -q "^$(awk 'NR == 1 { print $1 }' "$root/var/log/zevuzizu-test-runs") sigint$" \
  "$root/var/log/zevuzizu-test-runs"
check "stop (0)" service 0 stop
check "ends the supervisor and its worker" no_watchdog
check "status says not running (3)" service 3 status
check "with how the last supervisor ended" grep -qE "zevuzizu-watchdog is not running; its last supervisor \(PID [0-9]+\) stopped [0-9]+ s ago; 2 workers started" "$work/service.log"
check "start (0)" service 0 start
check "starts one supervisor again" [ "$(supervisor_count)" = 1 ]
check "start again (0)" service 0 start
check "with still one supervisor and one worker" sh -c "[ $(supervisor_count) = 1 ] && [ $(workers) = 1 ]"
inside env DEBIAN_FRONTEND=noninteractive dpkg -r zevuzizu-watchdog >"$work/remove.log" 2>&1 ||
  die "removal failed: $(tail -5 "$work/remove.log")"
check "removal leaves nothing running" no_watchdog
check "and no PID file" test ! -e "$root/opt/velmorand/queue/pid"
stop_container

step "the launcher as a container's first process, under systemd-nspawn, not booted"
chroot "$root" dpkg -i /root/package.deb >"$work/dpkg.log" 2>&1 || die "dpkg -i: $(tail -5 "$work/dpkg.log")"
chroot "$root" update-rc.d zevuzizu-watchdog disable >/dev/null 2>&1
rm -f "$root/var/log/zevuzizu-test-runs"
# nspawn passes its SIGTERM on to the container's PID 1, as a runtime's
# stop does.
systemd-nspawn --quiet -D "$root" --register=no --keep-unit --private-network --console=pipe --kill-signal=SIGTERM \
  /opt/velmorand/bin/zevuzizu-watchdog >"$work/pid1.log" 2>&1 &
nspawn=$!
find_leader zevuzizu-watchd || die "the launcher did not start as PID 1: $(cat "$work/pid1.log")"
check "its worker starts" wait_for 30 at_least_runs 1
sleep 2
check "and the launcher stays, as the container's init" kill -0 "$leader"
check "with one supervisor and one worker" sh -c "[ $(supervisor_count) = 2 ] && [ $(workers) = 1 ]"
kill -TERM "$nspawn"
status=0
wait_for 30 sh -c "! kill -0 $nspawn 2>/dev/null" || status=timeout
[[ $status == timeout ]] || { wait "$nspawn" || status=$?; }
nspawn=
check "a stop from outside ends the container with status 0 (status $status)" [ "$status" = 0 ]
check "after the worker was asked with SIGINT" grep -q ' sigint$' "$root/var/log/zevuzizu-test-runs"

((failures == 0)) || die "$failures checks failed"
echo "other inits test: passed"
