#!/usr/bin/python3
"""What the bridge can carry, with real programs across NATed sites.

Usage: tests/netns/programs.py BUILD_DIR   (as root; prints "skipped: ..." otherwise)

Three sites behind masquerading routers r1-r3 on one core router c, the
broker on bk (198.18.1.2); site S's LAN 10.S.0.0/24 has the edge host eS
(10.S.0.2) and the application host aS (10.S.0.3), and site 1's a second
edge host x1 (10.1.0.4). Every edge runs in relay mode, so that nothing
waits for a punch window. One line per check: "ok ..." or "FAIL ...".

  wakeonlan       a one-way program: its packet arrives intact
  rwhod           it takes only datagrams from port 513: nothing without
                  --inject-bind LANADDR:513, recorded with it; the edge then
                  holds the port, so rwhod cannot start on the edge's host;
                  the port goes one way only (site 2 injects it, so it
                  cannot capture it)
  replies         a socat responder answers the re-broadcast: it sees the
                  edge as the sender, and the answer never reaches the
                  program that sent the broadcast
  three sites     the planned ranges of the guide: who hears whom; a site
                  whose capture range lies between two others' is refused
                  an inject range covering both
  two edges       on one LAN: one datagram loops through both edges for as
                  long as both run

Cleanup on every exit: the processes it started, by PID (each rwhod runs in
a PID namespace of its own, which ends with the process that made it), then
the namespaces it created.
"""
import json
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as netns  # noqa: E402  (the namespace plumbing of the main suite)

SITES = [1, 2, 3]
MAGIC_MAC = "02:00:5e:10:00:01"


