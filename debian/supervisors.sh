# How the maintainer scripts and the init script find the supervisors of
# this installation, inlined into the prerm, the postrm and the init script
# when the package is built. While the package's files are there, the
# program's helper answers which processes are supervisors and which worker
# is recorded (at the end); the shell copy of those two judgements serves
# the postrm, once the files are gone, and is tested against the helper.
# It calls only the shell, coreutils and perl-base, which are essential.
program=/opt/velmorand/bin/zevuzizu-watchdog
queue=/opt/velmorand/queue
# The lock files; the last is the queue's worker lock, which a launcher
# that stays holds too, while the worker of its killed supervisor runs.
locks="/run/zevuzizu-watchdog.lock $queue/pid.lock $queue/worker.lock"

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

# Whether process $1 runs as this account, as root's supervisors do: its
# real and effective user both this script's. The queue directory's
# account can run a copy of the program and name it in the PID file; that
# copy is never taken for root's supervisor.
runs_as_us() {
  us=$(id -u)
  while read -r key real effective _; do
    [ "$key" != Uid: ] || { [ "$real" = "$us" ] && [ "$effective" = "$us" ]; return; }
  done 2>/dev/null <"/proc/$1/status"
  return 1
}

# The supervisors: the processes that run the program as this account and
# hold a lock on a lock file, a write lock (a supervisor) or a read lock (a
# launcher that judges whether one runs, and starts one next). The PID
# file names no one: the queue's account can write any id there.
supervisors() {
  for lock in $locks; do lock_holders "$lock"; done | while read -r pid _; do
    runs_program "$pid" && runs_as_us "$pid" && echo "$pid"
  done | sort -u
}

# Whether lock file $1 is this account's own, open to no one else: a file
# that the queue's account put in its place, and its locks, tell nothing.
own_lock_file() {
  [ "$(stat -c '%u' "$1" 2>/dev/null)" = "$(id -u)" ] &&
    [ "$(($(stat -c '0%a' "$1") & 077))" = 0 ]
}

# Whether any process holds a lock on file $1: the kernel answers F_GETLK
# for every holder, also one that its lock table leaves out (a process of
# another PID namespace) or that no table can be read for. 0: held, 1: not
# held, 2: it cannot be told.
lock_held() {
  [ -e "$1" ] || [ -L "$1" ] || return 1
  perl -MFcntl -e '
    sysopen(my $file, $ARGV[0], O_RDONLY | O_NONBLOCK | O_NOFOLLOW) or exit 2;
    -f $file or exit 2;
    my $lock = pack("s s", F_WRLCK, 0) . "\0" x 64;
    fcntl($file, F_GETLK, $lock) or exit 2;
    exit(unpack("s", $lock) == F_UNLCK ? 1 : 0);' "$1"
}

# @worker_state@ (dist/worker_state.sh, inlined by debian/rules)

# Deletes the PID file and each lock file that no process holds. A lock
# that a process holds is never pulled from under it, nor one that cannot
# be told free; while one is held so, or a supervisor runs, the PID file
# is kept too.
delete_unheld() {
  keep_pid_file=
  [ -z "$(supervisors)" ] || keep_pid_file=yes
  for lock in $locks; do
    if [ -e "$lock" ] && ! own_lock_file "$lock"; then
      continue
    fi
    held=0
    lock_held "$lock" || held=$?
    case $held in
    1)
      # The record of a worker that outlived its supervisor goes with the
      # lock file and its copy: the next start would run a second worker
      # beside it.
      if [ "$lock" != /run/zevuzizu-watchdog.lock ]; then
        rm -f "$lock"
      elif worker=$(recorded_worker) && [ -n "$worker" ]; then
        echo "zevuzizu-watchdog: worker $worker of a supervisor that was killed still runs; $records, which record it, are left in place" >&2
      else
        rm -f $records
      fi
      ;;
    0)
      keep_pid_file=yes
      [ -n "$(lock_holders "$lock")" ] ||
        echo "zevuzizu-watchdog: $lock is held by a process that cannot be named here (another PID namespace, or no /proc/locks); it and the PID file are left in place" >&2
      ;;
    *)
      keep_pid_file=yes
      echo "zevuzizu-watchdog: cannot tell whether $lock is held; it and the PID file are left in place" >&2
      ;;
    esac
  done
  # The state of the last supervisor goes with its PID file.
  [ -n "$keep_pid_file" ] || rm -f "$queue/pid" /run/zevuzizu-watchdog.state
}

# Hundredths of a second since boot: a clock that no one sets. Without
# leading zeros, which sh would read as octal.
uptime_cs() {
  up=$(cat /proc/uptime)
  up=${up%% *}
  cs=${up%.*}${up#*.}
  while [ "${#cs}" -gt 1 ] && [ "${cs#0}" != "$cs" ]; do cs=${cs#0}; done
  echo "$cs"
}

# The program's own judgement, where its helper is installed.
query=/opt/velmorand/bin/zevuzizu-watchdog-query
if [ -x "$query" ]; then
  supervisors() { "$query" supervisors; }
  recorded_worker() { "$query" recorded-worker; }
fi
