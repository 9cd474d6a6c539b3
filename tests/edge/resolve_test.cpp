// The broker-name lookup and its channel.
#include "edge/loop/resolve.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace nimbulink::edge {
namespace {

using util::SockAddr;
using Sender = LookupSender;

util::Ipv6 v6_bytes(const char* text) {
  util::Ipv6 a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1);
  return a;
}

std::string show(const LookupResult& r) {
  if (const auto* a = std::get_if<SockAddr>(&r)) return "address " + util::to_string(*a);
  return "error " + std::get<std::string>(r);
}

TEST(ResolveNow, LiteralAddressesNeedNoLookup) {
  for (bool prefer_ipv6 : {false, true}) {
    EXPECT_EQ(resolve_now("192.0.2.7:40000", prefer_ipv6),
              LookupResult(SockAddr::v4({192, 0, 2, 7}, 40000)));
    EXPECT_EQ(resolve_now("[2001:db8::1]:40000", prefer_ipv6),
              LookupResult(SockAddr::v6(v6_bytes("2001:db8::1"), 40000)));
    EXPECT_EQ(resolve_now("[fe80::1%2]:1", prefer_ipv6),
              LookupResult(SockAddr::v6(v6_bytes("fe80::1"), 1, 0, 2)));
  }
}

TEST(ResolveNow, MalformedTextIsRefusedBeforeAnyLookup) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"broker.example", "invalid socket address"},
      {"", "invalid socket address"},
      {"broker.example:99999", "invalid port value"},
      {"broker.example:65536", "invalid port value"},
      {"broker.example:http", "invalid port value"},
      {"broker.example:", "invalid port value"},
      {"broker.example:-1", "invalid port value"},
      {"broker.example: 80", "invalid port value"},
      {"[::1]", "invalid port value"},  // split at the last colon
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_now(c.text, false), LookupResult(std::string(c.want))) << c.text;
}

TEST(ResolveNow, NumericHostsGoThroughTheResolver) {
  // Not literal socket addresses ("+" port, unbracketed IPv6), but hosts the
  // resolver turns into addresses without asking anyone.
  EXPECT_EQ(resolve_now("127.0.0.1:+80", false), LookupResult(SockAddr::v4({127, 0, 0, 1}, 80)));
  // Only an IPv6 candidate: taken even when IPv4 is preferred.
  EXPECT_EQ(resolve_now("::1:0080", false), LookupResult(SockAddr::v6(v6_bytes("::1"), 80)));
  EXPECT_EQ(resolve_now("::1:80", true), LookupResult(SockAddr::v6(v6_bytes("::1"), 80)));
}

// Whether /etc/hosts names `host` with an address of this family.
bool hosts_file_has(const std::string& host, bool v6) {
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string addr, name;
    if (!(words >> addr)) continue;
    bool is_v6 = addr.find(':') != std::string::npos;
    while (words >> name)
      if (name == host && is_v6 == v6) return true;
  }
  return false;
}

TEST(ResolveNow, LocalhostFromTheHostsFile) {
  if (!hosts_file_has("localhost", false)) GTEST_SKIP() << "/etc/hosts has no IPv4 localhost";
  LookupResult v4 = resolve_now("localhost:1", false);
  ASSERT_TRUE(std::holds_alternative<SockAddr>(v4)) << show(v4);
  EXPECT_EQ(std::get<SockAddr>(v4), SockAddr::v4({127, 0, 0, 1}, 1));

  LookupResult v6 = resolve_now("localhost:1", true);
  ASSERT_TRUE(std::holds_alternative<SockAddr>(v6)) << show(v6);
  // The preferred family when the file has it, else the IPv4 entry.
  if (hosts_file_has("localhost", true))
    EXPECT_TRUE(std::get<SockAddr>(v6).is_v6()) << show(v6);
  else
    EXPECT_EQ(std::get<SockAddr>(v6), SockAddr::v4({127, 0, 0, 1}, 1));
}

// Whether this process may give a child a network namespace of its own.
bool can_isolate_network() {
  pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(ResolveNow, UnknownNameReportsTheResolverMessage) {
  // The lookup runs in a child inside an empty network namespace, so the
  // query for the reserved name never leaves the host.
  if (!can_isolate_network()) GTEST_SKIP() << "cannot create a network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNET) != 0) _exit(3);
        LookupResult r = resolve_now("no-such-broker.nimbulink.invalid:40000", false);
        std::string text = show(r) + "\n";
        [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^error failed to lookup address information: [^\n]+\n$");
}

TEST(LookupChannel, PendingReadyGone) {
  auto ch = std::make_shared<Lookup::Channel>();
  Lookup lookup(ch);
  LookupResult out;
  {
    Sender sender(ch);
    EXPECT_EQ(lookup.poll(out), Lookup::Status::Pending);
    EXPECT_EQ(lookup.poll(out), Lookup::Status::Pending);
    sender.send(SockAddr::v4({192, 0, 2, 1}, 40000));
    ASSERT_EQ(lookup.poll(out), Lookup::Status::Ready);
    EXPECT_EQ(out, LookupResult(SockAddr::v4({192, 0, 2, 1}, 40000)));
    // One message only; once it was taken the channel is done, although the
    // sender has not gone yet.
    sender.send(std::string("a second message"));
    EXPECT_EQ(lookup.poll(out), Lookup::Status::Gone);
    EXPECT_EQ(out, LookupResult(SockAddr::v4({192, 0, 2, 1}, 40000)));
  }
  EXPECT_EQ(lookup.poll(out), Lookup::Status::Gone);

  // A sender that ends without a result.
  auto silent = std::make_shared<Lookup::Channel>();
  Lookup never(silent);
  { Sender sender(silent); }
  EXPECT_EQ(never.poll(out), Lookup::Status::Gone);
}

// Polls without blocking until the lookup leaves Pending (bounded).
Lookup::Status poll_until_done(Lookup& lookup, LookupResult& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Lookup::Status s;
  while ((s = lookup.poll(out)) == Lookup::Status::Pending &&
         std::chrono::steady_clock::now() < deadline)
    sched_yield();
  return s;
}

TEST(Resolve, ThreadDeliversOneResult) {
  Lookup ok = resolve("192.0.2.7:40000", false);
  LookupResult out;
  ASSERT_EQ(poll_until_done(ok, out), Lookup::Status::Ready);
  EXPECT_EQ(out, LookupResult(SockAddr::v4({192, 0, 2, 7}, 40000)));
  EXPECT_EQ(ok.poll(out), Lookup::Status::Gone);

  Lookup bad = resolve("no-port-here", true);
  ASSERT_EQ(poll_until_done(bad, out), Lookup::Status::Ready);
  EXPECT_EQ(out, LookupResult(std::string("invalid socket address")));
}

TEST(Resolve, DroppedReceiverDoesNotDisturbTheThread) {
  // Many lookups whose receiving ends go away at once; each thread finishes
  // on its own and its result is discarded.
  for (int i = 0; i < 50; ++i) resolve("[::1]:" + std::to_string(i), false);
  Lookup last = resolve("[::1]:50", false);
  LookupResult out;
  ASSERT_EQ(poll_until_done(last, out), Lookup::Status::Ready);
  EXPECT_EQ(out, LookupResult(SockAddr::v6(v6_bytes("::1"), 50)));
}

}  // namespace
}  // namespace nimbulink::edge
