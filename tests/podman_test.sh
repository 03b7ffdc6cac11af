#!/usr/bin/env bash
# The package under a real container runtime: podman, rootful, with runc,
# on an image made here without a registry (a minimal Debian root with the
# package installed, and podman import). The launcher as the container's
# first process, under --init, tini and dumb-init, in a pod whose PID
# namespace the pod's infra container leads, read-only, as another user,
# behind a health check, in a crash loop that gives up, two containers on
# one queue volume, a stop at once after the start, SIGINT and SIGHUP
# through podman kill, --status through podman exec as root and as another
# user. Each row: the worker runs, one SIGINT per request, the container's
# exit status, nothing left. On bookworm also the Dockerfile and the pod
# of docs/containers.md, as written, built with podman build and played
# with podman kube play.
#
#   tests/podman_test.sh WORK-DIR PACKAGE-DIR [SUITE]
#
# Exits 77 with "SKIP: reason" where it cannot run (not root, no podman).
# It runs in mount, cgroup and network namespaces of its own: podman's
# images, containers, networks and run directories lie in WORK-DIR, its
# bridges and firewall rules in that network namespace, and every cgroup
# that it makes lies below one of the test's own, which it removes at the
# end with whatever runs in it. Nothing is pulled or fetched: the images
# are made from cached roots.
set -euo pipefail
work=$(realpath -m "$1")
packages=$(realpath "$2")
suite=${3:-bookworm}
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")
skip() { echo "SKIP: $*"; exit 77; }

if [[ ${ZW_PODMAN_BODY:-} != 1 ]]; then
  [[ ${ZW_TEST_NESTED:-0} != 1 ]] || skip "podman: inside the fresh-root test, containers are left to the run outside"
  ((EUID == 0)) || skip "podman, rootful, needs root"
  for requirement in podman:podman runc:runc conmon:conmon mmdebstrap:mmdebstrap unshare:util-linux; do
    command -v "${requirement%%:*}" >/dev/null ||
      skip "${requirement%%:*} is not installed (Debian package ${requirement#*:})"
  done
  [[ -x /usr/libexec/podman/catatonit ]] ||
    skip "/usr/libexec/podman/catatonit is not installed (Debian package catatonit): --init and a pod need it"
  source "$here/debian_roots.sh"
  [[ -n $mirror ]] || skip "no apt mirror in the machine's sources to build an image from"
  source "$here/container_cgroups.sh"
  rm -rf "$work"
  mkdir -p "$work"
  cleanup() {
    remove_container_cgroups
    rm -rf "$work/storage" "$work/root" "$work/base" "$work/rootless" "$work/image.tar"
  }
  trap cleanup EXIT
  container_cgroups_everywhere zevuzizu-podman
  tarball=$(cached_root "$suite" container) || exit 1
  base=$(cached_root "$suite" minbase) || exit 1
  deb=$(ls "$packages"/zevuzizu-watchdog_*.deb)
  body() {
    enter_container_cgroups
    ZW_PODMAN_BODY=1 exec unshare -m -C -n --propagation private bash "$0" "$work" "$packages" "$suite" "$tarball" \
      "$base" "$deb"
  }
  status=0
  (body) || status=$?
  exit "$status"
fi

# The body, in a mount namespace, a cgroup namespace and a network
# namespace of its own: the bridges, firewall rules and addresses that
# podman makes for a pod are made there.
tarball=$4 base=$5 deb=$6
failures=0
step() { echo "-- $*"; }
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "   ok: $1"; else echo "   FAILED: $1" >&2; failures=$((failures + 1)); fi
}
die() { echo "podman test: $*" >&2; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  until "${@:2}"; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}

# What podman keeps outside its storage (its run directories, and root's
# cache in /var/lib/containers) lies in this namespace alone.
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=755 tmpfs /var/lib
# The cgroup hierarchies again, as this cgroup namespace sees them: their
# root is the test's own cgroup, and whatever podman makes lies below it.
hierarchies=$(awk '$3 == "cgroup" || $3 == "cgroup2" { print $2, $3, $4 }' /proc/self/mounts)
if [[ $(stat -f -c %T /sys/fs/cgroup) != cgroup2fs ]]; then
  mount -t tmpfs -o mode=755 cgroups /sys/fs/cgroup
