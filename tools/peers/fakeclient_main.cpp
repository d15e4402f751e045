// orvalis-fakeclient: a stand-in for the local game client. It listens for
// LAN game advertisements on UDP 6112, lists them, and joins one by name
// through the advertised port, then reports what the game sends.
//   orvalis-fakeclient list [--seconds S]
//   orvalis-fakeclient join NAME [--as PLAYER] [--seconds S] [--wait S]

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "peers/peers.h"
#include "protocol/framing.h"
#include "protocol/packets.h"

namespace {

using namespace std::chrono_literals;
using orvalis::Bytes;
using orvalis::ByteView;
using orvalis::readUint16LE;
using orvalis::readUint32LE;
namespace peers = orvalis::peers;
namespace game = orvalis::game;

// The advertise cycle runs every 5 seconds plus fetch time; one listen of
// this length sees at least one whole cycle.
constexpr int kDefaultListSeconds = 7;
constexpr int kDefaultJoinWait = 30;
constexpr int kReportEverySeconds = 5;
constexpr std::uint32_t kLeaveReasonQuit = 7;

// Filled by parseGameInfo. The map and host fields stay empty or zero when the stat string is too
// short to read, and the rest of the entry is still usable for joining.
struct Advert {
  std::string name;
  std::uint32_t version = 0;
  std::uint32_t uid = 0;
  std::uint32_t entryKey = 0;
  std::uint32_t slotsTotal = 0;
  std::uint32_t slotsOpen = 0;
  // Zero is kept as a valid parse result, so join can tell a game without a listener from one that
  // was not advertised.
  std::uint16_t port = 0;
  // From the stat string.
  std::string map;
  std::string hostName;
  std::uint16_t mapWidth = 0;
  std::uint16_t mapHeight = 0;
  bool statComplete = false;
};

// Game versions from this one on carry the map's SHA-1 in the stat string.
constexpr std::uint32_t kFirstVersionWithMapSha1 = 23;
constexpr std::size_t kMapSha1Size = 20;

// The decoded stat string: flags (4), a zero, width, height, checksum (4),
// the map path, the host name, a zero, and the SHA-1 where the version has
// one. Complete only when nothing is missing or left over.
void readStatString(ByteView encoded, Advert& a) {
  const Bytes s = orvalis::decodeStatString(encoded);
  // 13 is the fixed part: 4 flag bytes, a zero, 2 for width, 2 for height and 4 for the checksum.
  // A shorter string leaves statComplete false but does not reject the advertisement.
  if (s.size() < 13) return;
  a.mapWidth = readUint16LE(&s[5]);
  a.mapHeight = readUint16LE(&s[7]);
  std::size_t i = 13;
  while (i < s.size() && s[i] != 0) a.map.push_back(static_cast<char>(s[i++]));
  // Steps over the terminator even when the string ran out before one. The index then lies past
  // the end, the next loop does nothing, and the bounds test at the end reports the string as
  // incomplete.
  ++i;
  while (i < s.size() && s[i] != 0) a.hostName.push_back(static_cast<char>(s[i++]));
  ++i;
  // What must remain after the host name: 21 bytes from version 23 on, 1 byte before that. The
  // version therefore has to be set in the Advert before this function is called.
  const std::size_t rest = a.version >= kFirstVersionWithMapSha1 ? 1 + kMapSha1Size : 1;
  // The bounds test comes first because the subtraction is unsigned and would wrap if the index
  // had passed the end. Since at least one byte must remain, reading s[i] is in range once the
  // lengths match.
  a.statComplete = i <= s.size() && s.size() - i == rest && s[i] == 0;
}

// A GAMEINFO as the Host advertises it: version at 8, uid at 12, entry key
// at 16, the name from 20, one byte, the encoded stat string, then 22 bytes
// of slots, type, flags, open slots, uptime and the join port.
std::optional<Advert> parseGameInfo(ByteView p) {
  // 20 bytes cover the three fixed reads, the last of which takes bytes 16 to 19.
  if (!orvalis::isPacket(p, orvalis::kGameHeader, game::kGameInfo) || p.size() < 20) return std::nullopt;
  Advert a;
  a.version = readUint32LE(&p[8]);
  a.uid = readUint32LE(&p[12]);
  a.entryKey = readUint32LE(&p[16]);
  std::size_t i = 20;
  while (i < p.size() && p[i] != 0) a.name.push_back(static_cast<char>(p[i++]));
  i += 2;  // zero byte, then the one byte after the name
  // The encoded string is taken to end at the first zero, so the encoding itself must not produce
  // one.
  const std::size_t stat = i;
  while (i < p.size() && p[i] != 0) ++i;
  // The length must match exactly: with the closing zero at offset 60, the packet has to be 83
  // bytes. This also rejects a name or stat string without a terminator, as the index is then too
  // close to the end or past it, so the fixed reads below need no checks of their own.
  if (i + 1 + 22 != p.size()) return std::nullopt;
  readStatString(p.subspan(stat, i - stat), a);
  ++i;
  // Offsets in the 22-byte tail: total slots at 0, open slots at 12 after the type and flags, and
  // the port in the last two bytes at 20.
  a.slotsTotal = readUint32LE(&p[i]);
  a.slotsOpen = readUint32LE(&p[i + 12]);
  a.port = readUint16LE(&p[i + 20]);
  return a;
}

// What is advertised now, by uid: GAMEINFOs minus their DECREATEGAMEs.
class AdvertBoard {
 public:
  // Keeps a reference, so the listener must outlive the board.
  explicit AdvertBoard(peers::AdvertListener& l) : listener_(l) {}

