#include "base/json_string.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/gofmt.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go into a JSON string unchanged: printable characters other than
// the quote, the backslash and the HTML-sensitive <, > and &. DEL (0x7F) passes too.
constexpr std::array<bool, 128> MakeSafeSet() {
  std::array<bool, 128> safe{};
  for (int c = 0x20; c < 128; ++c) safe[c] = true;
  safe['"'] = false;
  safe['\\'] = false;
  safe['<'] = false;
  safe['>'] = false;
  safe['&'] = false;
  return safe;
}
constexpr std::array<bool, 128> kSafe = MakeSafeSet();

}  // namespace

char* WriteJSONString(char* out, std::string_view s) {
  *out++ = '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      if (kSafe[b]) {
        *out++ = static_cast<char>(b);
        continue;
      }
      *out++ = '\\';
      switch (b) {
        case '"':
          *out++ = '"';
          break;
        case '\\':
          *out++ = '\\';
          break;
        case '\n':
          *out++ = 'n';
          break;
        case '\r':
          *out++ = 'r';
          break;
        case '\t':
          *out++ = 't';
          break;
        default:  // other control characters and <, >, &
          *out++ = 'u';
          *out++ = '0';
          *out++ = '0';
          *out++ = kHex[b >> 4];
          *out++ = kHex[b & 0xF];
      }
      continue;
    }
    uint32_t cp = 0;
    const size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      std::memcpy(out, "\\ufffd", 6);
      out += 6;
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      std::memcpy(out, "\\u202", 5);
      out += 5;
      *out++ = kHex[cp & 0xF];
      i += n;
    } else {
      std::memcpy(out, s.data() + i, n);
      out += n;
      i += n;
    }
  }
  *out++ = '"';
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize(old + MaxJSONString(s));
  char* end = WriteJSONString(out.data() + old, s);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace base
