#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/ui_harness.h"
#include "platform/secret.h"
#include "ui/config.h"
#include "ui/page_address.h"
#include "ui/settings_routes.h"
#include "util/form.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempConfigDirs;
using testing::UiHarness;

// A file that can't be opened reads as an empty string, so a comparison with the expected text
// fails instead of the helper.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, and the
// content is on disk before the caller goes on.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Keeps just the lines that begin with [cfg], so log lines from other parts don't disturb the
// tests that count warnings.
std::vector<std::string> cfgLines(LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& l : logs.Lines()) {
    if (l.rfind("[cfg]", 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(Version, PublishedNumberAgainstOurs) {
  struct Case {
    std::string body;
    bool upToDate;
  };
  const Case cases[] = {
      {"2018101502", true},
      {"2018101503", false},
      {"2018101501\n", true},
      {"", true},
      {"word", true},
      {"1.2", true},
      {"99999999999", false},    // saturates at 2147483647
      {"-99999999999", true},
      {"2147483647", false},
      {" \t+2018101503\r\n", false},
      {"\u00a02018101503\u3000", false},  // Unicode white space is trimmed too
      {"\xc0\xa0" "2018101503", true},     // an overlong space is not white space: 0
      {"2018101503\xe0\x80\xa0", true},
      {"2018101503 beta", true},
      {"0x7FFFFFFF", true},
      {"+", true},
      {"--5", true},
  };
  UiHarness ui;
  for (const auto& [body, upToDate] : cases) {
    // The status is not examined.
    ui.service.Reply("/velbrook/orvalis_version.php", body, 500);
    auto res = ui.Post("/version");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, upToDate ? R"({"up_to_date":true})" : R"({"up_to_date":false})") << body;
  }
}

TEST(Version, ParseSaturatesAtBothLimits) {
  EXPECT_EQ(ui::parseVersion("99999999999"), 2147483647);
  EXPECT_EQ(ui::parseVersion("2147483648"), 2147483647);
  // The smallest 32-bit int is written as -2147483647 - 1 because the literal 2147483648 doesn't
  // fit in an int. This input is the limit itself and must come through exactly.
  EXPECT_EQ(ui::parseVersion("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(ui::parseVersion("-99999999999999999999999"), -2147483647 - 1);
  EXPECT_EQ(ui::parseVersion("-17"), -17);
}

// The notices are a line or a short text: past 64 KiB the version check
// fails and the message of the day is empty, and no more is ever held.
TEST(Notices, AnswersPast64KiBAreRefused) {
  UiHarness ui;
  ui.service.Reply("/velbrook/orvalis_version.php", "2018101503" + std::string(64 << 10, ' '));
  ui.service.Reply("/velbrook/orvalis_motd.php", "Welcome" + std::string(64 << 10, ' '));
  auto version = nlohmann::json::parse(ui.PostBody("/version"));
  ASSERT_TRUE(version.contains("error")) << version;
  const std::string error = version["error"];
  EXPECT_EQ(error.rfind("version check failed: Get \"", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with(": reply too large")) << error;
  EXPECT_EQ(ui.PostBody("/motd"), R"({"motd":""})");
  // Just below the cap both are read.
  ui.service.Reply("/velbrook/orvalis_version.php", "2018101503" + std::string((64 << 10) - 10, ' '));
  ui.service.Reply("/velbrook/orvalis_motd.php", "Welcome" + std::string((64 << 10) - 7, ' '));
  EXPECT_EQ(ui.PostBody("/version"), R"({"up_to_date":false})");
  EXPECT_EQ(ui.PostBody("/motd"), R"({"motd":"Welcome"})");
}

// Unlike an unreadable body, a failed request must not pass for up to date: the reply has the
// error as its one key.
TEST(Version, UnreachableWebsiteIsAnError) {
  UiHarness ui(ServiceURLs{testing::UnreachableURL(), "", ""});
  auto body = nlohmann::json::parse(ui.PostBody("/version"));
  ASSERT_TRUE(body.is_object());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body["error"].get<std::string>().rfind("version check failed: Get \"", 0), 0u) << body;
}

// Trimming touches only the two ends; inner spaces and line breaks stay, and markup is passed on
// unchanged. The 404 status doesn't matter, since the body is used all the same.
TEST(Motd, TrimmedTextOrEmpty) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"  Welcome\r\n", R"({"motd":"Welcome"})"},
      {"a  b\n\nc", R"({"motd":"a  b\n\nc"})"},
      {"<b>\"hi\"</b>", R"({"motd":"<b>\"hi\"</b>"})"},
      {" \n", R"({"motd":""})"},
  };
  UiHarness ui;
  for (const auto& [body, want] : cases) {
    ui.service.Reply("/velbrook/orvalis_motd.php", body, 404);
    EXPECT_EQ(ui.PostBody("/motd"), want) << body;
    // Any method is answered alike.
    auto get = ui.client->Get("/motd");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, want);
  }
  // With the website down, the reply is the same as for a blank message, and nothing is logged.
  UiHarness down(ServiceURLs{testing::UnreachableURL(), "", ""});
  LogCapture logs;
  EXPECT_EQ(down.PostBody("/motd"), R"({"motd":""})");
  EXPECT_TRUE(logs.Lines().empty());
}

