#pragma once
// The stand-in's network faults: answers that stall, trickle, never end or
// break off, for testing the client's time limits and caps.
//
//   stall  accepts the request and answers nothing while the fault is set
//   drip   headers, then one body byte a second
//   huge   an endless chunked body, streamed in small pieces, never held
//   reset  headers and part of the body, then a TCP reset
//
// Each runs on the request's worker thread. `hold` sleeps up to the given
// time and says whether the fault still holds for this request: false once
// faults are cleared (also a fault that was set for a number of requests)
// or the server stops, so no fault outlives its test.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>

namespace orvalis::standin {

using FaultHold = std::function<bool(std::chrono::milliseconds)>;

[[nodiscard]] bool IsSlowFault(const std::string& mode);

// Stall blocks here and returns false: the request is then answered as
// usual, should the client still wait. The other modes fill res and return
// true. serverPort is the stand-in's own port (reset finds the request's
// socket by it).
bool ApplySlowFault(const std::string& mode, const httplib::Request& req, httplib::Response& res,
                    int serverPort, const FaultHold& hold);

}  // namespace orvalis::standin
