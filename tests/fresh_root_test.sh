#!/usr/bin/env bash
# The whole test command in a fresh minimal root of a Debian release
# (bookworm, Debian 12; trixie, Debian 13, with its own compiler, lintian
# and clang-tidy), entered with bubblewrap, as a new user meets it: as an
# ordinary user (uid 65534), scripts/test first names what root must
# install; root installs just that; then scripts/test runs as that user,
# and, beside it, as root. Inside, the stages that make roots and
# containers of their own (sbuild, piuparts, the lifecycle, the system
# test) are left to the run outside (ZW_TEST_NESTED=1).
#
#   tests/fresh_root_test.sh WORK-DIR SUITE
#
# Needs root; exits 77 where it cannot run.
set -euo pipefail
work=$(realpath -m "$1")
suite=$2
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")
fail() { echo "fresh root test: $suite: $*" >&2; exit 1; }

[[ ${ZW_TEST_NESTED:-0} != 1 ]] || { echo "SKIP: the fresh-root test does not nest"; exit 77; }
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
tarball=$(cached_root "$suite" minbase)
root=$work/root
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
# A checkout for each, the tree as it stands (scripts/package needs git's
# history); the ordinary user's is its own.
for who in root user; do
  mkdir -p "$root/src-$who"
  tar -C "$source" --exclude='./build*' -cf - . | tar -C "$root/src-$who" -xf -
done
chown -R 65534:65534 "$root/src-user"
# The tests need namespaces of their own: bubblewrap keeps them usable.
# The machine's /proc, bound as it is, with no PID namespace of bubblewrap's
# own: a /proc that bubblewrap lays has mounts over parts of it, and the
# kernel then lets no user namespace mount one for a PID namespace of its
# own, as the container tests do. apt reaches the mirror through the
# machine's resolver.
enter() {  # enter WHO COMMAND...
  local who=$1
  shift
  local as=()
  [[ $who == user ]] && as=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  bwrap --bind "$root" / --bind /proc /proc --dev /dev --perms 1777 --tmpfs /tmp --tmpfs /run --ro-bind /sys /sys \
    --ro-bind /etc/resolv.conf /etc/resolv.conf --die-with-parent --setenv HOME "/home-$who" \
    --setenv ZW_TEST_NESTED 1 --chdir "/src-$who" "${as[@]}" "$@"
}
mkdir -p "$root/home-root" "$root/home-user"
chown 65534:65534 "$root/home-user"

status=0
enter user scripts/test >"$work/first-user.log" 2>&1 || status=$?
install=$(sed -n 's/^test: please install, as root: //p' "$work/first-user.log")
[[ $status != 0 && $install == "apt-get install "* ]] ||
  fail "as a new ordinary user, scripts/test did not name what root must install: $(tail -5 "$work/first-user.log")"
echo "   ok: as an ordinary user, it names what root must install: ${install#apt-get install }"
enter root sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive ${install/apt-get install/apt-get install -y -qq --no-install-recommends}" \
  >"$work/install.log" 2>&1 || fail "root could not install it: $(tail -5 "$work/install.log")"
echo "   $(enter root g++ --version | head -1); $(enter root clang-tidy --version | grep -o 'version [0-9.]*' | head -1) of clang-tidy"

# Both at once: each mostly waits on the program's 5-second limits.
enter user scripts/test >"$work/user.log" 2>&1 &
user=$!
root_status=0 user_status=0
enter root scripts/test >"$work/root.log" 2>&1 || root_status=$?
wait "$user" || user_status=$?
for who in user root; do
  status_var=${who}_status
  log=$work/$who.log
  ((${!status_var} == 0)) || fail "as $who, scripts/test failed: $(grep -E '^== |FAIL|rror|failed' "$log" | tail -12)"
  echo "   ok: as $who: $(grep -c '^== ' "$log") stages; $(grep -o '[0-9]*% tests passed.*' "$log" | paste -sd ';' -)"
  grep 'was skipped, for the reason above' "$log" | sed 's/^scripts\/test: /     (/; s/$/)/' || true
done
rm -rf "$work"
echo "fresh root test: $suite: passed"
