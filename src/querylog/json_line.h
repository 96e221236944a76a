// The JSON-lines form of a query log entry: one object, keys in Entry's field order,
// no blanks, "Hostname" left out when empty, lists never filled as null, and text
// escaped for safe embedding in HTML (<, >, & as \u003c, \u003e, \u0026; bytes that
// are not valid UTF-8 as \ufffd; U+2028 and U+2029 escaped).
//
// Cost: the parts that stay the same from entry to entry (the host name and the zone;
// the version and the instance) are escaped once and kept per thread with their keys,
// checked against the entry's texts by comparison; numbers are written digit pairs at
// a time; a text without a byte to escape is copied whole. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "querylog/entry.h"

namespace querylog {

// The most bytes WriteJSON writes for `e`.
size_t JSONBound(const EntryView& e);
// Writes the JSON object for `e` (without a line feed) at `out`, which has room for
// JSONBound(e) bytes; returns the end of what it wrote.
char* WriteJSON(char* out, const EntryView& e);

// Appends the JSON object for `e` (without a line feed) to `out`.
void AppendJSON(std::string& out, const EntryView& e);
void AppendJSON(std::string& out, const Entry& e);

}  // namespace querylog
