#!/usr/bin/env bash
# A static binary in an empty root, as on a router: a directory that holds
# only the binary, /etc/hosts, /etc/resolv.conf and /dev/urandom, and no
# nsswitch.conf; a foreign one runs under qemu through binfmt_misc.
#
#   tests/static/empty_root_test.sh BINARY ARCH [BINARY2 ARCH2]    (as root)
#
# Checks genkey, then a broker and two edges carrying a broadcast from one
# site's LAN to the other's, between network namespaces. Each site has a
# root of its own, as each has its own router: site 1's edge finds the broker
# through /etc/hosts (its resolv.conf names a host where no name server
# listens), site 2's through a DNS server (dnsmasq) in the broker's
# namespace. Static glibc (2.34 and later) has both lookups built in and,
# without nsswitch.conf, asks /etc/hosts first and then the name servers of
# resolv.conf, as "hosts: files dns" would: the last check shows it with a
# name that both know, with different addresses. With BINARY2, site 2's root
# holds that program instead: given a file of the other byte order, the two
# carry the broadcast together, each reading what the other wrote.
#
#   b    broker 10.201.0.1 and name server 10.201.0.2 on bridge br0; the
#        name server knows broker.dns.test (10.201.0.1) and broker.both.test
#        (10.201.0.3), the roots' /etc/hosts broker.hosts.test and
#        broker.both.test (10.201.0.1)
#   s1   site 1's edge: 10.201.0.11 towards b, LAN 10.201.1.1/24 towards l1
#   s2   site 2's edge: 10.201.0.12 towards b, LAN 10.201.2.1/24 towards l2
#   l1   an application host on site 1's LAN, 10.201.1.2, which broadcasts
#   l2   one on site 2's LAN, 10.201.2.2, which receives
#
# Prints "ok: ..." and "FAIL: ..." lines, or one "skipped: ..." line; the
# exit status is 1 when a check failed. Removes every namespace, process and
# file it made.
set -uo pipefail
bin=${1:?usage: empty_root_test.sh BINARY ARCH [BINARY2 ARCH2]}
arch=${2:?usage: empty_root_test.sh BINARY ARCH [BINARY2 ARCH2]}
bin2=${3:-$bin}
[ -z "${4:-}" ] || arch="$arch, site 2 $4"

