#include "platform/stackdump.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/log_capture.h"

namespace orvalis {

// Out of line and outside any unnamed namespace, so that it is a frame of
// its own with a name in the symbol table.
[[gnu::noinline]] void stackDumpTestFrame() {
  DumpStackToLog();
  asm volatile("");  // no tail call: this frame stays on the stack
}

namespace {

TEST(StackDump, WritesTheHeaderAndOneNumberedLinePerFrame) {
  testing::LogCapture log;
  stackDumpTestFrame();
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(stack trace \((\d+) frames\):)"))) << lines[0];
  const int frames = std::stoi(m[1]);
  // The dump itself, the frame above and the test's own.
  EXPECT_GE(frames, 3);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(frames) + 1) << log.Joined();
  for (int i = 0; i < frames; ++i) {
    EXPECT_EQ(lines[i + 1].rfind("  #" + std::to_string(i) + " ", 0), 0u) << lines[i + 1];
  }
  // The frames are named (mangled on Linux, where the program exports its
  // symbols for this).
  EXPECT_NE(log.Joined().find("stackDumpTestFrame"), std::string::npos) << log.Joined();
}

}  // namespace
}  // namespace orvalis