class Settings : public ::testing::Test {
 protected:
  // The file and folder modes checked below depend on the process umask, so it is set here instead
  // of being taken from the shell that runs the tests.
  void SetUp() override { ::umask(022); }
  TempConfigDirs dirs;
};

TEST_F(Settings, ReadingCases) {
  struct Case {
    const char* name;
    std::string user;     // content of the per-user file; "-" for none
    std::string machine;  // same for the machine-wide file
    const char* reply;
    bool warns;
  };
  const Case cases[] = {
      {"none anywhere", "-", "-", R"({"no_broadcast":false})", false},
      {"per-user true", R"({"no_broadcast":true})", "-", R"({"no_broadcast":true})", false},
      {"extra keys", R"({"theme":"dark","no_broadcast":true})", "-", R"({"no_broadcast":true})", false},
      {"missing key", R"({})", R"({"no_broadcast":true})", R"({"no_broadcast":false})", false},
      {"malformed", "hello", "-", R"({"no_broadcast":false})", true},
      {"wrong type", R"({"no_broadcast":"yes"})", "-", R"({"no_broadcast":false})", true},
      {"array", R"([true])", "-", R"({"no_broadcast":false})", true},
      {"machine-wide only", "-", R"({"no_broadcast":true})", R"({"no_broadcast":true})", false},
      {"malformed per-user hides machine-wide", "{", R"({"no_broadcast":true})", R"({"no_broadcast":false})", true},
      {"null value", R"({"no_broadcast":null})", "-", R"({"no_broadcast":false})", true},
      {"null document", "null", "-", R"({"no_broadcast":false})", true},
      {"invalid UTF-8 in another key", "{\"theme\":\"\xff\",\"no_broadcast\":true}", "-", R"({"no_broadcast":true})",
       false},
      {"4 KiB whole", R"({"no_broadcast":true,"pad":")" + std::string(4096 - 30, 'x') + "\"}", "-",
       R"({"no_broadcast":true})", false},
      {"one byte past 4 KiB", R"({"no_broadcast":true,"pad":")" + std::string(4096 - 29, 'x') + "\"}", "-",
       R"({"no_broadcast":false})", true},
      {"nested deeper than 32", R"({"no_broadcast":true,"x":)" + std::string(32, '[') + std::string(32, ']') + "}", "-",
       R"({"no_broadcast":false})", true},
  };
  UiHarness ui;
  for (const auto& [name, user, machine, reply, warns] : cases) {
    fs::remove_all(dirs.user);
    fs::remove_all(dirs.machine);
    if (user != "-") writeFile(dirs.UserFile(), user);
    if (machine != "-") writeFile(dirs.MachineFile(), machine);
    LogCapture logs;
    EXPECT_EQ(ui.PostBody("/get-config"), reply) << name;
    auto lines = cfgLines(logs);
    if (warns) {
      ASSERT_EQ(lines.size(), 1u) << name;
      const std::string prefix = "[cfg] warning: error reading config: ";
      EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), prefix.size()) << name;
    } else {
      EXPECT_TRUE(lines.empty()) << name << ": " << (lines.empty() ? "" : lines[0]);
    }
  }
}

