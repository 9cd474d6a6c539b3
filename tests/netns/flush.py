#!/usr/bin/python3
"""A router that loses its connection table while traffic flows, in both
mode, beside sites that cannot be punched.

Usage: tests/netns/flush.py BUILD_DIR   (as root; prints "skipped: ..." otherwise)

Four sites on two core routers, as in the main suite: r1 routes site 1's LAN
without NAT (N), r2 and r3 masquerade keeping the source port (P), r4 picks a
random port per flow (R); every uplink has 20-50 ms of one-way delay with
10 ms of jitter. The broker is on bk (198.18.1.2). Every edge runs in both
mode with --punch-ttl 2, and every site streams 40 broadcasts a second; sites
2 and 3 count each other's.

  window 1          every pair that can be punched goes direct (2-3 among
                    them); sites 2 and 3 punch site 4 in every window, in vain
  window 1 + 15 s   r2 loses its connection table, and its LAN is cut off
                    for half a second, so the far sites' packets reach it
                    first: site 2's flows move to another port, and its first
                    packets from there leave an unanswered entry in r3 that
                    holds the tuple site 3's punches will need. It lasts into
                    the next window, whose punches r3 moves onto another port;
                    site 3's flow to site 4 takes that port too.
  two windows later 2-3 is direct again, and the relay carried the streams
                    in between

One line per check: "ok ..." or "FAIL ...". Cleanup on every exit: the
processes it started, by PID (the wirefilters by their process group), then
the namespaces it created.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as netns  # noqa: E402  (the namespace plumbing of the main suite)

SITES = [1, 2, 3, 4]
CORE_OF = {"r1": "c1", "r2": "c1", "r3": "c2", "r4": "c2"}
NAT = {"r1": None, "r2": "keep", "r3": "keep", "r4": "random"}
RATE = 40
# Site S broadcasts on port 5000+S; sites 2 and 3 re-broadcast each other's.
CAPTURE = {s: 5000 + s for s in SITES}
INJECT = {1: "5002-5004", 2: "5003-5004", 3: "5001-5002", 4: "5001-5003"}
FLUSH_AT = 15.0  # seconds after window 1 opens
CUT = 0.5  # how long r2's LAN is cut off at the flush


class Flush(netns.Run):
    def __init__(self, build):
        super().__init__(build)
        self.prefix = f"nf{os.getpid()}"

    def check(self, name, ok, figure=""):
        print(f"{'ok' if ok else 'FAIL'} {name}{': ' + figure if figure else ''}", flush=True)
        if not ok:
            self.fail(name)

    def topology(self):
        self.core_routers()
        for r, core in CORE_OF.items():
            self.site_router(r, core, NAT[r])
        self.route("c1", "10.1.0.0/24", "via", "198.18.11.2")
        for s in SITES:
            self.lan(s, f"r{s}", [(f"e{s}", 2), (f"a{s}", 3)])

    def start(self):
        self.write_key()
        for s in SITES:
            lo, hi = map(int, INJECT[s].split("-"))
            self.receivers[s] = self.app(s, f"recv{s}", "recv", *map(str, range(lo, hi + 1)))
        for s in SITES:
            if self.receivers[s].wait_line("ready", 10) is None:
                raise RuntimeError(f"receiver of site {s} did not start")
        self.brokers["b"] = netns.Proc(self, "broker", self.ns("bk"),
                                       [self.bin, "broker", "--key-file", self.key, "--stats",
                                        "0", "--listen", "0.0.0.0:40000"])
        if self.brokers["b"].wait_line("broker listening", 5) is None:
            raise RuntimeError("the broker did not start")
        now = time.time()
        self.offset = ((netns.CYCLE - netns.LEAD) - now % netns.CYCLE) % netns.CYCLE
        self.t_first_window = now + netns.LEAD
        for s in SITES:
            argv = [self.bin, "edge", "--site", str(s), "--key-file", self.key,
                    "--capture", str(CAPTURE[s]), "--inject", INJECT[s], "--bcast", f"10.{s}.0.255",
                    "--stats", "0", "--punch-ttl", "2", "--mode", "both",
                    "--broker", "198.18.1.2:40000"]
            self.edges[s] = netns.Proc(self, f"edge{s}", self.ns(f"e{s}"), argv,
                                       env=self.edge_env())
        for s in SITES:
            if self.edges[s].wait_line("CONNECTED to broker", 5) is None:
                raise RuntimeError(f"edge {s} did not connect")
        seconds = FLUSH_AT + 2 * netns.CYCLE + 15
        for s in SITES:
            self.app(s, f"stream{s}", "stream", f"10.{s}.0.255", str(CAPTURE[s]), f"s{s}",
                     str(RATE), str(int(RATE * seconds)))

    def flush_r2(self):
        """r2 forgets every flow; its LAN is cut off meanwhile, so the first
        packets it sees come from the far sites."""
        self.nft("r2", 'table inet outage {\n chain cut {\n'
                       '  type filter hook forward priority -10;\n'
                       '  iifname "lan2" drop\n }\n}\n')
        self.inns("r2", "conntrack", "-F", check=False)
        t = time.time()
        time.sleep(CUT)
        self.inns("r2", "nft", "delete", "table", "inet", "outage")
        return t

    def seqs(self, k, j, after, before):
        """Sequence numbers of site j's stream sent in [after, before), as
        site k's application host received them."""
        out = []
        for _, line in self.receivers[k].lines:
            if line == "ready":
                continue
            tag, seq, sent = json.loads(line)["head"].split()[:3]
            if tag == f"s{j}" and after <= float(sent) < before:
                out.append(int(seq))
        return out


def lost(seqs):
    return max(seqs) - min(seqs) + 1 - len(set(seqs)) if seqs else -1


def cases(run):
    w1 = run.window_open(1)
    run.until(w1 + netns.WINDOW)
    before = run.direct_since(2, 3, 0)
    run.check("sites 2 and 3 go direct in window 1", before is not None,
              "" if before is None else f"{before - w1:.1f} s after it opened")
    if before is None:
        return
    run.until(w1 + FLUSH_AT)
    t = run.flush_r2()
    end = run.window_open(3) + netns.WINDOW
    run.until(end + 1)
    down = run.downs(2, 3, t) + run.downs(3, 2, t)
    back = run.direct_since(2, 3, min(down)) if down else None
    run.check("r2 flushed while streams flow: 2-3 direct again within two windows",
              bool(down) and back is not None and back < end,
              f"relay after {max(down) - t:.1f} s, direct after "
              f"{'never' if back is None else f'{back - t:.1f} s'}" if down else "stayed up")
    # From the DOWN lines' time-out on, the relay carries the streams.
    after, until = t + 2.0, end - 2.0
    figures = {(j, k): lost(run.seqs(k, j, after, until)) for j, k in ((2, 3), (3, 2))}
    run.check("nothing lost between sites 2 and 3 while the relay carries",
              all(n == 0 for n in figures.values()),
              ", ".join(f"{j}->{k} {n} lost" for (j, k), n in figures.items()))


def main():
    status = netns.preflight("flush", "router flush in both mode")
    if status is not None:
        return status
    return netns.run_suite(Flush(sys.argv[1]), "flush", run_all)


def run_all(run):
    try:
        run.topology()
        run.start()
        cases(run)
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        run.check("router flush", False, str(e))

if __name__ == "__main__":
    sys.exit(main())
