// The text forms of values in the server's messages: quoted texts ("%q") and 64-bit
// floating-point numbers ("%v", and the plain decimal form without exponent), with the
// UTF-8 decoding the quoting rests on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// `s` between double quotes. Printable characters stand as they are; the escapes are
// \" \\ \a \b \f \n \r \t \v, \xHH (two lower-case hex digits) for each byte that is
// not valid UTF-8 and for the other ASCII control characters, \uHHHH for other
// non-printable code points below U+10000 and \UHHHHHHHH above.
std::string Quote(std::string_view s);

// "%v" of a number: the shortest digits that read back as the same double, in exponent
// form (one digit, "." and the rest, "e", a sign and at least two exponent digits) when
// the decimal exponent is below -4 or at least 6, else as a plain decimal; NaN, +Inf and
// -Inf by name (10.5 -> "10.5", 123456 -> "123456", 1e6 -> "1e+06",
// 2147483647 -> "2.147483647e+09").
std::string FormatFloatV(double v);

// The shortest digits that read back as the same double, written out as a decimal
// without exponent: 5 -> "5", 1.5 -> "1.5", 1e21 -> "1000000000000000000000".
std::string FormatFloatPlain(double v);

// Decodes the UTF-8 sequence at s[i] into `cp`; returns its length (1 to 4), or 0 when the
// bytes there are not valid UTF-8 (truncated, overlong, surrogate, above U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

// True when `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace base
