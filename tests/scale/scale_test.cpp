// One real broker and 64 real edges on loopback, relay mode: every site sees
// every other, a datagram from one site reaches each of the others exactly
// once, and a site that goes away and comes back on a new tunnel port is
// dropped and then seen again everywhere. Each site has its own 127.x
// addresses, so no site captures another's injections.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/udp.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "scale-test-shared-secret";
constexpr int kSites = 64;
constexpr int kSender = 1;
constexpr int kRestarted = kSites;
#if defined(NIMBULINK_EMULATED) && defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedUnderEmulation = true;
#else
constexpr bool kSanitizedUnderEmulation = false;
#endif

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class Scale : public ::testing::Test {
 protected:
  void SetUp() override {
    // Measured under qemu: some 430 MB of resident memory per sanitized
    // 64-bit program (its shadow memory), some 35 MB on 32 bits.
    if (kSanitizedUnderEmulation && sizeof(void*) == 8) {
      GTEST_SKIP() << "skipped: a broker and 64 edges, sanitized and emulated, need about 28 GB";
    }
    // A 127.x block of this test process's own, apart from the other process
    // tests' third octets, so that tests may run side by side.
    net_ = "127." + std::to_string(16 + getpid() % 200) + ".";
    std::vector<std::string> ips;
    for (int s = 1; s <= kSites; ++s) {
      ips.push_back(bind_ip(s));
      ips.push_back(bcast_ip(s));
    }
    base_ = free_ports(ips, 2);
    broker_port_ = free_ports({broker_ip()}, 1);
    edges_.resize(kSites + 1);
  }

  std::string broker_ip() const { return net_ + "100.1"; }
  std::string bind_ip(int site) const { return net_ + std::to_string(100 + site) + ".2"; }
  std::string bcast_ip(int site) const { return net_ + std::to_string(100 + site) + ".3"; }

  void start_broker() {
    broker_ = std::make_unique<Child>(
        nimbulink({"broker", "--listen", broker_ip() + ":" + std::to_string(broker_port_), "--key",
                   std::string(kKey), "--stats", "1"}));
    ASSERT_TRUE(broker_->wait_for_stderr("broker listening on", 10000ms)) << broker_->stderr_text();
  }

  // The sender captures `base_` and injects base+1; every other site the
  // other way round, so the sender's datagrams are injected everywhere else.
  void start_edge(int site) {
    const std::string low = std::to_string(base_) + "-" + std::to_string(base_);
    const std::string high = std::to_string(base_ + 1) + "-" + std::to_string(base_ + 1);
    const bool sender = site == kSender;
    edges_[site] =
        std::make_unique<Child>(nimbulink({"edge",
                                           "--broker",
                                           broker_ip() + ":" + std::to_string(broker_port_),
                                           "--site",
                                           std::to_string(site),
                                           "--key",
                                           std::string(kKey),
                                           "--bind",
                                           bind_ip(site),
                                           "--bcast",
                                           bcast_ip(site),
                                           "--capture",
                                           sender ? low : high,
                                           "--inject",
                                           sender ? high : low,
                                           "--mode",
                                           "relay",
                                           "--ping-ms",
                                           "100",
                                           "--dead-ms",
                                           "1000",
                                           "--stats",
                                           "0"}));
  }

  // Reads every child's pending output (so that none blocks on a full pipe)
  // until `done` holds or the time is up.
  bool wait_until(const std::function<bool()>& done, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pump(broker_.get());
      for (auto& e : edges_) pump(e.get());
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  static void pump(Child* c) {
    if (c == nullptr) return;
    while (c->stderr_line(1ms)) {
    }
  }

  // Every edge has logged `needle(peer)` `times` times for every other site.
  bool all_edges_logged(const std::function<std::string(int)>& needle, std::size_t times,
                        std::vector<bool>& done) {
    bool all = true;
    for (int s = 1; s <= kSites; ++s) {
      if (done[s]) continue;
      const std::string& text = edges_[s]->stderr_text();
      bool ok = true;
      for (int p = 1; p <= kSites && ok; ++p) {
        if (p != s) ok = count(text, needle(p)) >= times;
      }
      done[s] = ok;
      all = all && ok;
    }
    return all;
  }

  // The last broker statistics line that lists every site, if any.
  std::optional<std::string> full_stats_line() const {
    const std::string& text = broker_->stderr_text();
    const std::string head = "stats 1s: online=" + std::to_string(kSites) + " ";
    const std::size_t at = text.rfind(head);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(at, end - at);
  }

  // Sends `datagrams` from the sender's LAN and collects what each other
  // site injects: everything expected, then a pause for stray copies.
  std::map<int, std::vector<std::vector<uint8_t>>> carry(
      const std::vector<std::vector<uint8_t>>& datagrams,
      const std::vector<std::unique_ptr<Udp>>& rx) {
    Udp tx(bind_ip(kSender), 0);
    for (const auto& d : datagrams) EXPECT_TRUE(tx.send(d, bind_ip(kSender), base_));
    std::map<int, std::vector<std::vector<uint8_t>>> got;
    auto complete = [&] {
      for (int s = 1; s <= kSites; ++s) {
        if (s != kSender && got[s].size() < datagrams.size()) return false;
      }
      return true;
    };
    // Until everything expected is in (or the time is up), then a pause in
    // which any stray copy would show.
    auto collect = [&](Millis timeout, bool until_complete) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (std::chrono::steady_clock::now() < deadline) {
        if (until_complete && complete()) return;
        std::vector<pollfd> fds;
        std::vector<int> sites;
        for (int s = 1; s <= kSites; ++s) {
          if (!rx[s]) continue;
          fds.push_back({rx[s]->fd(), POLLIN, 0});
          sites.push_back(s);
        }
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents & POLLIN) got[sites[i]].push_back(rx[sites[i]]->recv_one());
        }
      }
    };
    collect(15000ms, true);
    collect(500ms, false);
    return got;
  }

  std::string net_;
  uint16_t base_ = 0, broker_port_ = 0;
  std::unique_ptr<Child> broker_;
  std::vector<std::unique_ptr<Child>> edges_;  // by site; 0 unused
};

