// The small-file reads of outside text (platform/files.h): only a regular
// file, never more than asked for, and a machine-wide file only from an
// administrator or the system. On both systems.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/files.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SmallFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("orvalis-files-" + std::to_string(std::chrono::steady_clock::now()
                                                                            .time_since_epoch()
                                                                            .count()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir;
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(SmallFiles, OnlyARegularFileAndNoMoreThanAsked) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the path
    std::string want;                   // the content, or a part of the error after "!"
  };
  const Case cases[] = {
      {"small", [&] { return write("small", R"({"no_broadcast":true})"); }, R"({"no_broadcast":true})"},
      {"empty", [&] { return write("empty", ""); }, ""},
      {"exactly the limit", [&] { return write("full", std::string(64, 'x')); }, std::string(64, 'x')},
      {"one byte more", [&] { return write("over", std::string(65, 'x')); }, "!larger than 64 bytes"},
      {"3 GB sparse",
       [&] {
         const std::string p = write("sparse", "{}");
         fs::resize_file(p, 3ull << 30);
         return p;
       },
       "!larger than 64 bytes"},
      {"a folder",
       [&] {
         fs::create_directories(dir / "folder");
         return (dir / "folder").string();
       },
       "!"},
      {"missing", [&] { return (dir / "missing").string(); }, "!"},
#ifndef _WIN32
      {"a FIFO",
       [&] {
         const std::string p = (dir / "fifo").string();
         ::mkfifo(p.c_str(), 0644);
         return p;
       },
       "!not a regular file"},
      {"a device", [] { return std::string("/dev/zero"); }, "!not a regular file"},
      {"a link to a regular file",
       [&] {
         const std::string target = write("target", "{}");
         fs::create_symlink(target, dir / "link");
         return (dir / "link").string();
       },
       "!not a regular file"},
#endif
  };
  for (const auto& c : cases) {
    const std::string path = c.make();
    const auto start = std::chrono::steady_clock::now();
    auto got = files::ReadRegularFile(path, 64);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
    if (!c.want.empty() && c.want[0] == '!') {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(contains(got.error(), path)) << c.name << ": " << got.error();
      EXPECT_TRUE(contains(got.error(), c.want.substr(1))) << c.name << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

#ifdef _WIN32
// Gives path the owner sid ("S-1-5-…"), with the privilege that allows any
// owner (an administrator's token has it, not enabled).
bool setOwner(const std::string& path, const char* sidText) {
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &tp.Privileges[0].Luid)) {
      ::AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    }
    ::CloseHandle(token);
  }
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidA(sidText, &sid)) return false;
  std::wstring wide(path.begin(), path.end());
  const DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr,
                                           nullptr, nullptr);
  ::LocalFree(sid);
  return rc == ERROR_SUCCESS;
}

TEST_F(SmallFiles, MachineWideFileCountsOnlyFromAnAdministratorOrTheSystem) {
  struct Case {
    const char* owner;
    const char* sid;
    bool counts;
  };
  const Case cases[] = {
      {"Administrators", "S-1-5-32-544", true},
      {"SYSTEM", "S-1-5-18", true},
      {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
      {"the built-in Administrator", "S-1-5-21-1004336348-1177238915-682003330-500", true},
      {"Users", "S-1-5-32-545", false},
      {"Everyone", "S-1-1-0", false},
      {"an ordinary account", "S-1-5-21-1004336348-1177238915-682003330-1001", false},
  };
  for (const auto& c : cases) {
    const std::string path = write("cfg.json", R"({"no_broadcast":true})");
    ASSERT_TRUE(setOwner(path, c.sid)) << c.owner << ": the test cannot give the file this owner";
    auto got = files::ReadMachineFile(path, 4096);
    if (c.counts) {
      ASSERT_TRUE(got) << c.owner << ": " << got.error();
      EXPECT_EQ(*got, R"({"no_broadcast":true})") << c.owner;
    } else {
      ASSERT_FALSE(got) << c.owner;
      EXPECT_TRUE(contains(got.error(), "owned by " + std::string(c.sid))) << c.owner << ": " << got.error();
    }
    // The per-user read does not ask.
    EXPECT_TRUE(files::ReadRegularFile(path, 4096)) << c.owner;
  }
}
#else
TEST_F(SmallFiles, MachineWideFileCountsOnlyFromRootOrThisUser) {
  const std::string path = write("cfg.json", "{}");
  EXPECT_TRUE(files::ReadMachineFile(path, 4096)) << "this user's own";
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  struct Case {
    uid_t owner;
    bool counts;
  };
  for (const auto& [owner, counts] : {Case{0, true}, Case{65534, false}, Case{1234, false}}) {
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    auto got = files::ReadMachineFile(path, 4096);
    EXPECT_EQ(got.ok(), counts) << owner;
    if (!got) {
      EXPECT_TRUE(contains(got.error(), "owned by user " + std::to_string(owner))) << got.error();
    }
    EXPECT_TRUE(files::ReadRegularFile(path, 4096)) << owner << ": the per-user read does not ask";
  }
}
#endif

}  // namespace
}  // namespace orvalis
