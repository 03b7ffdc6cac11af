# The shell copy of how a worker stands, inlined with debian/supervisors.sh
# into the maintainer scripts and the init script when the package is
# built. It serves the postrm once the package's files are gone; while they
# are there, the program's helper answers instead (the unit's stop step
# asks it too). It calls only the shell and coreutils, which are essential.
#
# A worker that outlived its supervisor is asked to end by whoever finds
# it, whatever the kernel did: nothing outside it can tell whether the
# kernel's request still reached it (a server that took an account's ids
# and took root's back, or ran a set-user-ID helper, has lost it).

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
  # A record that names no running worker is no failure: under set -e,
  # the caller must go on to the other copy.
  return 0
}