skip() {
  echo "skipped: empty root ($arch): $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, chroot)"
for tool in ip:iproute2 dnsmasq:dnsmasq-base python3:python3; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} not found: install ${tool##*:}"
done
for b in "$bin" "$bin2"; do [ -x "$b" ] || { echo "FAIL: $b: no such program"; exit 1; }; done

pre=nls$$
work=$(mktemp -d)
root=$work/root
pids=()
namespaces=()
. "$(dirname "$0")/../support/made.sh"
trap remove_made EXIT
fail=0
ok() { echo "ok: $arch: $*"; }
bad() {
  echo "FAIL: $arch: $*"
  fail=1
}

# root N: BINARY, /dev/urandom, /etc/hosts naming the broker, and a
# resolv.conf naming NAMESERVER.
make_root() {  # N NAMESERVER BINARY
  local r=$work/root$1
  mkdir -p "$r/etc" "$r/dev" &&
    cp "$3" "$r/nimbulink" &&
    mknod -m 444 "$r/dev/urandom" c 1 9 &&
    printf '10.201.0.1\tbroker.hosts.test broker.both.test\n' >"$r/etc/hosts" &&
    echo "nameserver $2" >"$r/etc/resolv.conf"
}
make_root 1 10.201.0.1 "$bin" && make_root 2 10.201.0.2 "$bin2" ||
  { bad "cannot make the roots"; exit 1; }

# The command that runs, in namespace NS and with nothing of the environment
# but the key, the program in root N: in $cmd.
root_cmd() {  # N NS ARGS...
  local r=$work/root$1 ns=$pre-$2
  shift 2
  cmd=(ip netns exec "$ns" env -i NIMBULINK_KEY="${key:-}" /usr/sbin/chroot "$r" /nimbulink "$@")
}
# Starts it in the background, output in $work/NAME.log; its PID in $pids
# (the subshell execs it, so that the PID is the program's).
start() {  # NAME N NS ARGS...
  local name=$1
  shift
  root_cmd "$@"
  (exec "${cmd[@]}" >"$work/$name.log" 2>&1) &
  pids+=($!)
}
# Waits up to 30 s (emulated start-up is slow) for TEXT in NAME's log.
await() {  # NAME TEXT
  local i
  for i in $(seq 300); do
    grep -qF -- "$2" "$work/$1.log" && return 0
    sleep 0.1
  done
  return 1
}
show() {  # NAME
  sed "s/^/    $1: /" "$work/$1.log"
}

. "$(dirname "$0")/sites.sh"
# 10.201.0.2 for the name server.
if ! make_sites 201 10.201.0.2/24; then
  bad "cannot set up the namespaces and their links"
  exit 1
fi

# genkey needs /dev/urandom and nothing else.
root_cmd 1 b genkey
key=$("${cmd[@]}" 2>"$work/genkey.err")
if [[ $key =~ ^[0-9a-f]{64}$ ]]; then ok "genkey prints a 64-digit key"; else
  bad "genkey: '$key' $(cat "$work/genkey.err")"
  exit 1
fi

ip netns exec "$pre-b" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.201.0.2 --local=/test/ --address=/broker.dns.test/10.201.0.1 \
  --address=/broker.both.test/10.201.0.3 --user=nobody \
  --group=nogroup --pid-file= --log-facility=- --log-queries >"$work/dnsmasq.log" 2>&1 &
pids+=($!)

start broker 1 b broker --listen 0.0.0.0:40000
edge_args=(--ping-ms 200 --dead-ms 2000 --stats 0)
start edge1 1 s1 edge --broker broker.hosts.test:40000 --site 1 --bcast 10.201.1.255 \
  --capture 47000-47009 --inject 47100-47109 "${edge_args[@]}"
start edge2 2 s2 edge --broker broker.dns.test:40000 --site 2 --bcast 10.201.2.255 \
  --capture 47100-47109 --inject 47000-47009 "${edge_args[@]}"

if await edge1 "broker resolved to 10.201.0.1:40000" && await edge1 "CONNECTED"; then
  ok "site 1 finds the broker through /etc/hosts and connects"
else
  bad "site 1 did not connect through /etc/hosts"
  show edge1
fi
if await edge2 "broker resolved to 10.201.0.1:40000" && await edge2 "CONNECTED"; then
  ok "site 2 finds the broker through DNS and connects"
else
  bad "site 2 did not connect through DNS"
  show edge2
  show dnsmasq
fi

# A broadcast on site 1's LAN comes out as a broadcast on site 2's.
if await edge1 "peer site 2 ONLINE" && await edge2 "peer site 1 ONLINE"; then
  if broadcast_carried 201; then
    ok "a broadcast on site 1's LAN arrives on site 2's LAN, from its edge"
  else
    bad "the broadcast did not arrive on site 2's LAN: '$(cat "$work/received")'"
    show edge1
    show edge2
  fi
else
  bad "the edges never saw each other online"
  show broker
  show edge1
  show edge2
fi

# /etc/hosts comes first: the name server is not asked.
root_cmd 2 s2 edge --broker broker.both.test:40000 --site 3 --capture 47200-47200 \
  --inject 47201-47201 --stats 0
out=$(timeout 5 "${cmd[@]}" 2>&1)
if grep -q "broker resolved to 10.201.0.1:40000" <<<"$out" &&
  ! grep -q "query.* broker.both.test" "$work/dnsmasq.log"; then
  ok "a name in /etc/hosts and in DNS is taken from /etc/hosts, without asking the name server"
else
  bad "a name in /etc/hosts and in DNS: $out"
  show dnsmasq
fi
exit $fail
