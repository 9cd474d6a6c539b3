#!/usr/bin/env bash
# The README's nftables ruleset, loaded as Debian's nftables service loads
# /etc/nftables.conf, into a network namespace that starts without any table
# (as a stock Debian 12 host does). A second namespace on a veth link sends
# to it:
#
#   peer  198.18.0.2/24, 192.168.1.2/24  fw1 ---- fw0  198.18.0.1/24, 192.168.1.1/24  host
#
# The broker's port must come in from anywhere, an edge's capture ports only
# from its LAN (as the broadcasts they are), the answers to the host's own
# datagrams (the edge's tunnel) must come back, and everything else must be
# dropped. Root only; it removes both namespaces and ends every process it
# started (by PID) on every exit.
#   firewall_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: firewall_test.sh SOURCE_DIR}
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the firewall check needs root (network namespaces)"
  exit 77
fi
for tool in ip nft python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (Debian packages iproute2, nftables, python3)"
    exit 77
  fi
done

work=$(mktemp -d)
host=nlfw$$-host
peer=nlfw$$-peer
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$host" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../support/check.sh"

# The ruleset: the indented block of the README that starts with nft's #! line.
awk '/^    #!\/usr\/sbin\/nft -f$/ { on = 1 }
     on && /^[^ ]/ { exit }
     on { sub(/^    /, ""); print }' "$src/README.md" >"$work/nftables.conf"
if ! grep -q 'policy drop' "$work/nftables.conf"; then
  echo "FAIL: no nftables ruleset with a drop policy in README.md"
  exit 1
fi

ip netns add "$host" && ip netns add "$peer" || exit 1
ip -n "$host" link add fw0 type veth peer name fw1 netns "$peer"
for side in "$host fw0 1" "$peer fw1 2"; do
  set -- $side
  ip -n "$1" addr add "198.18.0.$3/24" dev "$2"
  ip -n "$1" addr add "192.168.1.$3/24" brd 192.168.1.255 dev "$2"
  ip -n "$1" link set "$2" up
  ip -n "$1" link set lo up
done

check "the ruleset loads into a namespace without any table" \
  ip netns exec "$host" nft -f "$work/nftables.conf"

cat >"$work/udp.py" <<'PY'
import select, socket, sys, time

def sock(bind=None, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if bind is not None:
        s.bind((bind, port))
    return s

def listen(ports, seconds):  # prints "PORT TEXT" for every datagram
    socks = [sock("0.0.0.0", int(p)) for p in ports]
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        for s in select.select(socks, [], [], left)[0]:
            data, _ = s.recvfrom(2048)
            print(s.getsockname()[1], data.decode(), flush=True)

def echo(addr, port, seconds):  # answers every datagram to its source
    s = sock(addr, int(port))
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        if select.select([s], [], [], left)[0]:
            data, src = s.recvfrom(2048)
            s.sendto(data, src)

def ask(src, sport, dst, dport, seconds):  # prints the answer, if any
    s = sock(src, int(sport))
    s.sendto(b"question", (dst, int(dport)))
    if select.select([s], [], [], float(seconds))[0]:
        print(s.recv(2048).decode())

def send(src, dst, port, text):
    sock(src).sendto(text.encode(), (dst, int(port)))

cmd, args = sys.argv[1], sys.argv[2:]
if cmd == "listen":
    listen(args[1:], float(args[0]))
elif cmd == "echo":
    echo(args[0], args[1], float(args[2]))
elif cmd == "ask":
    ask(*args)
else:
    send(*args)
PY

wait_ready() {  # FILE
  for _ in $(seq 50); do
    grep -q ready "$1" && return 0
    sleep 0.1
  done
  return 1
}
ip netns exec "$host" python3 "$work/udp.py" listen 3 40000 40001 5005 >"$work/heard" &
pids+=($!)
ip netns exec "$peer" python3 "$work/udp.py" echo 198.18.0.2 7000 3 >"$work/echo" &
pids+=($!)
wait_ready "$work/heard" && wait_ready "$work/echo" || { echo "FAIL: helpers did not start"; exit 1; }

send() { ip netns exec "$peer" python3 "$work/udp.py" send "$@"; }
send 198.18.0.2 198.18.0.1 40000 broker-port
send 198.18.0.2 198.18.0.1 40001 other-port
send 192.168.1.2 192.168.1.255 5005 lan-broadcast
send 198.18.0.2 198.18.0.1 5005 capture-port-from-outside
answer=$(ip netns exec "$host" python3 "$work/udp.py" ask 198.18.0.1 6000 198.18.0.2 7000 2)
wait "${pids[0]}"

heard() { grep -qx "$1" "$work/heard"; }
check "the broker's port is open to every address" heard "40000 broker-port"
check "a LAN broadcast reaches the capture ports" heard "5005 lan-broadcast"
check "the answer to the host's own datagram comes back" test "$answer" = question
check "another port is closed" bash -c "! grep -q other-port '$work/heard'"
check "the capture ports are closed to other networks" \
  bash -c "! grep -q capture-port-from-outside '$work/heard'"
exit $fail
