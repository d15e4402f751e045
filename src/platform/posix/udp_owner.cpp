// The UDP port owner on Linux: the kernel's socket tables, and the process
// whose descriptors hold the socket.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/udp_owner.h"

namespace orvalis::net {
namespace {

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isNumber(const char* name) {
  return *name && std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; });
}

// The process's program: the first word of its command line (whole, where
// the kernel's own name is cut at 15 characters), else that name.
std::string programOf(const std::string& proc) {
  if (auto cmdline = readWhole(proc + "/cmdline"); cmdline && !cmdline->empty()) {
    std::string name = programFileName(cmdline->c_str());
    if (!name.empty()) return name;
  }
  std::string comm = readWhole(proc + "/comm").value_or("");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Whether the process holds one of the sockets.
bool holds(const std::string& proc, const std::vector<std::string>& wanted) {
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (!fds) return false;
  bool found = false;
  while (const dirent* f = ::readdir(fds)) {
    if (!isNumber(f->d_name)) continue;
    char target[64];
    const ssize_t n = ::readlink((proc + "/fd/" + f->d_name).c_str(), target, sizeof target);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (std::find(wanted.begin(), wanted.end(), link) != wanted.end()) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The process found last: the game keeps its socket for as long as it shows
// its LAN screen, so it is looked at first, before every process.
std::mutex lastOwnerMu;
std::string lastOwner;

// The program of the first process found holding one of the sockets; empty
// when none is readable (other users' processes).
std::string ownerOf(const std::vector<std::uint64_t>& inodes) {
  std::vector<std::string> wanted;
  for (std::uint64_t inode : inodes) wanted.push_back("socket:[" + std::to_string(inode) + "]");
  std::lock_guard lock(lastOwnerMu);
  if (!lastOwner.empty() && holds(lastOwner, wanted)) return programOf(lastOwner);
  lastOwner.clear();
  DIR* procs = ::opendir("/proc");
  if (!procs) return {};
  while (const dirent* p = ::readdir(procs)) {
    if (!isNumber(p->d_name)) continue;
    const std::string proc = std::string("/proc/") + p->d_name;
    if (holds(proc, wanted)) {
      lastOwner = proc;
      break;
    }
  }
  ::closedir(procs);
  return lastOwner.empty() ? std::string() : programOf(lastOwner);
}

}  // namespace

Result<std::optional<UdpPortOwner>> FindUdpPortOwner(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  bool readAny = false;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    // A kernel without IPv6 has no udp6 table.
    const auto text = readWhole(table);
    if (!text) continue;
    readAny = true;
    const auto some = udpSocketInodes(*text, port);
    inodes.insert(inodes.end(), some.begin(), some.end());
  }
  if (!readAny) return fail("reading /proc/net/udp: " + std::string(std::strerror(errno)));
  if (inodes.empty()) return std::optional<UdpPortOwner>();
  return std::optional<UdpPortOwner>(UdpPortOwner{ownerOf(inodes)});
}

}  // namespace orvalis::net