  // Takes in the datagrams that arrived since the last call.
  void Update() {
    const auto all = listener_.Received().All();
    // seen_ indexes the listener's whole record, so each datagram is applied once and in arrival
    // order. A withdrawal then removes only what was advertised before it, and a later GAMEINFO
    // puts the game back.
    for (; seen_ < all.size(); ++seen_) {
      const Bytes& d = all[seen_];
      if (auto a = parseGameInfo(d)) {
        // A repeated advertisement replaces the earlier one with the same uid, which keeps the
        // slot counts current.
        current_[a->uid] = *a;
      } else if (orvalis::isPacket(d, orvalis::kGameHeader, game::kDecreateGame) && d.size() == 8) {
        // Four header bytes and the uid make up the 8 bytes. Erasing a uid that was never seen
        // does nothing.
        current_.erase(readUint32LE(&d[4]));
      }
    }
  }
  // The newest advertisement of each name.
  [[nodiscard]] std::map<std::string, Advert> ByName() const {
    // Two current uids with one name, say 5 and 9, collapse into the entry for 9, so the number
    // printBoard shows counts names, not uids.
    std::map<std::string, Advert> out;
    for (const auto& [uid, a] : current_) out[a.name] = a;  // uids rise, so the newest wins
    return out;
  }

 private:
  peers::AdvertListener& listener_;
  std::size_t seen_ = 0;
  std::map<std::uint32_t, Advert> current_;
};

// Returns 2 so that callers can pass it straight on as the exit status, apart from the 1 of a
// failed run. A null reason prints the help text alone.
int usage(const char* why) {
  if (why) std::fprintf(stderr, "orvalis-fakeclient: %s\n", why);
  std::fprintf(stderr,
               "usage: orvalis-fakeclient list [--seconds S]\n"
               "       orvalis-fakeclient join NAME [--as PLAYER] [--seconds S] [--wait S]\n"
               "  list       listen for LAN game advertisements on UDP 6112 for S seconds (default %d)\n"
               "  join NAME  join the advertised game of that name and play until Ctrl-C\n"
               "  --as       player name in the join request (default Player)\n"
               "  --seconds  with join: leave the game after S seconds (default: stay)\n"
               "  --wait     with join: how long to wait for the game to be advertised (default %d)\n",
               kDefaultListSeconds, kDefaultJoinWait);
  return 2;
}

// Seconds on the command line: 0 to a day.
bool parseSeconds(const char* text, int& out) {
  // On failure the output keeps its earlier value. The upper bound also makes the narrowing to int
  // lossless.
  const auto v = orvalis::cli::parseNumber(text, 0, 86400);
  if (v) out = static_cast<int>(*v);
  return v.has_value();
}

// The attribute has the compiler check the arguments against the format string, as it does for
// printf.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  std::printf("[fakeclient] ");
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

// Waits up to d for a stop signal; true when one came.
bool stopSignalWithin(const sigset_t& set, std::chrono::milliseconds d) {
  // Splits the wait into whole seconds and nanoseconds: 200 ms becomes 0 s and 200,000,000 ns.
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000L};
  // The signals must already be blocked, or they would take their normal action instead of being
  // collected here. A timeout returns -1 and so reads as false, which lets callers use this as
  // their sleep as well.
  return sigtimedwait(&set, nullptr, &ts) > 0;
}

