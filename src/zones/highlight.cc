#include "zones/highlight.h"

#include <fmt/format.h>

namespace zones {

HighlightPosition HighlightBytePosition(std::string_view source, int64_t offset) {
  HighlightPosition out;
  const size_t n = offset <= 0 ? 0 : std::min(source.size(), static_cast<size_t>(offset));
  size_t line_start = 0;
  size_t prev_start = 0;
  bool has_prev = false;
  for (size_t i = 0; i < n; ++i) {
    if (source[i] == '\n') {
      prev_start = line_start;
      has_prev = true;
      line_start = i + 1;
      ++out.line;
    }
  }
  const std::string_view current = source.substr(line_start, n - line_start);
  out.column = static_cast<int64_t>(current.size());

  if (out.line > 1 && has_prev) {
    // The previous line without its "\n".
    const std::string_view prev = source.substr(prev_start, line_start - 1 - prev_start);
    out.excerpt += fmt::format("{:5d}: {}\n", out.line - 1, prev);
  }
  out.excerpt += fmt::format("{:5d}: {}\n", out.line, current);

  // The caret sits under the last byte read. Tabs are repeated so that it lines up in
  // a terminal, and UTF-8 continuation bytes take no place of their own.
  std::string indent(7, ' ');  // the width of "%5d: "
  if (!current.empty()) {
    for (size_t i = 0; i + 1 < current.size(); ++i) {
      const auto b = static_cast<unsigned char>(current[i]);
      if ((b & 0xC0) == 0x80) continue;
      indent += b == '\t' ? '\t' : ' ';
    }
    // When the last byte read continues a multi-byte character, the caret belongs under
    // that character's first byte, which has already been given its place.
    size_t last = current.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(current[last]) & 0xC0) == 0x80) --last;
    if (last + 1 < current.size() && !indent.empty() && indent.size() > 7) indent.pop_back();
  }
  out.excerpt += indent;
  out.excerpt += "^\n";
  return out;
}

}  // namespace zones
