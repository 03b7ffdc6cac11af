#!/usr/bin/env bash
# The source package as Debian's clean-chroot tools see it, for each
# supported release (bookworm, Debian 12; trixie, Debian 13):
#
# - sbuild builds it in a clean chroot of the release (unshare mode, no
#   daemon), which proves the Build-Depends complete, and the unit lands
#   where that release's systemd keeps units;
# - lintian of the release finds no error and no warning in the source
#   package and in the binary packages built for it;
# - piuparts installs and purges the package on a minimal root of the
#   release;
# - autopkgtest runs debian/tests in a trixie testbed (unshare).
#
#   tests/releases_test.sh WORK-DIR PACKAGE-DIR
#
# PACKAGE-DIR holds what scripts/package made: the .dsc and its tarballs.
# Needs root; exits 77 where it cannot run. The chroot tarballs are kept
# in the cache (README: "The cache"), and made anew once a week.
set -euo pipefail
work=$(realpath -m "$1")
packages=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "releases test: $*" >&2; exit 1; }
suites=(bookworm trixie)

[[ ${ZW_TEST_NESTED:-0} != 1 ]] || { echo "SKIP: sbuild, piuparts and autopkgtest: inside the fresh-root test, roots and containers of their own are left to the run outside"; exit 77; }
if ((EUID != 0)); then
  echo "SKIP: sbuild, piuparts and autopkgtest in their chroots need root here"
  exit 77
fi
for requirement in mmdebstrap:mmdebstrap sbuild:sbuild piuparts:piuparts autopkgtest:autopkgtest \
                   newuidmap:uidmap unshare:util-linux; do
  command -v "${requirement%%:*}" >/dev/null || fail "${requirement%%:*} is not installed (Debian package ${requirement#*:})"
done
dsc=$(ls "$packages"/*.dsc)
source "$here/debian_roots.sh"
rm -rf "$work"
mkdir -p "$work"
device_files_work "$work" ||
  { echo "SKIP: device files do not work under $work (a nodev mount?): the chroots need them"; exit 77; }
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

# The unshare modes map ids through newuidmap, which needs a subordinate
# range for root.
for file in /etc/subuid /etc/subgid; do
  grep -q '^root:' "$file" 2>/dev/null || echo 'root:200000:65536' >>"$file"
done

for suite in "${suites[@]}"; do
  echo "-- $suite: sbuild in a clean chroot"
  buildd=$(cached_root "$suite" buildd)
  out=$work/$suite
  mkdir -p "$out"
  # bookworm has no systemd-dev: its systemd ships systemd.pc, the second
  # alternative, which only a resolver that looks past the first finds.
  alternatives=()
  [[ $suite == bookworm ]] && alternatives=(--resolve-alternatives)
  (cd "$packages" && sbuild --chroot-mode=unshare --dist="$suite" --chroot="$buildd" "${alternatives[@]}" \
    --no-run-lintian --no-run-piuparts --no-run-autopkgtest --build-dir="$out" --nolog "$dsc") \
    >"$work/sbuild-$suite.log" 2>&1 || fail "sbuild for $suite: $(tail -20 "$work/sbuild-$suite.log")"
  deb=$(ls "$out"/zevuzizu-watchdog_*_amd64.deb)
  want=./usr/lib/systemd/system/zevuzizu-watchdog.service
  [[ $suite == bookworm ]] && want=./lib/systemd/system/zevuzizu-watchdog.service
  dpkg-deb -c "$deb" | grep " $want\$" >/dev/null || fail "$suite: the unit is not at ${want#.}"
  echo "   ok: built; the unit is at ${want#.}"
  summary=$(grep -E '^[0-9]+% tests passed' "$work/sbuild-$suite.log") || fail "$suite: the package build ran no tests"
  total=${summary##* }
  skipped=$(grep -c '\*\*\*Skipped' "$work/sbuild-$suite.log" || true)
  reasons=$(sed -n 's/^skipped: *[0-9]* //p' "$work/sbuild-$suite.log" | sort -u | head -3 | paste -sd ';' -)
  # The build's chroot lacks little: at most one test in ten may skip.
  ((skipped * 10 <= total)) || fail "$suite: the package build skipped $skipped of its $total tests: $reasons"
  echo "   ok: the build ran the tests: $summary; $skipped skipped, for what the chroot cannot give (${reasons:-no reason given})"

  echo "-- $suite: lintian of $suite"
  root=$work/lintian-$suite
  mkdir -p "$root"
  tar -C "$root" -xf "$(cached_root "$suite" lintian)"
  mkdir -p "$root/tmp/in"
  cp "$out"/*.deb "$packages"/*.dsc "$packages"/*.tar.* "$root/tmp/in/"
  findings=$(unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root" \
    sh -c 'lintian --fail-on none /tmp/in/*.dsc /tmp/in/*.deb' 2>&1 | grep -v '^running with root privileges' || true)
  rm -rf "$root"
  [[ -z $findings ]] || fail "lintian of $suite: $findings"
  echo "   ok: no error, no warning, in the source package and the binary packages"

  echo "-- $suite: piuparts"
  ignores=()
  # Debian 12's piuparts can count debconf's own /var/cache/debconf/tmp.ci/
  # as left behind in a newer root. An empty package shows whether it does
  # here; only then is that path, and that path alone, ignored.
  empty=$work/empty
  mkdir -p "$empty/DEBIAN"
  printf 'Package: zw-empty\nVersion: 1\nArchitecture: all\nMaintainer: test <test@invalid>\nDescription: empty\n empty\n' \
    >"$empty/DEBIAN/control"
  dpkg-deb --build "$empty" "$work/zw-empty_1_all.deb" >/dev/null
  base=$(cached_root "$suite" minbase)
  if ! piuparts_in "$suite" "$base" "$work/piuparts-empty-$suite.log" "$work/zw-empty_1_all.deb"; then
    left=$(sed -n '/left files on system:/,/^$/p' "$work/piuparts-empty-$suite.log" | sed '1d;/^$/d' | awk '{print $1}')
    [[ $left == /var/cache/debconf/tmp.ci/ ]] ||
      fail "piuparts fails on an empty package in $suite: $(grep -E 'FAIL|ERROR' "$work/piuparts-empty-$suite.log" | head -5)"
    ignores=(--ignore=/var/cache/debconf/tmp.ci/)
    echo "   (piuparts counts $left as left behind by an empty package too: that path is ignored)"
  fi
  piuparts_in "$suite" "$base" "$work/piuparts-$suite.log" "$deb" "${ignores[@]}" ||
    fail "piuparts in $suite: $(grep -E 'FAIL|ERROR' "$work/piuparts-$suite.log" | head -10)"
  echo "   ok: $(grep -o 'PASS: All tests.*' "$work/piuparts-$suite.log")"
done

echo "-- trixie: autopkgtest (debian/tests) in an unshare testbed"
# The testbed's tarball holds no package lists: -U updates them first.
autopkgtest -U "$dsc" "$work/trixie"/zevuzizu-watchdog_*_amd64.deb -- unshare -r trixie -t "$(cached_root trixie buildd)" \
  >"$work/autopkgtest.log" 2>&1 || fail "autopkgtest: $(grep -a -E 'FAIL|ok:|ERROR' "$work/autopkgtest.log" | head -10)"
grep -a -q '^supervise *PASS' "$work/autopkgtest.log" || fail "autopkgtest did not pass: $(tail -5 "$work/autopkgtest.log")"
echo "   ok: $(grep -a -c '^ok:' "$work/autopkgtest.log") checks; supervise PASS"
rm -rf "$TMPDIR"
echo "releases test: passed"
