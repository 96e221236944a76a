#include "base/json_string.h"

#include <array>
#include <cstdint>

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

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and <, >, &
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[cp & 0xF];
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

}  // namespace base
