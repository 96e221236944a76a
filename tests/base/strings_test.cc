#include "base/strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace base {
namespace {

// Only ASCII letters change: digits, punctuation and bytes above 127 (UTF-8 of "É")
// stay as they are.
TEST(AsciiLower, FoldsAsciiLettersOnly) {
  EXPECT_EQ(AsciiLower("WWW.Example.COM"), "www.example.com");
  EXPECT_EQ(AsciiLower("@[`{Z0-9_"), "@[`{z0-9_");
  EXPECT_EQ(AsciiLower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  std::string s = "AbC";
  AsciiLowerInPlace(s);
  EXPECT_EQ(s, "abc");
  static_assert(AsciiLower('Q') == 'q' && AsciiLower('q') == 'q' && AsciiLower('[') == '[');
}

TEST(AsciiLower, FoldedComparisons) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Zone.JSON", "zone.json", true},
      {"", "", true},
      {"a", "ab", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(HasSuffixFoldAscii("edge.JSON", ".json"));
  EXPECT_TRUE(HasSuffixFoldAscii(".json", ".json"));
  EXPECT_FALSE(HasSuffixFoldAscii("json", ".json"));
  EXPECT_FALSE(HasSuffixFoldAscii("edge.jsonx", ".json"));
}

TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  // An unknown value still gives a text, lower-cased like the rest.
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

}  // namespace
}  // namespace base
