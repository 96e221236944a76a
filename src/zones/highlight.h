// Where a byte offset lies in a text, for error messages about zone files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zones {

struct HighlightPosition {
  int64_t line = 1;    // counted from 1
  int64_t column = 0;  // bytes of the current line read up to the offset
  // The previous line (when there is one) and the current line up to the offset, each
  // as "%5d: %s\n", then a caret line marking the last byte read.
  std::string excerpt;
};

// Reads at most `offset` bytes of `source` (stopping early at its end): the line and
// column of the last byte read and an excerpt around it. Lines are separated by "\n";
// a "\r" stays part of a line's text.
HighlightPosition HighlightBytePosition(std::string_view source, int64_t offset);

}  // namespace zones
