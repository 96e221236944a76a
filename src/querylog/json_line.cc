#include "querylog/json_line.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace querylog {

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

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4 bytes, lead byte >= 0x80),
// or 0 when it is not valid (overlong, surrogate, above U+10FFFF, truncated).
size_t ValidSequence(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t n;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendInt(std::string& out, int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

void AppendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t k = 0; k < list->size(); ++k) {
    if (k > 0) out += ',';
    AppendJSONString(out, (*list)[k]);
  }
  out += ']';
}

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
    const size_t n = ValidSequence(s, i, cp);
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

void AppendJSON(std::string& out, const Entry& e) {
  out += "{\"Time\":";
  AppendInt(out, e.Time);
  if (!e.Hostname.empty()) {
    out += ",\"Hostname\":";
    AppendJSONString(out, e.Hostname);
  }
  out += ",\"Origin\":";
  AppendJSONString(out, e.Origin);
  out += ",\"Name\":";
  AppendJSONString(out, e.Name);
  out += ",\"Qtype\":";
  AppendInt(out, e.Qtype);
  out += ",\"Rcode\":";
  AppendInt(out, e.Rcode);
  out += ",\"Answers\":";
  AppendInt(out, e.AnswerCount);
  out += ",\"Targets\":";
  AppendList(out, e.Targets);
  out += ",\"AnswerData\":";
  AppendList(out, e.AnswerData);
  out += ",\"LabelName\":";
  AppendJSONString(out, e.LabelName);
  out += ",\"RemoteAddr\":";
  AppendJSONString(out, e.RemoteAddr);
  out += ",\"ClientAddr\":";
  AppendJSONString(out, e.ClientAddr);
  out += e.HasECS ? ",\"HasECS\":true" : ",\"HasECS\":false";
  out += e.IsTCP ? ",\"IsTCP\":true" : ",\"IsTCP\":false";
  out += ",\"Version\":";
  AppendJSONString(out, e.Version);
  out += '}';
}

}  // namespace querylog
