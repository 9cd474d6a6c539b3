// Notes to a service manager: a broker or an edge started with $NOTIFY_SOCKET
// sends READY=1 with its first status once its start line is out, then its
// status whenever it changes. The manager's end is a datagram socket here.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/punch_clock.hpp"
#include "support/udp.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "notify test key, long enough";

// The manager's notification socket, bound to a path or to an abstract name
// (written "@name", as $NOTIFY_SOCKET writes it).
class ManagerSocket {
 public:
  explicit ManagerSocket(bool abstract = true)
      : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const std::string unique = std::to_string(getpid()) + "-" + std::to_string(counter_++);
    name_ = abstract ? "@nimbulink-notify-test-" + unique
                     : std::string(testing::TempDir()) + "nimbulink-notify-" + unique;
    if (!abstract) {
      path_ = name_;
      unlink(path_.c_str());
    }
    std::tie(addr_, len_) = address(name_);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr_), len_) == 0;
  }
  ~ManagerSocket() {
    close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // The next note within `timeout`.
  std::optional<std::string> note(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Reads notes until each of `wants` has come, in any order, for up to
  // `timeout`; `seen` collects them all.
  bool expect(std::vector<std::string> wants, std::chrono::milliseconds timeout,
              std::vector<std::string>& seen) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!wants.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      const std::optional<std::string> got = note(left);
      if (!got) return false;
      seen.push_back(*got);
      std::erase(wants, *got);
    }
    return true;
  }
  bool expect(const std::string& want, std::chrono::milliseconds timeout,
              std::vector<std::string>& seen) const {
    return expect(std::vector<std::string>{want}, timeout, seen);
  }

  // Fills the socket's queue as a manager that never reads would leave it;
  // true once a new sender's note no longer fits.
  bool fill() const {
    // One sender runs out of its own send buffer before the queue may be
    // full, so several take turns.
    for (int s = 0; s < 64; ++s) {
      const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      while (sendto(sender, "X", 1, 0, reinterpret_cast<const sockaddr*>(&addr_), len_) == 1) {
      }
      close(sender);
      const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const bool full =
          sendto(probe, "X", 1, 0, reinterpret_cast<const sockaddr*>(&addr_), len_) < 0 &&
          errno == EAGAIN;
      close(probe);
      if (full) return true;
    }
    return false;
  }

  // Empties the queue; how many notes were in it.
  int drain() const {
    int n = 0;
    char buf[4096];
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  static std::pair<sockaddr_un, socklen_t> address(const std::string& name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    const bool abstract = name[0] == '@';
    if (abstract) a.sun_path[0] = '\0';
    return {a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                      (abstract ? 0 : 1))};
  }

  static inline int counter_ = 0;
  int fd_;
  std::string name_;
  std::string path_;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  bool ok_ = false;
};

// Every note seen, for failure messages.
std::string seen_text(const std::vector<std::string>& seen) {
  std::string out;
  for (const std::string& s : seen) out += "\n  '" + s + "'";
  return out.empty() ? " none" : out;
}

Command with_manager(Command cmd, const ManagerSocket& manager) {
  cmd.set_env.push_back({"NOTIFY_SOCKET", manager.name()});
  return cmd;
}

