// The JSON-lines form of a query log entry: one object, keys in Entry's field order,
// no blanks, "Hostname" left out when empty, lists never filled as null, and text
// escaped for safe embedding in HTML (<, >, & as \u003c, \u003e, \u0026; bytes that
// are not valid UTF-8 as \ufffd; U+2028 and U+2029 escaped).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "querylog/entry.h"

namespace querylog {

// Appends the JSON object for `e` (without a line feed) to `out`.
void AppendJSON(std::string& out, const Entry& e);

}  // namespace querylog