fi
while read -r mountpoint fstype options; do
  mkdir -p "$mountpoint"
  mount -t "$fstype" -o "$(echo "$options" | sed 's/,release_agent=[^,]*//')" cgroup "$mountpoint" ||
    die "cannot mount the $fstype hierarchy $options again at $mountpoint"
done <<<"$hierarchies"

# Podman's configuration and storage, the test's own.
config=$work/config
mkdir -p "$config" "$work/libpod" "$work/queues"
# Podman raises RLIMIT_NOFILE and RLIMIT_NPROC in each container to what
# it takes for the most, which a machine without CAP_SYS_RESOURCE refuses.
nofile=$(ulimit -Hn) nproc=$(ulimit -Hu)
if [[ $nofile == unlimited ]] || ((nofile > 1024)); then nofile=1024; fi
if [[ $nproc == unlimited ]] || ((nproc > 4096)); then nproc=4096; fi
cat >"$config/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
log_driver = "k8s-file"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$work/events.log"
runtime = "runc"
tmp_dir = "$work/libpod"
volume_path = "$work/storage/volumes"
[network]
network_config_dir = "$work/networks"
EOF
cat >"$config/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/storage/run"
EOF
echo 'unqualified-search-registries = []' >"$config/registries.conf"
export CONTAINERS_CONF=$config/containers.conf CONTAINERS_STORAGE_CONF=$config/storage.conf
export CONTAINERS_REGISTRIES_CONF=$config/registries.conf
unset TMPDIR

# The worker notes each start, and each SIGINT that it takes, with its id,
# in the queue; with ZW_TEST_WORKER=crash it ends at once with 1.
worker_script() {
  cat <<'EOF'
#!/bin/sh
log=/opt/velmorand/queue/runs
echo "$$ start" >>$log
[ "${ZW_TEST_WORKER:-}" != crash ] || exit 1
trap 'echo "$$ sigint" >>$log; kill $child; exit 0' INT
sleep infinity &
child=$!
wait
EOF
}

step "a $suite image: a minimal root with the package, tini and dumb-init, imported"
root=$work/root
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp "$deb" "$root/root/package.deb"
# Nothing may start on this machine while the package is installed here.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
chroot "$root" dpkg -i /root/package.deb >"$work/dpkg.log" 2>&1 || die "dpkg -i: $(tail -5 "$work/dpkg.log")"
rm "$root/usr/sbin/policy-rc.d" "$root/root/package.deb"
worker_script >"$root/opt/velmorand/bin/velmorand"
chmod 755 "$root/opt/velmorand/bin/velmorand"
image=localhost/zevuzizu-test:$suite
tar -C "$root" -cf "$work/image.tar" .
rm -rf "$root"
podman import -q "$work/image.tar" "$image" >/dev/null || die "podman import failed"
echo "   $(podman --version), $(runc --version | head -1)"

