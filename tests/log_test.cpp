#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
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

// A fresh folder for one test's log files, and the logger writing there.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvalis-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    folder_ = dir_ + "/state/zorvikhall/orvalis";
  }
  void TearDown() override {
    CloseFileForTest();
    SetRotateBytesForTest(kRotateBytes);
    std::filesystem::remove_all(dir_);
  }

  [[nodiscard]] std::string file(const std::string& suffix = "") const { return folder_ + "/orvalis.log" + suffix; }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string dir_;
  std::string folder_;
};

TEST_F(LogFileTest, HoldsTheSameBytesAsStandardErrorForTheUserAlone) {
  const std::string err = stderrOf([&] {
    StartFile(folder_);
    Line("starting up");
    Printf("[ui] got login attempt (%s)", "eve\n2026/01/01 00:00:00 [ui] forged");
    Line("[main] Z\xC3\xB6rg");
  });
  ASSERT_EQ(FilePath(), file());
  EXPECT_EQ(read(file()), err);
  EXPECT_EQ(lines(err).size(), 3u) << err;
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start of the program appends.
  CloseFileForTest();
  const std::string again = stderrOf([&] {
    StartFile(folder_);
    Line("starting up");
  });
  EXPECT_EQ(read(file()), err + again);
}

TEST_F(LogFileTest, RotatesAtItsLimitKeepingTheThreeNewest) {
  constexpr std::uint64_t kLimit = 1000;
  SetRotateBytesForTest(kLimit);
  constexpr int kLines = 200;  // about 45 bytes each: several rotations
  stderrOf([&] {
    StartFile(folder_);
    for (int i = 0; i < kLines; ++i) Printf("[test] line %04d of the flood", i);
  });
  EXPECT_FALSE(std::filesystem::exists(file(".4")));
  std::vector<int> numbers;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(std::filesystem::exists(file(suffix)));
    EXPECT_LE(std::filesystem::file_size(file(suffix)), kLimit);
    // Full: the next line would not have fitted.
    EXPECT_GT(std::filesystem::file_size(file(suffix)) + 46, suffix[0] ? kLimit : 0);
    for (const std::string& line : lines(read(file(suffix)))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[test\] line (\d{4}) of the flood)")))
          << line;
      numbers.push_back(std::stoi(m[1]));
    }
  }
  // Oldest first, nothing missing between the first kept and the last.
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

// Instances of the same user share the file: every line stays whole, and
// one that rotates does not make the other lose its place.
TEST_F(LogFileTest, InstancesAppendWholeLines) {
  const struct {
    std::uint64_t limit;
    bool allKept;
  } cases[] = {{kRotateBytes, true}, {4000, false}};
  for (const auto& [limit, allKept] : cases) {
    SCOPED_TRACE(limit);
    std::filesystem::remove_all(folder_);
    constexpr int kInstances = 3;
    constexpr int kLines = 400;
    std::vector<pid_t> children;
    for (int n = 0; n < kInstances; ++n) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
        SetRotateBytesForTest(limit);
        StartFile(folder_);
        // Long lines: a torn write would show.
        const std::string tail(200, static_cast<char>('a' + n));
        for (int i = 0; i < kLines; ++i) Printf("[test] instance %d line %04d %s", n, i, tail.c_str());
        ::_exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[test\] instance (\d) line \d{4} ([a-c])\2{199})");
    std::size_t total = 0;
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
      const std::string text = read(file(suffix));
      if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n');
        EXPECT_LE(text.size(), limit + 300) << suffix;
      }
      for (const std::string& line : lines(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << suffix << ": " << line;
        EXPECT_EQ(m[2].str()[0] - 'a', std::stoi(m[1])) << line;
        ++total;
      }
    }
    if (allKept) {
      EXPECT_EQ(total, static_cast<std::size_t>(kInstances * kLines));
    }
  }
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedIsSaidOnceAndLinesStillReachStandardError) {
  // A file where the folder should be.
  std::filesystem::create_directories(dir_ + "/state");
  std::ofstream(dir_ + "/state/zorvikhall") << "in the way";
  const std::string err = stderrOf([&] {
    StartFile(folder_);
    Line("starting up");
    Line("[ui] starting local webserver at http://127.0.0.1:1");
  });
  EXPECT_EQ(FilePath(), std::nullopt);
  const auto got = lines(err);
  ASSERT_EQ(got.size(), 3u) << err;
  EXPECT_NE(got[0].find("[main] warning: cannot write the log file " + file() + ": "), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("starting up"), std::string::npos);
  EXPECT_NE(got[2].find("[ui] starting local webserver"), std::string::npos);
}

}  // namespace
}  // namespace orvalis::log
