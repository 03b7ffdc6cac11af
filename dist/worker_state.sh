# How a worker stands, judged one way by the unit's stop step, the init
# script and the maintainer scripts, and inlined into each: the stop step
# when it is built, the others when the package is. It calls only the
# shell, coreutils, grep and libc-bin's getconf, which are essential.

# The threads of process $1 that have not ended: a server whose main thread
# has returned while others serve on shows its leader as a zombie, and runs
# until its last thread ends.
threads_left() {
  while read -r key value; do
    [ "$key" != Threads: ] || { echo "$value"; return 0; }
  done 2>/dev/null <"/proc/$1/status"
  echo 0
}

# Whether the kernel asked worker $1 to end as its supervisor died: not if
# it changed its effective or file-system user or group (a server that
# drops root), was executed set-user-ID, set-group-ID or with capabilities
# (AT_SECURE), or ignores SIGINT; nor where any of that cannot be read.
kernel_asked() {
  kept=0 ignoring=yes
  while read -r key first effective _ fs _; do
    case $key in
      Uid:) [ "$effective" = "$(id -u)" ] && [ "$fs" = "$(id -u)" ] && kept=$((kept + 1)) ;;
      Gid:) [ "$effective" = "$(id -g)" ] && [ "$fs" = "$(id -g)" ] && kept=$((kept + 1)) ;;
      # SIGINT is the second bit of the mask's last hex digit.
      SigIgn:) ignoring=$(( 0x${first#"${first%?}"} & 2 )) ;;
    esac
  done 2>/dev/null <"/proc/$1/status"
  [ "$kept" = 2 ] && [ "$ignoring" = 0 ] || return 1
  # The auxiliary vector, as pairs of words: AT_SECURE is 23.
  secure=$(od -An -v -tu"$(($(getconf LONG_BIT) / 8))" "/proc/$1/auxv" 2>/dev/null | tr -s ' \n' '\n' |
    grep -v '^$' | while read -r type && read -r value; do [ "$type" != 23 ] || { echo "$value"; break; }; done)
  [ "$secure" = 0 ]
}