void printBoard(const std::map<std::string, Advert>& games) {
  if (games.empty()) {
    say("no games advertised (is the client logged in?)");
    return;
  }
  say("%zu games advertised:", games.size());
  for (const auto& [name, a] : games) {
    std::printf("  %-28s join port %-5d host counter %-6u slots %u/%u open, version %u\n", name.c_str(), a.port,
                a.uid, a.slotsOpen, a.slotsTotal, a.version);
    std::printf("  %-28s map %s (%dx%d) by %s, stat string %s\n", "", a.map.c_str(), a.mapWidth, a.mapHeight,
                a.hostName.c_str(), a.statComplete ? "complete" : "INCOMPLETE");
  }
  // The rows use plain printf, so they need a flush of their own; say flushed only the heading.
  std::fflush(stdout);
}

// The text of a CHAT_FROM_HOST: recipients, sender, flag (0x20 adds four
// bytes), then the message.
std::string chatText(const Bytes& p) {
  if (p.size() < 5) return {};
  // Byte 4 is the recipient count. With two recipients the sender is at 7, the flag at 8, and the
  // text starts at 9, or at 13 when the flag is 0x20.
  std::size_t i = 5 + p[4];
  if (i + 2 > p.size()) return {};
  const std::uint8_t flag = p[i + 1];
  i += 2 + (flag == 0x20 ? 4 : 0);
  std::string text;
  while (i < p.size() && p[i] != 0) text.push_back(static_cast<char>(p[i++]));
  return text;
}

// Shared by the reader thread and join's loop. The reader writes the counts and started, while
// leaving goes the other way. Each field is atomic by itself, so a report line may mix values from
// slightly different moments.
struct PlayCounters {
  std::atomic<std::uint32_t> actions{0};
  std::atomic<std::uint32_t> badChecksums{0};
  std::atomic<std::uint32_t> emptyActions{0};
  std::atomic<std::uint32_t> lastActionNumber{0};
  std::atomic<bool> started{false};
  std::atomic<bool> leaving{false};  // our own close ends the read, not the game
};

