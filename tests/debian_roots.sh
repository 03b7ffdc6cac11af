# Sourced by the tests that need roots of Debian releases: makes them with
# mmdebstrap from the mirror of the machine's own apt sources, and keeps
# them as tarballs in the cache, $ZW_CACHE_DIR (by default
# ~/.cache/zevuzizu-watchdog), made anew once they are a week old.
source "$(dirname "${BASH_SOURCE[0]}")/apt_sources.sh"
cache=${ZW_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zevuzizu-watchdog}
mirror=$(sed -n 's/^URIs: *//p; s/^deb \[[^]]*\] \([^ ]*\) .*/\1/p; s/^deb \([^ []*\) .*/\1/p' "${sources[@]}" | head -1)

# cached_root SUITE KIND: prints the path of a tarball of a root of SUITE:
# buildd (what sbuild and autopkgtest start from), minbase (with procps,
# which the package needs, for piuparts), container (with tini and
# dumb-init too), lintian, system (systemd),
# sysvinit, or devel (for a build).
cached_root() {
  local suite=$1 kind=$2 file options
  [[ -n $mirror ]] || { echo "no apt mirror in the machine's sources" >&2; return 1; }
  case $kind in
  buildd) file=$cache/$suite-buildd.tar options=(--variant=buildd) ;;
  minbase) file=$cache/$suite-minbase.tar.gz options=(--variant=minbase --include=procps) ;;
  lintian) file=$cache/$suite-lintian.tar options=(--variant=minbase --include=lintian) ;;
  # An image for a container runtime, with the container inits.
  container) file=$cache/$suite-container.tar options=(--variant=minbase --include=procps,tini,dumb-init) ;;
  # A system to boot, with the package's dependencies (procps), so that it
  # needs no network of the machine's: it has a loopback of its own.
  system) file=$cache/$suite-system.tar options=(--variant=minbase --include=systemd,systemd-sysv,dbus,rsyslog,procps) ;;
  # A system to boot with sysvinit as PID 1 in place of systemd.
  sysvinit) file=$cache/$suite-sysvinit.tar options=(--variant=minbase --include=sysvinit-core,procps) ;;
  # What the build and the tests need, as scripts/test installs it.
  devel) file=$cache/$suite-devel.tar
    options=(--variant=minbase --include=cmake,ninja-build,g++,libgtest-dev,systemd,man-db,groff-base) ;;
  esac
  mkdir -p "$cache"
  if [[ ! -f $file || -z $(find "$file" -mtime -7) ]]; then
    # Made beside it under a name of the same kind, then moved in place.
    local new=${file%%.tar*}.new.tar${file#*.tar}
    mmdebstrap --quiet "${options[@]}" "$suite" "$new" "deb $mirror $suite main" >&2 || { rm -f "$new"; return 1; }
    mv "$new" "$file"
  fi
  echo "$file"
}

# piuparts_in SUITE BASE-TARBALL LOG DEB [PIUPARTS-OPTIONS...]: install and
# purge on that base; true if piuparts passes.
piuparts_in() {
  local suite=$1 base=$2 log=$3 deb=$4
  piuparts --basetgz="$base" --distribution="$suite" --mirror="$mirror main" --no-eatmydata "${@:5}" "$deb" \
    >"$log" 2>&1 && grep -q 'PASS: All tests' "$log"
}

# device_files_work DIR: whether a device file made under DIR can be used,
# as a chroot unpacked there needs (not on a nodev mount).
device_files_work() {
  local probe=$1/device-probe status=0
  rm -f "$probe"
  { mknod "$probe" c 1 3 && echo >"$probe"; } 2>/dev/null || status=1
  rm -f "$probe"
  return "$status"
}
