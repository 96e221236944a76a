/*
 * Opens the sockets the DNS listeners serve on and picks the listener kind for a network name.
 * Socket options are set before bind, where they take effect, and a failed step yields an error
 * text instead of a descriptor.
 */
#include "server/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "server/listener_internal.h"

namespace server {

namespace {

// "listen udp 127.0.0.1:53: bind: address already in use"
base::Error SysError(std::string_view op, const std::string& what) {
  return base::Errorf("listen {}: {}: {}", what, op, base::ErrnoText(errno));
}

}  // namespace

base::Result<int> BindSocket(const ListenAddr& addr, int type, bool reuseport) {
  // The low four bits hold the socket type: on x86 Linux, 0x801 (SOCK_STREAM with SOCK_NONBLOCK)
  // masks to 1.
  const bool stream = (type & 0xF) == SOCK_STREAM;  // type may carry SOCK_NONBLOCK
  const char* net = stream ? "tcp" : "udp";
  NetAddr shown("", reinterpret_cast<const sockaddr*>(&addr.ss), addr.len);
  std::string what = fmt::format("{} {}", net, shown.String());
  int fd = socket(addr.ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", what);
  int one = 1, zero = 0;
  // For TCP: rebinding while old connections linger in TIME_WAIT. A UDP socket that
  // is not part of a SO_REUSEPORT group stays exclusive.
  if (stream) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (reuseport && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
    // The error text is built before close, which may overwrite errno.
    auto err = SysError("setsockopt", what);
    close(fd);
    return err;
  }
  // Clearing the flag overrides the system default; the result is ignored, so on failure that
  // default stays.
  if (addr.ss.ss_family == AF_INET6 && addr.wildcard) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    auto err = SysError("bind", what);
    close(fd);
    return err;
  }
  if (stream && listen(fd, SOMAXCONN) != 0) {
    auto err = SysError("listen", what);
    close(fd);
    return err;
  }
  // The caller now owns the descriptor and must close it.
  return fd;
}

std::unique_ptr<Listener> NewListener(std::string address, std::string_view network,
                                      Handler& handler, fleet::Heartbeats* beats) {
  // The match is exact: any text but "tcp" gives a UDP listener.
  if (network == "tcp") return NewTcpListener(std::move(address), handler, beats);
  return NewUdpListener(std::move(address), handler, beats);
}

}  // namespace server