TEST_F(Settings, UnreadableFileIsLoggedAndDefaults) {
  // A folder can't be read as a file even by root, for whom missing permission bits would not be
  // enough. The default must win over the machine-wide true.
  fs::create_directories(dirs.UserFile());  // a folder where the file should be
  writeFile(dirs.MachineFile(), R"({"no_broadcast":true})");
  LogCapture logs;
  EXPECT_FALSE(ui::ReadConfig().NoBroadcast);
  auto lines = cfgLines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[cfg] warning: error reading config: ", 0), 0u) << lines[0];
}

TEST_F(Settings, SetConfigOnlyLowerCaseYes) {
  struct Case {
    const char* form;
    bool want;
  };
  const Case cases[] = {
      {"no_broadcast=yes", true}, {"no_broadcast=Yes", false}, {"no_broadcast=YES", false},
      {"no_broadcast=", false},   {"", false},                 {"no_broadcast=true", false},
      {"no_broadcast=yes&no_broadcast=", true},  // the first value counts
  };
  UiHarness ui;
  for (const auto& [form, want] : cases) {
    // Start from the opposite value so that a write that did not happen shows.
    writeFile(dirs.UserFile(), want ? R"({"no_broadcast":false})" : R"({"no_broadcast":true})");
    auto res = ui.Post("/set-config", form);
    ASSERT_TRUE(res) << form;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "") << form;
    EXPECT_EQ(readFile(dirs.UserFile()), want ? R"({"no_broadcast":true})" : R"({"no_broadcast":false})") << form;
    EXPECT_EQ(ui.PostBody("/get-config"), want ? R"({"no_broadcast":true})" : R"({"no_broadcast":false})");
  }
  // A value in the query string is not a form field.
  auto res = ui.client->Post("/set-config?no_broadcast=yes", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  // The last case of the loop left true on disk, so false here shows that the request was carried
  // out and that the query value was ignored.
  EXPECT_EQ(readFile(dirs.UserFile()), R"({"no_broadcast":false})");
}

TEST_F(Settings, PerUserFileWinsAfterAChange) {
  writeFile(dirs.MachineFile(), R"({"no_broadcast":true})");
  UiHarness ui;
  EXPECT_EQ(ui.PostBody("/get-config"), R"({"no_broadcast":true})");
  // Before any login: no Host to switch, and the per-user file is written.
  ASSERT_TRUE(ui.Post("/set-config", "no_broadcast="));
  EXPECT_EQ(ui.PostBody("/get-config"), R"({"no_broadcast":false})");
  EXPECT_EQ(readFile(dirs.MachineFile()), R"({"no_broadcast":true})") << "the machine-wide file is only read";

  struct stat st {};
  ASSERT_EQ(::stat(dirs.UserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // With umask 022, a folder created with 0777 ends up as 0755. Each level is checked, since the
  // write had to create the missing parents too.
  for (const auto& folder : {dirs.user, dirs.user / "zorvikhall", dirs.user / "zorvikhall/orvalis"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
  }
}

TEST_F(Settings, WriteReplacesTheFileWhole) {
  const std::string old = R"({"no_broadcast":false,"padding":"a long earlier content that must not survive"})";
  writeFile(dirs.UserFile(), old);
  // A reader that opened the old file keeps reading it whole: the new
  // content arrives by rename, never by rewriting the old file in place.
  int fd = ::open(dirs.UserFile().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ui::Config{true}.Write();
  EXPECT_EQ(readFile(dirs.UserFile()), R"({"no_broadcast":true})");
  // The buffer is 10 bytes longer than the old content, so text appended to the old file would
  // show as well. The descriptor still refers to the old file after the rename has given its name
  // to the new one.
  std::string seen(old.size() + 10, '\0');
  ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
  ::close(fd);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, old);
  // Nothing but cfg.json is left behind in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dirs.UserFile().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"cfg.json"}));
}

// Two failures at different steps, one at the final rename and one at creating the folder, must
// each give a single warning and no exception. After the first, the folder listing shows that the
// temporary file was removed.
TEST_F(Settings, FailedWritesAreLoggedAndLeaveNoTemporaryFile) {
  // cfg.json is a non-empty folder: the rename over it fails.
  fs::create_directories(dirs.UserFile() / "keep");
  {
    LogCapture logs;
    ui::Config{true}.Write();
    auto lines = cfgLines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[cfg] warning: error writing config: ", 0), 0u) << lines[0];
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dirs.UserFile().parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"cfg.json"}));
  }
  // The per-user folder lies under a regular file: it can't be created.
  fs::remove_all(dirs.user);
  writeFile(dirs.user, "not a folder");
  {
    LogCapture logs;
    ui::Config{true}.Write();
    auto lines = cfgLines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[cfg] warning: error writing config: ", 0), 0u) << lines[0];
  }
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

TEST(PageKey, IsDrawnAnewAndComparedWholly) {
  auto a = ui::NewPageKey(), b = ui::NewPageKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"00ff", "00ff", true}, {"00ff", "00fe", false}, {"00ff", "10ff", false}, {"00ff", "00f", false},
      {"00f", "00ff", false}, {"", "", true},          {"", "0", false},
  };
  for (const auto& [x, y, equal] : cases) EXPECT_EQ(secret::EqualInConstantTime(x, y), equal) << x << " " << y;
}

