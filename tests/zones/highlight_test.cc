/*
 * Feeds texts and byte offsets to HighlightBytePosition and compares the line, the column and the
 * excerpt exactly, covering offsets outside the text, tabs, carriage returns, multi-byte
 * characters and wide line numbers.
 */
#include "zones/highlight.h"

#include <gtest/gtest.h>

namespace zones {
namespace {

TEST(HighlightTest, Positions) {
  struct Case {
    std::string name;
    std::string source;
    int64_t offset;
    int64_t line, column;
    std::string excerpt;
  };
  const std::vector<Case> cases = {
      {"first_line", "{\"a\": x}", 7, 1, 7, "    1: {\"a\": x\n             ^\n"},
      {"third_line", "{\n \"a\": 1,\n \"b\": ?\n}", 18, 3, 7,
       "    2:  \"a\": 1,\n    3:  \"b\": ?\n             ^\n"},
      {"offset_past_end", "ab\ncd", 99, 2, 2, "    1: ab\n    2: cd\n        ^\n"},
      {"nothing_read", "abc", 0, 1, 0, "    1: \n       ^\n"},
      {"negative_offset", "abc", -4, 1, 0, "    1: \n       ^\n"},
      {"carriage_return_stays", "a\r\nb", 4, 2, 1, "    1: a\r\n    2: b\n       ^\n"},
      {"tab_kept_in_caret_line", "\t\tx", 3, 1, 3, "    1: \t\tx\n       \t\t^\n"},
      // The caret stands under the first byte of a multi-byte character.
      {"utf8", "\"\xc3\xa9\xc3\xa9", 5, 1, 5, "    1: \"\xc3\xa9\xc3\xa9\n         ^\n"},
      {"line_numbers_right_aligned", std::string(123456, '\n') + "x", 123457, 123457, 1,
       "123456: \n123457: x\n       ^\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HighlightPosition h = HighlightBytePosition(c.source, c.offset);
    EXPECT_EQ(h.line, c.line);
    EXPECT_EQ(h.column, c.column);
    EXPECT_EQ(h.excerpt, c.excerpt);
  }
}

}  // namespace
}  // namespace zones
