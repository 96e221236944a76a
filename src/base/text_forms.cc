/*
 * Turns raw bytes and doubles into message text. Quote walks its input with DecodeRune, which
 * yields one whole code point or reports a bad byte, and then copies the sequence or writes an
 * escape; ValidUTF8 makes the same walk and stops at the first failure. FormatFloatV takes digits
 * and exponent from ShortestDigits and lays them out itself, while FormatFloatPlain leaves the
 * layout to std::to_chars.
 */
#include "base/text_forms.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace base {

// The caller keeps i below s.size(), as the first byte is read unchecked. On a return of 0, cp may
// hold a partial value and must not be used.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum for the length rejects overlong forms: C0 80 decodes to 0, below 0x80, and so
  // fails although its bit patterns fit.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Whether a code point prints as itself in a quoted text. Above ASCII: the C1 control
// characters, the no-break and soft hyphen, the commonly met format characters and
// separators other than space, the private use area and the non-characters do not.
bool IsPrintRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xA0 || cp == 0xAD) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // Masking off the low bit and the plane catches the last two code points of every plane, such as
  // U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Shortest round-trip digits and the decimal exponent of the first digit.
void ShortestDigits(double v, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  exp10 = std::stoi(std::string(s.substr(e + 1)));
  digits.clear();
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeRune(s, i, cp);
    // Only one byte is consumed, so decoding starts afresh at the next one and a valid character
    // after a stray byte is kept.
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintRune(cp)) {
      // i has already moved past the sequence, hence i - n.
      out.append(s.substr(i - n, n));
    } else if (cp < 0x80) {
      AppendHex(out, "\\x", cp, 2);
    } else if (cp < 0x10000) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      AppendHex(out, "\\U", cp, 8);
    }
  }
  out += '"';
  return out;
}

std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero is not below 0, so the sign test further down would lose its minus.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exp10 = 0;
  ShortestDigits(std::fabs(v), digits, exp10);
  std::string out = v < 0 ? "-" : "";
  if (exp10 < -4 || exp10 >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp10 < 0) {
    out += "0.";
    // The zeros between the point and the first digit: 0.0012 has digits "12" and exp10 -3, so two
    // are added.
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
    return out;
  }
  // Digits before the point. 1200 has digits "12" and length 4, so two zeros are added; 12.5 has
  // "125" and length 2, so the point goes after "12".
  const auto int_len = static_cast<size_t>(exp10 + 1);
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

std::string FormatFloatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Room for the longest plain forms: the largest doubles have 309 integer digits, and the
  // smallest need some 325 places after the point.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace base
