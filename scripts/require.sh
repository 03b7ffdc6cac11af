# Sourced by the scripts: installs the packages that are missing, as root
# with apt-get, or names them and fails; and configures a build tree.
#
# require COMMAND-OR-FILE:PACKAGE ...
require() {
  local missing=() requirement what package
  for requirement in "$@"; do
    what=${requirement%%:*} package=${requirement#*:}
    if [[ $what == /* ]]; then [[ -e $what ]] || missing+=("$package")
    else command -v "$what" >/dev/null || missing+=("$package"); fi
  done
  ((${#missing[@]})) || return 0
  if ((EUID != 0)); then
    echo "$(basename "$0"): please install, as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the program, the demo and the benchmark needs.
build_requirements=(
  cmake:cmake
  ninja:ninja-build
  g++:g++
)

# What building the Debian package needs besides: systemd's pkg-config
# file names the unit directory; Debian 13 ships it in systemd-dev, 12 in
# systemd itself.
systemd_pc=systemd-dev
[[ $(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") == bookworm ]] && systemd_pc=systemd
package_requirements=(
  dpkg-buildpackage:dpkg-dev
  dh:debhelper
  /usr/share/build-essential/essential-packages-list:build-essential
  pkg-config:pkgconf
  /usr/share/pkgconfig/systemd.pc:$systemd_pc
  git:git
)

# configure SOURCE BUILD-DIR [CMAKE-ARGUMENTS...]
# A new tree is made with Ninja; an existing one keeps the generator it was
# made with, which cmake refuses to change.
configure() {
  local source=$1 dir=$2; shift 2
  local generator=()
  [[ -f $dir/CMakeCache.txt ]] || generator=(-G Ninja)
  cmake -S "$source" -B "$dir" "${generator[@]}" "$@" >/dev/null
}
