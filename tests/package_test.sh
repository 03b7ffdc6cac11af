#!/usr/bin/env bash
# The Debian package as Debian's own tools see it:
#
# - two builds of this checkout, in two directories at two times, give the
#   same bytes;
# - lintian finds no error and no warning (the product's layout is
#   overridden, each tag with its reason);
#
# and, as root:
#
# - piuparts installs and purges it on a minimal Debian 12 base;
# - in a root where systemd is not PID 1: install, a supervisor started by
#   hand, removal (which stops it), reinstall, a start (one supervisor),
#   purge (/opt still there, nothing of the package left);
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
sleep 1.1  # another second for every clock that a build might read
"$source/scripts/package" "$work/package-again" >/dev/null
debs=("$work"/package/*.deb)
((${#debs[@]} == 2)) || fail "expected the package and its -dbgsym package, found: ${debs[*]##*/}"
for deb in "${debs[@]}"; do
  cmp "$deb" "$work/package-again/${deb##*/}" || fail "${deb##*/} differs between two builds"
done
echo "   ok: byte-identical (${debs[*]##*/})"
rm -rf "$work/package-again"
deb=$(ls "$work"/package/zevuzizu-watchdog_*.deb)

echo "-- lintian"
# Information tags are allowed; an error or a warning, overridden or not
# explained by the overrides file, fails.
findings=$(lintian --fail-on none "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true)
[[ -z $findings ]] || fail "lintian: $findings"
echo "   ok: no error, no warning"

if ((EUID != 0)); then
  echo "SKIP: piuparts, the lifecycle and the chrootless test need root"
  exit 77
fi
# The chroots below need device files that work where they are unpacked.
probe=$work/device-probe
rm -f "$probe"
if ! { mknod "$probe" c 1 3 2>/dev/null && echo >"$probe"; } 2>/dev/null; then
  rm -f "$probe"
  echo "SKIP: device files do not work under $work (a nodev mount?): piuparts and the chroot tests need them"
  exit 77
fi
rm -f "$probe"
for requirement in mmdebstrap:mmdebstrap piuparts:piuparts unshare:util-linux; do
  command -v "${requirement%%:*}" >/dev/null || fail "${requirement%%:*} is not installed (Debian package ${requirement#*:})"
done
source "$here/apt_sources.sh"
((${#sources[@]})) || fail "no apt sources to build a root from"
# One minimal root for piuparts and the lifecycle, kept for the next run;
# procps, which the package needs, is in it already.
base=$work/minbase.tar.gz
[[ -f $base ]] || mmdebstrap --quiet --variant=minbase --include=procps bookworm "$base" "${sources[@]}"
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

echo "-- piuparts"
mirror=$(sed -n 's/^URIs: *//p; s/^deb \[[^]]*\] \([^ ]*\) .*/\1/p; s/^deb \([^ []*\) .*/\1/p' "${sources[@]}" | head -1)
piuparts --basetgz="$base" --distribution=bookworm --mirror="$mirror main" --no-eatmydata "$deb" \
  >"$work/piuparts.log" 2>&1 || fail "piuparts: $(grep -E 'FAIL|ERROR' "$work/piuparts.log" | head -10)"
grep -q 'PASS: All tests' "$work/piuparts.log" || fail "piuparts did not pass: $(tail -5 "$work/piuparts.log")"
echo "   ok: $(grep -o 'PASS: All tests.*' "$work/piuparts.log")"

root=$work/lifecycle
cleanup() { umount -R "$root/proc" 2>/dev/null || true; rm -rf "$root" "$TMPDIR"; }
trap cleanup EXIT

echo "-- a root where systemd is not PID 1"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xzf "$base"
cp "$deb" "$root/root/package.deb"
cp "$here/lifecycle_body.sh" "$root/root/"
# The root's own PID namespace: whatever it leaves running ends with it.
unshare --pid --fork --mount --mount-proc="$root/proc" chroot "$root" /bin/sh /root/lifecycle_body.sh ||
  fail "the lifecycle failed"

echo "-- a chrootless install and purge (DPKG_ROOT)"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xzf "$base"
unshare --mount bash "$here/chrootless_body.sh" "$root" "$deb" || fail "the chrootless test failed"
echo "package test: passed"
