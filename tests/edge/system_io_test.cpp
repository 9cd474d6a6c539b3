// The loop's tunnel socket through a poller that can fail: a socket that
// cannot be registered is reported like one that cannot be opened, the old
// one stays in use, and the next lookup's try succeeds.
#include "edge/loop/system_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "fixture.hpp"

namespace nimbulink::test {
namespace {

// Records the registrations; fails them with `error` while it is set.
class FlakyRegistry final : public util::Registry {
 public:
  int add(int fd, uint64_t token) override {
    if (error != 0) return error;
    registered[fd] = token;
    return 0;
  }
  int remove(int fd) override { return registered.erase(fd) == 1 ? 0 : ENOENT; }

  int error = 0;
  std::map<int, uint64_t> registered;
};

TEST(SystemIo, ARegistrationThatFailsLeavesTheOldSocketAndIsTriedAgain) {
  FlakyRegistry poller;
  edge::SystemIo io(poller, util::Fd(), base_config());
  const SockAddr broker = v4(127, 0, 0, 1, 9);

  poller.error = ENOSPC;
  edge::Io::Opened opened = io.open_tunnel(broker);
  EXPECT_EQ(opened.error, ENOSPC);
  EXPECT_EQ(io.tunnel_fd(), -1);
  EXPECT_TRUE(poller.registered.empty());

  poller.error = 0;
  opened = io.open_tunnel(broker);
  ASSERT_EQ(opened.error, 0);
  const int first = io.tunnel_fd();
  EXPECT_EQ(poller.registered, (std::map<int, uint64_t>{{first, edge::kTunnelToken}}));

  poller.error = ENOMEM;
  EXPECT_EQ(io.open_tunnel(broker).error, ENOMEM);
  EXPECT_EQ(io.tunnel_fd(), first);
  EXPECT_EQ(poller.registered, (std::map<int, uint64_t>{{first, edge::kTunnelToken}}));

  poller.error = 0;
  ASSERT_EQ(io.open_tunnel(broker).error, 0);
  const int second = io.tunnel_fd();
  EXPECT_EQ(poller.registered, (std::map<int, uint64_t>{{second, edge::kTunnelToken}}));
}

// Through the core at run time: the failure is a warning and the lookup's
// last attempt, nothing ends, and the next lookup's socket is taken.
TEST(SystemIo, TheEdgeCarriesOnToTheNextLookup) {
  FlakyRegistry poller;
  const edge::Config cfg = base_config();
  edge::SystemIo io(poller, util::Fd(), cfg);
  CaptureSink sink;
  util::Log log(sink, &fixed_wall);
  const util::Instant now = t0();
  edge::Edge e(cfg, proto::Auth(kSecret), {5000}, io, log, now, 0);
  const SockAddr broker = v4(127, 0, 0, 1, 9);

  poller.error = ENOSPC;
  e.on_lookup_result(broker, now);
  EXPECT_FALSE(e.has_tunnel());
  EXPECT_EQ(sink.messages(),
            (std::vector<std::string>{" cannot open tunnel socket to 127.0.0.1:9: " +
                                      util::err_text(ENOSPC)}));
  EXPECT_EQ(e.status_text(now),
            "resolving broker 192.0.2.1:40000 (last attempt: cannot open "
            "tunnel socket: " +
                util::err_text(ENOSPC) + ")");
  poller.error = 0;
  e.on_lookup_result(broker, now);
  EXPECT_TRUE(e.has_tunnel());
  EXPECT_EQ(poller.registered.size(), 1u);
}

}  // namespace
}  // namespace nimbulink::test
