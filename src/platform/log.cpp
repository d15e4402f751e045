#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "log_os.h"
#include "platform/files.h"

namespace orvalis::log {
namespace {

std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

std::string timePrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  os::LocalTime(t, tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

// Texts from outside (names, error texts, labels) go into lines as they are;
// a line break or terminal control in one would forge or hide lines. C0, DEL
// and the C1 controls (as UTF-8) are written as \xNN instead, so every line
// is one line this program wrote and ordinary text stays as it is.
std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](unsigned char b) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (b < 0x20 || b == 0x7f) {
      hex(b);
    } else if (b == 0xc2 && next >= 0x80 && next <= 0x9f) {
      hex(b);
      hex(next);
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

// The log file, behind its own lock; only the sink's is taken inside it.
struct LogFile {
  std::mutex mu;
  std::string path;
  os::FileHandle handle = os::kNoFile;
  std::uint64_t rotateBytes = kRotateBytes;
  bool warned = false;
};

LogFile& logFile() {
  static LogFile f;
  return f;
}

// Said on standard error alone, and once: the file is what failed.
void warnOnce(LogFile& f, const std::string& why) {
  if (f.warned) return;
  f.warned = true;
  const std::string text = "[main] warning: cannot write the log file " + f.path + ": " + why;
  os::WriteLine(timePrefix() + escapeControls(text) + "\n");
  std::lock_guard lock(sinkMu());
  if (sink()) sink()(text);
}

// orvalis.log becomes .1, .1 becomes .2, and so on; the oldest is replaced.
// Another instance that got here first has already moved the file this one
// has open: then it only opens the new one.
void rotate(LogFile& f) {
  const bool locked = os::Lock(f.handle);
  if (os::SameFile(f.handle, f.path)) {
    for (int i = kKeptFiles - 1; i >= 1; --i) {
      os::Rename(f.path + "." + std::to_string(i), f.path + "." + std::to_string(i + 1));
    }
    os::Rename(f.path, f.path + ".1");
  }
  if (locked) os::Unlock(f.handle);
  os::Close(f.handle);
  f.handle = os::kNoFile;
  auto opened = os::OpenAppend(f.path);
  if (!opened) return warnOnce(f, opened.error());
  f.handle = *opened;
}

// Both under the file's lock, so that the file has the lines in the order
// standard error got them.
void writeLine(const std::string& line) {
  LogFile& f = logFile();
  std::lock_guard lock(f.mu);
  os::WriteLine(line);
  if (f.handle == os::kNoFile) return;
  const auto size = os::Size(f.handle);
  if (size && *size > 0 && *size + line.size() > f.rotateBytes) {
    rotate(f);
    if (f.handle == os::kNoFile) return;
  }
  if (auto written = os::Append(f.handle, line); !written) warnOnce(f, written.error());
}

}  // namespace

void Line(std::string_view text) {
  const std::string safe = escapeControls(text);
  std::string line = timePrefix();
  line.append(safe);
  line.push_back('\n');
  writeLine(line);
  std::lock_guard lock(sinkMu());
  if (sink()) sink()(safe);
}

void StartFile(const std::string& folder) {
  os::KeepStandardStreams();
  LogFile& f = logFile();
  std::lock_guard lock(f.mu);
  if (f.handle != os::kNoFile) return;
  f.path = files::Join(folder, kFileName);
  if (auto made = files::MakeFolders(folder); !made) return warnOnce(f, made.error());
  auto opened = os::OpenAppend(f.path);
  if (!opened) return warnOnce(f, opened.error());
  f.handle = *opened;
}

std::optional<std::string> FilePath() {
  LogFile& f = logFile();
  std::lock_guard lock(f.mu);
  if (f.handle == os::kNoFile) return std::nullopt;
  return f.path;
}

void SetRotateBytesForTest(std::uint64_t bytes) {
  LogFile& f = logFile();
  std::lock_guard lock(f.mu);
  f.rotateBytes = bytes;
}

void CloseFileForTest() {
  LogFile& f = logFile();
  std::lock_guard lock(f.mu);
  if (f.handle != os::kNoFile) os::Close(f.handle);
  f.handle = os::kNoFile;
  f.warned = false;
}

std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<std::size_t>(n));
  }
  return text;
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = VFormat(fmt, ap);
  va_end(ap);
  Line(text);
}

void SetSinkForTest(std::function<void(std::string_view)> sink_) {
  std::lock_guard lock(sinkMu());
  sink() = std::move(sink_);
}

std::string LocalClockTime(std::chrono::system_clock::time_point t) {
  std::tm tm{};
  os::LocalTime(std::chrono::system_clock::to_time_t(t), tm);
  char buf[16];
  std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace orvalis::log
