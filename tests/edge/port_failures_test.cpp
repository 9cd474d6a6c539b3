// The start-up WARNING's list of capture ports that could not be bound.
#include "edge/loop/port_failures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "util/log.hpp"

namespace nimbulink::edge {
namespace {

TEST(FailureList, RunsOfOneErrorBecomeRanges) {
  const std::string in_use = " (" + util::err_text(EADDRINUSE) + ")";
  const std::string no_files = " (" + util::err_text(EMFILE) + ")";
  struct Case {
    std::vector<PortFailure> failures;
    std::string list;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{5001, EADDRINUSE}}, "5001" + in_use},
      {{{5001, EADDRINUSE}, {5003, EADDRINUSE}}, "5001" + in_use + ", 5003" + in_use},
      {{{20000, EMFILE}, {20001, EMFILE}, {20002, EMFILE}}, "20000-20002" + no_files},
      // Another error between, or a gap, ends a run.
      {{{7, EMFILE}, {8, EADDRINUSE}, {9, EMFILE}, {10, EMFILE}, {12, EMFILE}},
       "7" + no_files + ", 8" + in_use + ", 9-10" + no_files + ", 12" + no_files},
      {{{65534, EMFILE}, {65535, EMFILE}}, "65534-65535" + no_files},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_list(c.failures), c.list);
}

}  // namespace
}  // namespace nimbulink::edge
