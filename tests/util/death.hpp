// Matching the one line that `die` writes, byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbulink::test {

// A regular expression that matches exactly "error: {msg}\n".
inline std::string die_line(std::string_view msg) {
  std::string re = "^error: ";
  for (char c : msg) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) re.push_back('\\');
    re.push_back(c);
  }
  re.append("\n$");
  return re;
}

}  // namespace nimbulink::test

// The statement must end the process through `die` with exactly `msg`.
#define EXPECT_DIES_WITH(statement, msg) \
  EXPECT_EXIT(statement, ::testing::ExitedWithCode(2), ::nimbulink::test::die_line(msg))