// Runs on its own thread until a read fails, either because the game closed the connection or
// because join did.
void readGame(peers::FakeGameClient& client, PlayCounters& c) {
  for (;;) {
    auto read = client.Read();
    if (!read) {
      if (!c.leaving.load()) {
        say("the game ended the connection (%s)", read.error().empty() ? "closed" : read.error().c_str());
      }
      return;
    }
    const Bytes& p = *read;
    if (p[0] != orvalis::kGameHeader) {
      say("packet %02X %02X, %zu bytes", p[0], p[1], p.size());
      continue;
    }
    // The switch below only reports and counts. The replies its messages mention have to come from
    // this call.
    client.Answer(p);
    switch (p[1]) {
      case game::kSlotInfoJoin:
        if (auto s = peers::parseSlotInfoJoin(p)) {
          say("in the lobby: %zu slots, player id %d, seen at %s:%d", s->table.slots.size(), s->pid,
              s->address.addr.String().c_str(), s->address.port);
        } else {
          say("SLOTINFOJOIN of %zu bytes is malformed", p.size());
        }
        break;
      case peers::lobby::kPlayerInfo: {
        std::string name;
        // The player id is at 8 and the name follows it. The size check ends the loop on a name
        // without a terminator.
        for (std::size_t i = 9; i < p.size() && p[i] != 0; ++i) name.push_back(static_cast<char>(p[i]));
        say("player %d is %s", p.size() > 8 ? p[8] : 0, name.c_str());
        break;
      }
      case peers::lobby::kMapCheck: {
        std::string path;
        for (std::size_t i = 8; i < p.size() && p[i] != 0; ++i) path.push_back(static_cast<char>(p[i]));
        say("map check for %s: answered with MAPSIZE", path.c_str());
        break;
      }
      case peers::lobby::kSlotInfo:
        say("slots updated");
        break;
      case peers::lobby::kCountdownStart:
        say("countdown");
        break;
      case peers::lobby::kGameLoadedOthers:
        say("player %d has loaded", p.size() > 4 ? p[4] : 0);
        break;
      case game::kChatFromHost:
        say("chat: %s", chatText(p).c_str());
        break;
      case game::kCountdownEnd:
        say("the game is loading: reported as loaded");
        // From here on join's loop sends its own numbered actions.
        c.started = true;
        break;
      case game::kIncomingAction:
        // Checked for empty actions too, so the bad count can include them. A packet that fails is
        // still counted by kind below.
        if (!peers::actionChecksumValid(p)) ++c.badChecksums;
        // An empty action is recognised by its length alone.
        if (p.size() == orvalis::EmptyAction.size()) {
          ++c.emptyActions;
        } else {
          ++c.actions;
          // An action without a readable number leaves the last number as it was.
          if (auto n = peers::actionNumberOf(p)) c.lastActionNumber = *n;
        }
        break;
      case game::kStartLag:
        say("lag screen shown");
        break;
      case game::kStopLag:
        say("lag screen closed");
        break;
      default:
        say("packet F7 %02X, %zu bytes", p[1], p.size());
    }
  }
}

// Play is split over two threads: the reader takes in everything the game sends, while this one
// wakes once a second to send, report and watch for a reason to leave.
int join(const std::string& name, const std::string& player, int seconds, int waitSeconds,
         const sigset_t& stopSignals) {
  peers::AdvertListener listener;
  if (auto opened = listener.Open(); !opened) {
    std::fprintf(stderr, "orvalis-fakeclient: UDP 6112: %s\n", opened.error().c_str());
    return 1;
  }
  AdvertBoard board(listener);
  say("waiting up to %d s for \"%s\" to be advertised", waitSeconds, name.c_str());
  std::optional<Advert> target;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (!target && std::chrono::steady_clock::now() < giveUp) {
    // This is also the pause between looks at the board. Stopping here counts as failure, since no
    // game was joined.
    if (stopSignalWithin(stopSignals, 200ms)) return 1;
    board.Update();
    const auto games = board.ByName();
    if (auto it = games.find(name); it != games.end()) target = it->second;
  }
  if (!target) {
    say("\"%s\" was not advertised", name.c_str());
    printBoard(board.ByName());
    return 1;
  }
  listener.Close();
  if (target->port == 0) {
    say("\"%s\" is advertised with port 0 (the client's join listener is not up)", name.c_str());
    return 1;
  }

  // Each game client picks its own peer key.
  peers::FakeGameClient client({.peerKey = std::random_device{}()});
  // Recording is off because readGame takes the packets one by one through Read.
  if (auto joined = client.Connect(target->port, /*record=*/false); !joined) {
    say("cannot connect to 127.0.0.1:%d: %s", target->port, joined.error().c_str());
    return 1;
  }
  say("joining \"%s\" at 127.0.0.1:%d as %s (host counter %u)", name.c_str(), target->port,
      player.c_str(), target->uid);
  // The uid and entry key must come from the same advertisement as the port.
  client.SendReqJoin(player, target->uid, target->entryKey);

  PlayCounters counters;
  std::atomic<bool> ended{false};
  // The lambda holds references to locals, so the thread has to be joined before this function
  // returns.
  std::thread reader([&] {
    readGame(client, counters);
    ended = true;
  });

  std::uint32_t sent = 0;
  // Counts passes of the loop, each about a second long, rather than reading a clock.
  int elapsed = 0;
  bool stopped = false;
  while (!ended.load()) {
    if (stopSignalWithin(stopSignals, 1000ms)) {
      stopped = true;
      break;
    }
    ++elapsed;
    // Nothing is sent in the lobby, so the first action after loading carries number 1.
    if (counters.started.load()) client.Send(peers::buildNumbered(peers::lobby::kOutgoingAction, ++sent));
    if (elapsed % kReportEverySeconds == 0) {
      say("%u actions from the game (last #%u, %u with a bad checksum), %u empty actions, %u of ours sent",
          counters.actions.load(), counters.lastActionNumber.load(), counters.badChecksums.load(),
          counters.emptyActions.load(), sent);
    }
    // Zero means no time limit.
    if (seconds > 0 && elapsed >= seconds) {
      stopped = true;
      break;
    }
  }
  // Skipped when the game ended the connection itself, as there is then nobody to tell.
  if (stopped) {
    say("leaving the game");
    // Set before the leave packet and the close, so that the reader stays quiet whichever of them
    // ends its read.
    counters.leaving = true;
    client.Send(orvalis::buildLeaveGame(kLeaveReasonQuit));
  }
  // Must come before the join: the reader may be blocked in a read, and closing the connection is
  // what releases it.
  client.Close();
  reader.join();
  say("done: %u actions, %u empty actions received, %u with a bad checksum", counters.actions.load(),
      counters.emptyActions.load(), counters.badChecksums.load());
  // Success needs at least one non-empty action and no bad checksum, so leaving from the lobby
  // exits with 1.
  return counters.actions.load() > 0 && counters.badChecksums.load() == 0 ? 0 : 1;
}

