#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "lists/list.h"
#include "util/text.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::LogCapture;

// A bad pair ends the decoding without an error and the bytes before it stay, so the result alone
// can't tell "F7 30" from "F7". A space counts as a bad digit, so padded text has to be trimmed
// before it gets here.
TEST(DecodeHex, PairsUpToTheFirstBadOne) {
  struct Case {
    const char* text;
    Bytes want;
  };
  const Case cases[] = {
      {"F7301000", {0xF7, 0x30, 0x10, 0x00}},
      {"f730", {0xF7, 0x30}},
      {"aBcD09", {0xAB, 0xCD, 0x09}},
      {"F73G12", {0xF7}},  // stops at the pair 3G
      {"F73", {0xF7}},     // the lone last digit is dropped
      {"F7G", {0xF7}},
      {"F7 30", {0xF7}},
      {"GG", {}},
      {"", {}},
      {"7", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decodeHex(text), want) << text;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  F7301000\r", "F7301000"},
      {"\t\v\f F7 30 \n", "F7 30"},
      {"\u00a0F7\u3000", "F7"},                 // no-break space, ideographic space
      {"\u0085\u2003\u2028F7\u205f\u202f", "F7"},
      {"\u200bF7", "\u200bF7"},                 // zero width space is not white space
      {"\xff F7", "\xff F7"},                   // a stray byte stops the trim
      {"F7\xc2", "F7\xc2"},                     // a cut sequence at the end too
      {"\xc0\xa0" "F7\xc0\xa0", "\xc0\xa0" "F7\xc0\xa0"},  // overlong forms of a space are no space
      {"\xe0\x80\xa0" "F7\xf0\x80\x80\xa0", "\xe0\x80\xa0" "F7\xf0\x80\x80\xa0"},
      {"\xc1\x85" "F7\xe0\x82\x85", "\xc1\x85" "F7\xe0\x82\x85"},  // nor of U+0085
      {" \r\n ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

// Declare this before a Poller. Locals are destroyed in reverse order, so the loop then ends while
// both servers still exist.
struct ListServers {
  LocalHttpServer website;
  LocalHttpServer connect;
  ServiceURLs urls() const { return {website.URL(), connect.URL(), ""}; }
};

// A line is dropped only if trimming leaves it empty. "<html>" is not blank but starts with a bad
// pair, so it yields an empty record, and "abc" yields AB because the lone c is dropped. The HTTP
// status does not matter to the result.
TEST(WebsiteList, ParsesLinesAsTrimmedHexRecords) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {"only blanks", "\n \r\n\r\n  \n", 200, {}},
      {"empty", "", 200, {}},
      {"padded line", "  F7301000\r\n", 200, {{0xF7, 0x30, 0x10, 0x00}}},
      {"order and bad hex",
       "F7301000\nF73G12\n\nF73\n\u00a0f730\u2003",
       200,
       {{0xF7, 0x30, 0x10, 0x00}, {0xF7}, {0xF7}, {0xF7, 0x30}}},
      // An error page is parsed like a list: each non-blank line is a record.
      {"error page", "<html>\n  \nabc\n</html>\n", 500, {{}, {0xAB}, {}}},
  };
  ListServers s;
  for (const auto& [name, body, status, want] : cases) {
    s.website.Reply("/velbrook/list.php", body, status);
    LogCapture logs;
    EXPECT_EQ(fetchWebsiteList(s.urls()), want) << name;
    EXPECT_TRUE(logs.Lines().empty()) << name;
  }
}

TEST(HiveList, DecodesJsonArrayOfHexStrings) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<Bytes> want;
    std::string logPrefix;  // empty: nothing logged
  };
  const Case cases[] = {
      {"empty and short", R"(["", "f730"])", {{}, {0xF7, 0x30}}, ""},
      {"untrimmed", R"([" F730", "F7 30", "F7301000"])", {{}, {0xF7}, {0xF7, 0x30, 0x10, 0x00}}, ""},
      {"null", "null", {}, ""},
      {"empty array", "[]", {}, ""},
      // A bad byte reads as U+FFFD, which ends that record's hex; the others stay.
      {"invalid UTF-8 in one string", "[\"f7\xff" "30\", \"f731\"]", {{0xF7}, {0xF7, 0x31}}, ""},
      {"object", R"({"games": ["f730"]})", {}, "error decoding hive games: "},
      {"number in array", R"(["f730", 7])", {}, "error decoding hive games: "},
      {"not json", "<html>busy</html>", {}, "error decoding hive games: "},
      {"empty body", "", {}, "error decoding hive games: "},
  };
  ListServers s;
  for (const auto& [name, body, want, logPrefix] : cases) {
    s.connect.Reply("/games", body, 200, "application/json");
    LogCapture logs;
    EXPECT_EQ(fetchHiveList(s.urls()), want) << name;
    const auto lines = logs.Lines();
    if (logPrefix.empty()) {
      EXPECT_TRUE(lines.empty()) << name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << name;
      EXPECT_EQ(lines[0].rfind(logPrefix, 0), 0u) << lines[0];
      EXPECT_GT(lines[0].size(), logPrefix.size()) << name << ": the decoder's text is missing";
    }
  }
}