// XDG_RUNTIME_DIR for the test's lifetime (unset when value is empty).
class RuntimeDir {
 public:
  explicit RuntimeDir(const std::string& value) {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
    if (value.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
    }
  }
  ~RuntimeDir() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(PageAddress, GoesToAFileOfTheUsersOwnAndIsRemovedAtTheEnd) {
  TempConfigDirs dirs;
  const std::string pid = std::to_string(::getpid());
  const struct {
    const char* what;
    std::string runtime;
    fs::path want;
  } cases[] = {
      {"the runtime folder", (dirs.root / "run").string(), dirs.root / "run/orvalis" / ("page-" + pid + ".url")},
      {"no runtime folder", "", dirs.user / "zorvikhall/orvalis" / ("page-" + pid + ".url")},
      {"a relative runtime folder", "run", dirs.user / "zorvikhall/orvalis" / ("page-" + pid + ".url")},
  };
  for (const auto& [what, runtime, want] : cases) {
    SCOPED_TRACE(what);
    RuntimeDir env(runtime);
    auto written = ui::WritePageAddress("http://127.0.0.1:1/#key=00ff");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(fs::path(*written), want);
    EXPECT_EQ(readFile(want), "http://127.0.0.1:1/#key=00ff\n");
    struct stat st {};
    ASSERT_EQ(::stat(want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ui::RemovePageAddress();
    EXPECT_FALSE(fs::exists(want));
  }
}

// "/open-download" opens the website's download page and nothing else,
// whatever the request holds; "/version" tells the desktop what it found.
TEST(DownloadPage, OpensOnlyTheWebsitesDownloadPage) {
  UiHarness ui;
  EXPECT_EQ(ui.PostBody("/open-download"), R"({"error":"cannot open the download page here"})");

  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<bool> checked;
  Status answer;
  ui.session->desktop.open = [&](const std::string& uri) {
    std::lock_guard lock(mu);
    opened.push_back(uri);
    return answer;
  };
  ui.session->desktop.versionChecked = [&](bool upToDate) {
    std::lock_guard lock(mu);
    checked.push_back(upToDate);
  };
  const std::string page = ui.service.URL() + "/orvalis";
  EXPECT_EQ(ui.PostBody("/open-download", "url=" + QueryEscape("http://127.0.0.1:9/")), R"({"success":true})");
  auto get = ui.client->Get("/open-download?uri=file:///etc/passwd");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, R"({"success":true})");
  {
    std::lock_guard lock(mu);
    answer = fail("no browser");
  }
  EXPECT_EQ(ui.PostBody("/open-download"), R"({"error":"cannot open the download page: no browser"})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, std::vector<std::string>(3, page));
  }

  for (const char* published : {"2018101503", "2018101502"}) {
    ui.service.Reply("/velbrook/orvalis_version.php", published);
    ui.PostBody("/version");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(checked, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace orvalis