# A queue directory of the row's own, mounted as the queue.
queue() {  # queue NAME: prints its path
  mkdir -p "$work/queues/$1"
  echo "$work/queues/$1"
}
runs() { if [[ -f $1/runs ]]; then grep -c ' start$' "$1/runs" || true; else echo 0; fi; }
at_least_runs() { (($(runs "$1") >= $2)); }
# Every worker that started was asked with SIGINT once; with ALLOW-NONE, a
# worker may also not have been asked (it ended of that SIGINT before it
# could note it).
asked_once() {  # asked_once QUEUE [ALLOW-NONE]
  [[ -f $1/runs ]] || return 0
  awk -v none="${2:-0}" '$2 == "start" { started[$1] = 1 } $2 == "sigint" { asked[$1]++ }
    END { for (p in started) if (asked[p] > 1 || (!none && asked[p] != 1)) { print "   worker " p " asked " asked[p] + 0 " times" > "/dev/stderr"; bad = 1 }
          exit bad }' "$1/runs"
}
first_worker() { awk '$2 == "start" { print $1; exit }' "$1/runs"; }
asked_times() { grep -c "^$2 sigint$" "$1/runs" || true; }
state() { podman inspect -f "{{.State.$2}}" "$1"; }
exit_code() { [[ $(state "$1" Status) == exited && $(state "$1" ExitCode) == "$2" ]]; }
# Nothing of the image runs on, below the test's cgroup, once no container
# does.
nothing_left() {
  local pid left=
  for pid in $(find /sys/fs/cgroup -name cgroup.procs -exec cat {} + 2>/dev/null | sort -u); do
    { tr "\0" " " <"/proc/$pid/cmdline"; } 2>/dev/null | grep -q /opt/velmorand/bin/ && left+=" $pid"
  done
  [[ -z $left ]] || { echo "   still running:$left" >&2; return 1; }
}
ends_with() {  # ends_with NAME STATUS: it ends, with STATUS
  wait_for 60 sh -c "[ \"\$(podman inspect -f '{{.State.Status}}' $1)\" = exited ]" && exit_code "$1" "$2"
}
status_of() {  # status_of CODE NAME [EXEC-OPTION...]: --status inside answers CODE
  local expected=$1 name=$2 code=0
  shift 2
  podman exec "$@" "$name" /opt/velmorand/bin/zevuzizu-watchdog --status >"$work/status.out" 2>&1 || code=$?
  ((code == expected)) && grep -qE 'is running \(PID [0-9]+\)' "$work/status.out" ||
    { echo "   --status: $code: $(cat "$work/status.out")" >&2; return 1; }
}
run=(podman run -d --network none --stop-timeout 60)
launcher=/opt/velmorand/bin/zevuzizu-watchdog

step "the launcher as the first process: a restart, --status, a stop"
q=$(queue first)
"${run[@]}" --name first -v "$q:/opt/velmorand/queue" "$image" "$launcher" >/dev/null
check "its worker starts" wait_for 30 at_least_runs "$q" 1
check "it is the container's first process" [ "$(podman top first pid args | awk 'NR > 1 && $1 == 1 { print $2 }')" = "$launcher" ]
check "podman exec --status answers 0, as root" status_of 0 first
check "and as another user" status_of 0 first --user 65534:65534
podman kill -s HUP first >/dev/null
check "a SIGHUP through podman kill brings a new worker" wait_for 30 at_least_runs "$q" 2
check "after one SIGINT to the first" [ "$(asked_times "$q" "$(first_worker "$q")")" = 1 ]
podman stop first >/dev/null
check "podman stop ends it with 0" ends_with first 0
check "each worker was asked once" asked_once "$q"
check "nothing is left" nothing_left

stop_row() {  # stop_row NAME DESCRIPTION RUN-OPTION... -- COMMAND...: runs, then stops with podman stop
  local name=$1 description=$2 options=() q
  shift 2
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  shift
  step "$description"
  q=$(queue "$name")
  "${run[@]}" --name "$name" -v "$q:/opt/velmorand/queue" "${options[@]}" "$image" "$@" >/dev/null
  check "its worker starts" wait_for 30 at_least_runs "$q" 1
  check "podman exec --status answers 0" status_of 0 "$name"
  podman stop "$name" >/dev/null
  check "podman stop ends it with 0" ends_with "$name" 0
  check "its worker was asked once" asked_once "$q"
  check "nothing is left" nothing_left
}
stop_row init "under podman run --init (catatonit)" --init -- "$launcher" --foreground
stop_row tini "under tini" -- /usr/bin/tini -- "$launcher" --foreground
stop_row dumb-init "under dumb-init" -- /usr/bin/dumb-init "$launcher" --foreground
stop_row read-only "read-only, with podman's tmpfs on /run" --read-only -- "$launcher"

