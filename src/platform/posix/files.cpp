#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orvalis::files {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string sysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

bool writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  out.push_back('/');
  out.append(name);
  return out;
}

std::string Parent(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is kept first.
      const int err = errno;
      ::close(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

Result<std::string> readRegular(const std::string& path, std::size_t maxBytes, bool machineWide) {
  // Looked at before it is opened, so that no device or FIFO is ever
  // opened; the open refuses a link that took the file's place meanwhile.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sysError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string out;
  std::string err;
  if (::fstat(fd, &st) != 0) {
    err = sysError("open", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = "open " + path + ": not a regular file";
  } else if (machineWide && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    err = path + ": owned by user " + std::to_string(st.st_uid) + ", neither root nor this user";
  } else if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    err = "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes";
  } else {
    // One byte more than allowed tells a file that grew since fstat.
    out.resize(maxBytes + 1);
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = sysError("read", path, errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (err.empty() && got > maxBytes) err = "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes";
    out.resize(got);
  }
  ::close(fd);
  if (!err.empty()) return fail(err);
  return out;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  return readRegular(path, maxBytes, false);
}

Result<std::string> ReadMachineFile(const std::string& path, std::size_t maxBytes) {
  return readRegular(path, maxBytes, true);
}

Status MakeFolders(const std::string& path) {
  // Starts at 1 to pass over a leading slash: /a/b makes /a, then /a/b.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST) return fail(sysError("mkdir", part, errno));
  }
  // EEXIST is also what mkdir gives for a plain file, so the end result is checked here.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
  return {};
}

namespace {

Status replaceWithMode(const std::string& path, std::string_view data, mode_t mode) {
  auto slash = path.rfind('/');
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                    path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(sysError("create", tmp, errno));
  std::string err;
  bool ok = ::fchmod(fd, mode) == 0;
  if (!ok) err = sysError("chmod", tmp, errno);
  if (ok && !writeAll(fd, data)) {
    ok = false;
    err = sysError("write", tmp, errno != 0 ? errno : EIO);
  }
  // The data must be on disk before the rename makes it the file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = sysError("sync", tmp, errno);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sysError("close", tmp, errno);
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = sysError("rename", path, errno);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return {};
}

}  // namespace

Status ReplaceAtomically(const std::string& path, std::string_view data) {
  return replaceWithMode(path, data, kFileMode);
}

Status ReplacePrivately(const std::string& path, std::string_view data) {
  constexpr mode_t kPrivateMode = 0600;
  return replaceWithMode(path, data, kPrivateMode);
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return {};
}

}  // namespace orvalis::files
