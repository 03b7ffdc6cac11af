#!/usr/bin/env bash
# The Debian package as Debian's own tools see it:
#
# - two builds of this checkout, in two directories at two times, the first
#   running the tests and the second not (DEB_BUILD_OPTIONS=nocheck), give
#   the same bytes: the source package (its upstream tarball without
#   debian/, the Debian tarball, the .dsc) and the binary packages; and so
#   does a build of the source package unpacked elsewhere;
# - lintian finds no error and no warning in the source and the binary
#   packages (the product's layout is overridden, each tag with its reason);
#
# and, as root:
#
# - in a root where systemd is not PID 1: the package of a later commit
#   upgrades this one, and this one replaces it only as a downgrade;
#   install, a supervisor started by hand, removal (which stops it),
#   reinstall, a start (one supervisor),
#   purge (/opt still there, nothing of the package left); a supervisor
#   that outlives its removal and keeps what it holds; an install where
#   /opt was removed;
# - a chrootless install and purge (DPKG_ROOT) touch nothing of the running
#   system, and call neither systemctl nor deb-systemd-invoke on it.
#
#   tests/package_test.sh WORK-DIR
#
# Leaves the package in WORK-DIR/package, for the system test. Exits 77,
# after the first two checks, where the rest cannot run (not root, or no
# working device files for a chroot).
set -euo pipefail
work=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")
fail() { echo "package test: $*" >&2; exit 1; }
mkdir -p "$work"

echo "-- two builds of one commit"
rm -rf "$work/package" "$work/package-again"
"$source/scripts/package" "$work/package" >/dev/null
grep -E '^[0-9]+% tests passed' "$work/package/build.log" >/dev/null ||
  fail "the package build ran no tests: $(grep -E 'tests passed|dh_auto_test' "$work/package/build.log" | head -3)"
echo "   ok: the package build ran the tests: $(grep -E '^[0-9]+% tests passed' "$work/package/build.log")"
sleep 1.1  # another second for every clock that a build might read
DEB_BUILD_OPTIONS=nocheck "$source/scripts/package" "$work/package-again" >/dev/null
debs=("$work"/package/*.deb)
((${#debs[@]} == 2)) || fail "expected the package and its -dbgsym package, found: ${debs[*]##*/}"
dsc=$(ls "$work"/package/*.dsc)
built=("${debs[@]}" "$dsc" "$work"/package/*.orig.tar.gz "$work"/package/*.debian.tar.xz)
for file in "${built[@]}"; do
  cmp "$file" "$work/package-again/${file##*/}" || fail "${file##*/} differs between two builds"
done
echo "   ok: byte-identical (${built[*]##*/})"
rm -rf "$work/package-again"
deb=$(ls "$work"/package/zevuzizu-watchdog_*.deb)
if tar -tzf "$work"/package/*.orig.tar.gz | grep '^[^/]*/debian/' >/dev/null; then fail "the upstream tarball holds debian/"; fi
echo "   ok: the upstream tarball holds no debian/"

echo "-- the source package, unpacked elsewhere and built, gives the same bytes"
rm -rf "$work/unpacked"
mkdir "$work/unpacked"
dpkg-source -x "$dsc" "$work/unpacked/source" >/dev/null
(cd "$work/unpacked/source" &&
  DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage --build=binary --no-sign >"$work/unpacked/build.log" 2>&1) ||
  fail "the build of the unpacked source package failed: $(tail -20 "$work/unpacked/build.log")"
for file in "${debs[@]}"; do
  cmp "$file" "$work/unpacked/${file##*/}" || fail "${file##*/} differs from the one built from the unpacked source"
done
rm -rf "$work/unpacked"
echo "   ok: byte-identical"

echo "-- the package of a later commit has a later version"
# Two commits later than this checkout, which may hold changes of its own
# (a commit later already).
rm -rf "$work/newer"
git clone -q "$source" "$work/newer/source"
for _ in 1 2; do
  git -C "$work/newer/source" -c user.name=test -c user.email=test@velmorand.invalid commit -q --allow-empty \
    -m "A later commit"
done
DEB_BUILD_OPTIONS=nocheck "$work/newer/source/scripts/package" "$work/newer/package" >/dev/null
newer=$(ls "$work"/newer/package/zevuzizu-watchdog_*.deb)
older_version=$(dpkg-deb -f "$deb" Version) newer_version=$(dpkg-deb -f "$newer" Version)
dpkg --compare-versions "$newer_version" gt "$older_version" ||
  fail "the later commit's version $newer_version is not above $older_version"
echo "   ok: $newer_version > $older_version"

echo "-- lintian"
# Information tags are allowed; an error or a warning, overridden or not
# explained by the overrides file, fails.
findings=$(lintian --fail-on none "$dsc" "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true)
[[ -z $findings ]] || fail "lintian: $findings"
echo "   ok: no error, no warning, in the source package and the binary packages"

[[ ${ZW_TEST_NESTED:-0} != 1 ]] || { echo "SKIP: the lifecycle and the chrootless test: inside the fresh-root test, roots and containers of their own are left to the run outside"; exit 77; }
if ((EUID != 0)); then
  echo "SKIP: the lifecycle and the chrootless test need root"
  exit 77
fi
source "$here/debian_roots.sh"
device_files_work "$work" ||
  { echo "SKIP: device files do not work under $work (a nodev mount?): the chroot tests need them"; exit 77; }
for requirement in mmdebstrap:mmdebstrap unshare:util-linux; do
  command -v "${requirement%%:*}" >/dev/null || fail "${requirement%%:*} is not installed (Debian package ${requirement#*:})"
done
# A minimal root with procps, which the package needs (piuparts, in the
# releases test, starts from the same).
base=$(cached_root bookworm minbase) || fail "no bookworm root could be made"
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

root=$work/lifecycle
cleanup() { umount -R "$root/proc" 2>/dev/null || true; rm -rf "$root" "$TMPDIR"; }
trap cleanup EXIT

echo "-- a root where systemd is not PID 1"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp "$deb" "$root/root/package.deb"
cp "$newer" "$root/root/newer.deb"
cp "$here/lifecycle_body.sh" "$root/root/"
# The root's own PID namespace: whatever it leaves running ends with it.
# Its first process is a shell that runs the body, as a machine's init runs
# its scripts: the launchers that the body starts are not the first
# process's children, which a container's would be.
unshare --pid --fork --mount --mount-proc="$root/proc" chroot "$root" /bin/sh -c '/bin/sh /root/lifecycle_body.sh' ||
  fail "the lifecycle failed"

echo "-- a chrootless install and purge (DPKG_ROOT)"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
unshare --mount bash "$here/chrootless_body.sh" "$root" "$deb" || fail "the chrootless test failed"
echo "package test: passed"
