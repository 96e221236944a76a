/*
 * Converts IP values to and from text, raw bytes and socket addresses, and tells loopback, private
 * and global addresses apart. ParseAddr picks the IPv4 or IPv6 parser by the first separator it
 * meets; FormatIP is the way back. A default IP is invalid, and that is what a failed conversion
 * yields. IPv4 fills the first four bytes, while a mapped IPv6 address holds it in bytes 12 to 15,
 * where the formatter and the checks look for it.
 */
#include "targeting/geo/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text_forms.h"

namespace geo {

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The decimal text of every byte value, padded to four bytes; the fourth holds the length.
struct decimalTable {
  char text[256][4];
};

// For 105 the entry is '1', '0', '5' and length 3; for 7 it is '7', two zero bytes and length 1.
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
    // All four bytes are copied whatever the length, and the next dot or field overwrites the
    // surplus. The last field can start at offset 12, so up to 16 bytes are touched.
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
    // Leading zeros are skipped, but the last digit is written even when zero: 0x0db8 gives "db8"
    // and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out[n++] = kHex[d];
      started = true;
    }
  }
  return n;
}

// Why an address text does not read; the caller names the text. `rest`, when given, is
// where the fault begins ("unexpected character at \"x\"").
base::Error AddrError(std::string_view reason, std::string_view rest = {}) {
  if (!rest.empty()) return base::Errorf("{} at {}", reason, base::Quote(rest));
  return base::Error::New(std::string(reason));
}

base::Result<IP> ParseV4(std::string_view in) {
  IP ip;
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c >= '0' && c <= '9') {
      // A lone zero is a valid field; a second digit after it is not, so "0" passes and "01"
      // fails.
      if (digits == 1 && val == 0) return AddrError("leading zero in an IPv4 field");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never exceeds 2559 and cannot overflow however long the
      // run of digits.
      if (val > 255) return AddrError("IPv4 field above 255");
    } else if (c == '.') {
      if (i == 0 || i == in.size() - 1 || in[i - 1] == '.') {
        return AddrError("empty IPv4 field", in.substr(i));
      }
      if (pos == 3) return AddrError("IPv4 address too long");
      ip.bytes[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return AddrError("unexpected character", in.substr(i));
    }
  }
  if (pos < 3) return AddrError("IPv4 address too short");
  ip.bytes[3] = static_cast<uint8_t>(val);
  ip.valid = ip.is_v4 = true;
  return ip;
}

base::Result<IP> ParseV6(std::string_view in) {
  std::string_view addr = in;
  // A zone ("%eth0") names an interface; the address is kept alone.
  if (const size_t pct = in.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == in.size()) return AddrError("empty IPv6 zone after \"%\"");
    addr = in.substr(0, pct);
  }
  // inet_pton needs a terminated string; an address text is short.
  if (addr.size() > 64) return AddrError("IPv6 address too long");
  char buf[65];
  std::memcpy(buf, addr.data(), addr.size());
  buf[addr.size()] = '\0';
  IP ip;
  // inet_pton stops at the first zero byte, so without this search "::1" followed by a zero byte
  // and more text would pass.
  if (std::memchr(addr.data(), '\0', addr.size()) != nullptr ||
      ::inet_pton(AF_INET6, buf, ip.bytes) != 1) {
    return AddrError("not a valid IPv6 address");
  }
  ip.valid = true;
  return ip;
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

// The span points into this object and must not outlive it.
std::span<const uint8_t> IP::Bytes() const { return {bytes, static_cast<size_t>(BitLen() / 8)}; }

IP IP::Masked(int bits) const {
  IP out = *this;
  if (!valid) return out;
  const int len = BitLen();
  bits = std::clamp(bits, 0, len);
  for (int i = 0; i < len / 8; ++i) {
    // With 20 bits, bytes 0 and 1 keep 8 each, byte 2 keeps 4 (0xff00 >> 4 ends in 0xf0) and later
    // bytes none. A mapped address counts from its IPv6 start, so unmap it before applying an IPv4
    // prefix length.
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
  // zero_len starts at 1, so a lone zero group is never shortened. In 2001:db8:0:0:1:0:0:1 the
  // runs at groups 2 and 5 are equally long, so the first stays and the text is 2001:db8::1:0:0:1.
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
    // The group right after "::" already has its colon. With no run, zero_start + zero_len is 0,
    // which i > 0 has ruled out.
    if (i > 0 && i != zero_start + zero_len) out[n++] = ':';
    n += FormatHex16(words[i], out + n);
  }
  return n;
}

