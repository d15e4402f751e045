#include "ui/service_state.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orvalis::ui {
namespace {

struct LastError {
  FailureKind kind;
  std::string text;
  std::int64_t at;
};

struct State {
  std::mutex mu;  // a leaf
  bool reachable = true;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> lastOk;
  std::optional<LastError> lastError;
};

State& state() {
  static State s;
  return s;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json orNull(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void NoteServiceOk() {
  State& s = state();
  const std::int64_t now = nowMs();
  std::lock_guard lock(s.mu);
  if (!s.reachable || !s.since) s.since = now;
  s.reachable = true;
  s.lastOk = now;
}

void NoteServiceFailure(FailureKind kind, const std::string& text) {
  State& s = state();
  const std::int64_t now = nowMs();
  std::lock_guard lock(s.mu);
  if (s.reachable || !s.since) s.since = now;
  s.reachable = false;
  s.lastError = LastError{kind, text, now};
}

const char* kindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::Unreachable:
      return "unreachable";
    case FailureKind::Timeout:
      return "timeout";
    case FailureKind::Tls:
      return "tls";
    case FailureKind::NotService:
      return "not_service";
  }
  return "unreachable";
}

Json ServiceStatusJSON() {
  State& s = state();
  std::lock_guard lock(s.mu);
  Json lastError = nullptr;
  if (s.lastError) {
    lastError = Json{{"kind", kindName(s.lastError->kind)}, {"text", s.lastError->text}, {"at", s.lastError->at}};
  }
  return Json{{"reachable", s.reachable}, {"since", orNull(s.since)}, {"last_ok", orNull(s.lastOk)},
              {"last_error", lastError}};
}

}  // namespace orvalis::ui
