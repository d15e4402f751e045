#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../log_os.h"

namespace orvalis::log::os {

// One write(2) per line keeps lines whole across threads and processes.
void WriteLine(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LocalTime(std::time_t t, std::tm& out) { localtime_r(&t, &out); }

Result<FileHandle> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  return static_cast<FileHandle>(fd);
}

// With O_APPEND every write lands at the end as one piece; a short one
// (a full disk) is not continued, since the rest would be a torn line.
Status Append(FileHandle f, const std::string& line) {
  ssize_t n;
  do {
    n = ::write(static_cast<int>(f), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(std::strerror(errno));
  if (static_cast<std::size_t>(n) != line.size()) return fail("short write (disk full?)");
  return {};
}

void Close(FileHandle f) { ::close(static_cast<int>(f)); }

std::optional<std::uint64_t> Size(FileHandle f) {
  struct stat st{};
  if (::fstat(static_cast<int>(f), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool Lock(FileHandle f) {
  int rc;
  do {
    rc = ::flock(static_cast<int>(f), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void Unlock(FileHandle f) { ::flock(static_cast<int>(f), LOCK_UN); }

bool SameFile(FileHandle f, const std::string& path) {
  struct stat open{};
  struct stat named{};
  return ::fstat(static_cast<int>(f), &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void Rename(const std::string& from, const std::string& to) { (void)std::rename(from.c_str(), to.c_str()); }

void KeepStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: fd itself.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace orvalis::log::os