// Runs the poller loop on its own thread with a manual clock and a sink that
// records every call.
class Poller {
 public:
  // The task gets its own copies of urls and cycles, because the parameters are gone once the
  // constructor returns. It reaches the members through this, so the object must outlive the task.
  Poller(ServiceURLs urls, int cycles) {
    done_ = std::async(std::launch::async, [this, urls, cycles] {
      runListCycles(
          [this](const std::vector<Bytes>& records) {
            // The sink runs on the loop's thread while the test reads calls_ from its own.
            std::lock_guard lock(mu_);
            calls_.push_back(records);
          },
          urls, clock_, cycles);
    });
  }
  // The destructor of a future from std::async blocks until the task ends, and a loop asleep on
  // the manual clock would never end by itself. Each round gives it 10 ms of real time and then
  // one more interval, which also covers a test that an ASSERT leaves early.
  ~Poller() {
    // Let a loop that still sleeps run out.
    while (done_.wait_for(10ms) != std::future_status::ready) clock_.Advance(kListPollInterval);
  }
  std::vector<std::vector<Bytes>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The limit is real time, not time on the manual clock. On false the loop simply goes on.
  bool Finished(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  ManualClock& Clock() { return clock_; }

 private:
  ManualClock clock_;
  std::mutex mu_;
  std::vector<std::vector<Bytes>> calls_;
  std::future<void> done_;
};

// Each list's validators go back with its next request; a 304 lists what
// the last 200 listed, cycle after cycle, and a changed list comes through.
TEST(RunList, AsksEachListOnConditionAndA304ListsTheSameRecords) {
  ListServers s;
  std::mutex mu;
  std::string hiveBody = R"(["0a0b"])";
  const auto versioned = [&mu](const std::string& tag, const std::string* body) {
    return [&mu, tag, body](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      const std::string current = tag + std::to_string(body->size());
      res.set_header("ETag", current);
      if (req.get_header_value("If-None-Match") == current) {
        res.status = 304;
        return;
      }
      res.set_content(*body, "text/plain");
    };
  };
  const std::string websiteBody = "F7301000\n";
  s.website.Handle("/velbrook/list.php", versioned("\"w", &websiteBody));
  s.connect.Handle("/games", versioned("\"h", &hiveBody));

  Poller p(s.urls(), 4);
  const Bytes w = {0xF7, 0x30, 0x10, 0x00}, h1 = {0x0A, 0x0B}, h2 = {0x0C, 0x0D, 0x0E};
  for (std::size_t cycle = 1; cycle < 4; ++cycle) {
    ASSERT_TRUE(p.Clock().WaitForSleepers(1, 10s));
    if (cycle == 2) {
      std::lock_guard lock(mu);
      hiveBody = R"(["0c0d0e"])";
    }
    p.Clock().Advance(kListPollInterval);
    for (int i = 0; i < 1000 && p.Clock().Sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(p.Finished(10s));
  const auto calls = p.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<Bytes>{w, h1}));
  EXPECT_EQ(calls[1], (std::vector<Bytes>{w, h1}));
  EXPECT_EQ(calls[2], (std::vector<Bytes>{w, h2}));
  EXPECT_EQ(calls[3], (std::vector<Bytes>{w, h2}));
  const auto sent = [](const std::vector<testing::RecordedRequest>& got) {
    std::vector<std::string> tags;
    for (const auto& q : got) {
      const auto it = q.headers.find("If-None-Match");
      tags.push_back(it == q.headers.end() ? "-" : it->second);
    }
    return tags;
  };
  EXPECT_EQ(sent(s.website.RequestsTo("/velbrook/list.php")),
            (std::vector<std::string>{"-", "\"w9", "\"w9", "\"w9"}));
  EXPECT_EQ(sent(s.connect.RequestsTo("/games")), (std::vector<std::string>{"-", "\"h8", "\"h8", "\"h10"}));
}

// The replies stay the same for all cases; a source is taken down by pointing its URL at an
// unreachable address.
TEST(RunList, WebsiteRecordsComeFirstAndEachSourceFailsAlone) {
  const std::string website = "F7301000\n0102\n";
  const std::string hive = R"(["0a0b", "F7301000"])";
  const std::string unreachable = testing::UnreachableURL();
  struct Case {
    const char* name;
    bool websiteUp, hiveUp;
    std::vector<Bytes> want;
    std::vector<std::string> logPrefixes;
  };
  const Case cases[] = {
      {"both", true, true, {{0xF7, 0x30, 0x10, 0x00}, {0x01, 0x02}, {0x0A, 0x0B}, {0xF7, 0x30, 0x10, 0x00}}, {}},
      {"hive down", true, false, {{0xF7, 0x30, 0x10, 0x00}, {0x01, 0x02}},
       {"error listing hive games: Get \"" + unreachable + "/games\": "}},
      {"website down", false, true, {{0x0A, 0x0B}, {0xF7, 0x30, 0x10, 0x00}},
       {"error listing vbk games: Get \"" + unreachable + "/velbrook/list.php\": "}},
      {"both down", false, false, {},
       {"error listing vbk games: ", "error listing hive games: "}},
  };
  ListServers s;
  s.website.Reply("/velbrook/list.php", website);
  s.connect.Reply("/games", hive);
  for (const auto& [name, websiteUp, hiveUp, want, logPrefixes] : cases) {
    ServiceURLs urls{websiteUp ? s.website.URL() : unreachable, hiveUp ? s.connect.URL() : unreachable, ""};
    LogCapture logs;
    // Nobody advances the clock here, so a single cycle has to return without sleeping after it.
    Poller p(urls, 1);
    ASSERT_TRUE(p.Finished(10s)) << name;
    const auto calls = p.Calls();
    ASSERT_EQ(calls.size(), 1u) << name << ": the sink is called once per cycle, also with nothing";
    EXPECT_EQ(calls[0], want) << name;
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), logPrefixes.size()) << name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(logPrefixes[i], 0), 0u) << lines[i];
    }
  }
}