// A lambda, not a function: GCC's alignment check on 32-bit ARM takes the
// Thumb bit of a function's address for a misaligned reference to it.
const auto peer_online = [](int p) { return "peer site " + std::to_string(p) + " ONLINE"; };

std::vector<uint8_t> datagram(uint8_t seed, std::size_t n) {
  std::vector<uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 13);
  return d;
}

TEST_F(Scale, SixtyFourSitesOnOneBroker) {
  std::vector<std::unique_ptr<Udp>> rx(kSites + 1);
  for (int s = 1; s <= kSites; ++s) {
    if (s == kSender) continue;
    rx[s] = std::make_unique<Udp>(bcast_ip(s), base_);
    ASSERT_TRUE(rx[s]->ok()) << s;
  }
  start_broker();
  for (int s = 1; s <= kSites; ++s) start_edge(s);

  std::vector<bool> online(kSites + 1, false);
  ASSERT_TRUE(wait_until([&] { return all_edges_logged(peer_online, 1, online); }, 40000ms))
      << "edges that do not list every peer: "
      << std::count(online.begin() + 1, online.end(), false);

  // The broker's statistics line lists every site.
  ASSERT_TRUE(wait_until([&] { return full_stats_line().has_value(); }, 10000ms))
      << broker_->stderr_text().substr(0, 4000);
  const std::string stats = *full_stats_line();
  for (int s = 1; s <= kSites; ++s) {
    EXPECT_NE(stats.find("[site " + std::to_string(s) + " in="), std::string::npos) << s;
  }

  // Datagrams from one site arrive exactly once at each of the others.
  const std::vector<std::vector<uint8_t>> sent = {datagram(1, 40), datagram(2, 0),
                                                  datagram(3, 1200)};
  auto got = carry(sent, rx);
  for (int s = 1; s <= kSites; ++s) {
    if (s == kSender) continue;
    EXPECT_EQ(got[s], sent) << "site " << s;
  }

  // One site stops: the broker drops it after its silence limit, and every
  // other edge hears so from the broker.
  edges_[kRestarted]->kill();
  edges_[kRestarted]->wait(5000ms);
  const std::string offline = "peer site " + std::to_string(kRestarted) + " OFFLINE (per broker)";
  auto every_other_logged = [&](const std::string& needle, std::size_t times) {
    for (int s = 1; s < kRestarted; ++s) {
      if (count(edges_[s]->stderr_text(), needle) < times) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until([&] { return every_other_logged(offline, 1); }, 30000ms))
      << broker_->stderr_text().substr(0, 4000);

  // It comes back on a new tunnel socket and is seen again everywhere.
  start_edge(kRestarted);
  const std::string back = peer_online(kRestarted);
  std::vector<bool> restarted_sees(kSites + 1, true);
  restarted_sees[kRestarted] = false;
  ASSERT_TRUE(wait_until(
      [&] {
        return every_other_logged(back, 2) && all_edges_logged(peer_online, 1, restarted_sees);
      },
      30000ms));
  const std::string site_online = " site " + std::to_string(kRestarted) + " ONLINE (";
  const std::string& log = broker_->stderr_text();
  const std::size_t first = log.find(site_online);
  const std::size_t second = log.find(site_online, first + 1);
  ASSERT_NE(second, std::string::npos);
  auto addr_at = [&](std::size_t at) {
    const std::size_t from = at + site_online.size();
    return log.substr(from, log.find(')', from) - from);
  };
  // The kernel picks the new tunnel port; on the rare equal pick the broker
  // has no address change to report.
  if (addr_at(first) != addr_at(second)) {
    EXPECT_NE(log.find(" site " + std::to_string(kRestarted) + ": address " + addr_at(first) +
                       " -> " + addr_at(second)),
              std::string::npos);
  }

  const std::vector<std::vector<uint8_t>> again = {datagram(9, 100)};
  got = carry(again, rx);
  for (int s = 1; s <= kSites; ++s) {
    if (s == kSender) continue;
    EXPECT_EQ(got[s], again) << "site " << s;
  }
}

}  // namespace
}  // namespace nimbulink::test
