/*
 * Pins the exact text that quoting and number formatting produce, and which byte strings count as
 * UTF-8, with small tables of input and expected output.
 */
#include "base/text_forms.h"

#include <gtest/gtest.h>

namespace {

// Valid UTF-8 such as é passes through, while control bytes and the stray byte 0xff become \x
// escapes. U+2028 is valid but is still escaped.
TEST(TextForms, QuoteEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

// The switch to exponent form lies between 123456 and 1e6 for large values, and between 0.0001 and
// 0.00001 for small ones.
TEST(TextForms, FloatVerbV) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {5, "5"},           {10.5, "10.5"},     {-1.9, "-1.9"},
      {123456, "123456"}, {1e6, "1e+06"},     {2147483647, "2.147483647e+09"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e21, "1e+21"},
      {0, "0"},           {70000, "70000"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatFloatV(c.in), c.want) << c.in;
}

TEST(TextForms, FloatPlain) {
  EXPECT_EQ(base::FormatFloatPlain(5), "5");
  EXPECT_EQ(base::FormatFloatPlain(1.5), "1.5");
  EXPECT_EQ(base::FormatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(base::FormatFloatPlain(-0.25), "-0.25");
}

TEST(TextForms, ValidUTF8) {
  EXPECT_TRUE(base::ValidUTF8("plain"));
  EXPECT_TRUE(base::ValidUTF8("caf\xc3\xa9"));
  // A lead byte without its continuation byte.
  EXPECT_FALSE(base::ValidUTF8("\xc3"));
  EXPECT_FALSE(base::ValidUTF8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
