# Sourced by the tests that run containers: cgroups of their own, below
# the one the test runs in, in each hierarchy that systemd-nspawn uses (the
# named systemd one and the unified one) or, for podman, in every one,
# which they remove at the end; and how a container's first process is
# told from the others.

# container_cgroups NAME: sets `cgroups` to those cgroups, named NAME.PID,
# and makes them; says why and exits 77 where it cannot.
container_cgroups() {
  local mountpoint fstype options current cgroup
  cgroups=()
  while read -r _ mountpoint fstype options _; do
    if [[ $fstype == cgroup2 ]]; then
      current=$(sed -n 's/^0:://p' /proc/self/cgroup)
    elif [[ $fstype == cgroup && ,$options, == *,name=systemd,* ]]; then
      current=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
    else
      continue
    fi
    cgroups+=("$mountpoint${current%/}/$1.$$")
  done </proc/self/mounts
  ((${#cgroups[@]})) || { echo "SKIP: no cgroup hierarchy for a container"; exit 77; }
  for cgroup in "${cgroups[@]}"; do
    mkdir "$cgroup" 2>/dev/null ||
      { echo "SKIP: cannot make a cgroup at $cgroup (read-only /sys/fs/cgroup?)"; exit 77; }
  done
}

# container_cgroups_everywhere NAME: the same, in every hierarchy that this
# process is in (each controller's, the named ones, the unified one), as a
# runtime that makes cgroups of its own in each needs. A new cpuset cgroup
# is given its parent's CPUs and memory nodes, without which no process
# may enter it.
container_cgroups_everywhere() {
  local controllers current mountpoint fstype options found cgroup
  cgroups=()
  while IFS=: read -r _ controllers current; do
    found=
    while read -r _ mountpoint fstype options _; do
      if [[ -z $controllers && $fstype == cgroup2 ]] ||
        { [[ -n $controllers && $fstype == cgroup ]] && holds_all "$controllers" "$options"; }; then
        found=$mountpoint
        break
      fi
    done </proc/self/mounts
    [[ -n $found ]] && cgroups+=("$found${current%/}/$1.$$")
  done </proc/self/cgroup
  ((${#cgroups[@]})) || { echo "SKIP: no cgroup hierarchy for a container"; exit 77; }
  for cgroup in "${cgroups[@]}"; do
    mkdir "$cgroup" 2>/dev/null ||
      { echo "SKIP: cannot make a cgroup at $cgroup (read-only /sys/fs/cgroup?)"; exit 77; }
    if [[ -f $cgroup/cpuset.cpus ]]; then
      cat "${cgroup%/*}/cpuset.cpus" >"$cgroup/cpuset.cpus"
      cat "${cgroup%/*}/cpuset.mems" >"$cgroup/cpuset.mems"
    fi
  done
}

holds_all() {  # holds_all CONTROLLERS MOUNT-OPTIONS
  local controller
  for controller in ${1//,/ }; do [[ ,$2, == *,"$controller",* ]] || return 1; done
}

# Kills whatever runs in those cgroups, and removes them.
remove_container_cgroups() {
  local cgroup pid
  for cgroup in "${cgroups[@]}"; do
    [[ -d $cgroup ]] || continue
    for pid in $(find "$cgroup" -name cgroup.procs -exec cat {} +); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  sleep 0.5
  for cgroup in "${cgroups[@]}"; do
    [[ -d $cgroup ]] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
}

# Moves this shell into those cgroups.
enter_container_cgroups() {
  local cgroup
  for cgroup in "${cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
}

descends() {  # descends PID ANCESTOR
  local pid=$1
  while ((pid > 1)); do
    pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || return 1
    [[ $pid == "$2" ]] && return 0
  done
  return 1
}
