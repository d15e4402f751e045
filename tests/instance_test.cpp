// One Orvalis per user: the texts of the notice and of the question before
// a close, the reading of another Orvalis's page address, and the per-user
// marker, held by one process until it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/instance.h"
#include "platform/log.h"
#include "ui/session_routes.h"

namespace orvalis::ui {
namespace {

using State = ConnectionStatus::State;

ConnectionStatus connection(State state, std::string game) {
  ConnectionStatus c;
  c.state = state;
  c.game = std::move(game);
  return c;
}

TEST(CloseWarning, NamesWhatACloseWouldDrop) {
  struct Case {
    const char* what;
    std::vector<ConnectionStatus> connections;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing relayed", {}, ""},
      {"only ended games", {connection(State::kEnded, "Old Game")}, ""},
      {"a game in the lobby",
       {connection(State::kEnded, "Old Game"), connection(State::kLobby, "Legion TD Mega #7")},
       "Orvalis is relaying \u201cLegion TD Mega #7\u201d. Closing Orvalis now drops you from this game."},
      {"a join waiting for its request",
       {connection(State::kWaitingForJoin, "")},
       "Orvalis is relaying a game you are joining. Closing Orvalis now drops you from this game."},
      {"a game played and reconnecting, twice the same, and a join",
       {connection(State::kGame, "A"), connection(State::kReconnecting, "B"), connection(State::kGame, "A"),
        connection(State::kWaitingForJoin, "")},
       "Orvalis is relaying \u201cA\u201d, \u201cB\u201d and a game you are joining. Closing Orvalis now drops you "
       "from these games."},
  };
  for (const auto& [what, connections, want] : cases) EXPECT_EQ(CloseWarning(connections), want) << what;
}

TEST(RunningNotice, SaysSinceWhenAndAsWhom) {
  const auto started = std::chrono::system_clock::now();
  const std::string since = log::LocalClockTime(started);
  const std::string tail = ". Running it twice shows every game twice in Warcraft III.";
  EXPECT_EQ(RunningNotice({started, true, "Tester"}), "Orvalis is already running (since " + since +
                                                           ", logged in as Tester)" + tail);
  EXPECT_EQ(RunningNotice({started, false, ""}), "Orvalis is already running (since " + since + ", not logged in)" + tail);
  // It did not answer: only that it runs.
  EXPECT_EQ(RunningNotice({std::nullopt, false, ""}), "Orvalis is already running" + tail);
}

TEST(ParsePageAddress, ReadsOnlyTheFileAsItIsWritten) {
  auto good = ParsePageAddress("http://127.0.0.1:49731/#key=00ff00ff00ff00ff00ff00ff00ff00ff\n");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->port, 49731);
  EXPECT_EQ(good->key, "00ff00ff00ff00ff00ff00ff00ff00ff");
  for (const char* bad : {"", "http://127.0.0.1:49731/", "http://127.0.0.1:0/#key=ab", "http://127.0.0.1:65536/#key=ab",
                          "http://10.0.0.1:49731/#key=ab", "http://127.0.0.1:49731/#key=", "http://127.0.0.1:49731/#key=xyz",
                          "http://127.0.0.1:x/#key=ab", "http://127.0.0.1:49731/?#key=ab"}) {
    EXPECT_FALSE(ParsePageAddress(bad)) << bad;
  }
}

#ifndef _WIN32
// (The Windows marker, a named mutex, is proven under Wine end to end.)
// A first process holds the marker; a later one finds it held, and takes
// it once the first has ended, as a second Orvalis does at its next
// question.
TEST(InstanceMarker, OneHolderUntilItEnds) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvalis-instance-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::close(release[1]);  // the parent's close is the release
    auto mine = instance::HoldFirst();
    const char answer = mine && *mine ? 'y' : 'n';
    (void)!::write(held[1], &answer, 1);
    char end;
    (void)!::read(release[0], &end, 1);
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char answer = 0;
  ASSERT_EQ(::read(held[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  auto mine = instance::HoldFirst();
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_FALSE(*mine) << "taken while the first holds it";

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  mine = instance::HoldFirst();
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE(*mine) << "not taken after the first ended";
  mine = instance::HoldFirst();
  EXPECT_TRUE(mine && *mine) << "held once, held until the end";

  ::close(held[0]);
  if (saved) ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace orvalis::ui