step "under tini, without --foreground: the launcher says why the container ends"
q=$(queue forgotten)
"${run[@]}" --name forgotten -v "$q:/opt/velmorand/queue" "$image" /usr/bin/tini -- "$launcher" >/dev/null
check "the container ends" wait_for 30 sh -c "[ \"\$(podman inspect -f '{{.State.Status}}' forgotten)\" = exited ]"
check "with the launcher's word in podman logs" sh -c "podman logs forgotten 2>&1 | grep -q 'give --foreground'"
check "nothing is left" nothing_left

step "as another user, with /run and the queue given to it"
q=$(queue user)
chown 65534:65534 "$q"
"${run[@]}" --name user --user 65534:65534 --tmpfs /run:rw,mode=0755,U \
  -v "$q:/opt/velmorand/queue" "$image" "$launcher" >/dev/null
check "its worker starts" wait_for 30 at_least_runs "$q" 1
check "podman exec --status answers 0, as that user" status_of 0 user
check "and as root" status_of 0 user --user 0:0
podman stop user >/dev/null
check "podman stop ends it with 0" ends_with user 0
check "its worker was asked once" asked_once "$q"
check "nothing is left" nothing_left

step "in a pod whose PID namespace its infra container leads"
q=$(queue pod)
podman pod create --name pod --share pid,ipc,uts --network none >/dev/null
"${run[@]}" --pod pod --name in-pod -v "$q:/opt/velmorand/queue" "$image" "$launcher" --foreground >/dev/null
check "its worker starts" wait_for 30 at_least_runs "$q" 1
check "the launcher is not the first process there" \
  sh -c "podman top in-pod pid args | awk 'NR > 1 && \$2 == \"$launcher\" { print \$1 }' | grep -qvx 1"
podman stop in-pod >/dev/null
check "podman stop ends it with 0" ends_with in-pod 0
check "its worker was asked once" asked_once "$q"
check "nothing is left" nothing_left
podman pod rm -f pod >/dev/null

step "behind a health check of --status"
q=$(queue health)
"${run[@]}" --name health --health-cmd "$launcher --status=ready" --health-interval disable \
  -v "$q:/opt/velmorand/queue" "$image" "$launcher" >/dev/null
check "its worker starts" wait_for 30 at_least_runs "$q" 1
check "podman healthcheck run says healthy" wait_for 30 podman healthcheck run health
podman stop health >/dev/null
check "podman stop ends it with 0" ends_with health 0
check "nothing is left" nothing_left

step "a worker that ends at once: the supervisor gives up"
q=$(queue crash)
"${run[@]}" --name crash -e ZW_TEST_WORKER=crash -v "$q:/opt/velmorand/queue" "$image" "$launcher" >/dev/null
check "the container ends with 1" wait_for 120 exit_code crash 1
check "after six starts" [ "$(runs "$q")" = 6 ]
check "with the give-up in podman logs" sh -c "podman logs crash 2>&1 | grep -q 'Exiting after 6 subsequent failed ZEVUzizu launch attempts (run time < 5 seconds)'"
check "nothing is left" nothing_left

step "two containers on one queue volume"
podman volume create shared >/dev/null
shared=$(podman volume inspect -f '{{.Mountpoint}}' shared)
"${run[@]}" --name shared-a -v shared:/opt/velmorand/queue "$image" "$launcher" >/dev/null
check "the first one's worker starts" wait_for 30 at_least_runs "$shared" 1
pid_file=$(cat "$shared/pid")
"${run[@]}" --name shared-b -v shared:/opt/velmorand/queue "$image" "$launcher" >/dev/null
check "the second one ends with 1" ends_with shared-b 1
check "saying that it already runs" sh -c "podman logs shared-b 2>&1 | grep -q 'ZEVUzizu already running'"
check "and leaves the PID file alone" [ "$(cat "$shared/pid")" = "$pid_file" ]
check "one worker ran" [ "$(runs "$shared")" = 1 ]
podman stop shared-a >/dev/null
check "podman stop ends the first one with 0" ends_with shared-a 0
check "its worker was asked once" asked_once "$shared"
check "nothing is left" nothing_left

