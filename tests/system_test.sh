#!/usr/bin/env bash
# The package under the init system and the logger that operators use:
# builds a minimal Debian root with systemd, dbus and rsyslog, boots it
# with systemd-nspawn, installs the Debian package with apt, puts a sample
# worker at the server's path, and drives the unit with systemctl; then
# upgrades the package, reboots the container and purges the package.
#
#   tests/system_test.sh BUILD-DIR PACKAGE-DIR [SUITE [NEXT-RELEASE-PACKAGE-DIR]]
#
# SUITE is the release of the container: bookworm (Debian 12, systemd
# 252; the default) or trixie (Debian 13, systemd 257). PACKAGE-DIR holds
# the package built for it: by scripts/package for bookworm, by sbuild for
# trixie. A later version, for the upgrade, is built beside it, the same
# way. With NEXT-RELEASE-PACKAGE-DIR (trixie's package, for a bookworm
# run), the root is at last upgraded to Debian 13, and to that package.
#
# Exits 77 with "SKIP: reason" where it cannot run (not root, no nspawn, no
# cgroups of its own). It runs in a mount namespace of its own with a
# private /run, and in cgroups of its own that it removes at the end, so
# that nothing of the container is left on the machine.
set -euo pipefail
build=$(realpath "$1")
packages=$(realpath "$2")
suite=${3:-bookworm}
next_release=()
[[ -n ${4:-} ]] && next_release=("$(ls "$(realpath "$4")"/zevuzizu-watchdog_*.deb)")
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }

[[ ${ZW_TEST_NESTED:-0} != 1 ]] || skip "the system test: inside the fresh-root test, containers of its own are left to the run outside"
((EUID == 0)) || skip "the system test boots a container, which needs root"
for requirement in mmdebstrap:mmdebstrap systemd-nspawn:systemd-container nsenter:util-linux \
                   dpkg-buildpackage:dpkg-dev; do
  command -v "${requirement%%:*}" >/dev/null ||
    skip "${requirement%%:*} is not installed (Debian package ${requirement#*:})"
done
source "$here/debian_roots.sh"
[[ -n $mirror ]] || skip "no apt mirror in the machine's sources to build a root from"

work=$build/system-test-$suite
mkdir -p "$work"

source "$here/container_cgroups.sh"
cleanup() {
  remove_container_cgroups
  rm -rf "$work/root" "$work/tmp" "$work/upgrade"
}
trap cleanup EXIT
container_cgroups zevuzizu-system-test

deb=$(ls "$packages"/zevuzizu-watchdog_*.deb)
# The same program under a later version: the upgrade.
# Its tests ran where the package was built.
DEB_BUILD_OPTIONS=nocheck "$here/../scripts/package" "$work/upgrade" "$(dpkg-deb -f "$deb" Version)+upgrade1" >/dev/null
if [[ $suite == bookworm ]]; then
  upgrade=$(ls "$work"/upgrade/zevuzizu-watchdog_*.deb)
else
  mkdir -p "$work/upgrade/$suite"
  (cd "$work/upgrade" && DEB_BUILD_OPTIONS=nocheck sbuild --profiles=nocheck --chroot-mode=unshare --dist="$suite" --chroot="$(cached_root "$suite" buildd)" \
    --no-run-lintian --no-run-piuparts --no-run-autopkgtest --build-dir="$work/upgrade/$suite" --nolog ./*.dsc) \
    >"$work/upgrade/sbuild.log" 2>&1 || { tail -20 "$work/upgrade/sbuild.log" >&2; exit 1; }
  upgrade=$(ls "$work/upgrade/$suite"/zevuzizu-watchdog_*.deb)
fi
tarball=$(cached_root "$suite" system) || exit 1

# The body runs in the cgroups made above, with a /run of its own.
body() {
  enter_container_cgroups
  exec unshare -m --propagation private bash "$here/system_test_body.sh" "$work" "$deb" "$upgrade" "$suite" "$tarball" "${next_release[@]}"
}
( body )
