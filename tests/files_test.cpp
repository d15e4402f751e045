// The small-file reads of outside text (platform/files.h): only a regular
// file, never more than asked for, and a machine-wide file only from an
// administrator or the system. On both systems.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/files.h"
#ifdef _WIN32
#include "platform/win32/file_owner.h"
#endif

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
struct Sid {
  explicit Sid(const char* text) { ::ConvertStringSidToSidA(text, &sid); }
  ~Sid() { ::LocalFree(sid); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID sid = nullptr;
};

// This process's own account, as "S-1-5-…", and whether it is an
// administrator's (Wine's is).
std::string ownAccount() {
  HANDLE token = nullptr;
  std::string text;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return text;
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  char* s = nullptr;
  if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) &&
      ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &s)) {
    text = s;
    ::LocalFree(s);
  }
  ::CloseHandle(token);
  return text;
}

bool ownAccountIsAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         ::CheckTokenMembership(nullptr, sid, &member) && member;
}

// The owner of path as "S-1-5-…".
std::string ownerOf(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide(path.begin(), path.end());
  std::string text;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) == ERROR_SUCCESS) {
    char* s = nullptr;
    if (::ConvertSidToStringSidA(owner, &s)) {
      text = s;
      ::LocalFree(s);
    }
    ::LocalFree(sd);
  }
  return text;
}

// Gives path the owner sid, with the privilege that allows any owner (an
// administrator's token has it, not enabled).
void setOwner(const std::string& path, const char* sidText) {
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
  Sid sid(sidText);
  std::wstring wide(path.begin(), path.end());
  ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid.sid, nullptr, nullptr,
                          nullptr);
}

struct OwnerCase {
  const char* owner;
  std::string sid;
  bool counts;
};

std::vector<OwnerCase> ownerCases() {
  return {
      {"Administrators", "S-1-5-32-544", true},
      {"SYSTEM", "S-1-5-18", true},
      {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
      {"the built-in Administrator", "S-1-5-21-1004336348-1177238915-682003330-500", true},
      {"this account", ownAccount(), ownAccountIsAdministrator()},
      {"Users", "S-1-5-32-545", false},
      {"Everyone", "S-1-1-0", false},
      {"Authenticated Users", "S-1-5-11", false},
      {"another account", "S-1-5-21-1004336348-1177238915-682003330-1001", false},
  };
}

TEST(FileOwner, OnlyAnAdministratorOrTheSystem) {
  ASSERT_FALSE(ownAccount().empty());
  for (const auto& c : ownerCases()) {
    Sid sid(c.sid.c_str());
    ASSERT_NE(sid.sid, nullptr) << c.owner;
    EXPECT_EQ(win32::TrustedFileOwner(sid.sid), c.counts) << c.owner << " " << c.sid;
  }
  EXPECT_FALSE(win32::TrustedFileOwner(nullptr));
}

// The same owners on a real file. Wine keeps every file with the account
// that runs it as owner whatever is set, so there only that row is seen.
TEST_F(SmallFiles, MachineWideFileCountsOnlyFromAnAdministratorOrTheSystem) {
  int seen = 0;
  for (const auto& c : ownerCases()) {
    const std::string path = write("cfg.json", R"({"no_broadcast":true})");
    setOwner(path, c.sid.c_str());
    if (ownerOf(path) != c.sid) continue;
    ++seen;
    auto got = files::ReadMachineFile(path, 4096);
    if (c.counts) {
      ASSERT_TRUE(got) << c.owner << ": " << got.error();
      EXPECT_EQ(*got, R"({"no_broadcast":true})") << c.owner;
    } else {
      ASSERT_FALSE(got) << c.owner;
      EXPECT_TRUE(contains(got.error(), "owned by " + c.sid)) << c.owner << ": " << got.error();
    }
    // The per-user read does not ask.
    EXPECT_TRUE(files::ReadRegularFile(path, 4096)) << c.owner;
  }
  EXPECT_GE(seen, 1) << "no file could be given any of the owners";
  std::printf("%d of %zu owners could be given to a file here\n", seen, ownerCases().size());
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
