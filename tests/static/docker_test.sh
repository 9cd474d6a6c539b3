#!/usr/bin/env bash
# The docker archives under Debian 12's Docker engine (docker.io 20.10, the
# age of many NAS boxes' Docker, which reads no OCI archive): `docker load`,
# a broker container with its UDP port published and one edge container per
# site with the host's network carry a broadcast from one LAN to the other;
# `docker stop` ends each within a second, with status 0.
#
#   tests/static/docker_test.sh DOCKER_PREFIX     (as root)
#
# DOCKER_PREFIX-ARCH.tar are the archives (scripts/image). The engine is not
# installed on the machine (installing docker.io enables its services): the
# packages are unpacked into DIR/docker-engine beside the archives
# (tests/static/docker_engine.sh), and each test daemon runs from there with
# everything of its own, in a network namespace of the sites of
# tests/static/sites.sh: one daemon in the broker's host, one in each edge
# host, as a container's host network is its daemon's. Site 1's edge is the
# amd64 image; site 2's the arm64 one, under emulation when the kernel
# runs arm64 programs.
#
# Prints "ok: ..." and "FAIL: ..." lines, or one "skipped: ..." line; exit
# status 1 when a check failed. Stops every daemon and container it started
# and removes every namespace and file it made.
set -uo pipefail
prefix=${1:?usage: docker_test.sh DOCKER_PREFIX}
skip() {
  echo "skipped: docker: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root (a Docker daemon, network namespaces)"
for tool in ip:iproute2 nsenter:util-linux python3:python3 runc:runc apt-get:apt dpkg-deb:dpkg; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} not found: install ${tool##*:}"
done
version=$(basename "$prefix" | sed -n 's/^nimbulink-\(.*\)-docker$/\1/p')
for a in amd64 arm64; do
  [ -f "$prefix-$a.tar" ] || { echo "FAIL: $prefix-$a.tar: no such archive (scripts/image writes it)"; exit 1; }
done

. "$(dirname "$0")/docker_engine.sh"
engine=$(cd "$(dirname "$prefix")" && pwd)/docker-engine
docker_engine "$engine" || skip "$engine_missing"

pre=nld$$
work=$(mktemp -d)
namespaces=()
pids=()
daemons=()
. "$(dirname "$0")/../support/check.sh"
# dk NS ARGS...: the docker client of the daemon in site namespace NS.
dk() {
  local ns=$1
  shift
  DOCKER_HOST=unix://$work/$ns/docker.sock docker "$@"
}

. "$(dirname "$0")/../support/made.sh"
cleanup() {
  local ns p
  for ns in "${daemons[@]}"; do
    # shellcheck disable=SC2046 # a list of IDs
    dk "$ns" rm -f $(dk "$ns" ps -aq 2>/dev/null) >/dev/null 2>&1
  done
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  pids=()  # ended and waited for: their PIDs may be another's by now
  # Shims outlive a daemon that was killed: any process that runs the
  # engine's files.
  for p in /proc/[0-9]*; do
    case $(readlink "$p/exe" 2>/dev/null) in "$engine"/*) kill -KILL "${p#/proc/}" 2>/dev/null ;; esac
  done
  remove_made
}
trap cleanup EXIT

. "$(dirname "$0")/sites.sh"
make_sites 204 || { bad "cannot set up the namespaces and their links"; exit 1; }

daemon() {  # NS
  daemons+=("$1")
  dockerd_in "/run/netns/$pre-$1" "$work/$1"
}
started=yes
for ns in b s1 s2; do daemon "$ns" || started=no; done
if [ $started = no ]; then
  bad "dockerd does not start in a network namespace of its own"
  exit 1
fi
ok "dockerd $(dk b version --format '{{.Server.Version}}') runs in each site's namespace"

loaded=$(dk b load -i "$prefix-amd64.tar" 2>&1) && dk s1 load -i "$prefix-amd64.tar" >/dev/null 2>&1 &&
  dk s2 load -i "$prefix-arm64.tar" >/dev/null 2>&1
if [ "$loaded" = "Loaded image: nimbulink:$version" ] &&
  [ "$(dk s2 image inspect --format '{{.Architecture}}' "nimbulink:$version")" = arm64 ]; then
  ok "docker load: $loaded (amd64, and arm64 in site 2's daemon)"
else
  bad "docker load: $loaded"
  exit 1
fi
config=$(dk b image inspect --format '{{.Config.User}} {{json .Config.Entrypoint}}' "nimbulink:$version")
[ "$config" = '65532:65532 ["/usr/bin/nimbulink"]' ] && ok "user and entrypoint: $config" ||
  bad "user and entrypoint: $config"

arm=yes
grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null || arm=no
key=$(dk b run --rm "nimbulink:$version" genkey)
[[ $key =~ ^[0-9a-f]{64}$ ]] || bad "genkey in a container: '$key'"
echo "$key" >"$work/key"
chown 65532 "$work/key"
chmod 600 "$work/key"
edge=(--ping-ms 200 --dead-ms 2000 --stats 0 --broker 10.204.0.1:40000)
dk b run -d --name broker -p 40000:40000/udp -v "$work/key:/key:ro" "nimbulink:$version" \
  broker --key-file /key --stats 0 >/dev/null || bad "cannot start the broker container"
dk s1 run -d --name edge1 --network host -e NIMBULINK_KEY="$key" "nimbulink:$version" \
  edge --site 1 --bcast 10.204.1.255 --capture 47000-47009 --inject 47100-47109 "${edge[@]}" \
  >/dev/null || bad "cannot start site 1's edge container"
if [ $arm = yes ]; then
  dk s2 run -d --name edge2 --network host -v "$work/key:/key:ro" "nimbulink:$version" \
    edge --site 2 --key-file /key --bcast 10.204.2.255 --capture 47100-47109 --inject 47000-47009 \
    "${edge[@]}" >/dev/null 2>&1 || bad "cannot start site 2's edge container"
else
  echo "skipped: docker: the arm64 image: the kernel does not run arm64 programs ('update-binfmts --enable qemu-aarch64', qemu-user-static); site 2 runs the amd64 one"
  dk s2 load -i "$prefix-amd64.tar" >/dev/null
  dk s2 run -d --name edge2 --network host -v "$work/key:/key:ro" "nimbulink:$version" \
    edge --site 2 --key-file /key --bcast 10.204.2.255 --capture 47100-47109 --inject 47000-47009 \
    "${edge[@]}" >/dev/null || bad "cannot start site 2's edge container"
fi
logs_have() {  # NS NAME TEXT: up to 30 s
  local i
  for i in $(seq 300); do
    dk "$1" logs "$2" 2>&1 | grep -F -- "$3" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
show() { dk "$1" logs "$2" 2>&1 | sed "s/^/    $2: /"; }
if logs_have b broker "broker listening on" && logs_have s1 edge1 "peer site 2 ONLINE" &&
  logs_have s2 edge2 "peer site 1 ONLINE"; then
  ok "docker logs: the broker listens on its published port, each edge sees the other site online"
else
  bad "the sites did not meet through the broker container"
  show b broker; show s1 edge1; show s2 edge2
fi
if broadcast_carried 204; then
  ok "a broadcast on site 1's LAN arrives on site 2's LAN through the containers"
else
  bad "the broadcast did not arrive on site 2's LAN: '$(cat "$work/received")'"
  show b broker; show s1 edge1; show s2 edge2
fi

for c in s2:edge2 s1:edge1 b:broker; do
  ns=${c%%:*} name=${c#*:}
  start=$(date +%s%N)
  dk "$ns" stop -t 10 "$name" >/dev/null
  ms=$((($(date +%s%N) - start) / 1000000))
  status=$(dk "$ns" inspect --format '{{.State.ExitCode}}' "$name")
  if [ "$ms" -lt 1000 ] && [ "$status" = 0 ]; then
    ok "docker stop ends $name in $ms ms, exit status 0"
  else
    bad "docker stop took $ms ms for $name, exit status $status"
  fi
done
exit $fail
