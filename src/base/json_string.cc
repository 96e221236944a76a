#include "base/json_string.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/text_forms.h"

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

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// A word whose byte k has its high bit set when byte k of `w` is zero. Borrows only move
// towards higher bytes, so the lowest flagged byte is always a true one.
constexpr uint64_t zeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// A word whose lowest flagged byte is the first of the eight bytes of `w` (in memory
// order, little-endian) that kSafe does not pass: 0 when all eight go out unchanged.
constexpr uint64_t unsafeBytes(uint64_t w) {
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;  // below 0x20
  return control | (w & kHighs) | zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) |
         zeroBytes(w ^ (kOnes * '<')) | zeroBytes(w ^ (kOnes * '>')) | zeroBytes(w ^ (kOnes * '&'));
}

// Copies `s` to `out` a word at a time (the last word overlapping the ones before; a
// text shorter than a word in pieces; no byte beyond `s` is read) and says whether
// every byte of it goes out unchanged. Without a byte that kSafe does not pass,
// unsafeBytes flags nothing: only such a byte starts a borrow. `out` has room for the
// text whatever the answer.
bool copyIfSafe(char* out, std::string_view s) {
  const char* d = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    uint64_t flagged = 0, w;
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, d + i, 8);
      std::memcpy(out + i, &w, 8);
      flagged |= unsafeBytes(w);
    }
    std::memcpy(&w, d + n - 8, 8);
    std::memcpy(out + n - 8, &w, 8);
    return (flagged | unsafeBytes(w)) == 0;
  }
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + n - 4, 4);
    std::memcpy(out, &lo, 4);
    std::memcpy(out + n - 4, &hi, 4);
    return unsafeBytes(lo | static_cast<uint64_t>(hi) << 32) == 0;
  }
  if (n == 0) return true;
  // One to three bytes: the first, the middle and the last, in a word of plain bytes.
  const auto first = static_cast<uint8_t>(d[0]), middle = static_cast<uint8_t>(d[n / 2]),
             last = static_cast<uint8_t>(d[n - 1]);
  out[0] = static_cast<char>(first);
  out[n / 2] = static_cast<char>(middle);
  out[n - 1] = static_cast<char>(last);
  const uint64_t w = (kOnes * 'a' & ~uint64_t{0xFFFFFF}) | first |
                     static_cast<uint64_t>(middle) << 8 | static_cast<uint64_t>(last) << 16;
  return unsafeBytes(w) == 0;
}

}  // namespace

char* WriteJSONString(char* out, std::string_view s) {
  *out++ = '"';
  if constexpr (std::endian::native == std::endian::little) {
    // The usual text (a name, an address, a code) has nothing to escape: copied as it
    // is looked at. Otherwise the copy is written over below.
    if (copyIfSafe(out, s)) {
      out += s.size();
      *out++ = '"';
      return out;
    }
  }
  size_t i = 0;
  while (i < s.size()) {
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes at a time while they all pass unchanged. The output has room for six
      // bytes per input byte left, so a whole word may be stored even when only the safe
      // bytes before the first other one count.
      if (s.size() - i >= 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        std::memcpy(out, &w, 8);
        const uint64_t unsafe = unsafeBytes(w);
        const size_t safe = unsafe == 0 ? 8 : static_cast<size_t>(std::countr_zero(unsafe)) / 8;
        out += safe;
        i += safe;
        if (safe == 8) continue;
      }
    }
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