def reply_main(argv):
    """In an application host: broadcast one datagram from a port of its own
    and wait for any answer. `reply DST PORT SECONDS`; prints what came."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 0))
    s.settimeout(float(argv[2]))
    s.sendto(b"who is there?", (argv[0], int(argv[1])))
    try:
        data, src = s.recvfrom(2048)
        print(json.dumps({"from": src[0], "data": data.decode("latin-1")}), flush=True)
    except socket.timeout:
        print("no answer", flush=True)
    return 0


class Programs(netns.Run):
    def __init__(self, build):
        super().__init__(build)
        self.prefix = f"np{os.getpid()}"
        self.ok = 0
        self.edges = {}

    def check(self, name, ok, figure=""):
        print(f"{'ok' if ok else 'FAIL'} {name}{': ' + figure if figure else ''}", flush=True)
        if not ok:
            self.fail(name)

    def topology(self):
        self.add_ns("c", router=True)
        self.add_ns("bk")
        self.veth("c", "bk", "bk", "eth0")
        self.addr("c", "bk", "198.18.1.1/24")
        self.addr("bk", "eth0", "198.18.1.2/24")
        self.route("bk", "default", "via", "198.18.1.1")
        for s in SITES:
            r = f"r{s}"
            self.add_ns(r, router=True)
            self.veth("c", r, r, "wan")
            self.addr("c", r, f"198.18.{10 + s}.1/24")
            self.addr(r, "wan", f"198.18.{10 + s}.2/24")
            self.route(r, "default", "via", f"198.18.{10 + s}.1")
            self.nft(r, "table ip nat {\n chain post {\n  type nat hook postrouting priority srcnat;\n"
                        '  oifname "wan" masquerade\n }\n}\n')
            self.sh("ip", "-n", self.ns(r), "link", "add", "lan", "type", "bridge")
            self.sh("ip", "-n", self.ns(r), "link", "set", "lan", "up")
            self.addr(r, "lan", f"10.{s}.0.1/24")
            hosts = [(f"e{s}", 2), (f"a{s}", 3)] + ([("x1", 4)] if s == 1 else [])
            for host, last in hosts:
                self.add_ns(host)
                self.veth(r, host, host, "eth0")
                self.sh("ip", "-n", self.ns(r), "link", "set", host, "master", "lan")
                self.sh("ip", "-n", self.ns(host), "addr", "add", f"10.{s}.0.{last}/24", "brd", "+",
                        "dev", "eth0")
                self.route(host, "default", "via", f"10.{s}.0.1")

    # -- processes

    def broker(self):
        self.brk = netns.Proc(self, "broker", self.ns("bk"),
                              [self.bin, "broker", "--key-file", self.key, "--listen",
                               "0.0.0.0:40000", "--stats", "0"])
        if self.brk.wait_line("broker listening", 5) is None:
            raise RuntimeError("the broker did not start")

    def edge(self, site, capture, inject, host=None, extra=()):
        """An edge in relay mode; returns once the broker has answered it."""
        host = host or f"e{site}"
        s = int(re.sub(r"\D", "", host))
        argv = [self.bin, "edge", "--broker", "198.18.1.2:40000", "--site", str(site), "--key-file",
                self.key, "--capture", capture, "--inject", inject, "--bcast", f"10.{s}.0.255",
                "--mode", "relay", "--ping-ms", "100", "--stats", "0", *extra]
        p = netns.Proc(self, f"edge{site}-{len(self.procs)}", self.ns(host), argv)
        self.edges[site] = p
        if p.wait_line("CONNECTED to broker", 5) is None:
            raise RuntimeError(f"edge {site} did not connect: {p.lines[-3:]}")
        return p

    def peers_online(self, *sites):
        """Waits until every edge of `sites` lists all the others online."""
        for a in sites:
            for b in sites:
                if a != b and self.edges[a].wait_line(f"peer site {b} ONLINE", 5) is None:
                    raise RuntimeError(f"edge {a} never saw site {b} online")

    def stop_edges(self):
        for p in self.edges.values():
            p.stop()
        self.edges = {}

    def rwhod(self, host, spool):
        """rwhod -b in `host`, named after it, with its own spool directory,
        in PID, mount and UTS namespaces of its own: it forks into the
        background, and the namespace's PID 1 takes it along on the stop."""
        os.makedirs(spool, exist_ok=True)
        os.chmod(spool, 0o777)
        return netns.Proc(self, f"rwhod-{host}", self.ns(host), [
            "unshare", "-m", "-u", "-p", "--fork", "--kill-child", "sh", "-c",
            f"hostname {host} && mount --bind {spool} /var/spool/rwho && /usr/sbin/rwhod -b "
            "&& exec sleep 120"])

    def app(self, host, *argv, stream="stdout"):
        return netns.Proc(self, f"{host}-{argv[0].rsplit('/', 1)[-1]}-{len(self.procs)}",
                          self.ns(host), list(argv), stream=stream)


