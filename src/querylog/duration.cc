#include "querylog/duration.h"

#include <cstdint>

namespace querylog {

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

// Quotes a text for a duration error: printable ASCII as is (with \" and \\), every
// other byte as \xHH.
std::string QuoteText(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

base::Error Invalid(std::string_view orig) {
  return base::Error::New("bad duration " + QuoteText(orig));
}

// Beyond a signed 64-bit count of nanoseconds.
base::Error OutOfRange(std::string_view orig) {
  return base::Error::New("duration " + QuoteText(orig) + " out of range");
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // µs (micro), μs (mu)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kLimit / 10) return OutOfRange(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return OutOfRange(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Invalid(orig);

    // Unit: everything up to the next number.
    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return base::Error::New("missing unit in duration " + QuoteText(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return base::Error::New("unknown unit " + QuoteText(u) + " in duration " + QuoteText(orig));
    }
    if (v > kLimit / unit) return OutOfRange(orig);
    v *= unit;
    if (f > 0) {
      // Floating point keeps fractions of hours exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return OutOfRange(orig);
    }
    d += v;
    if (d > kLimit) return OutOfRange(orig);
  }
  if (neg) {
    // -(2^63) is the one value whose magnitude does not fit a positive int64.
    return std::chrono::nanoseconds(d == kLimit ? INT64_MIN : -static_cast<int64_t>(d));
  }
  if (d > kLimit - 1) return OutOfRange(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace querylog