TEST(RunList, HiveDecodeFailureKeepsWebsiteRecords) {
  ListServers s;
  s.website.Reply("/velbrook/list.php", "f730\n");
  s.connect.Reply("/games", R"({"error": "busy"})");
  LogCapture logs;
  Poller p(s.urls(), 1);
  ASSERT_TRUE(p.Finished(10s));
  ASSERT_EQ(p.Calls().size(), 1u);
  EXPECT_EQ(p.Calls()[0], (std::vector<Bytes>{{0xF7, 0x30}}));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("error decoding hive games: ", 0), 0u);
}

// The cap applies to both sources together and the website fills it first. With cap - 5 website
// records and 10 from the hive, 5 of the hive's fit and 5 are left out.
TEST(RunList, TakesAtMostTheRecordCapPerIntake) {
  auto lines = [](std::size_t n, const char* hex) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += std::string(hex) + "\n";
    return body;
  };
  auto strings = [](std::size_t n, const char* hex) {
    nlohmann::json a = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(hex);
    return a.dump();
  };
  const std::size_t cap = kMaxIntakeRecords;
  struct Case {
    const char* name;
    std::size_t website, hive;
    std::size_t wantWebsite, wantHive;
  };
  const Case cases[] = {
      {"exactly the cap", cap - 1, 1, cap - 1, 1},
      {"website over it", cap + 7, 3, cap, 0},
      {"together over it", cap - 5, 10, cap - 5, 5},
  };
  ListServers s;
  for (const auto& [name, website, hive, wantWebsite, wantHive] : cases) {
    SCOPED_TRACE(name);
    s.website.Reply("/velbrook/list.php", lines(website, "F7301000"));
    s.connect.Reply("/games", strings(hive, "f731"), 200, "application/json");
    LogCapture logs;
    ManualClock clock;
    std::vector<Bytes> got;
    // This runs on the test's own thread, which works because one cycle never waits for the clock.
    runListCycles([&](const std::vector<Bytes>& r) { got = r; }, s.urls(), clock, 1);
    ASSERT_EQ(got.size(), wantWebsite + wantHive);
    EXPECT_EQ(std::count(got.begin(), got.end(), Bytes{0xF7, 0x30, 0x10, 0x00}),
              static_cast<std::ptrdiff_t>(wantWebsite));
    // The website's records come first, as always.
    EXPECT_EQ(got.back(), wantHive ? Bytes({0xF7, 0x31}) : Bytes({0xF7, 0x30, 0x10, 0x00}));
    // For "website over it" this is (cap + 7) + 3 - cap - 0 = 10, and the single warning must name
    // that number.
    const std::size_t leftOut = website + hive - wantWebsite - wantHive;
    const auto logged = logs.Lines();
    if (leftOut == 0) {
      EXPECT_TRUE(logged.empty()) << logs.Joined();
    } else {
      ASSERT_EQ(logged.size(), 1u) << logs.Joined();
      EXPECT_NE(logged[0].find("warning: " + std::to_string(leftOut) + " listed games left out"), std::string::npos)
          << logged[0];
    }
  }
}

