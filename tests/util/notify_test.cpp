// Notes to the service manager: the pacing of the status text, and a manager
// socket that nobody reads.
#include "util/sys/notify.hpp"
#include "util/status_notes.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/capture_log.hpp"

namespace nimbulink::util {
namespace {

using namespace std::chrono_literals;
using test::t0;

// Records every note; each fails with `error` while it is set.
class Recorder final : public NoteSender {
 public:
  int notify(std::string_view state) override {
    tried.emplace_back(state);
    return error;
  }
  // The notes tried since the last call.
  std::vector<std::string> take() { return std::exchange(tried, {}); }

  std::vector<std::string> tried;
  int error = 0;
};

using Notes = std::vector<std::string>;

TEST(StatusNotes, ReadyWithTheFirstTextThenChangesAtMostEvery250ms) {
  Recorder r;
  StatusNotes notes(r);
  EXPECT_FALSE(notes.due());
  notes.flush(t0());
  EXPECT_EQ(r.take(), Notes{});

  notes.set("a", t0());
  EXPECT_EQ(r.take(), Notes{"READY=1\nSTATUS=a"});
  EXPECT_FALSE(notes.due());
  notes.set("a", t0() + 1s);  // unchanged: nothing to say
  notes.set("b", t0() + 1s);
  EXPECT_EQ(r.take(), Notes{"STATUS=b"});

  // Changes within 250 ms of a note wait for them; the latest text wins.
  notes.set("c", t0() + 1100ms);
  notes.set("d", t0() + 1200ms);
  EXPECT_EQ(notes.due(), t0() + 1250ms);
  notes.flush(t0() + 1249ms);
  EXPECT_EQ(r.take(), Notes{});
  notes.flush(t0() + 1250ms);
  EXPECT_EQ(r.take(), Notes{"STATUS=d"});
  EXPECT_FALSE(notes.due());

  // A change undone before its note went out is no change.
  notes.set("e", t0() + 1300ms);
  notes.set("d", t0() + 1400ms);
  EXPECT_FALSE(notes.due());
  notes.flush(t0() + 2s);
  EXPECT_EQ(r.take(), Notes{});
}

TEST(StatusNotes, ANoteThatCannotGoIsTriedAgainWithTheLatestText) {
  Recorder r;
  StatusNotes notes(r);
  r.error = EAGAIN;
  notes.set("a", t0());
  EXPECT_EQ(r.take(), Notes{"READY=1\nSTATUS=a"});
  EXPECT_EQ(notes.due(), t0() + 250ms);
  notes.set("b", t0() + 100ms);
  notes.flush(t0() + 249ms);
  EXPECT_EQ(r.take(), Notes{});
  // Readiness goes again with every try until one arrives.
  notes.flush(t0() + 250ms);
  EXPECT_EQ(r.take(), Notes{"READY=1\nSTATUS=b"});

  r.error = 0;
  notes.flush(t0() + 500ms);
  EXPECT_EQ(r.take(), Notes{"READY=1\nSTATUS=b"});
  EXPECT_FALSE(notes.due());
  notes.set("c", t0() + 600ms);
  EXPECT_EQ(notes.due(), t0() + 750ms);
  notes.flush(t0() + 750ms);
  EXPECT_EQ(r.take(), Notes{"STATUS=c"});

  // A failure after readiness repeats the status alone.
  r.error = EAGAIN;
  notes.set("d", t0() + 2s);
  r.error = 0;
  notes.flush(t0() + 2250ms);
  EXPECT_EQ(r.take(), (Notes{"STATUS=d", "STATUS=d"}));
}

// The loop offers the text on every wake-up; it is built at most every
// 250 ms, and goes to the manager only when it differs from the last.
TEST(StatusNotes, UpdateBuildsTheTextAtMostEvery250msAndSendsOnlyChanges) {
  Recorder r;
  StatusNotes notes(r);
  int builds = 0;
  const char* text = "a";
  auto offer = [&](util::Duration at) {
    notes.update(t0() + at, [&] {
      ++builds;
      return std::string(text);
    });
  };
  offer(0s);
  EXPECT_EQ(r.take(), Notes{"READY=1\nSTATUS=a"});
  offer(100ms);
  EXPECT_EQ(builds, 1);
  offer(250ms);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(r.take(), Notes{});  // the same text
  EXPECT_FALSE(notes.wake());
  text = "b";
  offer(300ms);
  EXPECT_EQ(builds, 2);
  offer(500ms);
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(r.take(), Notes{"STATUS=b"});
  // A text that could not go is tried again 250 ms later, from `update`.
  r.error = EAGAIN;
  text = "c";
  offer(750ms);
  r.error = 0;
  EXPECT_EQ(notes.wake(), t0() + 1000ms);
  offer(900ms);
  offer(1000ms);
  EXPECT_EQ(r.take(), (Notes{"STATUS=c", "STATUS=c"}));

  StatusNotes off(r, false);
  off.update(t0(), [&] {
    ++builds;
    return std::string();
  });
  EXPECT_EQ(builds, 5);
  EXPECT_EQ(r.take(), Notes{});
}

// A manager whose queue is full (it never reads): notes fail at once rather
// than wait for room.
TEST(Notifier, FullQueueFailsAtOnce) {
  const std::string name = "@nimbulink-notifier-test-" + std::to_string(getpid());
  const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(manager, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  a.sun_path[0] = '\0';
  ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&a),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  Notifier n = Notifier::to(name);
  ASSERT_TRUE(n.enabled());
  int err = 0;
  int sent = 0;
  while (sent < 100000 && (err = n.notify("STATUS=filling")) == 0) ++sent;
  EXPECT_EQ(err, EAGAIN) << "after " << sent << " notes";
  EXPECT_GT(sent, 0);
  close(manager);
}

}  // namespace
}  // namespace nimbulink::util
