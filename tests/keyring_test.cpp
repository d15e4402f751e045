// The system's secret store behind "Remember me", against the real thing: on
// Linux gnome-keyring's Secret Service on a D-Bus session bus of the test's
// own, unlocked for it; on Windows (under Wine) the user's Credential
// Manager.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "platform/keyring.h"
#include "support/succeeded.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
// A bus with nothing to start on demand, and gnome-keyring on it.
class PrivateSecretService {
 public:
  PrivateSecretService() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvalis-keyring-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    std::ofstream(root_ / "bus.conf") << R"(<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>)";
    const std::string daemon =
        "dbus-daemon --config-file=" + (root_ / "bus.conf").string() + " --fork --print-address=1 --print-pid=1";
    FILE* out = ::popen(daemon.c_str(), "r");
    if (out == nullptr) throw std::runtime_error("cannot start dbus-daemon");
    char line[512];
    std::string address, pid;
    if (std::fgets(line, sizeof line, out) != nullptr) address = line;
    if (std::fgets(line, sizeof line, out) != nullptr) pid = line;
    ::pclose(out);
    if (address.empty() || pid.empty()) throw std::runtime_error("dbus-daemon gave no address");
    address.pop_back();
    busPid_ = std::stoi(pid);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    FILE* in = ::popen("gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null", "w");
    if (in == nullptr) throw std::runtime_error("cannot start gnome-keyring-daemon");
    std::fputs("unlock-for-the-test", in);
    if (::pclose(in) != 0) throw std::runtime_error("gnome-keyring-daemon failed");
    // It takes its name on the bus a moment after it has returned.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true'") !=
           0) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("no Secret Service on the bus");
      std::this_thread::sleep_for(20ms);
    }
  }
  ~PrivateSecretService() {
    // The keyring ends with its bus.
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

 private:
  std::filesystem::path root_;
  pid_t busPid_ = -1;
};
#endif

TEST(Keyring, KeepsOnePasswordForOneAccount) {
#ifndef _WIN32
  PrivateSecretService service;
#endif
  ASSERT_TRUE(Succeeded(keyring::Answers()));
  ASSERT_TRUE(Succeeded(keyring::Forget()));  // what an earlier run left

  auto held = keyring::Holds("Tester");
  ASSERT_TRUE(Succeeded(held));
  EXPECT_FALSE(*held);
  auto none = keyring::Load("Tester");
  ASSERT_TRUE(Succeeded(none));
  EXPECT_FALSE(none->has_value());

  // Blanks, quotes and letters beyond ASCII come back as they went in.
  const std::string password = "p\xC3\xA4ss w\xC3\xB6rd \"'&=";
  ASSERT_TRUE(Succeeded(keyring::Store("Tester", password)));
  held = keyring::Holds("Tester");
  ASSERT_TRUE(Succeeded(held));
  EXPECT_TRUE(*held);
  auto loaded = keyring::Load("Tester");
  ASSERT_TRUE(Succeeded(loaded));
  EXPECT_EQ(loaded->value_or("(none)"), password);
  loaded = keyring::Load("Other");
  ASSERT_TRUE(Succeeded(loaded));
  EXPECT_FALSE(loaded->has_value());

  // Another account's password takes the place of the first.
  ASSERT_TRUE(Succeeded(keyring::Store("Other", "second")));
  held = keyring::Holds("Tester");
  ASSERT_TRUE(Succeeded(held));
  EXPECT_FALSE(*held);
  loaded = keyring::Load("Other");
  ASSERT_TRUE(Succeeded(loaded));
  EXPECT_EQ(loaded->value_or("(none)"), "second");

  auto forgotten = keyring::Forget();
  ASSERT_TRUE(Succeeded(forgotten));
  EXPECT_TRUE(*forgotten);
  held = keyring::Holds("Other");
  ASSERT_TRUE(Succeeded(held));
  EXPECT_FALSE(*held);
  forgotten = keyring::Forget();
  ASSERT_TRUE(Succeeded(forgotten));
  EXPECT_FALSE(*forgotten);
}

#ifndef _WIN32
// How every other test runs the client: no session bus at all. Nothing may
// try to start one; every call says so, at once.
TEST(Keyring, WithoutASessionBusNothingAnswers) {
  const std::string run = (std::filesystem::temp_directory_path() / "orvalis-no-bus").string();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  Status answers = keyring::Answers();
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error(), "no session bus");
  Status stored = keyring::Store("Tester", "pw");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "no session bus");
  EXPECT_FALSE(keyring::Load("Tester"));
  EXPECT_FALSE(keyring::Holds("Tester"));
  EXPECT_FALSE(keyring::Forget());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}
#endif

}  // namespace
}  // namespace orvalis