TEST(RunList, CyclesAreSequentialAndFiveSecondsApart) {
  ListServers s;
  std::vector<std::string> order;
  std::mutex orderMu;
  // The handler outlives this call, so what and body are copied into it. The lock is not held
  // during the sleep; otherwise it would hide an overlap by making the second request wait.
  auto note = [&](const char* what, std::string body) {
    return [&, what, body](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(orderMu);
        order.push_back(std::string(what) + " start");
      }
      std::this_thread::sleep_for(20ms);  // overlapping fetches would interleave
      {
        std::lock_guard lock(orderMu);
        order.push_back(std::string(what) + " end");
      }
      res.set_content(body, "text/plain");
    };
  };
  s.website.Handle("/velbrook/list.php", note("website", "0102\n"));
  s.connect.Handle("/games", note("hive", "[]"));

  Poller p(s.urls(), 2);
  // The first cycle starts at once and then sleeps.
  ASSERT_TRUE(p.Clock().WaitForSleepers(1, 10s));
  // A sleeping loop has already called the sink, so the count can be read without a further wait.
  EXPECT_EQ(p.Calls().size(), 1u);
  p.Clock().Advance(kListPollInterval - 1ns);
  // Real time, so that a loop woken too early gets the chance to run and be noticed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.Calls().size(), 1u) << "woke before the full interval";
  // This completes the interval to the nanosecond. The second cycle is the last, so no further
  // advance is needed.
  p.Clock().Advance(1ns);
  ASSERT_TRUE(p.Finished(10s));
  EXPECT_EQ(p.Calls().size(), 2u);

  std::lock_guard lock(orderMu);
  EXPECT_EQ(order, (std::vector<std::string>{"website start", "website end", "hive start", "hive end",
                                             "website start", "website end", "hive start", "hive end"}));
}

}  // namespace
}  // namespace orvalis