step "a stop at once after podman run"
q=$(queue at-once)
"${run[@]}" --name at-once -v "$q:/opt/velmorand/queue" "$image" "$launcher" >/dev/null
podman stop at-once >/dev/null
check "ends it with 0" ends_with at-once 0
check "with at most one worker, asked at most once" sh -c "[ $(runs "$q") -le 1 ]"
check "and once where it noted that" asked_once "$q" 1
check "nothing is left" nothing_left

step "SIGINT through podman kill"
q=$(queue sigint)
"${run[@]}" --name sigint -v "$q:/opt/velmorand/queue" "$image" "$launcher" >/dev/null
check "its worker starts" wait_for 30 at_least_runs "$q" 1
podman kill -s INT sigint >/dev/null
check "ends it with 0" ends_with sigint 0
check "its worker was asked once" asked_once "$q"
check "nothing is left" nothing_left

if [[ $suite == bookworm ]]; then
  # The docs' texts. The base that their Dockerfile names is a minimal
  # root whose apt has no sources (the test has no network): it holds what
  # the package needs. The server is the test's worker, where the
  # Dockerfile leaves it to the reader.
  step "docs/containers.md's Dockerfile, built with podman build"
  version=$(dpkg-deb -f "$deb" Version)
  context=$work/context
  mkdir -p "$context"
  cp "$deb" "$context/"
  worker_script >"$context/velmorand"
  chmod 755 "$context/velmorand"
  awk '/^```dockerfile$/ { on = 1; next } /^```$/ { on = 0 } on' "$source/docs/containers.md" |
    sed "s/_VERSION_/_${version}_/g; s|^# \.\.\. and the server at \(.*\)$|COPY velmorand \1|" >"$context/Dockerfile"
  grep -q '^COPY velmorand' "$context/Dockerfile" || die "the Dockerfile has no place for the server"
  mkdir "$work/base"
  tar -C "$work/base" -xzf "$base"
  rm -f "$work/base/etc/apt/sources.list" "$work/base"/etc/apt/sources.list.d/*
  tar -C "$work/base" -cf - . | podman import -q - docker.io/library/debian:bookworm-slim >/dev/null ||
    die "podman import of the base failed"
  rm -rf "$work/base"
  podman build -q --network none --pull=never -t localhost/zevuzizu-docs:test "$context" >"$work/build.log" 2>&1 ||
    die "podman build: $(tail -5 "$work/build.log")"
  echo "   ok: built"
  # As the docs run it, detached.
  podman run -d --name docs --stop-timeout 120 --restart on-failure -v queue:/opt/velmorand/queue \
    localhost/zevuzizu-docs:test >/dev/null
  q=$(podman volume inspect -f '{{.Mountpoint}}' queue)
  check "its worker starts" wait_for 30 at_least_runs "$q" 1
  check "the launcher is the first process, in the foreground" \
    [ "$(podman top docs pid args | awk 'NR > 1 && $1 == 1 { print $2, $3 }')" = "$launcher --foreground" ]
  podman stop docs >/dev/null
  check "podman stop ends it with 0" ends_with docs 0
  check "its worker was asked once" asked_once "$q"
  check "nothing is left" nothing_left

  step "docs/containers.md's pod, with podman kube play and podman kube down"
  awk '/^```yaml$/ { on = 1; next } /^```$/ { on = 0 } on' "$source/docs/containers.md" |
    sed 's|image: IMAGE$|image: localhost/zevuzizu-docs:test|' >"$work/pod.yaml"
  podman kube play "$work/pod.yaml" >"$work/play.log" 2>&1 || die "podman kube play: $(tail -5 "$work/play.log")"
  claim=$(podman volume inspect -f '{{.Mountpoint}}' zevuzizu-queue)
  check "its worker starts" wait_for 30 at_least_runs "$claim" 1
  check "the launcher is the first process, in the foreground" \
    [ "$(podman top zevuzizu-zevuzizu pid args | awk 'NR > 1 && $1 == 1 { print $2, $3 }')" = "$launcher --foreground" ]
  # As the docs stop it: the pod first, then what kube play made.
  podman pod stop -t 120 zevuzizu >/dev/null
  check "podman pod stop ends it with 0" exit_code zevuzizu-zevuzizu 0
  check "its worker was asked once" asked_once "$claim"
  podman kube down "$work/pod.yaml" >"$work/down.log" 2>&1 || die "podman kube down: $(tail -5 "$work/down.log")"
  check "podman kube down removes the pod" sh -c '! podman pod exists zevuzizu'
  check "nothing is left" nothing_left
fi

podman rm -a -f >/dev/null
podman pod rm -a -f >/dev/null

# Rootless: an ordinary user, its ids mapped through subordinate ranges
# that this namespace alone gives it, podman's files in its own
# directories.
rootless_reason() {
  command -v newuidmap >/dev/null || { echo "newuidmap is not installed (Debian package uidmap)"; return; }
  [[ -f /etc/subuid && -f /etc/subgid ]] || { echo "no /etc/subuid and /etc/subgid to mount a range over"; return; }
  setpriv --reuid=65534 --regid=65534 --clear-groups -- unshare -U true 2>/dev/null ||
    { echo "an ordinary user may not make a user namespace here"; return; }
  setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$work" ||
    echo "an ordinary user cannot reach $work"
}
reason=$(rootless_reason)
if [[ -n $reason ]]; then
  echo "SKIP: rootless podman: $reason"
else
  step "rootless, as an ordinary user with subordinate ids: the first process, --status, a stop"
  user=$work/rootless
  mkdir -p "$user/home" "$user/run" "$user/config" "$user/queue"
  for file in subuid subgid; do
    { cat "/etc/$file"; echo "65534:300000:65536"; } >"$user/$file"
    mount --bind "$user/$file" "/etc/$file"
  done
  sed "s|$work/|$user/|" "$config/containers.conf" >"$user/config/containers.conf"
  sed "s|$work/|$user/|" "$config/storage.conf" >"$user/config/storage.conf"
  chown -R 65534:65534 "$user"
  chmod 700 "$user/run"
  chmod 644 "$work/image.tar"
  as_user() {
    setpriv --reuid=65534 --regid=65534 --clear-groups -- env HOME="$user/home" XDG_RUNTIME_DIR="$user/run" \
      CONTAINERS_CONF="$user/config/containers.conf" CONTAINERS_STORAGE_CONF="$user/config/storage.conf" "$@"
  }
  as_user podman import -q "$work/image.tar" "$image" >"$user/import.log" 2>&1 ||
    die "rootless podman import: $(tail -5 "$user/import.log")"
  q=$user/queue
  as_user podman run -d --network none --stop-timeout 60 --name rootless -v "$q:/opt/velmorand/queue" "$image" \
    "$launcher" >"$user/run.log" 2>&1 || die "rootless podman run: $(tail -5 "$user/run.log")"
  check "its worker starts" wait_for 30 at_least_runs "$q" 1
  check "it is the container's first process" \
    [ "$(as_user podman top rootless pid args | awk 'NR > 1 && $1 == 1 { print $2 }')" = "$launcher" ]
  rootless_status() {
    as_user podman exec rootless "$launcher" --status >"$work/status.out" 2>&1 &&
      grep -qE 'running worker PID [0-9]+' "$work/status.out"
  }
  check "podman exec --status answers 0" rootless_status
  as_user podman stop rootless >/dev/null
  check "podman stop ends it with 0" [ "$(as_user podman inspect -f '{{.State.ExitCode}}' rootless)" = 0 ]
  check "its worker was asked once" asked_once "$q"
  as_user podman rm -a -f >/dev/null
  # Rootless podman leaves a pause process of the user's own.
  [[ -f $user/run/libpod/tmp/pause.pid ]] && kill "$(cat "$user/run/libpod/tmp/pause.pid")" 2>/dev/null
  check "nothing is left" nothing_left
fi
rm -f "$work/image.tar"
((failures == 0)) || die "$failures checks failed"
echo "podman test: passed"
