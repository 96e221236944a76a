// The zone reader's JSON parser: one JSON value from the start of a text, with
// numbers as 64-bit floating point, the last of repeated members kept, a bound on
// nesting, an optional bound on the labels (the members of the top-level object's
// "data" object), and no exceptions.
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
  // Parsing stopped because "data" got more members than JsonLimits::max_labels; the
  // value is then incomplete, and `error` empty (the reader words the reason).
  bool too_many_labels = false;
};

struct JsonLimits {
  size_t max_depth = kMaxJsonDepth;
  // The most members of "data" in the top-level object; 0: no bound. Parsing stops at
  // the member past it, so a file far over the bound costs no more than one at it.
  size_t max_labels = 0;
};

JsonParse ParseJSON(std::string_view text, JsonLimits limits);
inline JsonParse ParseJSON(std::string_view text, size_t max_depth = kMaxJsonDepth) {
  return ParseJSON(text, JsonLimits{max_depth, 0});
}

}  // namespace zones
