# How a worker stands, judged one way by the unit's stop step, the init
# script and the maintainer scripts, and inlined into each: the stop step
# when it is built, the others when the package is. It calls only the
# shell, coreutils, grep and libc-bin's getconf, which are essential.

# The files in /run that record the last worker: the lock file, and its
# copy, which is left when the lock file is deleted.
records="/run/zevuzizu-watchdog.lock /run/zevuzizu-watchdog.worker"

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

# The worker that a record in /run names, while it still runs: the last
# worker of the supervisor that holds the lock, or of one that was killed.
recorded_worker() {
  for file in $records; do
    worker=$(worker_recorded_in "$file")
    [ -z "$worker" ] || { echo "$worker"; return 0; }
  done
  return 0
}

# The worker that file $1 records, while it still runs.
worker_recorded_in() {
  record=$(head -c 80 "$1" 2>/dev/null) || return 0
  set -- $record
  pid=${2-} start=${3-}
  case $pid in '' | *[!0-9]*) return 0 ;; esac
  [ "${1-}" = "$(cat /proc/sys/kernel/random/boot_id)" ] || return 0
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
  # The fields after the command name, which may hold anything: state
  # first, start time 20th.
  set -- ${stat##*) }
  { [ "${1-}" != Z ] || [ "$(threads_left "$pid")" -gt 1 ]; } && [ "${20-}" = "$start" ] && echo "$pid"
}