std::string ToString(const IP& ip) {
  char buf[kMaxIPText];
  return std::string(buf, FormatIP(ip, buf));
}

base::Result<IP> ParseAddr(std::string_view text) {
  for (char c : text) {
    if (c == '.') return ParseV4(text);
    if (c == ':') return ParseV6(text);
    if (c == '%') return AddrError("no IPv6 address before the zone");
  }
  return AddrError("not an IP address");
}

IP ParseIP(std::string_view text) {
  // ParseV6 would drop the zone and succeed, so it is refused before parsing.
  if (text.find('%') != std::string_view::npos) return IP{};
  auto ip = ParseAddr(text);
  return ip.ok() ? *ip : IP{};
}

IP IPFromBytes(std::span<const uint8_t> bytes) {
  IP ip;
  if (bytes.size() == 4) {
    ip.valid = ip.is_v4 = true;
    std::memcpy(ip.bytes, bytes.data(), 4);
  } else if (bytes.size() == 16) {
    ip.valid = true;
    std::memcpy(ip.bytes, bytes.data(), 16);
  }
  return ip;
}

namespace {

// Where the four bytes of an IPv4 address start in `bytes`, also of one written as
// ::ffff:a.b.c.d; -1 for any other address. The checks below read the address in place
// rather than unmap a copy: they run for every query that carries a client subnet.
int v4Offset(const IP& ip) {
  if (!ip.valid) return -1;
  if (ip.is_v4) return 0;
  return std::memcmp(ip.bytes, kV4MappedPrefix, sizeof kV4MappedPrefix) == 0 ? 12 : -1;
}

// The first 15 bytes of an IPv6 address are zero (:: and ::1 differ in the last).
bool zeroUpTo15(const uint8_t* b) {
  uint64_t hi, lo;
  std::memcpy(&hi, b, 8);
  // The two loads cover bytes 0 to 7 and 7 to 14; byte 7 is read twice so that byte 15 stays out.
  std::memcpy(&lo, b + 7, 8);
  return (hi | lo) == 0;
}

}  // namespace

bool IsLoopback(const IP& ip) {
  if (const int v4 = v4Offset(ip); v4 >= 0) return ip.bytes[v4] == 127;
  // v4Offset gives -1 for an invalid address too, hence the second look at valid.
  return ip.valid && zeroUpTo15(ip.bytes) && ip.bytes[15] == 1;
}

bool IsGlobalUnicast(const IP& ip) {
  if (!ip.valid) return false;
  if (const int v4 = v4Offset(ip); v4 >= 0) {
    const uint8_t* b = ip.bytes + v4;
    uint32_t word;
    std::memcpy(&word, b, 4);
    const bool loopback = b[0] == 127;
    // All zeros and all ones read the same in either byte order, so the word needs no conversion.
    const bool unspecified = word == 0;
    const bool broadcast = word == 0xFFFFFFFF;
    const bool multicast = (b[0] & 0xF0) == 0xE0;
    const bool link_local = b[0] == 169 && b[1] == 254;
    return !loopback && !unspecified && !broadcast && !multicast && !link_local;
  }
  const uint8_t* b = ip.bytes;
  const bool loopback_or_unspecified = zeroUpTo15(b) && b[15] <= 1;
  const bool multicast = b[0] == 0xFF;
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return !loopback_or_unspecified && !multicast && !link_local;
}

bool IsPrivate(const IP& ip) {
  if (const int v4 = v4Offset(ip); v4 >= 0) {
    const uint8_t* b = ip.bytes + v4;
    // The mask keeps the second byte's upper half, so 172.16 to 172.31 match and 172.32 does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return ip.valid && (ip.bytes[0] & 0xFE) == 0xFC;
}

IP FromSockaddr(const sockaddr* sa, socklen_t len, uint16_t* port) {
  IP ip;
  if (sa == nullptr) return ip;
  // The address bytes are already in network order, as IP holds them, so only the port is
  // converted. The port is left untouched when no address comes out.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    ip = IPFromBytes(std::span(reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4));
    if (port) *port = ntohs(sin.sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    ip = IPFromBytes(std::span(reinterpret_cast<const uint8_t*>(&sin6.sin6_addr), 16));
    if (port) *port = ntohs(sin6.sin6_port);
  }
  return ip;
}

socklen_t ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage* out) {
  // Cleared first, so an invalid address leaves only zeros. A mapped address goes out as
  // sockaddr_in6.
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
