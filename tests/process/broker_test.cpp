// The broker binary on loopback: start line, PING and PONG, the relay, the
// rejection line and the start-up errors.
#include <poll.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "proto/auth.hpp"
#include "proto/wire.hpp"
#include "support/process.hpp"
#include "support/receive.hpp"
#include "util/addr.hpp"
#include "util/log.hpp"
#include "util/sys/clock.hpp"
#include "util/sys/socket.hpp"

namespace nimbulink {
namespace {

using test::Child;
using test::Millis;
using Bytes = std::vector<uint8_t>;

// Given both to the broker as --key and to the fixture's Auth, so each side can open what the
// other seals.
const std::string kKey = "process test key of the broker";
// An upper limit, not a pause: a wait ends as soon as its datagram or line arrives, so only a
// failing test spends the full five seconds.
constexpr Millis kWait{5000};

// A UDP socket on 127.0.0.1 that plays one edge.
class Client {
 public:
  // With port 0 the kernel picks a free port, and reading the local address back makes the real
  // one available through addr(). Failure throws rather than asserts, because occupy_loopback_port
  // and the IPv6 probe catch it to learn that an address cannot be bound.
  explicit Client(util::SockAddr bind = util::SockAddr::v4({127, 0, 0, 1}, 0)) {
    util::SocketResult s = util::udp_socket(bind, {.buffer = 1 << 20});
    if (s.error) throw std::runtime_error("client socket: " + util::err_text(s.error));
    fd_ = std::move(s.fd);
    addr_ = *util::local_addr(fd_.get());
  }

  const util::SockAddr& addr() const { return addr_; }

  // The assertion is fatal only to this helper: it returns from here, records the failure, and the
  // calling test carries on with its next line.
  void send(const Bytes& data, const util::SockAddr& to) const {
    ASSERT_EQ(util::send_to(fd_.get(), data, to), 0);
  }

