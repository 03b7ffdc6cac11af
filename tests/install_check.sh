#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks the tree: the
# program with its run-time search path, the queue directory, the manual
# page and the systemd unit.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$stage cmake --install "$build" >/dev/null

fail() { echo "install check: $*" >&2; exit 1; }
program=$stage/opt/velmorand/bin/zevuzizu-watchdog
[[ -x $program ]] || fail "no executable program at /opt/velmorand/bin"
[[ -d $stage/opt/velmorand/queue ]] || fail "no /opt/velmorand/queue"
cmp -s "$program" "$build/zevuzizu-watchdog" || fail "the installed program is not the tested one"
runpath=$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[[ $runpath == /opt/velmorand/libs ]] || fail "run-time search path is '$runpath'"
[[ -f $stage$prefix/share/man/man8/zevuzizu-watchdog.8 ]] || fail "no manual page under $prefix/share/man/man8"
# Under the prefix, or where the build was told (the Debian package: where
# the release's systemd keeps units).
unitdir=$(sed -n 's/^ZW_SYSTEMD_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ $unitdir == /* ]] || unitdir=$prefix/$unitdir
unit=$stage$unitdir/zevuzizu-watchdog.service
[[ -f $unit ]] || fail "no unit under $unitdir"
for line in Type=forking PIDFile=/opt/velmorand/queue/pid ExecStart=/opt/velmorand/bin/zevuzizu-watchdog \
            'ExecReload=/bin/kill -HUP $MAINPID' KillMode=mixed; do
  grep -qxF "$line" "$unit" || fail "the unit lacks '$line'"
done
grep -qx 'Restart=on-abnormal' "$unit" || fail "the unit does not bring a killed supervisor back, or restarts a give-up"
for line in SendSIGKILL=no ExecStopPost=/opt/velmorand/bin/zevuzizu-watchdog-finish-stop; do
  grep -qxF "$line" "$unit" || fail "the unit lacks '$line': a killed supervisor's worker gets no time to end"
done
[[ -x $stage/opt/velmorand/bin/zevuzizu-watchdog-finish-stop ]] || fail "no executable stop helper at /opt/velmorand/bin"
# The helper that the stop step, the init script and the prerm ask.
query=$stage/opt/velmorand/bin/zevuzizu-watchdog-query
[[ -x $query ]] || fail "no executable zevuzizu-watchdog-query at /opt/velmorand/bin"
"$query" supervisors >/dev/null || fail "zevuzizu-watchdog-query supervisors failed"
grep -qF /opt/velmorand/bin/zevuzizu-watchdog-query "$stage/opt/velmorand/bin/zevuzizu-watchdog-finish-stop" ||
  fail "the stop step does not ask the helper"
echo "install check: passed"
