#include "targeting/geo/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace geo {

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The decimal text of every byte value, padded to four bytes; the fourth holds the length.
struct decimalTable {
  char text[256][4];
};

constexpr decimalTable MakeDecimalTable() {
  decimalTable t{};
  for (int v = 0; v < 256; ++v) {
    int n = 0;
    if (v >= 100) t.text[v][n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.text[v][n++] = static_cast<char>('0' + v / 10 % 10);
    t.text[v][n++] = static_cast<char>('0' + v % 10);
    t.text[v][3] = static_cast<char>(n);
  }
  return t;
}

constexpr decimalTable kDecimal = MakeDecimalTable();

// Writes four bytes at `out` (the text and padding) and returns the text's length: the
// caller's buffer holds kMaxIPText bytes, far more than a dotted quad needs.
size_t FormatV4(const uint8_t* b, char* out) {
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out[n++] = '.';
    std::memcpy(out + n, kDecimal.text[b[i]], 4);
    n += static_cast<size_t>(kDecimal.text[b[i]][3]);
  }
  return n;
}

size_t FormatHex16(unsigned v, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out[n++] = kHex[d];
      started = true;
    }
  }
  return n;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.valid = true;
  ip.is_v4 = true;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IP IP::V6(const uint8_t (&b)[16]) {
  IP ip;
  ip.valid = true;
  std::memcpy(ip.bytes, b, 16);
  return ip;
}

bool IP::Is4In6() const {
  return Is6() && std::memcmp(bytes, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

int IP::BitLen() const {
  if (!valid) return 0;
  return is_v4 ? 32 : 128;
}

std::span<const uint8_t> IP::Bytes() const { return {bytes, static_cast<size_t>(BitLen() / 8)}; }

IP IP::Masked(int bits) const {
  IP out = *this;
  if (!valid) return out;
  const int len = BitLen();
  bits = std::clamp(bits, 0, len);
  for (int i = 0; i < len / 8; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    out.bytes[i] = static_cast<uint8_t>(out.bytes[i] & (0xff00u >> keep));
  }
  return out;
}

bool operator==(const IP& a, const IP& b) {
  if (a.valid != b.valid) return false;
  if (!a.valid) return true;
  return a.is_v4 == b.is_v4 && std::memcmp(a.bytes, b.bytes, a.is_v4 ? 4 : 16) == 0;
}

size_t FormatIP(const IP& ip, char* out) {
  if (!ip.valid) {
    std::memcpy(out, kInvalidIPText.data(), kInvalidIPText.size());
    return kInvalidIPText.size();
  }
  if (ip.is_v4) return FormatV4(ip.bytes, out);
  if (ip.Is4In6()) {
    std::memcpy(out, "::ffff:", 7);
    return 7 + FormatV4(ip.bytes + 12, out + 7);
  }
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{ip.bytes[2 * i]} << 8) | ip.bytes[2 * i + 1];
  // The longest run of at least two zero groups is written as "::"; the first wins a tie.
  int zero_start = -1, zero_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > zero_len) {
      zero_start = i;
      zero_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  size_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out[n++] = ':';
      out[n++] = ':';
      i += zero_len - 1;
      continue;
    }
    if (i > 0 && i != zero_start + zero_len) out[n++] = ':';
    n += FormatHex16(words[i], out + n);
  }
  return n;
}

std::string ToString(const IP& ip) {
  char buf[kMaxIPText];
  return std::string(buf, FormatIP(ip, buf));
}

IP ParseIP(std::string_view text) {
  // inet_pton wants a terminated string; nothing longer than the longest form can be valid
  // ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is 45 bytes).
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf) return IP{};
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (text.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buf, ip.bytes) != 1) return IP{};
    ip.valid = true;
    return ip;
  }
  if (inet_pton(AF_INET, buf, ip.bytes) != 1) return IP{};
  ip.valid = true;
  ip.is_v4 = true;
  return ip;
}

IP FromSockaddr(const sockaddr* sa, socklen_t len, uint16_t* port) {
  IP ip;
  if (sa == nullptr) return ip;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::memcpy(ip.bytes, &sin.sin_addr, 4);
    ip.valid = ip.is_v4 = true;
    if (port) *port = ntohs(sin.sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::memcpy(ip.bytes, &sin6.sin6_addr, 16);
    ip.valid = true;
    if (port) *port = ntohs(sin6.sin6_port);
  }
  return ip;
}

socklen_t ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (!ip.valid) return 0;
  if (ip.is_v4) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr, ip.bytes, 4);
    std::memcpy(out, &sin, sizeof sin);
    return sizeof sin;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  std::memcpy(&sin6.sin6_addr, ip.bytes, 16);
  std::memcpy(out, &sin6, sizeof sin6);
  return sizeof sin6;
}

}  // namespace geo
