// Text forms that the server's messages share with their original Go formats:
// "%q" quoting and "%v" of 64-bit floating-point numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// A double-quoted text with Go-style escapes (strconv.Quote): \" \\ \a \b \f \n \r \t \v,
// \xHH for bytes that are not valid UTF-8 and for other control characters,
// \uHHHH / \UHHHHHHHH for non-printable code points.
std::string Quote(std::string_view s);

// "%v" of a float64 as Go prints it: the shortest digits that read back the same, in
// exponent form when the decimal exponent is below -4 or at least 6
// (10.5 -> "10.5", 123456 -> "123456", 1e6 -> "1e+06", 2147483647 -> "2.147483647e+09").
std::string FormatFloatV(double v);

// Shortest decimal form without exponent (Go strconv.FormatFloat(v, 'f', -1, 64)):
// 5 -> "5", 1.5 -> "1.5", 1e21 -> "1000000000000000000000".
std::string FormatFloatPlain(double v);

// Decodes the UTF-8 sequence at s[i] into `cp`; returns its length (1 to 4), or 0 when the
// bytes there are not valid UTF-8 (truncated, overlong, surrogate, above U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

// True when `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace base
