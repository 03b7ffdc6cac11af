#!/usr/bin/env bash
# The build and the black-box tests in a fresh minimal root of another
# Debian release (trixie, Debian 13, with its own compiler), entered with
# bubblewrap: as root, and as an ordinary user (uid 65534), with warnings
# as errors.
#
#   tests/fresh_root_test.sh WORK-DIR SUITE
#
# Needs root; exits 77 where it cannot run. The root, with what the build
# needs, is kept in the cache (tests/debian_roots.sh).
set -euo pipefail
work=$(realpath -m "$1")
suite=$2
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")
fail() { echo "fresh root test: $*" >&2; exit 1; }

if ((EUID != 0)); then
  echo "SKIP: a fresh $suite root is made with mmdebstrap and entered as its root, which needs root here"
  exit 77
fi
command -v bwrap >/dev/null || fail "bwrap is not installed (Debian package bubblewrap)"
source "$here/debian_roots.sh"
rm -rf "$work"
mkdir -p "$work"
device_files_work "$work" ||
  { echo "SKIP: device files do not work under $work (a nodev mount?): mmdebstrap's roots need them"; exit 77; }
tarball=$(cached_root "$suite" devel)
root=$work/root
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
mkdir -p "$root/src"
tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$root/src" -xf -
chown -R 65534:65534 "$root/src"
# The sandbox of each test needs namespaces: bubblewrap keeps them usable.
enter=(bwrap --bind "$root" / --proc /proc --dev /dev --perms 1777 --tmpfs /tmp --tmpfs /run --ro-bind /sys /sys
       --unshare-pid --die-with-parent --setenv HOME /tmp --chdir /src)
compiler=$("${enter[@]}" g++ --version | head -1)
echo "   $compiler"

run() {  # run WHO BUILD-DIR [COMMAND-PREFIX...]
  local who=$1 dir=$2
  shift 2
  "${enter[@]}" "$@" sh -c "cmake -S . -B $dir -G Ninja -DZW_WERROR=ON >/dev/null && cmake --build $dir >/dev/null &&
    ctest --test-dir $dir -j 16 --no-tests=error" >"$work/ctest-$who.log" 2>&1 ||
    fail "as $who: $(grep -E 'Failed|FAILED|rror' "$work/ctest-$who.log" | head -10)"
  grep -q 'tests passed' "$work/ctest-$who.log" || fail "as $who: no test result"
  if grep -q 'Skipped' "$work/ctest-$who.log"; then fail "as $who, tests were skipped: $(grep Skipped "$work/ctest-$who.log")"; fi
  echo "   ok: as $who: $(grep -o '[0-9]*% tests passed.*' "$work/ctest-$who.log")"
}
run root build-root
run "an ordinary user" build-user setpriv --reuid=65534 --regid=65534 --clear-groups --
rm -rf "$work"
echo "fresh root test: passed"
