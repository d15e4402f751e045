#include "platform/tcp_owner.h"

namespace orvalis::net {

Result<bool> PeerIsOwnUser(const TcpConn& conn) {
  return PeerIsOwnUser(TcpEnds{conn.LocalAddr(), conn.LocalPort(), conn.RemoteAddr(), conn.RemotePort()});
}

}  // namespace orvalis::net
