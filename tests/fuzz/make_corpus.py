#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Each seed is a small, valid input in the format its target's header comment
describes: a packet or payload, a script of steps, or a command line. Run it
again after changing an input format, then commit the corpora:

    tests/fuzz/make_corpus.py
"""
import hashlib
import hmac
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
SECRET = b"the installation's shared secret"  # the targets' key
KEY = hashlib.sha256(b"nimbulink-v1-hmac" + SECRET).digest()


def u8(v):
    return struct.pack(">B", v & 0xFF)


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u64(v):
    return struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)


def seal(kind, site, seq, port, payload):
    head = bytes([0xA7, 0x10 | kind, site, 0]) + u64(seq) + u16(port)
    return head + payload + hmac.new(KEY, head + payload, hashlib.sha256).digest()[:16]


def seq(how=0, arg=0):
    """The sequence-number field (pick_seq): 0 the sender's next, 1 `arg` behind
    its last, 2 `arg` + 1 ahead, 3 `arg` (signed) * 10 ms from the wall clock,
    4 `arg` itself."""
    if how == 0:
        return u8(0)
    if how == 4:
        return u8(4) + u64(arg)
    return u8(how) + u16(arg)


def v4_record(site, a, b, c, d, port):
    return bytes([site, 4, a, b, c, d]) + u16(port)


def v6_record(site, addr16, port):
    return bytes([site, 6]) + addr16 + u16(port)


MAPPED = bytes(10) + b"\xff\xff" + bytes([10, 0, 0, 1])
DOC6 = bytes([0x20, 0x01, 0x0D, 0xB8]) + bytes(11) + b"\x09"


def auth():
    # Even mode byte: a received datagram; odd: fields and a body to seal.
    return {
        "sealed_ping": b"\x00" + seal(2, 3, 1000, 0, u64(42)),
        "sealed_data": b"\x00" + seal(1, 7, 2**63, 5000, b"broadcast payload"),
        "short": b"\x00" + bytes(20),
        "foreign_magic": b"\x02" + bytes([0xA8, 0x11]) + bytes(40),
        "seal_data": b"\x01" + u8(1) + u8(3) + u64(1) + u16(5000) + u16(77) + b"hello",
        "seal_empty": b"\x03" + u8(3) + u8(0) + u64(0) + u16(0) + u16(0),
        "seal_big": b"\x05" + u8(0x1F) + u8(255) + u64(2**64 - 1) + u16(65535) + u16(999) +
                    bytes(range(256)) * 2,
    }


def broker_pong():
    ts = u64(123456789)
    return {
        "empty_list": ts + u8(0),
        "list_and_records": ts + u8(3) + bytes([1, 2, 3]) + v4_record(2, 198, 51, 100, 7, 5555) +
                            v6_record(3, DOC6, 7777),
        "count_past_end": ts + u8(200) + bytes([1, 2]),
        "unknown_family": ts + u8(1) + bytes([2]) + v4_record(2, 10, 0, 0, 2, 2000) +
                          bytes([3, 5, 1, 2, 3, 4, 5, 6]),
        "mapped_record": ts + u8(1) + bytes([4]) + v6_record(4, MAPPED, 1000),
        "cut_short": ts + u8(0) + v4_record(2, 10, 0, 0, 2, 2000)[:5],
    }


# Broker script steps (fuzz_broker.cpp): sealed 0, raw 2, foreign 3,
# advance 4, wall 5, recv error 6, control 7.
def b_sealed(site, kind, payload, sq=seq(), port=0, src=0, at=0, op=0):
    return u8(op) + u8(site) + u8(kind) + sq + u16(port) + u8(src) + u8(at) + \
        u8(len(payload)) + payload


def b_advance(ms):
    return u8(4) + u16(ms)


def broker():
    ping = u64(5)
    return {
        "relay_two_sites": u8(1) + b_sealed(1, 2, ping, src=0) + b_sealed(2, 2, ping, src=1) +
                           b_sealed(1, 1, b"data", port=5000, src=0, at=3) +
                           b_sealed(2, 1, b"more", port=5001, src=1) + b_sealed(3, 2, ping, src=4),
        "dup_and_offline": u8(4) + b_sealed(1, 2, ping) + b_sealed(2, 2, ping, src=1) +
                           b_advance(6000) + b_sealed(1, 1, b"x") + b_advance(5000) +
                           b_sealed(1, 1, b"y") + b_advance(20000),
        "replays": u8(0) + b_sealed(5, 1, b"once") + b_sealed(5, 1, b"again", seq(1, 0)) +
                   b_sealed(5, 1, b"late", seq(1, 1)) + b_sealed(5, 1, b"late again", seq(1, 0)) +
                   b_sealed(5, 1, b"stale", seq(1, 1500)) + b"\x02" + u8(2) + u16(12) + bytes(12) +
                   b_sealed(6, 1, b"foreign", op=3) + b_sealed(0, 2, ping),
        "restart": u8(2) + b_sealed(1, 1, b"a", seq(3, 6000)) + b_advance(11000) +
                   b_sealed(1, 1, b"b", seq(3, 2**16 - 500)) + u8(5) + u8(0) + u16(60),
        "errors_and_failures": u8(1) + b_sealed(1, 2, ping) + b_sealed(2, 2, ping, src=2) +
                               u8(7) + u8(5) + b_sealed(1, 1, b"lost") + u8(7) + u8(99) +
                               (u8(6) + u8(1)) * 66 + u8(6) + u8(0) + u8(7) + u8(0),
    }


# Edge script steps (fuzz_edge.cpp): sealed 0, broker PONG 2, raw 3, foreign
# 4, advance 5, wall 6, lookup 7, capture 8. Sources: 0 broker, 1 broker mapped, 2 and 3
# IPv4 peers, 4 IPv6 peer, 5 another broker address.
def e_sealed(site, kind, payload, sq=seq(), port=None, src=2, at=0, op=0):
    p = u8(1) + u8(port - 5998) if port is not None else u8(0) + u16(0)
    return u8(op) + u8(site) + u8(kind) + sq + p + u8(src) + u8(at) + \
        u8(len(payload)) + payload


def e_pong(online, records, stray=b""):
    recs = b"".join(u8(site) + u8(addr) for site, addr in records)
    return u8(2) + u8(1) + u16(300) + u8(len(online)) + bytes(online) + u8(0) + \
        u8(len(records)) + recs + u8(len(stray)) + stray + u8(0)


def e_advance(ms):
    return u8(5) + u16(ms)


def e_capture(token, payload, at=0):
    return u8(8) + u8(token) + u8(at) + u8(len(payload)) + payload


def edge():
    ts = u64(0)
    punch = u8(6) + u8(1) + u16(2000)
    return {
        "p2p_direct": u8(0) + e_pong([2, 3], [(2, 2), (3, 3)]) + e_sealed(2, 2, ts) +
                      e_advance(500) + e_sealed(2, 3, ts) + e_sealed(3, 3, ts) + e_sealed(2, 1, b"hello", port=6001) +
                      e_sealed(2, 1, b"hello", seq(1, 0), port=6001, src=0) + punch +
                      e_advance(500) * 4,
        "relay_mode": u8(4) + e_pong([2], [(2, 2)]) + e_sealed(3, 1, b"via broker", port=6009,
                                                               src=1) +
                      e_sealed(3, 2, ts) + e_sealed(1, 1, b"own", port=6000) +
                      e_sealed(3, 1, b"bad port", port=6010, src=0),
        "broker_lost": u8(8) + e_pong([2, 5], [(5, 4), (0, 2)], b"\x07") + e_advance(2000) +
                       e_advance(2000) + u8(7) + u8(0) + u8(7) + u8(2) + e_pong([2], []),
        # Site 0 is the broker: a PONG that lists it or gives it an endpoint
        # must not make it a peer.
        "site_zero": u8(0) + e_pong([0, 2], [(0, 2), (2, 3)]) + e_advance(500),
        # dup 2, p2p: copies follow the direct paths up and down and the broker's moves.
        "capture_paths": u8(40) + e_capture(0, b"before") + e_pong([2, 3], [(2, 2), (3, 3)]) +
                         e_capture(1, b"relayed") + e_sealed(2, 2, u64(0)) +
                         e_sealed(3, 2, u64(0), src=3) + e_advance(500) +
                         e_sealed(2, 3, u64(0)) +
                         e_capture(2, b"direct and relay") + e_sealed(3, 3, u64(0), src=3) +
                         e_capture(3, b"direct only", at=5) + e_advance(2000) +
                         e_capture(0, b"after down") + u8(7) + u8(3) + e_capture(1, b"moved"),
        "noise": u8(1) + u8(3) + u8(0) + u16(40) + bytes(40) + e_sealed(2, 1, b"k", op=4) +
                 e_sealed(2, 4, b"unknown kind") + u8(7) + u8(1) +
                 e_sealed(2, 1, b"fails", port=6002) + e_sealed(2, 2, b"short"),
        "restart": u8(0) + e_sealed(2, 1, b"a", seq(3, 6000), port=6000) + e_advance(11000) +
                   e_sealed(2, 1, b"b", seq(3, 2**16 - 500), port=6000) +
                   e_sealed(2, 1, b"c", seq(4, 7)) + e_sealed(2, 1, b"c", seq(1, 0), port=6000),
    }


def options():
    def lines(*words):
        return "\n".join(words).encode() + b"\n"

    key = "--key=0123456789abcdef0123456789abcdef"
    return {
        "edge_full": lines("edge", "--broker", "broker.example:40000", "--site", "3", key,
                           "--capture", "5000-5009", "--inject=6000-6009", "--mode=both",
                           "--bind=10.0.0.2", "--bcast", "10.0.0.255",
                           "--inject-bind=10.0.0.2:0", "--dup=3", "--ping-ms=200",
                           "--dead-ms=1000", "--stats=0", "--punch-ttl=8", "--verbose",
                           "--prefer-ipv6"),
        "edge_minimal": lines("edge", "--broker=[::1]:40000", "--site=1", "--capture=5000",
                              "--inject=6000"),
        "edge_clamped": lines("edge", "--broker=h:1", "--site=255", "--capture= 7000 - 7001 ",
                              "--inject=1-2", "--dup=9", "--ping-ms=1", "--dead-ms=+99999999999",
                              "--punch-ttl=100", "--inject-bind=[fe80::1%2]:9"),
        "edge_overlap": lines("edge", "--broker=h:1", "--site=2", "--capture=5000-6000",
                              "--inject=6000-7000"),
        "edge_bad_mode": lines("edge", "--broker=h:1", "--site=2", "--capture=1", "--inject=2",
                               "--mode=star"),
        "broker_full": lines("broker", "--listen", "[::]:40000", key, "--dup=2", "--stats=10",
                             "--verbose"),
        "broker_minimal": lines("broker"),
        "broker_refused": lines("broker", "--listen=nowhere", "--dup"),
    }


def main():
    for name, seeds in [("auth", auth()), ("broker_pong", broker_pong()), ("broker", broker()),
                        ("edge", edge()), ("options", options())]:
        d = ROOT / name
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
        for seed, data in seeds.items():
            (d / seed).write_bytes(data)


if __name__ == "__main__":
    main()
