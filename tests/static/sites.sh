# Sourced by the static binaries' tests: two sites in network namespaces
# "$pre-NAME" around a broker's host, and a broadcast from one site's LAN
# to the other's. The caller sets pre and work, and keeps the arrays
# namespaces and pids, whose entries its cleanup removes.
#
#   b        the broker's host: bridge br0, 10.N.0.1/24
#   s1, s2   the edge hosts: 10.N.0.11 and .12 on br0; LAN 10.N.S.1/24
#   l1, l2   a host on each LAN, 10.N.S.2

ns_add() {
  ip netns add "$pre-$1" && namespaces+=("$pre-$1") && ip -n "$pre-$1" link set lo up
}

# veth NAME_A NS_A ADDR_A NAME_B NS_B [ADDR_B]: a link; without ADDR_B, B
# joins br0.
veth() {
  ip link add "$1" netns "$pre-$2" type veth peer name "$4" netns "$pre-$5" &&
    ip -n "$pre-$2" addr add "$3" brd + dev "$1" && ip -n "$pre-$2" link set "$1" up &&
    if [ -n "${6:-}" ]; then ip -n "$pre-$5" addr add "$6" brd + dev "$4"; else
      ip -n "$pre-$5" link set "$4" master br0
    fi && ip -n "$pre-$5" link set "$4" up
}

# make_sites N [ADDR...]: the namespaces and links on 10.N.0.0/16, with the
# ADDRs given to br0 as well.
make_sites() {
  local net=$1 n a
  shift
  for n in b s1 s2 l1 l2; do ns_add $n || return 1; done
  ip -n "$pre-b" link add br0 type bridge && ip -n "$pre-b" addr add "10.$net.0.1/24" dev br0 &&
    for a in "$@"; do ip -n "$pre-b" addr add "$a" dev br0 || return 1; done &&
    ip -n "$pre-b" link set br0 up &&
    veth w1 s1 "10.$net.0.11/24" b1 b && veth w2 s2 "10.$net.0.12/24" b2 b &&
    veth lan s1 "10.$net.1.1/24" eth l1 "10.$net.1.2/24" &&
    veth lan s2 "10.$net.2.1/24" eth l2 "10.$net.2.2/24"
}

# listen_once ADDR SECS: the first datagram to ADDR:47005 on site 2's LAN
# host within SECS, as "TEXT SOURCE" in $work/received (empty if none came).
# Run in the background, it is one process (exec), whose PID cleanup can kill.
listen_once() {
  exec ip netns exec "$pre-l2" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 47005))
s.settimeout(float(sys.argv[2]))
try:
    data, src = s.recvfrom(2048)
    print(data.decode(errors="replace"), src[0], flush=True)
except socket.timeout:
    pass' "$1" "$2" >"$work/received"
}

# broadcast_carried N: "hello from site 1 #I" broadcast on site 1's LAN to
# port 47005, up to three times, arrives on site 2's LAN from its edge
# (10.N.2.1). What arrived is in $work/received.
broadcast_carried() {
  local net=$1 listen_pid i
  listen_once 0.0.0.0 8 &
  listen_pid=$!
  pids+=("$listen_pid")
  sleep 0.5
  for i in 1 2 3; do
    ip netns exec "$pre-l1" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.sendto(sys.argv[1].encode(), (sys.argv[2], 47005))' "hello from site 1 #$i" "10.$net.1.255"
    sleep 1
    grep -q "hello from site 1" "$work/received" && break
  done
  wait "$listen_pid"
  grep -q "^hello from site 1 #[123] 10.$net.2.1$" "$work/received"
}
