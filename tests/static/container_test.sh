#!/usr/bin/env bash
# The container image under podman, as a user runs it:
#
#   tests/static/container_test.sh ARCHIVE     (as root; ARCHIVE from scripts/image)
#
# The archive loads; its image runs as a non-root user with the program as
# entrypoint and the version and source labels, and holds only the program.
# A broker container with its UDP port published, and one edge container
# per site with the host's network, each started inside that site's network
# namespace, carry a broadcast from one LAN to the other. Site 1's edge is
# the amd64 image with its key from NIMBULINK_KEY; site 2's is the arm64
# image, under emulation, with its key from a mounted file, as the broker's.
# An edge with a wrong key is diagnosed in the broker's `podman logs`; one
# on ports below 1024 needs --cap-add NET_BIND_SERVICE.
# `podman stop` ends every container within a second, with status 0.
#
#   b    the broker's host: 10.202.0.1 on bridge br0; podman's own bridge
#        for the broker container inside it
#   s1   site 1's edge host: 10.202.0.11 towards b, LAN 10.202.1.1/24
#   s2   site 2's edge host: 10.202.0.12 towards b, LAN 10.202.2.1/24
#   l1   an application host on site 1's LAN, 10.202.1.2, which broadcasts
#   l2   one on site 2's LAN, 10.202.2.2, which receives
#
# The containers live in a storage of the test's own, so that the machine's
# images are left alone. This machine's podman needs runc (crun fails on its
# hybrid cgroups) and cannot raise resource limits: both are settings of the
# test, not of the image. Prints "ok: ..." and "FAIL: ..." lines, or one
# "skipped: ..." line; exit status 1 when a check failed. Removes every
# container, namespace and file it made.
set -uo pipefail
archive=${1:?usage: container_test.sh ARCHIVE}

