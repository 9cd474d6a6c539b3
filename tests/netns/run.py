#!/usr/bin/python3
"""nimbulink on real networks: Linux network namespaces with routers, NAT,
LAN bridges and real broadcasts.

Usage: tests/netns/run.py BUILD_DIR    (as root; prints "skipped: ..." otherwise)

Topology (every name is a network namespace <prefix>-<name>, the prefix
"nl<pid>" being unique to the run; every address lives only inside them):

                   bk  broker host 198.18.1.2, fd00:1::2; b1 on 0.0.0.0:40000
                   |   for sites 1-6, b2 on [::]:40001 for 7-9, one broker
                   |   per meeting pair on 40002-40005, and one on 40006 for
                   |   sites 21-23
     r1 --------- c1 ----------------------------- c2 --------- r3
   no NAT       / | \   core 198.18.0.1/30 - .2/30  / | \  \    masquerade
              r2  r7 r8                          r4  r5 r9 r10
      masquerade  |  masquerade, odd    masquerade   |  masquerade: even
                  |  meeting sites,     random ports |  meeting sites (r9),
                  |  site 22                         |  site 23 (r10)
      IPv6 routed, no NAT                            masquerade, LANs of
      (LANs of sites 7-9)                            sites 5 and 6

  r2, r3, r5, r8, r9, r10: masquerade keeps the source port when it can (P);
  r4 picks a random port per flow (R); r1 routes the LANs of sites 1 and 21
  without NAT (N); sites 5 and 6 sit behind the same router (S).
  router rN: WAN 198.18.(10+N).2/24 towards its core router's 198.18.(10+N).1
  over a wide-area link: UPLINK_MS[rN] one-way delay (20-60 ms) with
  JITTER_MS jitter, datagrams free to overtake each other. This kernel has
  no netem, so each uplink runs through a vde hub and a wirefilter in the
  core router's namespace (taps rNa and rNb, bridges rNd and rNn); both
  ends have static neighbour entries.
  LAN of site S: bridge "lanS" in its router, 10.S.0.1/24 (and fd00:S::1/64
  for 7-9), with the edge host eS (10.S.0.2) and the application host aS
  (10.S.0.3) on it through veths

Routers from an edge to a peer's NAT: rA, c1, (c2,) rB, 3 or 4, so the edges
run --punch-ttl 2: the TTL-2 burst passes the own NAT and dies at the first
core router. A punch that reaches a far NAT, even with TTL 1, is delivered to
that router (it is addressed to it); the entry it leaves pushes the peer's
mapping onto another port, and masquerade reuses that port for the peer's
later flows, spoiling its punches towards every site (NETNS_PUNCH_TTL=5 shows
it: every port-preserving pair stays on the relay).

Sites 1-6 (broker b1, IPv4, p2p) form the NAT grid; one punch window serves
all 15 pairs. Sites 7 (relay, --dup 2), 8 and 9 (both) reach b2 over IPv6.
Sites 11-18 (edge hosts only) form four meeting pairs, one edge behind r8
and one behind r9, that start before window 1, in its first second, in its
middle and near its end.
Sites 21 (N), 22 and 23 (P) (edge hosts only, both mode) are a trio that can
all go direct, whose edges restart from new ports.
Site S captures ports 20000+100S .. +9 and injects 20000 .. 20000+100S-1, so
a broadcast of site j reaches the sites k > j: each app host sends a stream
on its first port, which every higher site's app host counts.

The edges' wall clocks are shifted (libfaketime, all by the same amount) so
that a punch window opens 3 s after they start; everything runs side by side
on one timeline of about a minute:

  window 1 (+3 s .. +13 s)  grid pairs punch; sizes through p2p and both;
           meeting pairs start at +3.4, +8 and +11.8 s; edge 21 restarts
           once the trio is direct
  +13 s    site 2's router loses its connection tracking (NAT rebinding)
  +15.5 s  r9 loses its connection tracking while running, and so does r5
           while the streams of sites 1 and 3 flow directly to sites 5 and 6
  +15 s    5% loss on the core for sites 7 and 8, 2000 datagrams
  +21 s    edge 23 restarted
  +23 s    broker b2 killed, restarted once its edges have lost it
  +31 s    edge 8 killed and restarted; +35 s edge 7 restarted 60 s behind
  +39 s    site 3's uplink cut for 4 s
  window 2 (+48 s .. +58 s) the rebound and the cut site's direct paths come
           back, the last meeting pair goes direct, and so does the trio's
           restarted pair 22-23; then capture bind
           addresses, an edge on a router, inject binding

Cleanup on every exit: the processes it started (by PID; the wirefilters by
their process group), then the namespaces it created. NETNS_KEEP_LOGS=1
keeps every process's output (and the NAT routers' connection tables at the
end of window 1, and the trio's routers' connection events) in a directory
under /tmp.
"""
import hashlib
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CYCLE = 45.0  # punch cycle, seconds of wall clock
WINDOW = 10.0  # punch window at its start
LEAD = 3.0  # seconds from the edges' start to the first window
GRID = [1, 2, 3, 4, 5, 6]
MODES = {7: "relay", 8: "both", 9: "both"}
# Pairs of edges behind the port-preserving NATs r8 and r9 that meet at a
# phase of window 1, each pair with a broker of its own: (first to start,
# 0.2 s later, start in seconds from the window's opening, the window in
# which the pair must go direct).
MEETINGS = {"before": (11, 12, -LEAD, 1), "first second": (14, 13, 0.4, 1),
            "middle": (15, 16, 5.0, 1), "near the end": (18, 17, 8.8, 2)}
MEETING_SITES = sorted(s for m in MEETINGS.values() for s in m[:2])
ROUTER = {1: "r1", 2: "r2", 3: "r3", 4: "r4", 5: "r5", 6: "r5", 7: "r7", 8: "r7", 9: "r7"}
ROUTER.update({s: "r8" if s % 2 else "r9" for s in MEETING_SITES})
# Three sites in both mode, with a broker of their own, that can all go
# direct: 21 without NAT, 22 and 23 behind port-preserving masquerade.
TRIO = [21, 22, 23]
TRIO_PAIRS = [(21, 22), (21, 23), (22, 23)]
TRIO_PORT = 40006
ROUTER.update({21: "r1", 22: "r8", 23: "r10"})
NAT = {"r1": None, "r2": "keep", "r3": "keep", "r4": "random", "r5": "keep", "r7": None,
       "r8": "keep", "r9": "keep", "r10": "keep"}
KIND = {1: "N", 2: "P", 3: "P", 4: "R", 5: "S", 6: "S"}
CORE_OF = {"r1": "c1", "r2": "c1", "r7": "c1", "r8": "c1", "r3": "c2", "r4": "c2", "r5": "c2",
           "r9": "c2", "r10": "c2"}
ROUTER_NO = {"r1": 1, "r2": 2, "r3": 3, "r4": 4, "r5": 5, "r7": 7, "r8": 8, "r9": 9, "r10": 10}
# Wide-area delay: one way on each site router's uplink, in milliseconds,
# with JITTER_MS either way (datagrams may overtake each other).
UPLINK_MS = {"r1": 20, "r2": 30, "r3": 40, "r4": 50, "r5": 60, "r7": 25, "r8": 20, "r9": 60,
             "r10": 40}
JITTER_MS = 10
SIZES = [0, 1, 2, 100, 512, 1400, 1472, 1473, 4096, 8192, 16384, 32768, 65000, 65477]
LOSS_PCT = 5
# For exploring only: another --punch-ttl for every edge (the grid's
# expectations hold for 2).
PUNCH_TTL = os.environ.get("NETNS_PUNCH_TTL", "2")
LOSS_COUNT = 2000


def meeting_of(site):
    return next(name for name, m in MEETINGS.items() if site in m[:2])