// READY=1 comes after the start line, with the first status; both socket
// notations work. The edge's broker does not answer, so it goes on to wait
// for it; statistics are off, and the notes do not depend on them.
TEST(Notify, ReadyWithTheFirstStatusAfterTheStartLine) {
  struct Role {
    std::vector<std::string> args;
    const char* start_line;
    std::vector<std::string> notes;
  };
  const std::vector<Role> roles = {
      {{"broker", "--listen", "127.0.0.1:0", "--key", kKey, "--stats", "0"},
       "broker listening on",
       {"READY=1\nSTATUS=no site online"}},
      {{"edge", "--broker", "127.0.0.1:9", "--site", "4", "--key", kKey, "--bind", "127.0.0.1",
        "--capture", "47510-47511", "--inject", "47520-47521", "--bcast", "127.0.0.1", "--stats",
        "0"},
       "edge site 4: capturing 2/2 ports",
       {"READY=1\nSTATUS=resolving broker 127.0.0.1:9",
        "STATUS=waiting for the first answer from broker 127.0.0.1:9 for 0 s (check the key, the "
        "broker's port and firewalls)"}},
  };
  for (const bool abstract : {false, true}) {
    for (const Role& role : roles) {
      SCOPED_TRACE(role.args[0] + (abstract ? " abstract" : " path"));
      ManagerSocket manager(abstract);
      ASSERT_TRUE(manager.ok());
      Child child(with_manager(nimbulink(role.args), manager));
      for (const std::string& want : role.notes) {
        EXPECT_EQ(manager.note(5s).value_or("(none)"), want);
        // The start line was written first, so it is waiting in the pipe.
        if (want == role.notes[0]) {
          EXPECT_TRUE(child.wait_for_stderr(role.start_line, 1ms))
              << "READY came before the start line: " << child.stderr_text();
        }
      }
    }
  }
}

// Text from the command line goes into the status, the log lines and the
// error line with its control characters escaped: a newline in --broker
// used to put "MAINPID=1" on a line of its own in the note to the manager.
TEST(Notify, CommandLineTextCannotAddLinesOrFields) {
  const std::string name = "h:1\nMAINPID=1\nX";
  const std::string escaped = "h:1\\x0aMAINPID=1\\x0aX";
  ManagerSocket manager(false);
  ASSERT_TRUE(manager.ok());
  Child child(with_manager(nimbulink({"edge", "--broker", name, "--site", "4", "--key", kKey,
                                      "--bind", "127.0.0.1", "--capture", "47530-47531", "--inject",
                                      "47540-47541", "--bcast", "127.0.0.1", "--stats", "0"}),
                           manager));
  EXPECT_EQ(manager.note(5s).value_or("(none)"), "READY=1\nSTATUS=resolving broker " + escaped);
  ASSERT_TRUE(child.wait_for_stderr("resolve " + escaped + ": ", 5s)) << child.stderr_text();
  EXPECT_NE(child.stderr_text().find(", broker " + escaped + ", mode="), std::string::npos);
  EXPECT_EQ(child.stderr_text().find("\nMAINPID"), std::string::npos) << child.stderr_text();
  child.kill();

  Child refused(
      nimbulink({"edge", "--broker", "127.0.0.1:9", "--site", "4", "--key", kKey, "--capture",
                 "47530-47531", "--inject", "47540-47541", "--mode", "p2p\nMAINPID=1\x7f"}));
  EXPECT_EQ(refused.wait(5s).code, 2);
  EXPECT_EQ(refused.stderr_text(),
            "error: bad --mode p2p\\x0aMAINPID=1\\x7f (relay | p2p | both)\n");
}

// Sites of their own per test process (127.N.S.2 captures, 127.N.S.3
// injects), a broker, and the edges' command lines.
class NotifyNet : public ::testing::Test {
 protected:
  void SetUp() override {
    pre_ = "127." + std::to_string(16 + getpid() % 200) + ".";
    broker_ip_ = pre_ + "8.1";
    base_ = free_ports({ip(1, 2), ip(1, 3), ip(2, 2), ip(2, 3), ip(3, 2), ip(3, 3)}, 4);
    broker_port_ = free_ports({broker_ip_}, 1);
    broker_addr_ = broker_ip_ + ":" + std::to_string(broker_port_);
  }

  std::string ip(int site, int host) const {
    return pre_ + std::to_string(site) + "." + std::to_string(host);
  }

  Command broker(const std::string& key) const {
    return nimbulink({"broker", "--listen", broker_addr_, "--key", key, "--stats", "0"});
  }

