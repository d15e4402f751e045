// The owner of a connection's far end on Linux: the kernel's socket
// diagnostics (sock_diag over netlink) find the far socket by its four
// addresses and give the uid it was made by.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/tcp_owner.h"

namespace orvalis::net {
namespace {

// The kernel answers an exact lookup at once; this is only a backstop.
constexpr timeval kAnswerLimit{1, 0};

std::string errorText(int err) { return std::string("socket diagnostics: ") + std::strerror(err); }

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The uid that made the TCP socket whose own end is `ends`' remote end and
// whose peer is `ends`' local end.
Result<uid_t> farSocketUid(const TcpEnds& ends) {
  Descriptor nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return fail(errorText(errno));
  (void)::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerLimit, sizeof kAnswerLimit);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, no dump
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_INET;  // also finds a dual-stack socket on a v4 connection
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(ends.remotePort);
  ask.req.id.idiag_dport = htons(ends.localPort);
  std::memcpy(&ask.req.id.idiag_src[0], ends.remoteAddr.b.data(), 4);
  std::memcpy(&ask.req.id.idiag_dst[0], ends.localAddr.b.data(), 4);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(errorText(errno));
  }
  alignas(nlmsghdr) unsigned char buf[8192];
  for (;;) {
    const ssize_t got = ::recv(nl.fd, buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errorText(errno));
    }
    const auto total = static_cast<std::size_t>(got);
    const nlmsghdr* h = nullptr;
    for (std::size_t at = 0; at < total && total - at >= sizeof(nlmsghdr); at += NLMSG_ALIGN(h->nlmsg_len)) {
      h = reinterpret_cast<const nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - at) break;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return fail("socket diagnostics: short error answer");
        if (e->error == 0) continue;
        if (e->error == -ENOENT) return fail("socket diagnostics: the connection's far end is not on this machine");
        return fail(errorText(-e->error));
      }
      if (h->nlmsg_type == NLMSG_DONE) return fail("socket diagnostics: no answer");
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return fail("socket diagnostics: short answer");
      return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
    }
  }
}

}  // namespace

Result<bool> PeerIsOwnUser(const TcpEnds& ends) {
  const Result<uid_t> uid = farSocketUid(ends);
  if (!uid) return fail(uid.error());
  return *uid == ::geteuid();
}

}  // namespace orvalis::net
