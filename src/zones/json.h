// The zone reader's JSON parser: one JSON value from the start of a text, with
// numbers as 64-bit floating point, the last of repeated members kept, a bound on
// nesting, and no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "typeutil/typeutil.h"

namespace zones {

// Zone files are a handful of levels deep; the bound keeps recursive walks over a
// hostile document (and the text of error messages) small.
inline constexpr size_t kMaxJsonDepth = 100;

struct JsonParse {
  // A complete value was parsed.
  bool ok = false;
  typeutil::Json value;
  // Something other than white space follows the value.
  bool extra_data = false;

  // On failure: the parser's message.
  std::string error;
  // A syntax error at a known place: the number of bytes read when it was found.
  // False for input that ends too early (an empty or cut-short document).
  bool has_offset = false;
  int64_t offset = 0;
};

JsonParse ParseJSON(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace zones
