#!/usr/bin/env bash
# Every command of doc/containers.md, as written: the blocks marked
# "test: podman-..." and "test: docker-...", each run by bash with -e in the
# directory of build-image/, on the host the page names:
#
#   bh   the broker's host, 10.205.0.1 towards eh
#   eh   an edge's host, 10.205.0.2 towards bh; its LAN 192.168.1.1/24
#        (towards a namespace lan), as the page's --bcast 192.168.1.255 has it
#
# Each host is a network namespace and a mount namespace of its own, whose
# /etc is an overlay of the machine's (so that the page's /etc/nimbulink is
# the host's own, and the machine's stays untouched), with
# broker.example.net naming bh in the edge host's /etc/hosts. The broker's
# key goes from bh to eh as the page says, as broker.key. What the harness
# adds is this machine's, not the page's: podman runs with runc, lower
# resource limits and a storage of its own (CONTAINERS_CONF,
# CONTAINERS_STORAGE_CONF); Docker is a daemon of the test's in each host
# (DOCKER_HOST; tests/static/docker_engine.sh).
#
#   tests/static/container_doc_test.sh OUT_DIR     (as root; OUT_DIR: build-image)
#
# Prints "ok: ..." and "FAIL: ..." lines, or "skipped: ..." lines; exit
# status 1 when a check failed. Removes every namespace, process, mount and
# file it made.
set -uo pipefail
out=$(cd "${1:?usage: container_doc_test.sh OUT_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
page=$src/doc/containers.md
skip() {
  echo "skipped: container doc: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root (the page's commands are root's)"
for tool in podman:podman runc:runc ip:iproute2 nsenter:util-linux unshare:util-linux; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} not found: install ${tool##*:}"
done

pre=nlk$$
work=$(mktemp -d)
namespaces=()
pids=()
declare -A holder=()
. "$(dirname "$0")/../support/check.sh"
. "$(dirname "$0")/../support/made.sh"
cleanup() {
  local h p ns
  for h in "${!holder[@]}"; do
    ns=$(readlink "/proc/${holder[$h]}/ns/mnt")
    # Whatever runs in a host's mount namespace: the containers' monitors,
    # the daemons and their shims.
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ] && kill -KILL "${p#/proc/}" 2>/dev/null
    done
  done
  remove_made
}
# (2>: the shell's notes of the jobs it killed)
trap 'cleanup 2>/dev/null' EXIT

# The code lines of the block under "<!-- test: NAME -->".
doc_block() {
  awk -v mark="<!-- test: $1 -->" '
    $0 == mark { on = 1; next }
    on && /^    / { sub(/^    /, ""); print; seen = 1; next }
    on && seen { exit }' "$page"
}
for b in podman-broker podman-edge podman-stop docker-broker docker-edge docker-stop; do
  [ -n "$(doc_block "$b")" ] || bad "no block 'test: $b' in doc/containers.md"
done

# The hosts.
ip netns add "$pre-bh" && namespaces+=("$pre-bh") && ip netns add "$pre-eh" && namespaces+=("$pre-eh") &&
  ip -n "$pre-bh" link set lo up && ip -n "$pre-eh" link set lo up &&
  ip -n "$pre-bh" link add up0 type veth peer name up0 netns "$pre-eh" &&
  ip -n "$pre-bh" addr add 10.205.0.1/24 dev up0 && ip -n "$pre-bh" link set up0 up &&
  ip -n "$pre-eh" addr add 10.205.0.2/24 dev up0 && ip -n "$pre-eh" link set up0 up &&
  ip netns add "$pre-lan" && namespaces+=("$pre-lan") &&
  ip -n "$pre-eh" link add lan0 type veth peer name eth0 netns "$pre-lan" &&
  ip -n "$pre-eh" addr add 192.168.1.1/24 brd + dev lan0 && ip -n "$pre-eh" link set lan0 up &&
  ip -n "$pre-lan" addr add 192.168.1.2/24 brd + dev eth0 && ip -n "$pre-lan" link set eth0 up ||
  { bad "cannot set up the namespaces"; exit 1; }

# host NAME: a process holding the host's mount namespace, /etc an overlay.
host() {
  local h=$1 d=$work/$1 i
  mkdir -p "$d/etc-upper" "$d/etc-work" "$d/dir" "$d/storage" "$d/run"
  ln -s "$out" "$d/dir/build-image"
  nsenter --net="/run/netns/$pre-$h" unshare --mount --propagation private sh -c \
    "mount -t overlay overlay -o lowerdir=/etc,upperdir=$d/etc-upper,workdir=$d/etc-work /etc &&
     exec sleep 100000" &
  pids+=($!)
  for i in $(seq 50); do
    [ "$(readlink "/proc/$!/exe" 2>/dev/null)" = "$(readlink -f "$(command -v sleep)")" ] && break
    sleep 0.1
  done
  holder[$h]=$!
  cat >"$d/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1000:1000"]
[engine]
runtime = "runc"
EOF
  cat >"$d/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$d/storage"
runroot = "$d/run"
EOF
}
# on_host HOST COMMAND...: a command in the host, in its directory of build-image/.
on_host() {
  local h=$1
  shift
  nsenter -t "${holder[$h]}" -m -n --wd="$work/$h/dir" env CONTAINERS_CONF="$work/$h/containers.conf" \
    CONTAINERS_STORAGE_CONF="$work/$h/storage.conf" "$(dockerd_env "$work/$h/docker")" "$@"
}
# block HOST NAME: the page's block there; its output in $work/NAME.out.
block() {
  on_host "$1" bash -e -c "$(doc_block "$2")" >"$work/$2.out" 2>&1
}
show() { sed "s/^/    $1: /" "$work/$1.out"; }
# Waits up to 30 s for TEXT in the logs of container NAME (ENGINE podman or docker).
logs_have() {  # HOST ENGINE NAME TEXT
  local i
  for i in $(seq 300); do
    on_host "$1" "$2" logs "$3" 2>&1 | grep -F -- "$4" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
. "$(dirname "$0")/docker_engine.sh"
host bh && host eh || { bad "cannot make the hosts"; exit 1; }
on_host eh sh -c 'echo "10.205.0.1 broker.example.net" >>/etc/hosts'
[ "$(cat /etc/hosts)" != "$(on_host eh cat /etc/hosts)" ] || bad "the edge host's /etc is the machine's"

# engine_run ENGINE: the page's blocks for podman or docker.
engine_run() {
  local e=$1
  if block bh "$e-broker" && logs_have bh "$e" nimbulink-broker "broker listening on [::]:40000, dup=1"; then
    ok "$e: the broker's host as written: $(grep -h -m1 -o 'Loaded image.*' "$work/$e-broker.out")," \
      "broker listening"
  else
    bad "$e: the broker's host as written"
    show "$e-broker"
    return
  fi
  # The key, from the broker's host to the edge's.
  on_host bh cat /etc/nimbulink/broker.key >"$work/eh/dir/broker.key"
  if [ "$(on_host bh stat -c '%u %a' /etc/nimbulink/broker.key)" = "65532 600" ]; then
    ok "$e: the broker's key file: user 65532, mode 600"
  else
    bad "$e: the broker's key file: $(on_host bh stat -c '%u %a' /etc/nimbulink/broker.key)"
  fi
  if block eh "$e-edge" && logs_have eh "$e" nimbulink-edge "CONNECTED to broker 10.205.0.1:40000"; then
    ok "$e: the edge's host as written: the edge finds broker.example.net and connects"
  else
    bad "$e: the edge's host as written"
    show "$e-edge"
    on_host eh "$e" logs nimbulink-edge 2>&1 | sed 's/^/    edge: /'
  fi
  if block eh "$e-stop" && ! on_host eh "$e" ps -a --format '{{.Names}}' | grep -qx nimbulink-edge; then
    ok "$e: stopped and removed as written"
  else
    bad "$e: stopping as written"
    show "$e-stop"
  fi
  on_host bh "$e" rm -f nimbulink-broker >/dev/null 2>&1
}
engine_run podman
if ! docker_engine "$out/docker-engine"; then
  echo "skipped: container doc: docker: $engine_missing"
elif ! dockerd_in "/run/netns/$pre-bh" "$work/bh/docker" -t "${holder[bh]}" -m ||
  ! dockerd_in "/run/netns/$pre-eh" "$work/eh/docker" -t "${holder[eh]}" -m; then
  bad "docker: the daemons do not start"
else
  engine_run docker
fi
exit $fail
