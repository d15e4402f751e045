// The owner of a connection's far end on Windows: the system's TCP table
// gives the process that holds the far socket, and that process's token
// its user. A process that cannot be opened, or whose token cannot be read,
// cannot be told apart from another user's.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "platform/tcp_owner.h"
#include "platform/win32/process_user.h"
#include "platform/win32/text.h"

namespace orvalis::net {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
};

// The IPv4 connections with their owners; the size it asks for can grow
// between the two calls.
Result<std::vector<unsigned char>> tcpTable() {
  std::vector<unsigned char> buf(32 * 1024);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return fail("GetExtendedTcpTable: " + orvalis::win32::ErrorText(r));
    buf.resize(size + 4096);
  }
  return fail("GetExtendedTcpTable: the table keeps growing");
}

DWORD addressOf(IPv4 a) {
  DWORD v;
  std::memcpy(&v, a.b.data(), 4);
  return v;
}

// The user SID of a process's token, or the failure's text.
Result<std::vector<unsigned char>> tokenUser(HANDLE process) {
  Handle token;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token.h)) {
    return fail("cannot read the token of its process: " + orvalis::win32::ErrorText(::GetLastError()));
  }
  DWORD size = 0;
  (void)::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : sizeof(TOKEN_USER));
  if (!::GetTokenInformation(token.h, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &size)) {
    return fail("cannot read the token of its process: " + orvalis::win32::ErrorText(::GetLastError()));
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const DWORD length = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

// The owning process of the row whose own end is `local` and whose peer is
// `remote`; none when there is no such row.
std::optional<DWORD> ownerOf(const MIB_TCPTABLE_OWNER_PID& t, IPv4 localAddr, std::uint16_t localPort,
                             IPv4 remoteAddr, std::uint16_t remotePort) {
  for (DWORD i = 0; i < t.dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = t.table[i];
    if (row.dwLocalAddr == addressOf(localAddr) && ntohs(static_cast<u_short>(row.dwLocalPort)) == localPort &&
        row.dwRemoteAddr == addressOf(remoteAddr) && ntohs(static_cast<u_short>(row.dwRemotePort)) == remotePort) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace win32 {

Result<bool> ProcessIsOwnUser(unsigned long pid) {
  Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!process.h) {
    return fail("cannot open process " + std::to_string(pid) + ": " + orvalis::win32::ErrorText(::GetLastError()));
  }
  const auto theirs = tokenUser(process.h);
  if (!theirs) return fail(theirs.error());
  const auto ours = tokenUser(::GetCurrentProcess());
  if (!ours) return fail(ours.error());
  return ::EqualSid(const_cast<unsigned char*>(theirs->data()), const_cast<unsigned char*>(ours->data())) != 0;
}

}  // namespace win32

Result<bool> PeerIsOwnUser(const TcpEnds& ends) {
  const auto table = tcpTable();
  if (!table) return fail(table.error());
  const auto& t = *reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  // The far socket: its own end is our remote end, its peer our local end.
  const std::optional<DWORD> pid = ownerOf(t, ends.remoteAddr, ends.remotePort, ends.localAddr, ends.localPort);
  if (!pid) return fail("the connection's far end is not in the TCP table");
  // Windows names the owning process of every connected socket; Wine names
  // none (0) for the sockets its server holds, a Linux program's among them.
  // There the system cannot tell one user's programs from another's, and a
  // join is not refused for it.
  if (*pid == 0) return true;
  return win32::ProcessIsOwnUser(*pid);
}

}  // namespace orvalis::net