  // Site 1 captures base..base+1 and injects base+2..base+3; the others the
  // other way round.
  Command edge(int site, const std::string& mode, const std::string& key = kKey) const {
    const std::string low = std::to_string(base_) + "-" + std::to_string(base_ + 1);
    const std::string high = std::to_string(base_ + 2) + "-" + std::to_string(base_ + 3);
    return nimbulink({"edge",
                      "--broker",
                      broker_addr_,
                      "--site",
                      std::to_string(site),
                      "--key",
                      key,
                      "--bind",
                      ip(site, 2),
                      "--bcast",
                      ip(site, 3),
                      "--capture",
                      site == 1 ? low : high,
                      "--inject",
                      site == 1 ? high : low,
                      "--mode",
                      mode,
                      "--ping-ms",
                      "100",
                      "--dead-ms",
                      "1000",
                      "--stats",
                      "0"});
  }

  std::string pre_, broker_ip_, broker_addr_;
  uint16_t base_ = 0, broker_port_ = 0;
};

// A wrong key: the edge waits, counting the seconds, and says what to check.
TEST_F(NotifyNet, WrongKeyKeepsTheEdgeWaitingForTheFirstAnswer) {
  Child broker_proc(broker("another installation's key"));
  ASSERT_TRUE(broker_proc.wait_for_stderr("broker listening on", 5s)) << broker_proc.stderr_text();
  ManagerSocket manager;
  Child edge_proc(with_manager(edge(3, "p2p"), manager));
  const std::string waiting =
      "STATUS=waiting for the first answer from broker " + broker_addr_ + " for ";
  const std::string hint = " s (check the key, the broker's port and firewalls)";
  std::vector<std::string> seen;
  EXPECT_TRUE(manager.expect(waiting + "0" + hint, 5s, seen)) << seen_text(seen);
  EXPECT_TRUE(manager.expect(waiting + "5" + hint, 10s, seen)) << seen_text(seen);
  EXPECT_TRUE(broker_proc.wait_for_stderr("WRONG KEY", 1s)) << broker_proc.stderr_text();
}

// The broker names its online sites; the edge goes from resolving to
// connected, counts its peer on the relay and then on the direct path, and
// when the broker goes, says since when it is lost.
TEST_F(NotifyNet, StatusFollowsEveryChangeOfTheLinks) {
  ManagerSocket broker_manager;
  ManagerSocket edge_manager;
  ASSERT_TRUE(broker_manager.ok() && edge_manager.ok());
  auto broker_proc = std::make_unique<Child>(with_manager(broker(kKey), broker_manager));
  std::vector<std::string> at_broker, at_edge;
  ASSERT_TRUE(broker_manager.expect("READY=1\nSTATUS=no site online", 5s, at_broker))
      << seen_text(at_broker);

  // The punch window opens a second or two after the edges start.
  const std::optional<int64_t> shift = punch_window_shift();
  auto start_edge = [&](int site, const ManagerSocket* manager) {
    Command cmd = edge(site, "p2p");
    if (shift) shift_wall_clock(cmd, *shift);
    if (manager) cmd = with_manager(cmd, *manager);
    return std::make_unique<Child>(cmd);
  };
  auto edge1 = start_edge(1, &edge_manager);
  EXPECT_TRUE(edge_manager.expect("READY=1\nSTATUS=resolving broker " + broker_addr_, 5s, at_edge))
      << seen_text(at_edge);
  const std::string connected = "STATUS=connected to broker " + broker_addr_ + ", peers ";
  EXPECT_TRUE(edge_manager.expect(connected + "0 direct, 0 relay", 5s, at_edge))
      << seen_text(at_edge);
  EXPECT_TRUE(broker_manager.expect("STATUS=1 site online: 1", 5s, at_broker))
      << seen_text(at_broker);

  auto edge2 = start_edge(2, nullptr);
  EXPECT_TRUE(broker_manager.expect("STATUS=2 sites online: 1 2", 5s, at_broker))
      << seen_text(at_broker);
  // Without libfaketime (a static build) the second edge may start inside a
  // real punch window, and the direct path then comes up before a note with
  // the relay alone is due.
  if (shift) {
    EXPECT_TRUE(edge_manager.expect(connected + "0 direct, 1 relay", 5s, at_edge))
        << seen_text(at_edge);
  }
  // Without libfaketime the window may be up to 45 s away.
  EXPECT_TRUE(edge_manager.expect(connected + "1 direct, 0 relay", shift ? 15s : 60s, at_edge))
      << seen_text(at_edge);

  broker_proc->kill();
  broker_proc->wait(2s);
  const std::optional<std::string> lost = edge1->wait_for_stderr(" LOST broker ", 5s);
  ASSERT_TRUE(lost) << edge1->stderr_text();
  // The time of the LOST line, on the edge's own (shifted) clock.
  const std::string since = lost->substr(0, 8);
  EXPECT_TRUE(edge_manager.expect(
      "STATUS=broker " + broker_addr_ + " lost since " + since + " UTC, peers 1 direct, 0 relay",
      5s, at_edge))
      << seen_text(at_edge);
}