def meeting_port(name):
    return 40002 + list(MEETINGS).index(name)


def base_port(site):
    return 20000 + 100 * site


def pattern(size, port):
    """Datagram content of the sizes case, known to sender and checker."""
    unit = bytes((i * 7 + port) & 0xFF for i in range(251))
    return (unit * (size // 251 + 1))[:size]


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def faketime_of(build):
    """The libfaketime the build found for its own architecture (the one that
    shifts its binary's clock), whichever others are installed; or ""."""
    key = "NIMBULINK_FAKETIME:INTERNAL="
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        lib = next((line[len(key):].strip() for line in f if line.startswith(key)), "")
    return os.path.join(os.path.dirname(lib), "libfaketimeMT.so.1") if lib else ""


# ---------------------------------------------------------------- app host

def app_main(argv):
    """Runs inside an application host: `recv PORT...`, `stream`, `sizes`."""
    cmd = argv[0]
    if cmd == "recv":
        socks = []
        for p in argv[1:]:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("0.0.0.0", int(p)))
            socks.append(s)
        print("ready", flush=True)
        while True:
            ready, _, _ = select.select(socks, [], [], 1.0)
            for s in ready:
                data, src = s.recvfrom(65536)
                rec = {"t": time.time(), "port": s.getsockname()[1], "src": src[0],
                       "len": len(data), "h": digest(data), "head": data[:40].decode("latin-1")}
                print(json.dumps(rec), flush=True)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    if cmd == "stream":  # stream DST PORT TAG RATE COUNT
        dst, port, tag, rate, count = argv[1], int(argv[2]), argv[3], float(argv[4]), int(argv[5])
        start = time.monotonic()
        for seq in range(count):
            delay = start + seq / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            s.sendto(f"{tag} {seq} {time.time():.6f} ".encode().ljust(64, b"."), (dst, port))
        return 0
    if cmd == "send":  # send BIND DST PORT COUNT
        s.bind((argv[1], 0))
        for i in range(int(argv[4])):
            s.sendto(f"probe {i}".encode(), (argv[2], int(argv[3])))
            time.sleep(0.01)
        return 0
    if cmd == "sizes":  # sizes PORT_SUBNET SUBNET_BCAST PORT_GLOBAL
        for dst, port in ((argv[2], int(argv[1])), ("255.255.255.255", int(argv[3]))):
            for size in SIZES:
                s.sendto(pattern(size, port), (dst, port))
                time.sleep(0.02)
        return 0
    return 2


# ---------------------------------------------------------------- the run

class Proc:
    """A process started in a namespace, its output lines stamped on arrival."""

    def __init__(self, run, name, ns, argv, env=None, stream="stderr"):
        self.name = name
        self.lines = []  # (time, text)
        self.cond = threading.Condition()
        out = subprocess.PIPE if stream == "stdout" else subprocess.DEVNULL
        err = subprocess.PIPE if stream == "stderr" else subprocess.DEVNULL
        self.p = subprocess.Popen(["ip", "netns", "exec", ns] + argv, stdout=out, stderr=err,
                                  stdin=subprocess.DEVNULL, env=env, text=True,
                                  errors="replace")
        run.procs.append(self)
        self.log = open(os.path.join(run.tmp, f"{name}.log"), "a")
        pipe = self.p.stdout if stream == "stdout" else self.p.stderr
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for line in pipe:
            now = time.time()
            with self.cond:
                self.lines.append((now, line.rstrip("\n")))
                self.cond.notify_all()
            self.log.write(f"{now:.3f} {line}")
            self.log.flush()

    def wait_line(self, text, timeout, after=0.0):
        """Time of the first line after `after` containing `text`, or None."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for t, l in self.lines:
                    if t >= after and text in l:
                        return t
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.2))

    def grep(self, text, after=0.0, before=float("inf")):
        with self.cond:
            return [(t, l) for t, l in self.lines if after <= t < before and text in l]

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(3)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Run:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.bin = os.path.join(self.build, "nimbulink")
        self.prefix = f"nl{os.getpid()}"
        self.made = []  # namespaces created, in order
        self.procs = []
        self.daemons = []  # PIDs of the vde switches
        self.groups = []  # process groups of the wirefilters
        self.tmp = tempfile.mkdtemp(prefix=f"{self.prefix}-")
        self.failures = []
        self.receivers = {}
        self.edges = {}
        self.brokers = {}
        self.offset = 0.0

    # -- plumbing

    def ns(self, name):
        return f"{self.prefix}-{name}"

    def sh(self, *argv, input=None, check=True):
        r = subprocess.run(list(argv), input=input, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip()}")
        return r

    def inns(self, name, *argv, **kw):
        return self.sh("ip", "netns", "exec", self.ns(name), *argv, **kw)

    def add_ns(self, name, router=False):
        self.sh("ip", "netns", "add", self.ns(name))
        self.made.append(self.ns(name))
        self.sh("ip", "-n", self.ns(name), "link", "set", "lo", "up")
        # Bridged frames must not pass through netfilter when br_netfilter is
        # loaded; the sysctl does not exist otherwise.
        for table in ("iptables", "ip6tables", "arptables"):
            self.inns(name, "sysctl", "-qw", f"net.bridge.bridge-nf-call-{table}=0", check=False)
        if router:
            self.inns(name, "sysctl", "-qw", "net.ipv4.ip_forward=1")
            self.inns(name, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")

    def veth(self, a, ia, b, ib):
        self.sh("ip", "-n", self.ns(a), "link", "add", ia, "type", "veth", "peer", "name", ib,
                "netns", self.ns(b))
        self.sh("ip", "-n", self.ns(a), "link", "set", ia, "up")
        self.sh("ip", "-n", self.ns(b), "link", "set", ib, "up")

    def addr(self, name, dev, cidr):
        extra = ["nodad"] if ":" in cidr else []
        self.sh("ip", "-n", self.ns(name), "addr", "add", cidr, "dev", dev, *extra)

    def route(self, name, *route):
        self.sh("ip", "-n", self.ns(name), "route", "add", *route)

    def nft(self, name, ruleset):
        self.inns(name, "nft", "-f", "-", input=ruleset)

    def detached(self, name, *argv):
        """A command in a namespace that leaves a process behind: with pipes,
        the process would hold them open and the wait would never end."""
        r = subprocess.run(["ip", "netns", "exec", self.ns(name), *argv],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: exit status {r.returncode}")

    def pid_from(self, path):
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                with open(path) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                time.sleep(0.02)
        raise RuntimeError(f"no process id in {path}")

    def uplink(self, core, r):
        """The veth from core router `core` to site router `r`, with
        UPLINK_MS[r] one-way delay and JITTER_MS jitter each way. In `core`,
        the veth end sits on bridge <r>d with tap <r>a, and the router's side
        of the link is bridge <r>n with tap <r>b; a vde hub on <r>a and a
        wirefilter between the hub and <r>b carry the frames across (the
        kernel has no netem). Both run in `core`; the cleanup stops the hub
        by its PID and the wirefilter by its process group. Returns the name
        of bridge <r>n."""
        self.veth(core, r, r, "wan")
        tap_a, tap_b, delay, net = f"{r}a", f"{r}b", f"{r}d", f"{r}n"
        for tap in (tap_a, tap_b):
            self.inns(core, "ip", "tuntap", "add", "dev", tap, "mode", "tap")
        for br in (delay, net):
            self.sh("ip", "-n", self.ns(core), "link", "add", br, "type", "bridge")
        for dev, br in ((r, delay), (tap_a, delay), (tap_b, net)):
            self.sh("ip", "-n", self.ns(core), "link", "set", dev, "master", br)
        # Fixed addresses for the static neighbour entries (a delayed ARP
        # reply would hold datagrams back, or drop them from its queue).
        n = ROUTER_NO[r]
        self.sh("ip", "-n", self.ns(core), "link", "set", net, "address", f"02:00:00:00:{n:02x}:01")
        self.sh("ip", "-n", self.ns(r), "link", "set", "wan", "address", f"02:00:00:00:{n:02x}:02")
        for dev in (tap_a, tap_b, delay, net):
            self.sh("ip", "-n", self.ns(core), "link", "set", dev, "up")
        sock = os.path.join(self.tmp, f"vde-{r}")
        self.detached(core, "vde_switch", "--daemon", "--hub", "--tap", tap_a, "--sock", sock,
                      "--pidfile", f"{sock}.pid")
        self.daemons.append(self.pid_from(f"{sock}.pid"))
        ms = UPLINK_MS[r]
        self.detached(core, "setsid", "-f", "sh", "-c",
                      f"echo $$ > {sock}.wf; sleep infinity | wirefilter -v {sock}:tap://{tap_b} "
                      f"-d {ms}+{JITTER_MS} -N > {sock}.log 2>&1")
        self.groups.append(self.pid_from(f"{sock}.wf"))
        return net

    def neighbours(self, core, r, addrs):
        """Static neighbour entries at both ends of an uplink; `addrs` holds
        (core side, router side) address pairs."""
        mac = f"02:00:00:00:{ROUTER_NO[r]:02x}"
        for core_side, router_side in addrs:
            self.sh("ip", "-n", self.ns(core), "neigh", "replace", router_side, "lladdr",
                    f"{mac}:02", "dev", f"{r}n", "nud", "permanent")
            self.sh("ip", "-n", self.ns(r), "neigh", "replace", core_side, "lladdr", f"{mac}:01",
                    "dev", "wan", "nud", "permanent")

    def cleanup(self):
        for p in reversed(self.procs):
            try:
                p.stop()
            except Exception:
                pass
        for pgid in self.groups:
            try:
                os.killpg(pgid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in self.daemons:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for name in reversed(self.made):
            self.sh("ip", "netns", "del", name, check=False)
        self.made = []
        if os.environ.get("NETNS_KEEP_LOGS"):
            print(f"netns suite: logs kept in {self.tmp}")
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def fail(self, text):
        self.failures.append(text)

    def write_key(self):
        """A new installation key for this run's edges and brokers, readable
        by its owner only."""
        self.key = os.path.join(self.tmp, "key")
        fd = os.open(self.key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(subprocess.run([self.bin, "genkey"], capture_output=True, text=True,
                                   check=True).stdout)

    # -- topology

    def build_topology(self):
        self.core_routers()
        self.addr("c1", "bk", "fd00:1::1/64")
        self.addr("bk", "eth0", "fd00:1::2/64")
        self.sh("ip", "-n", self.ns("bk"), "-6", "route", "add", "default", "via", "fd00:1::1")
        for r, core in CORE_OF.items():
            v6 = [("fd00:17::1", "fd00:17::2")] if r == "r7" else []
            self.site_router(r, core, NAT[r], v6)
        # Sites 1 and 21 are not NATed: their LANs are routed through the core.
        for s in (1, 21):
            self.route("c1", f"10.{s}.0.0/24", "via", "198.18.11.2")
        # IPv6 for the sites of broker b2, routed without NAT.
        self.addr("c1", "r7n", "fd00:17::1/64")
        self.addr("r7", "wan", "fd00:17::2/64")
        self.sh("ip", "-n", self.ns("r7"), "-6", "route", "add", "default", "via", "fd00:17::1")
        for s in MODES:
            self.sh("ip", "-n", self.ns("c1"), "-6", "route", "add", f"fd00:{s}::/64", "via",
                    "fd00:17::2")
        # Keep-alive case: r4 forgets idle UDP flows after 3 s.
        self.inns("r4", "sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=3")
        self.inns("r4", "sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout_stream=3")
        for s in GRID + list(MODES) + MEETING_SITES + TRIO:
            r = ROUTER[s]
            # The meeting pairs and the trio need no application hosts: their
            # cases read the edges' lines only.
            lines_only = s in MEETING_SITES or s in TRIO
            hosts = [(f"e{s}", 2)] if lines_only else [(f"e{s}", 2), (f"a{s}", 3)]
            self.lan(s, r, hosts)
            if s in MODES:
                self.addr(r, f"lan{s}", f"fd00:{s}::1/64")
                self.addr(f"e{s}", "eth0", f"fd00:{s}::2/64")
                self.sh("ip", "-n", self.ns(f"e{s}"), "-6", "route", "add", "default", "via",
                        f"fd00:{s}::1")

    def core_routers(self):
        """Core routers c1 and c2 on 198.18.0.0/30, and the broker host bk
        (198.18.1.2) on c1."""
        for r in ("c1", "c2"):
            self.add_ns(r, router=True)
        self.add_ns("bk")
        self.veth("c1", "core", "c2", "core")
        self.addr("c1", "core", "198.18.0.1/30")
        self.addr("c2", "core", "198.18.0.2/30")
        self.veth("c1", "bk", "bk", "eth0")
        self.addr("c1", "bk", "198.18.1.1/24")
        self.addr("bk", "eth0", "198.18.1.2/24")
        self.route("bk", "default", "via", "198.18.1.1")
        self.route("c2", "default", "via", "198.18.0.1")

    def site_router(self, r, core, nat, v6_neighbours=()):
        """Site router r behind core router `core`: WAN 198.18.(10+N).2/24
        over a wide-area uplink, reachable from c1, with masquerade on the WAN
        when `nat` is "keep" (the port kept when it can be) or "random"."""
        self.add_ns(r, router=True)
        n = ROUTER_NO[r]
        self.addr(core, self.uplink(core, r), f"198.18.{10 + n}.1/24")
        self.addr(r, "wan", f"198.18.{10 + n}.2/24")
        self.neighbours(core, r, [(f"198.18.{10 + n}.1", f"198.18.{10 + n}.2"), *v6_neighbours])
        self.route(r, "default", "via", f"198.18.{10 + n}.1")
        if core == "c2":
            self.route("c1", f"198.18.{10 + n}.0/24", "via", "198.18.0.2")
        if nat:
            rnd = " random" if nat == "random" else ""
            self.nft(r, "table ip nat {\n chain post {\n"
                        "  type nat hook postrouting priority srcnat;\n"
                        f'  oifname "wan" masquerade{rnd}\n }}\n}}\n')

    def lan(self, s, r, hosts):
        """Site s's LAN: bridge lanS in router r with 10.S.0.1/24, and each
        (host, last octet) of `hosts` on it, routed through the router."""
        lan = f"lan{s}"
        self.sh("ip", "-n", self.ns(r), "link", "add", lan, "type", "bridge")
        self.sh("ip", "-n", self.ns(r), "link", "set", lan, "up")
        self.addr(r, lan, f"10.{s}.0.1/24")
        for host, last in hosts:
            self.add_ns(host)
            self.veth(r, host, host, "eth0")
            self.sh("ip", "-n", self.ns(r), "link", "set", host, "master", lan)
            self.addr(host, "eth0", f"10.{s}.0.{last}/24")
            self.route(host, "default", "via", f"10.{s}.0.1")

    # -- processes

    def edge_env(self, behind=0.0):
        env = dict(os.environ)
        env["LD_PRELOAD"] = faketime_of(self.build)
        env["FAKETIME"] = f"{self.offset - behind:+.3f}s"
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
        return env

    def start_broker(self, which):
        args = {"b1": ["--listen", "0.0.0.0:40000"],
                "b2": ["--listen", "[::]:40001", "--dup", "2"],
                "trio": ["--listen", f"0.0.0.0:{TRIO_PORT}"]}.get(which)
        if args is None:  # a meeting pair's own
            args = ["--listen", f"0.0.0.0:{meeting_port(which)}"]
        self.brokers[which] = Proc(self, which.replace(" ", "-"), self.ns("bk"),
                                   [self.bin, "broker", "--key-file", self.key, "--stats", "0"]
                                   + args)

    def start_edge(self, s, behind=0.0):
        b = base_port(s)
        argv = [self.bin, "edge", "--site", str(s), "--key-file", self.key,
                "--capture", f"{b}-{b + 9}", "--inject", f"20000-{b - 1}",
                "--bcast", f"10.{s}.0.255", "--stats", "0", "--punch-ttl", PUNCH_TTL]
        if s in MODES:
            argv += ["--broker", "[fd00:1::2]:40001", "--prefer-ipv6", "--mode", MODES[s]]
            if s == 7:
                argv += ["--dup", "2"]
        elif s in MEETING_SITES:
            argv[argv.index("--inject") + 1] = f"{b + 50}-{b + 59}"
            argv += ["--broker", f"198.18.1.2:{meeting_port(meeting_of(s))}", "--mode", "p2p"]
        elif s in TRIO:
            # A direct path's time-out of 2.5 s keeps the peers' paths to a
            # restarted edge's old port up beyond its wait before its normal
            # PINGs (1.5 s), which then reach their routers before they have
            # sent to its new port, whatever the ticks' phases.
            argv[argv.index("--inject") + 1] = f"{b + 50}-{b + 59}"
            argv += ["--broker", f"198.18.1.2:{TRIO_PORT}", "--mode", "both", "--dead-ms", "5000"]
        else:
            argv += ["--broker", "198.18.1.2:40000", "--mode", "p2p"]
        self.edges[s] = Proc(self, f"edge{s}", self.ns(f"e{s}"), argv, env=self.edge_env(behind))

    def restart(self, procs, key, start, ready=None):
        """Stops procs[key] (the stop waits for its end) and calls start(key)
        as soon as ready(stopped) holds, `stopped` being the time of the stop
        (at once without `ready`; at the latest 10 s after the stop): the time
        of the start."""
        procs[key].stop()
        stopped = time.time()
        while ready and not ready(stopped) and time.time() < stopped + 10:
            time.sleep(0.05)
        start(key)
        return time.time()

    def socket_open(self, name, port):
        """Whether a UDP socket on `port` is open in namespace `name`."""
        r = self.inns(name, "ss", "-Huan", f"sport = :{port}", check=False)
        return bool(r.stdout.strip())

    def app(self, s, name, *args):
        return Proc(self, name, self.ns(f"a{s}"),
                    ["/usr/bin/python3", os.path.abspath(__file__), "--app", *args],
                    stream="stdout")

    def start_receiver(self, s):
        group = GRID if s in GRID else list(MODES)
        ports = [base_port(j) + k for j in group if j <= s for k in range(4)]
        self.receivers[s] = self.app(s, f"recv{s}", "recv", *map(str, ports))

    def stream(self, s, port_off, rate, count):
        return self.app(s, f"stream{s}.{port_off}", "stream", f"10.{s}.0.255",
                        str(base_port(s) + port_off), f"s{s}", str(rate), str(count))

    # -- what the receivers saw

    def received(self, k, port, after=0.0):
        out = []
        for t, l in self.receivers[k].lines:
            if l == "ready" or t < after:
                continue
            r = json.loads(l)
            if r["port"] == port and r["src"] != f"10.{k}.0.3":
                out.append(r)
        return out

    def stream_seqs(self, k, j, port_off=0):
        """(seq, arrival, sent) of site j's stream datagrams at site k's app host."""
        out = []
        for r in self.received(k, base_port(j) + port_off):
            f = r["head"].split()
            out.append((int(f[1]), r["t"], float(f[2])))
        return out

    # -- clock

    def window_open(self, n):
        """Real time at which window n (1, 2, ...) opens for the edges."""
        return self.t_first_window + (n - 1) * CYCLE

    def until(self, t):
        while True:
            left = t - time.time()
            if left <= 0:
                return
            time.sleep(min(left, 0.5))

    # -- direct paths from the edges' logs

    def ups(self, a, b, after=0.0):
        return [t for t, _ in self.edges[a].grep(f"DIRECT path to site {b} UP", after)]

    def downs(self, a, b, after=0.0, before=float("inf")):
        return [t for t, _ in self.edges[a].grep(f"DIRECT path to site {b} DOWN", after, before)]

    def direct_since(self, a, b, after):
        """Time when both ends had an UP line after `after`, or None."""
        ua, ub = self.ups(a, b, after), self.ups(b, a, after)
        return max(ua[0], ub[0]) if ua and ub else None

    def wait_direct(self, waited, deadline):
        """Waits until each (a, b, after) of `waited` has been direct since
        `after`, or the deadline: whether all have."""
        while time.time() < deadline and not all(self.direct_since(*w) for w in waited):
            time.sleep(0.1)
        return all(self.direct_since(*w) for w in waited)


def report(name, ok, figure):
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {figure}", flush=True)
    return ok


def explain(a, b):
    ka, kb = sorted((KIND[a], KIND[b]))
    if ka == "S" and kb == "S":
        return "relay", "same router, no hairpin NAT: PINGs to its own public address end there"
    if ka == "N":
        return "direct", "open host hears the NATed side's PING and answers through its mapping"
    if "R" in (ka, kb):
        return "relay", ("random ports: the peer flow leaves on another port than the broker saw,"
                         " and the far NAT filters by address and port")
    return "direct", "both NATs keep the port; each TTL-2 burst opens its own NAT first"


def clean_up_on_signals(run):
    """A run stopped by a signal still removes what it made."""

    def on_signal(signum, _frame):
        run.cleanup()
        sys.exit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)


# What every namespace suite runs: (command, Debian package).
TOOLS = (("ip", "iproute2"), ("nft", "nftables"), ("conntrack", "conntrack"),
         ("sysctl", "procps"), ("vde_switch", "vde2"), ("wirefilter", "vde2"))


def preflight(name, what, tools=TOOLS, faketime=True):
    """The checks before suite `name` (`what` it tests) runs: root, one
    build directory, its tools, and the build's libfaketime when it shifts
    clocks. None when all is there; otherwise the exit status, after one line
    that says why."""
    if os.geteuid() != 0:
        print(f"skipped: {what} (needs root)")
        return 0
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} BUILD_DIR", file=sys.stderr)
        return 2
    for tool, package in tools:
        if shutil.which(tool) is None:
            print(f"{name}: {tool} is missing (install {package})")
            return 1
    if faketime and not faketime_of(sys.argv[1]):
        print(f"{name}: the build found no libfaketime for its architecture (install faketime)")
        return 1
    return None


def main():
    status = preflight("netns suite", "network-namespace suite")
    if status is not None:
        return status
    return run_suite(Run(sys.argv[1]), "netns suite", cases)


def run_suite(run, name, body):
    """Runs `body(run)` and removes what the run made, whatever happens
    (a signal too), then one line with the failures and the time taken: the
    exit status."""
    clean_up_on_signals(run)
    started = time.time()
    try:
        body(run)
    finally:
        run.cleanup()
    print(f"{name}: {len(run.failures)} failed, {time.time() - started:.0f} s", flush=True)
    return 1 if run.failures else 0


def cases(run):
    run.build_topology()
    run.write_key()
    if os.environ.get("NETNS_KEEP_LOGS"):
        for r in ("r8", "r10"):
            Proc(run, f"conntrack-events-{r}", run.ns(r), ["conntrack", "-E", "-p", "udp"],
                 stream="stdout")
    sites = GRID + list(MODES)
    for s in sites:
        run.start_receiver(s)
    for s in sites:
        if run.receivers[s].wait_line("ready", 10) is None:
            raise RuntimeError(f"receiver of site {s} did not start")
    run.start_broker("b1")
    run.start_broker("b2")
    for name in [*MEETINGS, "trio"]:
        run.start_broker(name)
    for b in run.brokers.values():
        if b.wait_line("broker listening", 5) is None:
            raise RuntimeError(f"{b.name} did not start")
    now = time.time()
    run.offset = ((CYCLE - LEAD) - now % CYCLE) % CYCLE
    run.t_first_window = now + LEAD
    for s in sites + TRIO:
        run.start_edge(s)
    for s in sites + TRIO:
        if run.edges[s].wait_line("CONNECTED to broker", 5) is None:
            raise RuntimeError(f"edge {s} did not connect")
    t_connected = time.time()
    start_meetings(run)
    threading.Thread(target=trio_restarts, args=(run,), daemon=True).start()

    # Steady streams: every grid site and site 7, 20 datagrams a second.
    streams = {s: run.stream(s, 0, 20, 20 * 70) for s in GRID + [7]}
    time.sleep(0.5)

    # Broadcasts through the relay (site 7 -> 8, over the IPv6 broker).
    sizes_case(run, "relay", 7, 8, time.time())

    # Window 1: the grid pairs punch.
    w1 = run.window_open(1)
    run.until(w1 + 3.0)
    sizes_case(run, "p2p", 2, 3, time.time())
    sizes_case(run, "both", 8, 9, time.time())
    run.until(w1 + WINDOW + 0.2)
    if os.environ.get("NETNS_KEEP_LOGS"):
        for r in ("r2", "r3", "r5", "r8", "r9", "r10"):
            with open(os.path.join(run.tmp, f"conntrack-{r}.txt"), "w") as f:
                f.write(run.inns(r, "conntrack", "-L", check=False).stdout)
    t_flush = time.time()
    grid = grid_case(run, w1, t_flush)
    threading.Thread(target=router_flush, args=(run, w1 + 12.5), daemon=True).start()
    threading.Thread(target=flowing_flush, args=(run, w1 + 12.5), daemon=True).start()
    threading.Thread(target=uplink_cut, args=(run, w1 + 36.0, 4.0), daemon=True).start()

    # NAT rebinding: r2 loses its connection table, and its LAN stays cut off
    # for 2 s (a reboot), so the peers' keep-alives reach it first.
    run.nft("r2", 'table inet outage {\n chain cut {\n'
                  '  type filter hook forward priority -10;\n'
                  '  iifname "lan2" drop\n }\n}\n')
    run.inns("r2", "conntrack", "-F", check=False)
    time.sleep(2.0)
    run.inns("r2", "nft", "delete", "table", "inet", "outage")
    t_back = time.time()

    run.until(w1 + 12.0)
    loss_case(run)
    rebind_relay(run, t_back)

    run.until(w1 + 20.0)
    restart_cases(run)

    # Window 2: the rebound site's direct paths come back, and so do the cut
    # site's and the trio's restarted one's; the last meeting pair goes direct.
    w2 = run.window_open(2)
    pairs = [p for p, v in grid.items() if 2 in p and v == "direct"]
    cut_pairs = [p for p, v in grid.items() if 3 in p and v == "direct"]
    flushed_pairs = [(a, b) for a, b, _, window in MEETINGS.values() if window == 1]
    run.until(w2)
    waited = ([(a, b, t_back) for a, b in pairs] + [(a, b, w2) for a, b in cut_pairs]
              + [(a, b, 0.0) for a, b, _, _ in MEETINGS.values()])
    if getattr(run, "t_r9_flush", None):
        waited += [(a, b, run.t_r9_flush) for a, b in flushed_pairs]
    if len(getattr(run, "t_trio", ())) == 2:
        waited += [(a, b, run.t_trio[1]) for a, b in TRIO_PAIRS if 23 in (a, b)]
    run.wait_direct(waited, w2 + WINDOW)
    back = {(a, b): run.direct_since(a, b, t_back) for a, b in pairs}
    late = [f"{a}-{b}" for (a, b), t in back.items() if t is None or t > t_flush + CYCLE]
    went_down = sum(1 for a, b in pairs if run.downs(a, b, t_flush) or run.downs(b, a, t_flush))
    figs = ", ".join(f"{a}-{b} {'never' if t is None else f'+{t - t_flush:.1f}s'}"
                     for (a, b), t in back.items())
    report("nat rebinding, direct paths back within one punch cycle", not late,
           f"{went_down}/{len(pairs)} went down; back after the flush: {figs}") or run.fail(
        "rebinding direct")

    meetings = meeting_case(run)
    flush = flush_case(run, flushed_pairs)
    flowing_flush_case(run, [p for p, v in grid.items() if v == "direct" and 2 not in p
                             and (5 in p or 6 in p)])
    cut = uplink_case(run, cut_pairs)
    restarts = trio_case(run)
    recovery_table(run, meetings, t_flush, t_back, back, flush, cut, restarts)

    # Keep-alive: r4 forgets idle flows after 3 s; the 1-4 path must stay up.
    t_up = run.direct_since(1, 4, w1 - LEAD)
    downs = run.downs(1, 4, w1 - LEAD) + run.downs(4, 1, w1 - LEAD)
    held = time.time() - t_up if t_up else 0
    report("keep-alive through a 3 s UDP timeout (site 1 - site 4)", bool(t_up) and not downs,
           f"direct for {held:.0f} s, {len(downs)} DOWN lines") or run.fail("keep-alive")

    for s, p in streams.items():
        p.stop()
    binding_case(run)
    echo_case(run, sites)
    ipv6_case(run, t_connected)


def sizes_case(run, mode, a, b, t0):
    """Every size to the subnet broadcast and to 255.255.255.255, once each."""
    base = base_port(a)
    sender = run.app(a, f"sizes{a}", "sizes", str(base + 1), f"10.{a}.0.255", str(base + 2))
    sender.p.wait(30)
    expect = {(base + k, n): digest(pattern(n, base + k)) for k in (1, 2) for n in SIZES}
    deadline = time.time() + 3
    while True:
        got = {}
        for port in (base + 1, base + 2):
            for r in run.received(b, port, t0):
                got.setdefault((port, r["len"]), []).append(r["h"])
        if len(got) == len(expect) or time.time() > deadline:
            break
        time.sleep(0.1)
    time.sleep(0.3)  # a late second copy would show now
    got = {}
    for port in (base + 1, base + 2):
        for r in run.received(b, port, t0):
            got.setdefault((port, r["len"]), []).append(r["h"])
    once = sum(1 for k, h in expect.items() if got.get(k) == [h])
    extra = sum(max(0, len(v) - 1) for v in got.values())
    ok = once == len(expect) and extra == 0 and len(got) == len(expect)
    report(f"broadcasts {mode} site {a} -> {b}", ok,
           f"{once}/{len(expect)} arrived once, byte for byte (sizes 0..65477, subnet and "
           f"255.255.255.255), {extra} extra copies") or run.fail(f"sizes {mode}")


def grid_case(run, w1, t_end):
    outcome = {}
    rows = []
    ok = True
    for i, a in enumerate(GRID):
        for b in GRID[i + 1:]:
            t = run.direct_since(a, b, w1 - LEAD)
            got = "direct" if t and t < t_end else "relay"
            want, why = explain(a, b)
            outcome[(a, b)] = got
            # a's stream from its start to 1 s before the end of the window:
            # the numbers below the first one sent later that b never saw.
            seqs = run.stream_seqs(b, a)
            later = [s[0] for s in seqs if s[2] >= t_end - 1.0]
            cut = min(later) if later else None
            ids = [s[0] for s in seqs if cut is not None and s[0] < cut]
            lost = cut - len(set(ids)) if cut is not None else -1
            dups = len(ids) - len(set(ids))
            good = got == want and lost == 0 and dups == 0
            ok &= good
            ttd = f"{t - w1:+.1f} s" if got == "direct" else "-"
            rows.append((f"{a}{KIND[a]}-{b}{KIND[b]}", got, ttd, lost, dups,
                         ("" if good else "UNEXPECTED ") + why))
    print("NAT grid (N no NAT, P port-preserving masquerade, R random-port masquerade, "
          "S two sites behind one router; time to direct from the window's opening)")
    print(f"  {'pair':<8}{'path':<8}{'to direct':<11}{'lost':>5}{'dups':>5}  why")
    for r in rows:
        print(f"  {r[0]:<8}{r[1]:<8}{r[2]:<11}{r[3]:>5}{r[4]:>5}  {r[5]}")
    report("nat grid", ok, f"{sum(v == 'direct' for v in outcome.values())} direct, "
           f"{sum(v == 'relay' for v in outcome.values())} relay of {len(outcome)} pairs") \
        or run.fail("grid")
    return outcome


def start_meetings(run):
    """Starts each meeting pair at its time from window 1's opening, the
    second edge 0.2 s after the first, each pair on a thread of its own."""
    w1 = run.window_open(1)

    def start(first, second, at, _window):
        run.until(w1 + at)
        run.start_edge(first)
        time.sleep(0.2)
        run.start_edge(second)

    for m in MEETINGS.values():
        threading.Thread(target=start, args=m, daemon=True).start()


def endpoint_learned(run, a, b):
    """Time of a's first line about b's public endpoint, and that endpoint."""
    lines = run.edges[a].grep(f"peer site {b} public endpoint ") if a in run.edges else []
    if not lines:
        return None, None
    t, line = lines[0]
    return t, line.split(" public endpoint ")[1].split()[0]


def endpoint_before(run, a, b, until):
    """b's public endpoint as a last heard of it from the broker before
    `until`: a router that loses its connection table may move the mapping
    the broker sees, and the broker then reports the new one."""
    lines = run.edges[a].grep(f"peer site {b} public endpoint ", before=until) if a in run.edges else []
    return lines[-1][1].split(" public endpoint ")[1].split()[0] if lines else None


def meeting_case(run):
    """Each meeting pair goes direct within one window after both edges know
    each other (in that window when there is time, else in the next), on the
    endpoints the broker reported: no early PING moved a far mapping."""
    w1 = run.window_open(1)
    rows, ok = [], True
    for name, (a, b, at, window) in MEETINGS.items():
        ta, ea = endpoint_learned(run, a, b)
        tb, eb = endpoint_learned(run, b, a)
        t = run.direct_since(a, b, 0.0)
        wn = run.window_open(window)
        ea, eb = (endpoint_before(run, a, b, t), endpoint_before(run, b, a, t)) if t else (ea, eb)
        on_reported = bool(ta and tb and run.edges[a].grep(f"UP via {ea} (")
                           and run.edges[b].grep(f"UP via {eb} ("))
        good = bool(t) and wn <= t < wn + WINDOW and on_reported
        ok &= good
        known = max(ta, tb) if ta and tb else None
        came = int((t - w1) // CYCLE) + 1 if t else None
        rows.append((name, known and known - w1, t and t - run.window_open(came), came,
                     t and known and t - known, good))
    print("Edges meeting in window 1 (both know: from its opening; direct: from the opening "
          "of the window it came up in)")
    print(f"  {'start':<14}{'both know':<11}{'direct':<20}after knowing")
    for name, known, t, came, ttd, good in rows:
        where = f"{fmt_s(t)} in window {came}" if came else "never"
        print(f"  {name:<14}{fmt_s(known):<11}{where:<20}{fmt(ttd)}"
              f"{'' if good else '  UNEXPECTED'}")
    report("edges meeting at four phases of a punch window", ok,
           f"{sum(r[5] for r in rows)}/{len(rows)} pairs direct within one window of knowing "
           f"each other, on the endpoints the broker reported") or run.fail("meetings")
    return rows


def router_flush(run, at):
    """Router r9 (the even meeting sites) loses its connection table while
    running, 2.5 s after window 1."""
    run.until(at)
    run.inns("r9", "conntrack", "-F", check=False)
    run.t_r9_flush = time.time()


def flush_case(run, pairs):
    """The meeting pairs that went direct in window 1, after r9's flush: the
    peers' keep-alives can reach r9 before the even site's own packets and
    move its mappings, so a path may go down; in p2p mode the relay carries
    the traffic from its DOWN line on, and the path is direct again within
    the next window."""
    t = getattr(run, "t_r9_flush", None)
    if t is None:
        report("router r9 flushed while running", False, "the flush did not happen")
        run.fail("flush")
        return None
    w2 = run.window_open(2)
    rows, to_relay, to_direct, ok = [], [], [], True
    for a, b in pairs:
        down = run.downs(a, b, t) + run.downs(b, a, t)
        if not down:
            rows.append(f"{a}-{b} stayed up")
            continue
        back = run.direct_since(a, b, min(down))
        ok &= back is not None and back < w2 + WINDOW
        to_relay.append(max(down) - t)
        to_direct.append(back - t if back else None)
        rows.append(f"{a}-{b} relay after {fmt(max(down) - t)}, direct after "
                    f"{fmt(back and back - t)}")
    report("router r9 flushed while running", ok, "; ".join(rows)) or run.fail("flush")
    if not to_relay:
        return None
    return max(to_relay), (None if None in to_direct else max(to_direct))


def flowing_flush(run, at):
    """Router r5 (sites 5 and 6) loses its connection tracking while the
    streams of sites 1 and 3 flow to them directly, 2.5 s after window 1."""
    run.until(at)
    run.inns("r5", "conntrack", "-F", check=False)
    run.t_r5_flush = time.time()


def flowing_flush_case(run, pairs):
    """After r5's flush with traffic flowing: the keep-alives and DATA of the
    far sites reach r5 before its sites' own packets, so paths may go down
    and mappings move; the relay carries the streams from the DOWN line on
    (nothing lost from 2 s after the flush until site 3's uplink is cut), and
    every path that went down is direct again by the end of the next window."""
    t = getattr(run, "t_r5_flush", None)
    if t is None:
        report("router r5 flushed while streams flow", False, "the flush did not happen")
        run.fail("flowing flush")
        return
    end = run.window_open(2) + WINDOW
    until = min(getattr(run, "t_cut", end), end) - 1.0
    rows, ok = [], True
    for a, b in pairs:
        seqs = [s[0] for s in run.stream_seqs(b, a) if t + 2.0 <= s[2] < until]
        lost = max(seqs) - min(seqs) + 1 - len(set(seqs)) if seqs else -1
        ok &= lost == 0
        down = run.downs(a, b, t) + run.downs(b, a, t)
        if not down:
            rows.append(f"{a}-{b} stayed up, {lost} lost")
            continue
        back = run.direct_since(a, b, min(down))
        ok &= back is not None and back < end
        rows.append(f"{a}-{b} relay after {fmt(min(down) - t)}, direct after "
                    f"{fmt(back and back - t)}, {lost} lost")
    report("router r5 flushed while streams flow", ok and bool(pairs),
           "; ".join(rows) or "no direct pair") or run.fail("flowing flush")


def uplink_cut(run, at, secs):
    """Cuts site 3's uplink (at core router c2) for `secs` from `at`."""
    run.until(at)
    run.nft("c2", 'table inet uplink {\n chain cut {\n'
                  '  type filter hook forward priority -10;\n'
                  '  iifname "r3n" drop\n  oifname "r3n" drop\n }\n}\n')
    run.t_cut = time.time()
    time.sleep(secs)
    run.inns("c2", "nft", "delete", "table", "inet", "uplink")
    run.t_uplink = time.time()


def uplink_case(run, pairs):
    """After the cut the relay carries site 3's traffic (out: its stream at
    site 4, a relayed pair; in: site 2's stream at site 3) at once, and its
    direct paths come back in the next window."""
    t = getattr(run, "t_uplink", None)
    if t is None:
        report("uplink of site 3 cut for 4 s", False, "the cut did not happen")
        run.fail("uplink cut")
        return None
    gaps = []
    for src, dst in ((3, 4), (2, 3)):
        after = [s[1] for s in run.stream_seqs(dst, src) if s[1] >= t]
        gaps.append(min(after) - t if after else None)
    w2 = run.window_open(2)
    back = {p: run.direct_since(*p, t) for p in pairs}
    direct_ok = all(b is not None and w2 <= b < w2 + WINDOW for b in back.values())
    ok = all(g is not None and g < 1.5 for g in gaps) and direct_ok
    worst = max((b for b in back.values() if b), default=None)
    report("uplink of site 3 cut for 4 s", ok,
           f"relay again {fmt(gaps[0])} (3 -> 4) and {fmt(gaps[1])} (2 -> 3) after it came back; "
           f"{len(pairs)} direct paths back {fmt(worst and worst - t)} after it "
           f"(window 2 +{fmt(worst and worst - w2)})") or run.fail("uplink cut")
    return gaps, worst and worst - t


def trio_restarts(run):
    """Edge 21 (no NAT) restarts from a new port as soon as the trio is direct
    in window 1, and edge 23 (port-preserving) between the windows."""
    w1 = run.window_open(1)
    if not run.wait_direct([(a, b, 0.0) for a, b in TRIO_PAIRS], w1 + 5.0):
        return
    run.t_trio = [run.restart(run.edges, 21, run.start_edge)]
    run.until(w1 + 18.0)
    run.t_trio.append(run.restart(run.edges, 23, run.start_edge))


def trio_case(run):
    """After each restart, the restarted edge's pairs are direct again within
    the next window. After 21's, in window 1, on the endpoints the broker
    reported: its first PINGs reach r8 before site 22 has sent to its new
    port, and had r8 moved 22's punch onto another port, 21 (without NAT)
    would answer and go direct there, r8 would give that port to 22's later
    flows, and 22 would punch 23 from it after 23's restart. Its peers may
    still hold back their UP lines (within 5 s of those of window 1), so the
    restarted edge's own lines tell. After 23's, between the windows, both
    ends in window 2. The seconds from each restart to its pairs' return."""
    t = getattr(run, "t_trio", [])
    if len(t) < 2:
        report("edges of the trio restarted", False, "the trio was not direct in window 1")
        run.fail("trio restarts")
        return []
    first, second = t
    rows, worst, ok = [], [], True
    took = []
    for b in (22, 23):
        line = next(iter(run.edges[21].grep(f"site {b} UP via ", first, second)), None)
        reported = line is not None and f" via {endpoint_before(run, 21, b, second)} (" in line[1]
        ok &= line is not None and line[0] < run.window_open(1) + WINDOW and reported
        took.append(line and line[0] - first)
        elsewhere = "" if reported else " (not on the reported endpoint)"
        rows.append(f"21-{b} {fmt(took[-1])}{elsewhere}")
    worst.append((21, None if None in took else max(took)))
    took = []
    for a, b in ((21, 23), (22, 23)):
        back = run.direct_since(a, b, second)
        ok &= back is not None and back < run.window_open(2) + WINDOW
        took.append(back and back - second)
        rows.append(f"{a}-{b} {fmt(took[-1])}")
    worst.append((23, None if None in took else max(took)))
    report("edges of the trio restarted: direct again within the next window", ok,
           f"after 21's restart {rows[0]}, {rows[1]}; after 23's {rows[2]}, {rows[3]}") \
        or run.fail("trio restarts")
    return worst


def recovery_table(run, meetings, t_flush, t_back, back, flush, cut, restarts):
    """The recovery figures in one place, for the real-networks notes."""
    print(f"Recovery with wide-area delay (uplinks {min(UPLINK_MS.values())}-"
          f"{max(UPLINK_MS.values())} ms one way, +-{JITTER_MS} ms jitter)")
    for name, _, _, came, ttd, _ in meetings:
        print(f"  meeting {name + ':':<14} direct {fmt(ttd)} after both knew each other "
              f"(window {came})")
    gaps = rebind_gaps(run, t_back)
    worst = max((t for t in back.values() if t), default=None)
    print(f"  router reboot:         relay {fmt(max(gaps))} after its return, direct "
          f"{fmt(worst and worst - t_flush)} after the flush")
    if flush:
        print(f"  router flush:          relay {fmt(flush[0])} after the flush (DOWN line), "
              f"direct {fmt(flush[1])} after it")
    else:
        print("  router flush:          no direct path went down")
    if cut:
        relay = max((g for g in cut[0] if g is not None), default=None)
        print(f"  uplink cut 4 s:        relay {fmt(relay)} "
              f"after its return, direct {fmt(cut[1])} after it")
    for site, worst in restarts:
        print(f"  edge {site} restarted:     its pairs direct {fmt(worst)} after it")


def rebind_gaps(run, t_back):
    gaps = []
    for src, dst in ((2, 3), (1, 2)):
        after = [s for s in run.stream_seqs(dst, src) if s[2] >= t_back]
        gaps.append(min(s[1] for s in after) - t_back if after else float("inf"))
    return gaps


def rebind_relay(run, t_back):
    """Relay traffic of the rebound site after its router came back."""
    gaps = rebind_gaps(run, t_back)
    worst = max(gaps)
    report("nat rebinding, relay traffic recovers", worst < 1.0,
           f"first datagram {gaps[0]:.2f} s (site 2 -> 3) and {gaps[1]:.2f} s (1 -> 2) after the "
           f"router came back") or run.fail("rebinding relay")


def loss_case(run):
    """5% loss on the core for sites 7 and 8, both ways; --dup 2 at edge and broker."""
    rule = (f"numgen random mod 100 < {LOSS_PCT} counter drop")
    run.nft("c1", "table ip6 loss {\n chain cut {\n  type filter hook forward priority 0;\n"
                  f"  ip6 saddr fd00:7::2 udp dport 40001 {rule}\n"
                  f"  ip6 daddr fd00:8::2 udp sport 40001 {rule}\n }}\n}}\n")
    t0 = time.time()
    sender = run.stream(7, 3, 400, LOSS_COUNT)
    sender.p.wait(30)
    time.sleep(1.0)
    run.inns("c1", "nft", "delete", "table", "ip6", "loss")
    seqs = [s[0] for s in run.stream_seqs(8, 7, 3) if s[1] >= t0]
    got, dups = len(set(seqs)), len(seqs) - len(set(seqs))
    # One leg fails when both copies are lost (p^2); both legs must pass.
    p = LOSS_PCT / 100
    q = (1 - p * p) ** 2
    expect = LOSS_COUNT * q
    sigma = (LOSS_COUNT * q * (1 - q)) ** 0.5
    ok = abs(got - expect) <= 5 * sigma + 1 and dups == 0
    report(f"{LOSS_PCT}% loss on the core, --dup 2 (site 7 -> 8, relay)", ok,
           f"{got}/{LOSS_COUNT} delivered = {got / LOSS_COUNT:.4f}, expected {q:.4f} "
           f"({expect:.0f} +- {5 * sigma:.0f}), {dups} duplicates") or run.fail("loss")


def resumed(run, t):
    """Seconds from t until a datagram of site 7's stream sent since t reached
    site 8 (one sent earlier may still be on its way from a stopped process)."""
    after = [s[1] for s in run.stream_seqs(8, 7) if s[2] >= t]
    return (min(after) - t) if after else None


def wait_resumed(run, t, limit):
    deadline = t + limit
    while time.time() < deadline:
        r = resumed(run, t)
        if r is not None:
            return r
        time.sleep(0.1)
    return resumed(run, t)


def no_twice(run):
    seqs = [s[0] for s in run.stream_seqs(8, 7)]
    return len(seqs) - len(set(seqs))


def broker_ports(broker):
    """The port each site last had at `broker`, from its address lines."""
    ports = {}
    for _, line in broker.grep(": address "):
        head, to = line.rsplit(" -> ", 1)
        ports[int(head.rsplit(" site ", 1)[1].split(":")[0])] = int(to.rsplit(":", 1)[1])
    return ports


def reconnecting(run, ports):
    """A restart's `ready` for a broker that knew each site by its port in
    `ports`: every one of those edges has lost it since the stop, and keeps
    its socket for its direct paths or has left that port for a new one, and
    the old socket's last PING has had the time to cross the site's uplink
    (a broker back any earlier would see the site's address move)."""
    since = {}

    def ready(stopped):
        now = time.time()
        for s, port in ports.items():
            if s in since:
                continue
            lost = run.edges[s].grep("LOST broker", stopped)
            if lost and ("keep running" in lost[0][1] or not run.socket_open(f"e{s}", port)):
                since[s] = now
        return len(since) == len(ports) and all(
            now - t >= (UPLINK_MS[ROUTER[s]] + JITTER_MS) / 1000 for s, t in since.items())

    return ready


def restart_cases(run):
    # Broker b2 killed, and restarted once its edges have lost it.
    stopped = time.time()
    ready = reconnecting(run, broker_ports(run.brokers["b2"]))
    run.restart(run.brokers, "b2", run.start_broker, ready)
    t = run.brokers["b2"].wait_line("broker listening", 5) or time.time()
    r = wait_resumed(run, t, 5)
    moved = [l for _, l in run.brokers["b2"].grep(": address ") if "none" not in l]
    kept = not run.downs(8, 9, t - 5) and not run.downs(9, 8, t - 5)
    ok = r is not None and r < 3 and not moved and kept and no_twice(run) == 0
    report("broker killed until its edges lost it, restarted", ok,
           f"down {t - stopped:.1f} s, traffic again after {fmt(r)}, {len(moved)} address changes "
           f"at the new broker, direct 8-9 {'kept' if kept else 'LOST'}, {no_twice(run)} injected "
           f"twice") or run.fail("broker restart")

    run.until(run.window_open(1) + 28.0)
    t = run.restart(run.edges, 8, run.start_edge)
    r = wait_resumed(run, t, 5)
    ok = r is not None and r < 3 and no_twice(run) == 0
    report("edge 8 killed, restarted", ok,
           f"traffic again after {fmt(r)}, {no_twice(run)} injected twice") \
        or run.fail("edge restart")

    run.until(run.window_open(1) + 32.0)
    t = run.restart(run.edges, 7, lambda s: run.start_edge(s, behind=60.0))
    r = wait_resumed(run, t, 15)
    # Its counter starts 60 s lower: the broker and site 8 take it as a
    # restart once the site has been silent for 10 s.
    ok = r is not None and r < 13 and no_twice(run) == 0
    report("edge 7 restarted with its clock 60 s behind", ok,
           f"traffic again after {fmt(r)}, {no_twice(run)} injected twice") \
        or run.fail("edge restart behind")


def probe_edge(run, host, site, bind, port):
    """An edge that only captures (its broker is a dead loopback port), one
    line per captured datagram."""
    return Proc(run, f"probe{site}", run.ns(host),
                [run.bin, "edge", "--site", str(site), "--key-file", run.key,
                 "--broker", "127.0.0.1:40009", "--capture", f"{port}-{port}",
                 "--inject", "29500-29500", "--bind", bind, "--bcast", "10.9.0.255",
                 "--mode", "relay", "--stats", "0", "--verbose"])


def send(run, ns, bind, dst, port, count):
    p = Proc(run, "send", run.ns(ns), ["/usr/bin/python3", os.path.abspath(__file__), "--app",
                                        "send", bind, dst, str(port), str(count)])
    p.p.wait(10)
    time.sleep(0.3)


def binding_case(run):
    """Which broadcasts a capture socket sees follows from its bind address,
    and a re-broadcast to 255.255.255.255 leaves by the bound address's link."""
    binds = ("0.0.0.0", "10.9.0.2", "10.9.0.255")
    probes = [probe_edge(run, "e9", 100 + i, b, 29000) for i, b in enumerate(binds)]
    router = probe_edge(run, "r5", 110, "0.0.0.0", 29001)
    rx = {s: Proc(run, f"probe-recv{s}", run.ns(f"a{s}"),
                  ["/usr/bin/python3", os.path.abspath(__file__), "--app", "recv", "29002"],
                  stream="stdout") for s in (5, 6)}
    for p in probes + [router]:
        p.wait_line("edge site", 5)
    for p in rx.values():
        p.wait_line("ready", 5)

    def caught(p, src=""):
        return len(p.grep(f"cap port {29000 if p is not router else 29001} from {src}"))

    send(run, "a9", "0.0.0.0", "10.9.0.255", 29000, 5)
    subnet = [caught(p) for p in probes]
    send(run, "a9", "0.0.0.0", "255.255.255.255", 29000, 5)
    limited = [caught(p) - n for p, n in zip(probes, subnet)]
    send(run, "a5", "0.0.0.0", "10.5.0.255", 29001, 5)
    send(run, "a6", "0.0.0.0", "10.6.0.255", 29001, 5)
    on_router = (caught(router, "10.5.0.3"), caught(router, "10.6.0.3"))
    # The router sends to 255.255.255.255 from 10.6.0.1, then unbound.
    send(run, "r5", "10.6.0.1", "255.255.255.255", 29002, 5)
    bound = (len(rx[5].lines) - 1, len(rx[6].lines) - 1)
    send(run, "r5", "0.0.0.0", "255.255.255.255", 29002, 5)
    unbound = (len(rx[5].lines) - 1 - bound[0], len(rx[6].lines) - 1 - bound[1])
    for p in probes + [router] + list(rx.values()):
        p.stop()
    ok = (subnet == [5, 0, 5] and limited == [5, 0, 0] and on_router == (5, 5)
          and bound == (0, 5) and unbound == (0, 0))
    figs = ", ".join(f"{b} {n}+{m}" for b, n, m in zip(binds, subnet, limited))
    report("capture and inject binding", ok,
           f"captured of 5 subnet + 5 limited broadcasts: {figs}; an edge on router r5 bound to "
           f"0.0.0.0 caught {on_router[0]} from LAN 5 and {on_router[1]} from LAN 6; "
           f"255.255.255.255 from 10.6.0.1 reached LAN 5/6 {bound[0]}/{bound[1]}, "
           f"unbound {unbound[0]}/{unbound[1]}") or run.fail("binding")


def fmt(r):
    return "never" if r is None else f"{r:.2f} s"


def fmt_s(t):
    return "-" if t is None else f"{t:+.1f} s"


def echo_case(run, sites):
    echoes = 0
    for s in sites:
        for k in range(4):
            echoes += len(run.received(s, base_port(s) + k))
    report("no echo on the sender's LAN", echoes == 0,
           f"{echoes} datagrams of a site's own ports came back to it") or run.fail("echo")


def ipv6_case(run, t_connected):
    lines = [run.edges[s].grep("CONNECTED to broker [fd00:1::2]:40001") for s in MODES]
    via = [l for p in run.procs if p.name == "edge8"
           for l in p.grep("DIRECT path to site 9 UP via [fd00:9::2]")]
    ok = all(lines) and bool(via)
    report("broker on IPv6", ok,
           f"{sum(1 for l in lines if l)}/3 edges connected to [fd00:1::2]:40001, "
           f"direct 8-9 {'via [fd00:9::2]' if via else 'missing'}") or run.fail("ipv6")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--app":
        sys.exit(app_main(sys.argv[2:]))
    sys.exit(main())
