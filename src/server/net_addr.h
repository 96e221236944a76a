// Socket addresses of the DNS listeners: the local and remote ends of a query.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace server {

// An IP socket address together with the network it belongs to ("udp" or "tcp").
// Cheap to copy; formatting allocates only when asked for.
class NetAddr {
 public:
  NetAddr() = default;
  NetAddr(std::string_view network, const sockaddr* sa, socklen_t len);
  // The same as assigning NetAddr(network, sa, len), without the temporary: only the
  // address's own bytes are copied.
  void Assign(std::string_view network, const sockaddr* sa, socklen_t len);

  std::string_view Network() const { return network_; }
  // The address as the kernel gave it (an IPv4 peer of a dual-stack socket is v4-mapped).
  const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t SockLen() const { return len_; }

  // False for an empty (default-constructed) address.
  bool Valid() const { return family() == AF_INET || family() == AF_INET6; }
  // True for IPv4 and v4-mapped IPv6 addresses.
  bool Is4() const;
  // The IP in 4 bytes (IPv4, also when v4-mapped) or 16 bytes; empty when not valid.
  std::span<const uint8_t> IP() const;
  uint16_t Port() const;
  // "192.0.2.1" / "2001:db8::1" (v4-mapped addresses print as IPv4); "" when not valid.
  std::string IPString() const;
  // "192.0.2.1:53" / "[2001:db8::1]:53".
  std::string String() const;

 private:
  sa_family_t family() const { return ss_.ss_family; }

  std::string_view network_;
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// A listen address "host:port" or "[host]:port" resolved for binding. An empty host
// means every address (dual-stack when the system has IPv6).
struct ListenAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = false;
};
base::Result<ListenAddr> ResolveListenAddr(std::string_view address);

}  // namespace server