// A manager that never reads, its queue full: the notes cannot go, and the
// broker and the edges connect and carry traffic all the same. Once there is
// room, readiness arrives with the latest status.
TEST_F(NotifyNet, FullNotifySocketNeverHoldsTheServiceUp) {
  ManagerSocket manager;
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(manager.fill());
  Child broker_proc(with_manager(broker(kKey), manager));
  ASSERT_TRUE(broker_proc.wait_for_stderr("broker listening on", 5s)) << broker_proc.stderr_text();
  Child edge1(with_manager(edge(1, "relay"), manager));
  ASSERT_TRUE(broker_proc.wait_for_stderr("site 1 ONLINE", 5s)) << broker_proc.stderr_text();
  Child edge2(with_manager(edge(2, "relay"), manager));
  ASSERT_TRUE(edge1.wait_for_stderr("peer site 2 ONLINE", 10s)) << edge1.stderr_text();
  ASSERT_TRUE(edge2.wait_for_stderr("peer site 1 ONLINE", 10s)) << edge2.stderr_text();

  Udp rx(ip(2, 3), base_);
  ASSERT_TRUE(rx.ok());
  Udp tx(ip(1, 2));
  const std::vector<uint8_t> datagram = {'n', 'o', 't', 'e'};
  ASSERT_TRUE(tx.send(datagram, ip(1, 2), base_));
  EXPECT_EQ(rx.recv(3s), datagram);

  EXPECT_GT(manager.drain(), 0);
  const std::string edge_status =
      "READY=1\nSTATUS=connected to broker " + broker_addr_ + ", peers 0 direct, 1 relay";
  std::vector<std::string> seen;
  EXPECT_TRUE(
      manager.expect({"READY=1\nSTATUS=2 sites online: 1 2", edge_status, edge_status}, 5s, seen))
      << seen_text(seen);
}

// A manager that is not there, or a name that is no socket address, costs
// nothing: the process starts and runs as without the variable.
TEST(Notify, UnreachableOrOddSocketNamesAreHarmless) {
  for (const std::string& name :
       {std::string(testing::TempDir()) + "no-such-notify-socket", std::string("relative"),
        std::string("@"), std::string(200, '/')}) {
    SCOPED_TRACE(name);
    Command cmd = nimbulink({"broker", "--listen", "127.0.0.1:0", "--key", kKey, "--stats", "0"});
    cmd.set_env = {{"NOTIFY_SOCKET", name}};
    Child child(cmd);
    ASSERT_TRUE(child.wait_for_stderr("broker listening on", 5s)) << child.stderr_text();
    EXPECT_TRUE(child.running());
  }
}

}  // namespace
}  // namespace nimbulink::test
