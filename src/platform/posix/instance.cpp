#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/files.h"
#include "platform/folders.h"

namespace orvalis::instance {
namespace {

std::mutex heldMu;
int heldFd = -1;  // open, and locked, until the process ends

}  // namespace

Result<bool> HoldFirst() {
  std::lock_guard lock(heldMu);
  if (heldFd >= 0) return true;
  auto dir = folders::UserRuntimeDir();
  if (!dir) return fail("no folder for the instance marker: neither XDG_RUNTIME_DIR nor a home folder is known");
  if (auto made = files::MakeFolders(*dir); !made) return fail(made.error());
  const std::string path = files::Join(*dir, "instance.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return fail("flock " + path + ": " + std::strerror(e));
  }
  heldFd = fd;
  return true;
}

}  // namespace orvalis::instance
