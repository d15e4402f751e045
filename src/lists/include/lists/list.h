#pragma once
// The game list poller: every cycle fetches the website list, then the hive
// list, and hands all their records (website first) to the Host in one call.
// Each list is asked for on the condition that it changed since the last
// reply, where the service gives validators; the poller's thread yields to
// the game's packets.
//
// Threads: RunList runs on a task that its Host owns, until the Host stops
// it. The fetches hold no lock; the sink (Host::SetGames) takes the Host's
// mutex.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "protocol/bytes.h"
#include "web/endpoints.h"
#include "web/web_client.h"

namespace orvalis {

class Host;

// Rest between two cycles; the period is this plus the fetch time.
inline constexpr std::chrono::nanoseconds kListPollInterval = std::chrono::seconds(5);
// Records taken per intake, both lists together; a service that lists more
// is broken or hostile, and the LAN could not carry them anyway.
inline constexpr std::size_t kMaxIntakeRecords = 20000;

// Feeds host from urls until stop; the Host owns the task it runs on.
void RunList(Host& host, ServiceURLs urls, std::stop_token stop);

// The loop behind RunList with its seams: sink gets every cycle's records,
// clock sleeps between cycles. cycles < 0 runs until stop; otherwise it
// returns right after the last cycle's sink call, without a final sleep. A
// stop also ends the sleep, and drops the records of a cycle under way.
using RecordSink = std::function<void(const std::vector<Bytes>&)>;
void runListCycles(const RecordSink& sink, const ServiceURLs& urls, Clock& clock, int cycles,
                   std::stop_token stop = {});

// Each parser and fetcher below keeps at most `room` records and adds the
// number of those past it to *leftOut (when given).

// One source each: the records it lists, none when it fails (then logged).
// With `kept`, the request is conditional on the last reply kept there (a
// 304 lists what that reply listed), and the reply is kept for the next.
// Each answer or failure is noted in the service's state (web/service_state);
// *fetched (when given) tells whether the list came.
std::vector<Bytes> fetchWebsiteList(const ServiceURLs& urls, std::size_t room = kMaxIntakeRecords,
                                    std::size_t* leftOut = nullptr, web::KeptList* kept = nullptr,
                                    bool* fetched = nullptr);
std::vector<Bytes> fetchHiveList(const ServiceURLs& urls, std::size_t room = kMaxIntakeRecords,
                                 std::size_t* leftOut = nullptr, web::KeptList* kept = nullptr,
                                 bool* fetched = nullptr);

// A website list body: one record per non-blank line, trimmed.
std::vector<Bytes> parseWebsiteList(std::string_view body, std::size_t room = kMaxIntakeRecords,
                                    std::size_t* leftOut = nullptr);

// A hive list body: a JSON array of hex strings, decoded untrimmed; none
// (logged, and *failed set when given) when it is anything else. Read as a
// stream, so a long list never exists as a document.
std::vector<Bytes> parseHiveList(std::string_view body, std::size_t room = kMaxIntakeRecords,
                                 std::size_t* leftOut = nullptr, bool* failed = nullptr);

}  // namespace orvalis
