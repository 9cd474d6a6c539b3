// Readiness notes to a service manager: a broker or an edge started with
// $NOTIFY_SOCKET sends "READY=1" once its start line is out, and a status note
// after each statistics line. The manager's end is a datagram socket here.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "notify test key, long enough";

// The manager's notification socket, bound to a path or to an abstract name
// (written "@name", as $NOTIFY_SOCKET writes it).
class ManagerSocket {
 public:
  explicit ManagerSocket(bool abstract) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const std::string unique = std::to_string(getpid()) + "-" + std::to_string(counter_++);
    name_ = abstract ? "@nimbulink-notify-test-" + unique
                     : std::string(testing::TempDir()) + "nimbulink-notify-" + unique;
    if (!abstract) {
      path_ = name_;
      unlink(path_.c_str());
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    if (abstract) a.sun_path[0] = '\0';
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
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
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  static inline int counter_ = 0;
  int fd_;
  std::string name_;
  std::string path_;
  bool ok_ = false;
};

struct Role {
  const char* name;
  std::vector<std::string> args;
  const char* start_line;
  const char* first_status;
};

const std::vector<Role> kRoles = {
    {"broker",
     {"broker", "--listen", "127.0.0.1:0", "--key", kKey, "--stats", "1"},
     "broker listening on",
     "STATUS=no site online"},
    // Nothing listens at the broker's address, so the link stays down.
    {"edge",
     {"edge", "--broker", "127.0.0.1:9", "--site", "4", "--key", kKey, "--bind", "127.0.0.1",
      "--capture", "47510-47511", "--inject", "47520-47521", "--bcast", "127.0.0.1", "--stats",
      "1"},
     "edge site 4: capturing 2/2 ports",
     "STATUS=broker DOWN, peers 0 direct, 0 relay"},
};

// READY=1 comes after the start line, then a status note follows each
// statistics line; both socket notations work.
TEST(Notify, ReadyAfterStartLineThenStatusAfterStatistics) {
  for (const bool abstract : {false, true}) {
    for (const Role& role : kRoles) {
      SCOPED_TRACE(std::string(role.name) + (abstract ? " abstract" : " path"));
      ManagerSocket manager(abstract);
      ASSERT_TRUE(manager.ok());
      Command cmd = nimbulink(role.args);
      cmd.set_env = {{"NOTIFY_SOCKET", manager.name()}};
      Child child(cmd);

      const std::optional<std::string> ready = manager.note(5s);
      ASSERT_TRUE(ready);
      EXPECT_EQ(ready->substr(0, 8), "READY=1\n");
      // The start line was written first, so it is waiting in the pipe.
      EXPECT_TRUE(child.wait_for_stderr(role.start_line, 1ms))
          << "READY came before the start line: " << child.stderr_text();

      ASSERT_TRUE(child.wait_for_stderr(" stats 1s: ", 5s)) << child.stderr_text();
      const std::optional<std::string> status = manager.note(5s);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, role.first_status);
    }
  }
}

// Reads notes until one equals `want`, for up to `timeout`.
bool note_arrives(const ManagerSocket& manager, const std::string& want,
                  std::chrono::milliseconds timeout, std::string& last) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<std::string> note = manager.note(left);
    if (!note) return false;
    last = *note;
    if (last == want) return true;
  }
  return false;
}

// With two sites at the broker, the notes name them: the broker its online
// sites, an edge in relay mode the broker link and its one relayed peer.
TEST(Notify, StatusNamesOnlineSitesAndPeers) {
  const std::string pre = "127." + std::to_string(16 + getpid() % 200) + ".7.";
  ManagerSocket broker_manager(true);
  ManagerSocket edge_manager(true);
  ASSERT_TRUE(broker_manager.ok() && edge_manager.ok());
  Command broker_cmd =
      nimbulink({"broker", "--listen", "127.0.0.1:0", "--key", kKey, "--stats", "1"});
  broker_cmd.set_env = {{"NOTIFY_SOCKET", broker_manager.name()}};
  Child broker(broker_cmd);
  const auto start = broker.wait_for_stderr("broker listening on ", 5s);
  ASSERT_TRUE(start) << broker.stderr_text();
  const auto at = start->find("127.0.0.1:");
  const std::string addr = start->substr(at, start->find(',', at) - at);

  auto edge = [&](const std::string& site, const std::string& capture, const std::string& inject) {
    return nimbulink({"edge",  "--broker", addr,       "--site",  site,      "--key",
                      kKey,    "--bind",   pre + site, "--bcast", pre + "9", "--capture",
                      capture, "--inject", inject,     "--mode",  "relay",   "--ping-ms",
                      "100",   "--stats",  "1"});
  };
  Command first = edge("1", "47530-47531", "47540-47541");
  first.set_env = {{"NOTIFY_SOCKET", edge_manager.name()}};
  Child edge1(first);
  ASSERT_TRUE(broker.wait_for_stderr("site 1 ONLINE", 5s)) << broker.stderr_text();
  Child edge2(edge("2", "47540-47541", "47530-47531"));

  std::string last;
  EXPECT_TRUE(note_arrives(broker_manager, "STATUS=2 sites online: 1 2", 5s, last)) << last;
  EXPECT_TRUE(note_arrives(edge_manager, "STATUS=broker UP, peers 0 direct, 1 relay", 5s, last))
      << last;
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