  // The next datagram, or nothing within `timeout`.
  std::optional<Bytes> recv(Millis timeout) const {
    // Fixed once, so that interrupted calls and repeated rounds of the loop cannot stretch the
    // total wait.
    const auto deadline = util::mono_now() + timeout;
    Bytes buf(proto::kRecvBufLen);
    for (;;) {
      // Reading comes before the deadline check, so a timeout of zero still picks up a datagram
      // that is already queued.
      const test::Received rx = test::receive_one(fd_.get(), buf);
      if (rx.error == 0) return Bytes(buf.begin(), buf.begin() + static_cast<long>(rx.n));
      if (!util::would_block(rx.error) && rx.error != EINTR) return std::nullopt;
      const auto left = std::chrono::duration_cast<Millis>(deadline - util::mono_now());
      if (left.count() <= 0) return std::nullopt;
      // The cast above cut off the fraction of a millisecond, so one is added: with 1.7 ms left,
      // poll gets 2 rather than waking early.
      pollfd p{fd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

 private:
  util::Fd fd_;
  util::SockAddr addr_;
};

// A running broker and the port its start line names.
struct Broker {
  std::unique_ptr<Child> child;
  std::string start_line;
  util::SockAddr addr;
};

// Matches the entire line, so extra text or a different dup count gives nothing. Dots and brackets
// in the host are escaped first: "[::1]" becomes "\[::1\]" and is matched literally instead of as
// a character class.
std::optional<uint16_t> parse_start_line(const std::string& line, std::string_view host,
                                         unsigned dup) {
  const std::regex re("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}Z broker listening on " +
                      std::regex_replace(std::string(host), std::regex("[.\\[\\]]"), "\\$&") +
                      ":([0-9]+), dup=" + std::to_string(dup) + "$");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  // Group 1 is the hour from the timestamp; the port is group 2.
  return static_cast<uint16_t>(std::stoul(m[2]));
}

// Listens on port 0 and takes the real port from the start line, so tests need no fixed port.
// `dup` is only the count expected in that line; the option itself has to come in `extra`. The
// start line is consumed here, so a test's first stderr_line returns what follows it.
Broker start(std::vector<std::string> extra, unsigned dup = 1) {
  std::vector<std::string> args = {"broker", "--listen", "127.0.0.1:0", "--key", kKey};
  args.insert(args.end(), extra.begin(), extra.end());
  Broker b;
  b.child = std::make_unique<Child>(test::nimbulink(args));
  const std::optional<std::string> line = b.child->stderr_line(kWait);
  if (!line) throw std::runtime_error("no start line: " + b.child->stderr_text());
  b.start_line = *line;
  const std::optional<uint16_t> port = parse_start_line(*line, "127.0.0.1", dup);
  if (!port) throw std::runtime_error("bad start line: " + *line);
  b.addr = util::SockAddr::v4({127, 0, 0, 1}, *port);
  return b;
}

// The message part of a log line: everything after the timestamp.
std::string message(const std::optional<std::string>& line) {
  // "HH:MM:SS.mmmZ" is 13 characters, so the result keeps the space after it, and expected texts
  // begin with a space.
  return line && line->size() > 13 ? line->substr(13) : std::string("<none>");
}

class BrokerProcess : public ::testing::Test {
 protected:
  // Copies the payload behind the space for the header, then seals in place. Every call takes a
  // new number from the one counter that all sites of a test share, so a site's numbers rise but
  // may have gaps. To send a true duplicate, send the same sealed bytes twice.
  Bytes seal(uint8_t site, uint8_t kind, const Bytes& payload, uint16_t port = 0) {
    Bytes p(payload.size() + proto::kOverhead);
    std::copy(payload.begin(), payload.end(), p.begin() + proto::kHeaderLen);
    auth_.seal(p, kind, site, ++seq_, port, payload.size());
    return p;
  }

  // A PING from `c` as `site`; returns the broker's answer.
  std::optional<Bytes> ping(const Client& c, uint8_t site, const Broker& b) {
    c.send(seal(site, proto::kind::kPing, Bytes(8, site)), b.addr);
    return c.recv(kWait);
  }

  proto::Auth auth_{kKey};
  uint64_t seq_ = util::wall_ns();
};

TEST_F(BrokerProcess, StartLineThenPingIsAnsweredWithPong) {
  // Taken before the broker starts, so that a seed read from the clock at start-up cannot be
  // lower.
  const uint64_t wall_before = util::wall_ns();
  Broker b = start({});
  Client c;
  const Bytes stamp = {9, 8, 7, 6, 5, 4, 3, 2};
  c.send(seal(3, proto::kind::kPing, stamp), b.addr);
  const std::optional<Bytes> pong = c.recv(kWait);
  ASSERT_TRUE(pong);
  // 14 bytes of header, the 8 echoed stamp bytes, 2 bytes of site list and 16 bytes at the end.
  ASSERT_EQ(pong->size(), 40u);
  const std::optional<proto::PacketHeader> h = auth_.open(*pong);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, proto::kind::kPong);
  EXPECT_EQ(h->site, 0);
  EXPECT_EQ(h->port, 0);
  // Seeded from the wall clock at start-up (one PONG sealed since).
  EXPECT_GT(h->seq, wall_before);
  // The seed is at most the present time, and the one PONG sealed since adds 1.
  EXPECT_LE(h->seq, util::wall_ns() + 1);
  // After the echoed stamp come the number of online sites and their ids: one site, number 3.
  EXPECT_EQ(Bytes(pong->begin() + 14, pong->end() - 16), (Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 3}));

  const std::string src = util::to_string(c.addr());
  EXPECT_EQ(message(b.child->stderr_line(kWait)), " site 3: address none -> " + src);
  EXPECT_EQ(message(b.child->stderr_line(kWait)), " site 3 ONLINE (" + src + ")");

  c.send(seal(3, proto::kind::kPing, stamp), b.addr);
  const std::optional<Bytes> second = c.recv(kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(auth_.open(*second)->seq, h->seq + 1);
}

TEST_F(BrokerProcess, RelaysDataByteForByteAndDropsDuplicates) {
  Broker b = start({"--verbose"});
  Client a, c;
  // The order matters: site 3 must be known before site 7 pings, or site 7's PONG could not list
  // both sites and the endpoint checked below.
  ASSERT_TRUE(ping(a, 3, b));
  const std::optional<Bytes> pong = ping(c, 7, b);
  ASSERT_TRUE(pong);
  // Site 7 learns site 3's endpoint as the broker sees it.
  const Bytes port = {static_cast<uint8_t>(a.addr().port >> 8),
                      static_cast<uint8_t>(a.addr().port & 0xff)};
  // Skips the header and the 8 echoed bytes. What is left starts with two sites, 3 and 7, and ends
  // with site 3's IPv4 address and its port, high byte first.
  EXPECT_EQ(Bytes(pong->begin() + 14 + 8, pong->end() - 16),
            (Bytes{2, 3, 7, 3, 4, 127, 0, 0, 1, port[0], port[1]}));

  Bytes payload(1000);
  // Neighbouring bytes differ (0x5a, 0x5b, 0x58 and so on), so shifted or swapped content would
  // not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ 0x5a);
  const Bytes d1 = seal(3, proto::kind::kData, payload, 5353);
  const Bytes d2 = seal(3, proto::kind::kData, Bytes(3, 0xEE), 5354);
  a.send(d1, b.addr);
  // Compares the whole sealed packet, header and tag included, so a broker that sealed the data
  // anew would fail here.
  EXPECT_EQ(c.recv(kWait), d1);
  a.send(d1, b.addr);  // a copy: dropped by site 3's window
  a.send(d2, b.addr);
  // Had the copy of d1 been relayed, it would have arrived ahead of d2.
  EXPECT_EQ(c.recv(kWait), d2);
  EXPECT_FALSE(c.recv(Millis(200)));
  EXPECT_FALSE(a.recv(Millis(0)));  // nothing comes back to the sender

  EXPECT_TRUE(b.child->wait_for_stderr(" data site 3 port 5353 len 1000", kWait));
  // Looks for any data line after the one just found, so a line logged for the dropped copy would
  // turn up here in place of port 5354.
  const std::optional<std::string> next = b.child->wait_for_stderr(" data site", kWait);
  EXPECT_EQ(message(next), " data site 3 port 5354 len 3");
}

TEST_F(BrokerProcess, DupSendsEveryCopy) {
  Broker b = start({"--dup", "3"}, 3);
  Client a, c;
  ASSERT_TRUE(ping(a, 1, b));
  ASSERT_TRUE(ping(c, 2, b));
  const Bytes d = seal(1, proto::kind::kData, Bytes(64, 1), 9);
  a.send(d, b.addr);
  // All three copies carry the same bytes and number; the short wait afterwards shows that there
  // is no fourth.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.recv(kWait), d) << i;
  EXPECT_FALSE(c.recv(Millis(200)));
}

TEST_F(BrokerProcess, ForeignDatagramIsReported) {
  Broker b = start({});
  Client c;
  c.send({'h', 'e', 'l', 'l', 'o'}, b.addr);
  EXPECT_EQ(message(b.child->stderr_line(kWait)), " rejected non-nimbulink packet from " +
                                                      util::to_string(c.addr()) +
                                                      " (5 bytes) (+0 more rejected)");
}

TEST_F(BrokerProcess, StatisticsLineWhileIdle) {
  Broker b = start({"--stats", "1"});
  // No client has pinged, so every counter is zero; four seconds leave room for the one-second
  // period.
  EXPECT_EQ(message(b.child->stderr_line(Millis(4000))),
            " stats 1s: online=0 bad_auth=0 replay=0 send_err=0");
}

TEST_F(BrokerProcess, DupIsClampedInTheStartLine) {
  // Values are limited to 1 through 5, and a plus sign is accepted. start() does the comparing: it
  // throws when the start line shows another count than `shown`.
  const std::pair<std::string, unsigned> cases[] = {{"9", 5}, {"0", 1}, {"+3", 3}};
  for (const auto& [value, shown] : cases) {
    Broker b = start({"--dup", value}, shown);
    EXPECT_TRUE(b.child->running()) << value;
  }
}

TEST(BrokerProcessStartup, ErrorsInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string no_key = "error: no key: use --key-file FILE, --key SECRET or NIMBULINK_KEY\n";
  // Rows with several mistakes pin down which is reported first: an unknown option, then --dup,
  // the missing key, --listen and last --stats. 4294967296 is 2^32, one more than 32 bits hold,
  // and must be refused rather than wrap to 0.
  const std::vector<Case> cases = {
      {{"--bogus", "1", "--dup", "x"}, "error: unknown option --bogus\n"},
      {{"--dup", "x", "--listen", "localhost:1"}, "error: bad value for --dup: x\n"},
      {{"--dup", "4294967296", "--key", kKey}, "error: bad value for --dup: 4294967296\n"},
      {{"--listen", "localhost:1", "--stats", "x"}, no_key},
      {{"--key", kKey, "--listen", "localhost:40000"},
       "error: bad --listen: invalid socket address syntax\n"},
      {{"--key", kKey, "--listen", "40000"},
       "error: bad --listen: invalid socket address syntax\n"},
      {{"--key", kKey, "--listen", "localhost:1", "--stats", "x"},
       "error: bad --listen: invalid socket address syntax\n"},
      {{"--key", kKey, "--stats", "1.5"}, "error: bad value for --stats: 1.5\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"broker"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::Command cmd = test::nimbulink(args);
    // A key inherited from the environment would satisfy the broker and hide the missing-key
    // error.
    cmd.unset_env.push_back("NIMBULINK_KEY");
    const test::RunResult r = test::run(cmd);
    EXPECT_TRUE(r.status.exited) << c.args[0];
    EXPECT_EQ(r.status.code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Occupies a port on both loopback addresses; nothing when IPv6 is missing.
struct Occupied {
  std::optional<Client> v6;
  std::optional<Client> v4;
  uint16_t port = 0;
};

// Lets the kernel choose a port on ::1, then tries the same number on 127.0.0.1. If that one is
// taken, the IPv6 socket is released and another port is tried, up to 20 times.
std::optional<Occupied> occupy_loopback_port() {
  util::Ipv6 loop6{};
  loop6[15] = 1;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Occupied o;
    try {
      o.v6.emplace(util::SockAddr::v6(loop6, 0));
      o.port = o.v6->addr().port;
      o.v4.emplace(util::SockAddr::v4({127, 0, 0, 1}, o.port));
      return o;
    } catch (const std::runtime_error&) {
      // The empty v6 tells which bind threw: the first one, which a different port would not help.
      if (!o.v6) return std::nullopt;  // no IPv6 at all
    }
  }
  return std::nullopt;
}

TEST(BrokerProcessStartup, BindFailuresAndTheIpv4Fallback) {
  std::optional<Occupied> o = occupy_loopback_port();
  if (!o) GTEST_SKIP() << "no IPv6 loopback";
  const std::string p = std::to_string(o->port);
  const std::string in_use = util::err_text(EADDRINUSE);

  // IPv4: fatal at once.
  test::RunResult r =
      test::run(test::nimbulink({"broker", "--key", kKey, "--listen", "127.0.0.1:" + p}));
  EXPECT_EQ(r.status.code, 2);
  EXPECT_EQ(r.err, "error: bind 127.0.0.1:" + p + ": " + in_use + "\n");

  // IPv6 falls back to 0.0.0.0, which 127.0.0.1 holds too.
  r = test::run(test::nimbulink({"broker", "--key", kKey, "--listen", "[::1]:" + p}));
  EXPECT_EQ(r.status.code, 2);
  const std::size_t nl = r.err.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.err;
  // Cuts the 13-character timestamp but keeps the newline. The fatal error on the next line has no
  // timestamp and is compared from its first character.
  EXPECT_EQ(r.err.substr(13, nl + 1 - 13),
            " IPv6 bind failed (" + in_use + "), falling back to 0.0.0.0:" + p + "\n");
  EXPECT_EQ(r.err.substr(nl + 1), "error: bind 0.0.0.0:" + p + ": " + in_use + "\n");

  // With the IPv4 port free the fallback listens there.
  o->v4.reset();
  // The IPv6 socket in `o` is still open, so the bind to ::1 fails again and only the fallback can
  // succeed.
  Child child(test::nimbulink({"broker", "--key", kKey, "--listen", "[::1]:" + p}));
  EXPECT_EQ(message(child.stderr_line(kWait)),
            " IPv6 bind failed (" + in_use + "), falling back to 0.0.0.0:" + p);
  EXPECT_EQ(message(child.stderr_line(kWait)), " broker listening on 0.0.0.0:" + p + ", dup=1");
}

TEST(BrokerProcessStartup, Ipv6ListenAddressInTheStartLine) {
  util::Ipv6 loop6{};
  loop6[15] = 1;
  try {
    // Only finds out whether ::1 can be bound; the socket is gone again before the broker starts.
    Client probe(util::SockAddr::v6(loop6, 0));
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  Child child(test::nimbulink({"broker", "--key", kKey, "--listen", "[::1]:0"}));
  const std::optional<std::string> line = child.stderr_line(kWait);
  ASSERT_TRUE(line);
  const std::optional<uint16_t> port = parse_start_line(*line, "[::1]", 1);
  ASSERT_TRUE(port) << *line;
  // The line must name the port the kernel assigned, not the 0 that was asked for.
  EXPECT_NE(*port, 0);
}

}  // namespace
}  // namespace nimbulink