skip() {
  echo "skipped: container image: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root (podman's port publishing, network namespaces)"
for tool in podman:podman runc:runc ip:iproute2 nsenter:util-linux python3:python3 iptables:iptables; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} not found: install ${tool##*:}"
done
[ -f "$archive" ] || { echo "FAIL: $archive: no such archive (scripts/image writes it)"; exit 1; }
grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null ||
  skip "the kernel does not run arm64 programs: run 'update-binfmts --enable qemu-aarch64' (qemu-user-static)"

pre=nlc$$
work=$(mktemp -d)
namespaces=()
pids=()
. "$(dirname "$0")/../support/check.sh"
pm() {
  podman --root "$work/storage" --runroot "$work/run" --runtime runc "$@"
}

. "$(dirname "$0")/../support/made.sh"
cleanup() {
  pm rm -f -t 0 -a >/dev/null 2>&1
  pm rmi -f -a >/dev/null 2>&1
  remove_made
}
trap cleanup EXIT
limits=(--ulimit nofile=1024:1024 --ulimit nproc=1000:1000)

# The image as loaded.
loaded=$(pm load -i "$archive" 2>&1)
image=$(sed -n 's/^Loaded image: //p' <<<"$loaded" | head -1)
version=$(basename "$archive" | sed -n 's/^nimbulink-\(.*\)-oci\.tar$/\1/p')
if [ "$image" = "localhost/nimbulink:$version" ]; then ok "podman load reads the archive: $image"; else
  bad "podman load: $loaded"
  exit 1
fi
native=$(pm image inspect --format '{{.Id}}' "$image")
config=$(pm image inspect --format \
  '{{.Config.User}}|{{json .Config.Entrypoint}}|{{index .Labels "org.opencontainers.image.version"}}|{{index .Labels "org.opencontainers.image.source"}}' \
  "$image")
IFS='|' read -r user entrypoint label_version label_source <<<"$config"
if [ "${user%%:*}" != 0 ] && [ -n "$user" ] && [ "$entrypoint" = '["/usr/bin/nimbulink"]' ]; then
  ok "runs as user $user, entrypoint $entrypoint"
else
  bad "user '$user', entrypoint '$entrypoint'"
fi
if [ "$label_version" = "$version" ] && [[ $label_source == http*://* ]]; then
  ok "labels: version $label_version, source $label_source"
else
  bad "labels: version '$label_version', source '$label_source'"
fi
files=$(pm image mount "$image" >/dev/null 2>&1 && (cd "$(pm image mount "$image")" && find . | sort | tr '\n' ' '))
pm image unmount "$image" >/dev/null 2>&1
if [ "$files" = ". ./usr ./usr/bin ./usr/bin/nimbulink " ]; then ok "the image holds only /usr/bin/nimbulink"; else
  bad "the image holds: $files"
fi
platforms=$(python3 - "$archive" <<'EOF'
import json, sys, tarfile
t = tarfile.open(sys.argv[1])
blob = lambda d: json.load(t.extractfile("blobs/sha256/" + d.split(":")[1]))
index = blob(json.load(t.extractfile("index.json"))["manifests"][0]["digest"])
print(" ".join(sorted(m["platform"]["architecture"] + m["platform"].get("variant", "")
                      for m in index["manifests"])))
EOF
)
if [ "$platforms" = "amd64 arm64v8 armv7" ]; then ok "one multi-architecture image: $platforms"; else
  bad "platforms: $platforms"
fi

# The arm64 image beside it, under another name.
arm64=$(pm pull -q --arch arm64 "oci-archive:$archive" 2>/dev/null | tail -1)
pm tag "$arm64" localhost/nimbulink-arm64:test && pm tag "$native" "$image" || bad "cannot pull the arm64 image"
if [ "$(pm run --rm "${limits[@]}" localhost/nimbulink-arm64:test --version 2>/dev/null)" = "nimbulink $version" ] &&
  [ "$(pm image inspect --format '{{.Architecture}}' localhost/nimbulink-arm64:test)" = arm64 ]; then
  ok "the arm64 image runs under emulation"
else
  bad "the arm64 image does not run"
fi

# The networks.
. "$(dirname "$0")/sites.sh"
if ! make_sites 202; then
  bad "cannot set up the namespaces and their links"
  exit 1
fi

key=$(pm run --rm "${limits[@]}" "$image" genkey)
wrong=$(pm run --rm "${limits[@]}" "$image" genkey)
[[ $key =~ ^[0-9a-f]{64}$ ]] && ok "genkey in the container" || bad "genkey: '$key'"
# The key file as a user keeps it: readable by the container's user alone.
echo "$key" >"$work/key"
chown "$user" "$work/key"
chmod 600 "$work/key"

# run NS NAME ARGS...: a detached container, started in namespace NS (by
# nsenter: `ip netns exec` would hide the cgroup mounts under a new /sys).
run() {
  local ns=$1 name=$2
  shift 2
  nsenter --net="/run/netns/$pre-$ns" podman --root "$work/storage" --runroot "$work/run" \
    --runtime runc run -d --name "$pre-$name" "${limits[@]}" "$@" >/dev/null 2>"$work/run.err" ||
    { cat "$work/run.err"; return 1; }
}
logs_have() {  # NAME TEXT: waits up to 30 s
  local i
  for i in $(seq 300); do
    pm logs "$pre-$1" 2>&1 | grep -F -- "$2" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
show() { pm logs "$pre-$1" 2>&1 | sed "s/^/    $1: /"; }

run b broker -p 40000:40000/udp -v "$work/key:/key:ro" "$image" broker --key-file /key --stats 0 ||
  bad "cannot start the broker container"
edge=(--ping-ms 200 --dead-ms 2000 --stats 0 --broker 10.202.0.1:40000)
run s1 edge1 --network host -e NIMBULINK_KEY="$key" "$image" \
  edge --site 1 --bcast 10.202.1.255 --capture 47000-47009 --inject 47100-47109 "${edge[@]}" ||
  bad "cannot start site 1's edge container"
run s2 edge2 --network host -v "$work/key:/key:ro" localhost/nimbulink-arm64:test \
  edge --site 2 --key-file /key --bcast 10.202.2.255 --capture 47100-47109 --inject 47000-47009 \
  "${edge[@]}" || bad "cannot start site 2's edge container"

if logs_have broker "broker listening on" && logs_have edge1 "peer site 2 ONLINE" &&
  logs_have edge2 "peer site 1 ONLINE"; then
  ok "podman logs: the broker listens, each edge sees the other site online"
else
  bad "the sites did not meet through the containerised broker"
  show broker
  show edge1
  show edge2
fi

if broadcast_carried 202; then
  ok "a broadcast on site 1's LAN arrives on site 2's LAN through the containers"
else
  bad "the broadcast did not arrive on site 2's LAN: '$(cat "$work/received")'"
  show broker
  show edge1
  show edge2
fi

# A wrong key: the broker's log says so.
run s1 wrong --network host -e NIMBULINK_KEY="$wrong" "$image" \
  edge --site 3 --capture 47200-47200 --inject 47201-47201 "${edge[@]}" ||
  bad "cannot start the wrong-key edge container"
if logs_have broker "(site 3, v1): WRONG KEY or version mismatch"; then
  ok "a wrong key shows in the broker's podman logs: $(pm logs "$pre-broker" 2>&1 | grep -m1 -o 'REJECTED.*')"
else
  bad "no sign of the wrong key in the broker's logs"
  show broker
fi

# Ports below 1024 need CAP_NET_BIND_SERVICE, which --cap-add gives the
# container's user.
low=(edge --site 4 --capture 500-501 --inject 502-503 "${edge[@]}")
run s2 lowports --network host -e NIMBULINK_KEY="$key" "$image" "${low[@]}"
run s2 lowcap --network host --cap-add NET_BIND_SERVICE -e NIMBULINK_KEY="$key" "$image" "${low[@]}"
if logs_have lowports "error: no capture port could be bound" &&
  logs_have lowcap "capturing 2/2 ports 500-501"; then
  ok "ports below 1024: refused without a capability, bound with --cap-add NET_BIND_SERVICE"
else
  bad "ports below 1024"
  show lowports
  show lowcap
fi
pm rm -f -t 0 "$pre-lowports" "$pre-lowcap" >/dev/null 2>&1

# podman stop: SIGTERM, and the program ends at once with status 0.
for name in wrong edge2 edge1 broker; do
  if [ "$(pm inspect --format '{{.State.Running}}' "$pre-$name" 2>&1)" != true ]; then
    bad "$name is not running before podman stop"
    continue
  fi
  start=$(date +%s%N)
  pm stop -t 10 "$pre-$name" >/dev/null
  ms=$((($(date +%s%N) - start) / 1000000))
  status=$(pm inspect --format '{{.State.ExitCode}}' "$pre-$name")
  if [ "$ms" -lt 1000 ] && [ "$status" = 0 ]; then
    ok "podman stop ends $name in $ms ms, exit status 0"
  else
    bad "podman stop took $ms ms for $name, exit status $status"
  fi
done
exit $fail
