#!/usr/bin/env bash
# Runs systemd-analyze verify on the unit in a private mount namespace, in
# which the built program stands at its installed path, the manual page
# that the unit names can be found, and /run is a tmpfs of its own: verify
# writes its state there, and the machine's /run may hold no systemd at all.
set -euo pipefail
build=$1 unit=$2 manpage=$3 helper=$4
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed (Debian package systemd)"; exit 77; }
command -v man >/dev/null || { echo "SKIP: man is not installed (Debian package man-db)"; exit 77; }
if ((EUID == 0)); then namespace=(unshare -m); else namespace=(unshare -Urm); fi
"${namespace[@]}" true 2>/dev/null || { echo "SKIP: no private mount namespace for the check"; exit 77; }
man=$(mktemp -d)
trap 'rm -rf "$man"' EXIT
mkdir "$man/man8"
cp "$manpage" "$man/man8/"
# Any complaint fails the check: systemd ignores what it cannot parse, and
# verify then still succeeds.
complaints=$(MANPATH=$man "${namespace[@]}" bash -euo pipefail -c '
  mount --make-rprivate /
  mount -t tmpfs tmpfs /opt
  mount -t tmpfs tmpfs /run
  mkdir -p /opt/velmorand/bin /opt/velmorand/queue
  cp "$1/zevuzizu-watchdog" "$3" /opt/velmorand/bin/
  systemd-analyze verify "$2" 2>&1' check "$build" "$unit" "$helper") || { echo "$complaints" >&2; exit 1; }
[[ -z $complaints ]] || { echo "$complaints" >&2; exit 1; }
echo "unit check: passed"
