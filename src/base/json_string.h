// JSON string literals in the one form the server writes everywhere: \" \\ \n \r \t,
// the other control characters and the HTML-sensitive <, > and & as \u00XX (lower-case
// hex), U+2028 and U+2029 escaped, every byte that is not valid UTF-8 as \ufffd, and
// everything else as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// The most bytes WriteJSONString writes for `s`: every byte as a six-byte escape, and
// the quotes.
constexpr size_t MaxJSONString(std::string_view s) { return 6 * s.size() + 2; }
// Writes `s` as a quoted JSON string at `out`, which has room for MaxJSONString(s)
// bytes; returns the end of what it wrote. For encoders that size their output once.
char* WriteJSONString(char* out, std::string_view s);

}  // namespace base
