// IP address values as the targeting code sees them, with their text forms.
//
// An IP is IPv4 (4 bytes, is_v4) or IPv6 (16 bytes); an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) stays IPv6 unless Unmap() is asked for. The text form is the one
// clients and zone files see: dotted decimal for IPv4, RFC 5952 for IPv6 (lower-case
// hex, the longest run of two or more zero groups shortened to "::", the first one on
// a tie, and "::ffff:a.b.c.d" for IPv4-mapped addresses). Nothing here allocates
// except ToString; every function is safe to call from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace geo {

struct IP {
  bool valid = false;
  bool is_v4 = false;
  uint8_t bytes[16] = {};  // IPv4 uses the first 4

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const uint8_t (&b)[16]);

  bool Is4() const { return valid && is_v4; }
  bool Is6() const { return valid && !is_v4; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped address; any other address unchanged.
  IP Unmap() const;
  // 32 for IPv4, 128 for IPv6, 0 when invalid.
  int BitLen() const;
  // The address bytes: 4 for IPv4, 16 for IPv6, none when invalid.
  std::span<const uint8_t> Bytes() const;
  // The network address: the first `bits` bits kept, the rest zero (clamped to BitLen).
  IP Masked(int bits) const;

  // Same family (an IPv4-mapped address differs from its IPv4 address) and same bytes.
  friend bool operator==(const IP& a, const IP& b);
};

// Longest text FormatIP writes: a full IPv6 address has 8 groups of 4 digits and 7 colons.
inline constexpr size_t kMaxIPText = 39;
// What an invalid address prints as.
inline constexpr std::string_view kInvalidIPText = "invalid IP";

// Writes the text form of `ip` into `out` (which must hold kMaxIPText bytes) and returns
// the number of bytes written. An invalid address gives "invalid IP".
size_t FormatIP(const IP& ip, char* out);
std::string ToString(const IP& ip);

// Parses "192.0.2.1" (no leading zeros) or an IPv6 text (with "::" and an optional
// trailing dotted IPv4 part, "::ffff:192.0.2.1" giving an IPv4-mapped address). An IPv6
// zone ("fe80::1%eth0") names an interface: it is accepted and dropped. An error says
// what is wrong, for the authors of zone files, without repeating the text (the caller
// names it): "IPv4 address too short", "unexpected character at \"x\"".
base::Result<IP> ParseAddr(std::string_view text);
// ParseAddr without the error and without zones: an IPv6 zone, like anything else
// ParseAddr refuses, gives an invalid IP.
IP ParseIP(std::string_view text);

// The address held in network order in `bytes`: 4 bytes are IPv4, 16 IPv6 (also when
// IPv4-mapped); any other length gives an invalid IP.
IP IPFromBytes(std::span<const uint8_t> bytes);

// The checks below look at IPv4-mapped addresses as at their IPv4 address; an invalid
// IP is none of these.
// 127.0.0.0/8 or ::1.
bool IsLoopback(const IP& ip);
// A unicast address that routes beyond the host and its link: not unspecified, loopback,
// multicast (which covers link- and interface-local multicast), link-local unicast
// (169.254.0.0/16, fe80::/10) or the IPv4 broadcast address. Private ranges count.
bool IsGlobalUnicast(const IP& ip);
// The private ranges: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
bool IsPrivate(const IP& ip);

// The address of an AF_INET or AF_INET6 socket address (IPv6 stays 16 bytes, also when
// IPv4-mapped); `port`, when given, receives the port in host order. Any other family,
// or a length too short for the family, gives an invalid IP.
IP FromSockaddr(const sockaddr* sa, socklen_t len, uint16_t* port = nullptr);

// Fills `out` with the socket address of `ip` and `port`: sockaddr_in for IPv4,
// sockaddr_in6 for IPv6. Returns the length used, 0 when the IP is invalid.
socklen_t ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage* out);

}  // namespace geo
