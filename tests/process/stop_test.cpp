// SIGTERM and SIGINT end a broker or edge whose start line is out at once,
// with status 0 and nothing more on standard error; one that arrives earlier
// in start-up still ends the process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/udp.hpp"

namespace nimbulink::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "stop test key, long enough";
// Ending takes a few milliseconds; the margin is for a loaded or emulated machine.
constexpr Millis kEndsWithin{1000};

std::string loopback() {
  return "127." + std::to_string(16 + getpid() % 200) + ".9.1";
}

Command broker_command(const std::string& listen) {
  return nimbulink({"broker", "--listen", listen, "--key", std::string(kKey), "--stats", "0"});
}

Command edge_command(const std::string& broker, uint16_t base) {
  const std::string ip = loopback();
  return nimbulink({"edge", "--broker", broker, "--site", "1", "--key", std::string(kKey), "--bind",
                    ip, "--bcast", ip, "--capture",
                    std::to_string(base) + "-" + std::to_string(base + 1), "--inject",
                    std::to_string(base + 2) + "-" + std::to_string(base + 3), "--ping-ms", "100"});
}

void expect_clean_end(Child& child, int sig) {
  while (child.stderr_line(200ms)) {
  }
  const std::string before = child.stderr_text();
  child.kill(sig);
  const ExitStatus st = child.wait(kEndsWithin);
  EXPECT_FALSE(st.timed_out) << "still running " << kEndsWithin.count() << " ms after signal "
                             << sig;
  EXPECT_TRUE(st.exited) << "ended by signal " << st.signal;
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(child.stderr_text(), before) << "wrote after signal " << sig;
}

class Stop : public ::testing::TestWithParam<int> {};

TEST_P(Stop, BrokerEndsWithStatusZero) {
  Child broker(broker_command(loopback() + ":0"));
  ASSERT_TRUE(broker.wait_for_stderr("broker listening on", 5000ms)) << broker.stderr_text();
  expect_clean_end(broker, GetParam());
}

// Connected, and with its broker gone (lookups and pings going on).
TEST_P(Stop, EdgeEndsWithStatusZeroConnectedOrNot) {
  const uint16_t port = free_ports({loopback()}, 1);
  const uint16_t base = free_ports({loopback()}, 4);
  const std::string at = loopback() + ":" + std::to_string(port);
  Child broker(broker_command(at));
  ASSERT_TRUE(broker.wait_for_stderr("broker listening on", 5000ms)) << broker.stderr_text();

  Child connected(edge_command(at, base));
  ASSERT_TRUE(connected.wait_for_stderr("CONNECTED", 5000ms)) << connected.stderr_text();
  expect_clean_end(connected, GetParam());

  broker.kill();
  broker.wait(kEndsWithin);
  Child alone(edge_command("localhost:" + std::to_string(port), base));
  ASSERT_TRUE(alone.wait_for_stderr("edge site 1", 5000ms)) << alone.stderr_text();
  std::this_thread::sleep_for(300ms);  // a few pings and a lookup, unanswered
  expect_clean_end(alone, GetParam());
}

std::string signal_name(const ::testing::TestParamInfo<int>& info) {
  return info.param == SIGTERM ? "Term" : "Int";
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, ::testing::Values(SIGTERM, SIGINT), signal_name);

// Before the handler is in place the signal ends the process as it always
// did; after, it waits for the loop's first poll. Either way it ends.
TEST(StopDuringStartUp, EveryMomentEndsTheProcess) {
  const uint16_t base = free_ports({loopback()}, 4);
  for (const int delay_us : {0, 200, 500, 1000, 2000, 5000, 10000, 20000}) {
    for (const bool edge : {false, true}) {
      Child child(edge ? edge_command(loopback() + ":9", base) : broker_command(loopback() + ":0"));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      child.kill(SIGTERM);
      const ExitStatus st = child.wait(kEndsWithin);
      EXPECT_FALSE(st.timed_out) << (edge ? "edge" : "broker") << " after " << delay_us << " us";
      EXPECT_TRUE((st.exited && st.code == 0) || st.signal == SIGTERM)
          << (edge ? "edge" : "broker") << " after " << delay_us << " us: exit " << st.code
          << ", signal " << st.signal << "\n"
          << child.stderr_text();
    }
  }
}

}  // namespace
}  // namespace nimbulink::test
