// The UDP port owner on Windows: the system's UDP tables with each socket's
// owning process, and that process's file name.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "platform/udp_owner.h"
#include "platform/win32/text.h"

namespace orvalis::net {
namespace {

// The table of one address family, as GetExtendedUdpTable fills it; the
// size it asks for can grow between the two calls.
Result<std::vector<unsigned char>> udpTable(ULONG family) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD r = ::GetExtendedUdpTable(buf.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return fail("GetExtendedUdpTable: " + win32::ErrorText(r));
    buf.resize(size + 1024);
  }
  return fail("GetExtendedUdpTable: the table keeps growing");
}

std::string processName(DWORD pid) {
  if (pid == 0) return {};
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {};
  std::string name;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pid) {
      name = programFileName(win32::Utf8(e.szExeFile));
      break;
    }
  }
  ::CloseHandle(snap);
  return name;
}

}  // namespace

Result<std::optional<UdpPortOwner>> FindUdpPortOwner(std::uint16_t port) {
  std::optional<DWORD> owner;
  auto v4 = udpTable(AF_INET);
  if (!v4) return fail(v4.error());
  const auto* t4 = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries && !owner; ++i) {
    if (ntohs(static_cast<u_short>(t4->table[i].dwLocalPort)) == port) owner = t4->table[i].dwOwningPid;
  }
  // A system without IPv6 has no such table: what IPv4 said stands.
  if (!owner) {
    if (auto v6 = udpTable(AF_INET6)) {
      const auto* t6 = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(v6->data());
      for (DWORD i = 0; i < t6->dwNumEntries && !owner; ++i) {
        if (ntohs(static_cast<u_short>(t6->table[i].dwLocalPort)) == port) owner = t6->table[i].dwOwningPid;
      }
    }
  }
  if (!owner) return std::optional<UdpPortOwner>();
  return std::optional<UdpPortOwner>(UdpPortOwner{processName(*owner)});
}

}  // namespace orvalis::net
