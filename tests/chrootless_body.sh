#!/usr/bin/env bash
# A chrootless install and purge into another root, with DPKG_ROOT set, run
# in a mount namespace of its own by package_test.sh. Here the running
# system seems to run systemd and to have the product installed, and
# systemctl and deb-systemd-invoke only note their calls: the maintainer
# scripts must touch none of that.
#
#   chrootless_body.sh ROOT PACKAGE
set -euo pipefail
root=$1 deb=$2
mount --make-rprivate /
mount -t tmpfs tmpfs /opt
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system /opt/velmorand/queue /run/fake-bin
echo 1 >/opt/velmorand/queue/pid
: >/run/zevuzizu-watchdog.lock
: >/run/zevuzizu-watchdog.state
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>/run/calls\n' "$tool" >"/run/fake-bin/$tool"
  chmod 755 "/run/fake-bin/$tool"
done
export PATH=/run/fake-bin:$PATH
dpkg --root="$root" --force-script-chrootless --log=/dev/null -i "$deb" >/run/dpkg.log 2>&1 ||
  { cat /run/dpkg.log >&2; exit 1; }
[[ -x $root/opt/velmorand/bin/zevuzizu-watchdog ]] || { echo "chrootless: not installed into the root" >&2; exit 1; }
dpkg --root="$root" --force-script-chrootless --log=/dev/null -P zevuzizu-watchdog >>/run/dpkg.log 2>&1 ||
  { cat /run/dpkg.log >&2; exit 1; }
failures=0
check() {
  if "${@:2}"; then echo "   ok: $1"; else echo "   FAILED: $1" >&2; failures=$((failures + 1)); fi
}
check "the running system's PID file is left alone" [ "$(cat /opt/velmorand/queue/pid)" = 1 ]
check "and its lock" test -e /run/zevuzizu-watchdog.lock
check "and its state" test -e /run/zevuzizu-watchdog.state
check "neither systemctl nor deb-systemd-invoke was called ($(cat /run/calls 2>/dev/null | tr '\n' ';'))" \
  test ! -e /run/calls
check "the root's queue is gone" test ! -e "$root/opt/velmorand/queue"
check "the root's /opt is still there" test -d "$root/opt"
((failures == 0))
