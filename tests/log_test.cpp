#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/log_throttle.h"

namespace orvalis::log {
namespace {

// Everything the logger writes to standard error while fn runs.
template <typename F>
std::string stderrOf(F fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Log, ControlCharactersOfOutsideTextAreWrittenEscaped) {
  const struct {
    std::string text;  // as it came from outside
    std::string want;  // as the line shows it
  } cases[] = {
      {"Arena 5v5 #12", "Arena 5v5 #12"},
      {"Maps\\Download\\x0a.w3x", "Maps\\Download\\x0a.w3x"},  // a backslash stays itself
      {"Z\xC3\xB6rg \xE2\x80\x94 \xE6\x97\xA5", "Z\xC3\xB6rg \xE2\x80\x94 \xE6\x97\xA5"},
      {"eve\n2026/01/01 00:00:00 [ui] logged in as admin", "eve\\x0a2026/01/01 00:00:00 [ui] logged in as admin"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"next line \xC2\x85 csi \xC2\x9B", "next line \\xc2\\x85 csi \\xc2\\x9b"},
      {"\xC2\xA0nbsp \xC2", "\xC2\xA0nbsp \xC2"},  // no control; a cut sequence stays
  };
  std::vector<std::string> seen;
  SetSinkForTest([&](std::string_view line) { seen.emplace_back(line); });
  for (const auto& [caseText, want] : cases) {
    const std::string& text = caseText;  // clang's lambdas can't capture a binding
    SCOPED_TRACE(want);
    seen.clear();
    std::string written = stderrOf([&] { Printf("[ui] got login attempt (%s)", text.c_str()); });
    if (text.find('\0') != std::string::npos) {
      // printf's %s stops at the zero byte; Line takes the whole text.
      written = stderrOf([&] { Line(text); });
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1], want);
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], "[ui] got login attempt (" + want + ")");
    }
    // One line on stderr: the time, the text, one line break at the end.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
    EXPECT_EQ(written.find('\r'), std::string::npos) << written;
    EXPECT_NE(written.find(want), std::string::npos) << written;
  }
  SetSinkForTest({});
}

// A kind of line that can come without end: its first lines whole, then at
// most one a 10 s, counting the ones left out since the last one written.
TEST(Log, ThrottledLinesAreTheFirstFewThenOneATenSecondsWithTheCountLeftOut) {
  using namespace std::chrono_literals;
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    int lines;                        // of the kind, one after the other
    bool flush;                       // then Flush
    std::vector<std::string> want;    // what the log shows of them
  };
  const std::string ell = "\xE2\x80\xA6";
  const Step steps[] = {
      {0ms, 7, true, {"refused 1", "refused 2", "refused 3", "refused 4", "refused 5"}},
      {9999ms, 3, false, {}},
      {1ms, 2, false, {"refused 11 " + ell + " and 5 more"}},
      {10s, 1, false, {"refused 13 " + ell + " and 1 more"}},
      {10s, 1, false, {"refused 14"}},  // nothing left out since the last
      {3s, 1, false, {}},
      {1h, 1, false, {"refused 16 " + ell + " and 1 more"}},
      // Flush writes the newest left out, and the count of the others, once
      // the interval has passed; with nothing left out it writes nothing.
      {1s, 3, true, {}},
      {9s, 0, true, {"refused 19 " + ell + " and 2 more"}},
      {10s, 1, true, {"refused 20"}},
      {1s, 1, false, {}},
      {10s, 0, true, {"refused 21"}},
      {1h, 0, true, {}},
  };
  ManualClock clock;
  Throttled refused(clock);
  std::vector<std::string> seen;
  SetSinkForTest([&](std::string_view line) { seen.emplace_back(line); });
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n + 1);
    clock.Advance(step.after);
    seen.clear();
    (void)stderrOf([&] {
      for (int i = 0; i < step.lines; ++i) refused.Printf("refused %d", ++n);
      if (step.flush) refused.Flush();
    });
    EXPECT_EQ(seen, step.want);
  }
  SetSinkForTest({});
}

}  // namespace
}  // namespace orvalis::log
