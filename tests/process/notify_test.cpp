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