int list(int seconds, const sigset_t& stopSignals) {
  peers::AdvertListener listener;
  if (auto opened = listener.Open(); !opened) {
    std::fprintf(stderr, "orvalis-fakeclient: UDP 6112: %s\n", opened.error().c_str());
    return 1;
  }
  say("listening on UDP 6112 for %d s", seconds);
  // A stop signal only shortens the wait; what was heard so far is still printed. The datagrams
  // are processed in one go afterwards, so a game withdrawn meanwhile does not appear.
  stopSignalWithin(stopSignals, std::chrono::seconds(seconds));
  AdvertBoard board(listener);
  board.Update();
  printBoard(board.ByName());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(nullptr);
  const std::string command = argv[1];
  std::string name;
  int first = 2;
  if (command == "join") {
    if (argc < 3) return usage("join needs a game name");
    // Taken as it stands, even if it looks like an option.
    name = argv[2];
    first = 3;
  } else if (command != "list") {
    return usage(command == "--help" || command == "-h" ? nullptr : "unknown command");
  }
  std::string player = "Player";
  // For join, zero means stay until stopped or until the game ends.
  int seconds = command == "list" ? kDefaultListSeconds : 0;
  int waitSeconds = kDefaultJoinWait;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so this is tested before the option is recognised.
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    if (arg == "--seconds") {
      if (!parseSeconds(argv[++i], seconds)) return usage("bad --seconds");
    } else if (arg == "--wait" && command == "join") {
      if (!parseSeconds(argv[++i], waitSeconds)) return usage("bad --wait");
    } else if (arg == "--as" && command == "join") {
      player = argv[++i];
      if (player.empty() || player.size() > 15) return usage("--as takes 1 to 15 characters");
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }

  // Done before any thread is started here, because new threads inherit the signal mask. The stop
  // signals then stay pending for stopSignalWithin.
  const sigset_t stopSignals = orvalis::cli::blockStopSignals();

  return command == "join" ? join(name, player, seconds, waitSeconds, stopSignals)
                           : list(seconds, stopSignals);
}
