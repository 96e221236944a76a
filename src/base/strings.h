// Small text helpers used across the project: ASCII case folding and the operating
// system's text for an errno value.
//
// DNS names, zone and file names, configuration keys and record types are matched
// without regard to ASCII case only; nothing here looks at the locale. Every function
// is safe to call from any thread; only the ones returning std::string allocate.
#pragma once

#include <string>
#include <string_view>

namespace base {

// 'A' to 'Z' become 'a' to 'z'; every other byte stays as it is.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// A copy of `s` with AsciiLower applied to every byte.
std::string AsciiLower(std::string_view s);
// AsciiLower applied to every byte of `s`, in place.
void AsciiLowerInPlace(std::string& s);
// True when `a` and `b` have the same length and the same bytes after AsciiLower.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// True when `s` ends in `suffix` without regard to ASCII case.
bool HasSuffixFoldAscii(std::string_view s, std::string_view suffix);

// The operating system's message for an errno value with its first letter lower-cased,
// the form our messages use: "open /etc/x: no such file or directory".
std::string ErrnoText(int err);

}  // namespace base