def wait_for(what, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = what()
        if got:
            return got
        time.sleep(0.05)
    return what()


def wakeonlan_case(run):
    """A one-way program: the magic packet, 6 x 0xff and 16 x the address."""
    run.edge(1, "9", "10")
    run.edge(2, "10", "9")
    run.peers_online(1, 2)
    got = os.path.join(run.tmp, "wol")
    listener = run.app("a2", "socat", "-u", "UDP-RECV:9,reuseaddr", f"OPEN:{got},creat,trunc")
    time.sleep(0.3)
    run.app("a1", "wakeonlan", "-i", "10.1.0.255", "-p", "9", MAGIC_MAC)
    want = b"\xff" * 6 + bytes.fromhex(MAGIC_MAC.replace(":", "")) * 16
    data = wait_for(lambda: os.path.exists(got) and open(got, "rb").read(), 3) or b""
    run.check("wakeonlan: the magic packet arrives at the other site intact", data == want,
              f"{len(data)} bytes, wanted {len(want)}")
    listener.stop()
    run.stop_edges()


def rwhod_status(run, host, spool):
    """Starts rwhod in `host`: the exit status of its start (it forks into
    the background once its socket is bound), or None, and the process."""
    p = netns.Proc(run, f"rwhod-{host}-{len(run.procs)}", run.ns(host), [
        "unshare", "-m", "-u", "-p", "--fork", "--kill-child", "sh", "-c",
        f"mount --bind {spool} /var/spool/rwho && /usr/sbin/rwhod -b; echo status $? >&2; "
        "exec sleep 120"])
    line = p.wait_line("status ", 3)
    return (p.grep("status ")[0][1].split()[1] if line else None), p


def rwhod_case(run):
    """rwhod records a datagram only from port 513."""
    spool = {s: os.path.join(run.tmp, f"spool{s}") for s in (1, 2)}
    heard = lambda s, host: os.path.exists(os.path.join(spool[s], f"whod.{host}"))  # noqa: E731
    run.edge(1, "513", "514")
    e2 = run.edge(2, "514", "513")
    run.peers_online(1, 2)
    r2 = run.rwhod("a2", spool[2])
    time.sleep(0.3)
    r1 = run.rwhod("a1", spool[1])
    injected = e2.wait_line("first packet injected on port 513", 3)
    time.sleep(1.0)
    run.check("rwhod: without --inject-bind the re-broadcast comes from another port and is "
              "ignored", injected is not None and not heard(2, "a1"),
              f"injected: {injected is not None}, recorded: {heard(2, 'a1')}")
    on_edge_before, on_edge = rwhod_status(run, "e2", spool[2])
    on_edge.stop()
    r1.stop()
    e2.stop()
    e2 = run.edge(2, "514", "513", extra=["--inject-bind", "10.2.0.2:513"])
    run.peers_online(1, 2)
    r1 = run.rwhod("a1", spool[1])
    run.check("rwhod: with --inject-bind 10.2.0.2:513 site 2's rwhod records site 1's host",
              wait_for(lambda: heard(2, "a1"), 3))
    # The edge now holds 10.2.0.2:513, so rwhod on the edge's own host cannot
    # bind *:513 (it started there beside the edge without --inject-bind).
    status, on_edge = rwhod_status(run, "e2", spool[2])
    run.check("rwhod: cannot start on the host of an edge that injects from port 513",
              status not in (None, "0") and on_edge_before == "0",
              f"exit status {status}, {on_edge_before} beside the edge without --inject-bind")
    # Site 2's rwhod broadcasts too, but site 2 injects port 513 and so cannot capture it.
    time.sleep(0.5)
    run.check("rwhod: the port goes one way only (site 1 never records site 2)",
              heard(1, "a1") and not heard(1, "a2"),
              f"site 1 recorded itself: {heard(1, 'a1')}, site 2: {heard(1, 'a2')}")
    for p in (on_edge, r1, r2):
        p.stop()
    run.stop_edges()


def replies_case(run):
    """A responder answers the sender of the re-broadcast: the edge."""
    run.edge(1, "7000-7009", "7100-7109")
    run.edge(2, "7100-7109", "7000-7009")
    run.peers_online(1, 2)
    peers = os.path.join(run.tmp, "peers")
    responder = run.app("a2", "socat", "UDP-RECVFROM:7005,fork",
                        f"SYSTEM:echo $SOCAT_PEERADDR >>{peers}; echo answer")
    time.sleep(0.3)
    asker = run.app("a1", "/usr/bin/python3", os.path.abspath(__file__), "--reply", "10.1.0.255",
                    "7005", "2")
    asker.wait_line("", 4)
    asker.p.wait(4)
    seen = wait_for(lambda: os.path.exists(peers) and open(peers).read().split(), 1) or []
    run.check("replies: the responder sees site 2's edge as the sender", seen == ["10.2.0.2"],
              f"senders seen: {seen}")
    run.check("replies: the answer never reaches the program that broadcast",
              [l for _, l in asker.lines] == ["no answer"], f"{[l for _, l in asker.lines]}")
    responder.stop()
    run.stop_edges()


# The guide's plan for three sites: site 1's block lowest, site 3's highest,
# site 2 in the middle hears only site 1.
PLAN = {1: ("5000-5009", "5010-5029"), 2: ("5010-5019", "5000-5009"),
        3: ("5020-5029", "5000-5019")}
HEARS = {1: {2, 3}, 2: {1}, 3: {1, 2}}


def three_sites_case(run):
    for s, (capture, inject) in PLAN.items():
        run.edge(s, capture, inject)
    run.peers_online(*SITES)
    ports = [str(p) for p in range(5000, 5030)]
    recv = {s: run.app(f"a{s}", "/usr/bin/python3", netns.__file__, "--app", "recv", *ports)
            for s in SITES}
    for p in recv.values():
        p.wait_line("ready", 3)
    for s in SITES:
        port = int(PLAN[s][0].split("-")[0]) + 5
        run.app(f"a{s}", "socat", "-u", f"OPEN:{netns.__file__}",
                f"UDP-DATAGRAM:10.{s}.0.255:{port},broadcast")
    time.sleep(1.5)
    for s in SITES:
        got = set()
        for _, line in recv[s].lines:
            if line.startswith("{"):
                r = json.loads(line)
                if r["src"] != f"10.{s}.0.3":
                    got.add((r["port"] - 5000) // 10 + 1)
        run.check(f"three sites: site {s} hears sites {sorted(HEARS[s])}", got == HEARS[s],
                  f"heard {sorted(got)}")
    for p in recv.values():
        p.stop()
    run.stop_edges()
    r = subprocess.run([run.bin, "edge", "--broker", "198.18.1.2:40000", "--site", "2", "--key-file",
                        run.key, "--capture", "5010-5019", "--inject", "5000-5029"],
                       capture_output=True, text=True, timeout=5)
    run.check("three sites: a middle site cannot inject both others' ranges",
              r.returncode == 2 and "--capture 5010-5019 overlaps --inject 5000-5029" in r.stderr,
              r.stderr.strip())


def stats_captured(edge, after):
    return [int(m.group(1)) for t, l in edge.grep(" stats 1s: ", after)
            if (m := re.search(r" captured=(\d+) ", l))]


def two_edges_case(run):
    """Two edges on one LAN: each re-broadcasts what the other captures."""
    extra = ["--stats", "1"]
    e1 = run.edge(1, "9000-9009", "9100-9109", extra=extra)
    run.edge(4, "9100-9109", "9000-9009", host="x1", extra=extra)
    run.edge(2, "9100-9109", "9000-9009", extra=extra)
    run.peers_online(1, 2, 4)
    t0 = time.time()
    subprocess.run(["ip", "netns", "exec", run.ns("a1"), "sh", "-c",
                    "echo once | socat -u - UDP-DATAGRAM:10.1.0.255:9005,broadcast"], check=True)
    wait_for(lambda: len(stats_captured(e1, t0 + 1.2)) >= 2, 4)
    looping = stats_captured(e1, t0 + 1.2)
    run.check("two edges on one LAN: one datagram is captured thousands of times a second",
              len(looping) >= 2 and min(looping[:2]) >= 1000, f"captured per second {looping[:3]}")
    run.edges[4].stop()
    t1 = time.time()
    wait_for(lambda: len(stats_captured(e1, t1 + 1.2)) >= 1, 4)
    after = stats_captured(e1, t1 + 1.2)
    run.check("two edges on one LAN: the loop ends when one edge stops", after[:1] == [0],
              f"captured per second after the stop {after[:2]}")
    run.stop_edges()


def main():
    tools = (("ip", "iproute2"), ("nft", "nftables"), ("socat", "socat"),
             ("wakeonlan", "wakeonlan"), ("/usr/sbin/rwhod", "rwhod"), ("unshare", "util-linux"))
    status = netns.preflight("programs", "programs across sites", tools, faketime=False)
    if status is not None:
        return status
    return netns.run_suite(Programs(sys.argv[1]), "programs", run_all)


def run_all(run):
    run.topology()
    run.write_key()
    run.broker()
    only = os.environ.get("PROGRAMS_ONLY")
    for case in (wakeonlan_case, rwhod_case, replies_case, three_sites_case, two_edges_case):
        if only and only not in case.__name__:
            continue
        try:
            case(run)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            run.check(case.__name__, False, str(e))
            run.stop_edges()

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--reply":
        sys.exit(reply_main(sys.argv[2:]))
    sys.exit(main())
