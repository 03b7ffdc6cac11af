# How the maintainer scripts find the supervisors of this installation,
# inlined into the prerm and the postrm when the package is built, so that
# both find them one way, even once the package's files are gone. It calls
# only the shell and coreutils, which are essential.
program=/opt/velmorand/bin/zevuzizu-watchdog
queue=/opt/velmorand/queue
locks="/run/zevuzizu-watchdog.lock $queue/pid.lock"

# The processes that hold a lock of any kind on file $1, with "WRITE" or
# "READ" after each, as the kernel's lock table names them. A line with
# "->" is a process waiting for a lock, not holding one.
lock_holders() {
  [ -r /proc/locks ] || return 0
  device=$(stat -c '%Hd %Ld' "$1" 2>/dev/null) || return 0
  inode=$(stat -c %i "$1")
  file=$(printf '%02x:%02x:%s' $device "$inode")
  while read -r _ family _ access pid where _; do
    [ "$family" != "->" ] && [ "$where" = "$file" ] && echo "$pid $access"
  done </proc/locks
  return 0
}

# Whether process $1 runs this very program, or the earlier build that an
# upgrade or a removal replaced, in this root: not a program of another
# root that happens to share its path.
runs_program() {
  [ /proc/"$1"/exe -ef "$program" ] ||
    { [ "$(readlink /proc/"$1"/exe 2>/dev/null)" = "$program (deleted)" ] && [ /proc/"$1"/root -ef / ]; }
}

# The supervisors: the write locks' holders and the PID file's process,
# where each runs the program.
supervisors() {
  {
    for lock in $locks; do lock_holders "$lock"; done
    pid=$(cat "$queue/pid" 2>/dev/null) && echo "$pid WRITE"
  } | while read -r pid access; do
    [ "$access" = WRITE ] && runs_program "$pid" && echo "$pid"
  done | sort -u
}

# Deletes the PID file and each lock file that no process holds: a lock
# that a process holds is never pulled from under it.
delete_unheld() {
  [ -n "$(supervisors)" ] || rm -f "$queue/pid"
  for lock in $locks; do
    [ -n "$(lock_holders "$lock")" ] || rm -f "$lock"
  done
}

# Hundredths of a second since boot: a clock that no one sets.
uptime_cs() {
  up=$(cat /proc/uptime)
  up=${up%% *}
  echo "${up%.*}${up#*.}"
}
