// Lenient conversions of JSON values, shared by the zone reader and the health
// references. JSON numbers count as 64-bit floating point, whatever form the parser
// kept them in.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace typeutil {

using Json = nlohmann::json;

// "null", "boolean", "number", "object", "array", "string" (or "invalid"/"binary"/"discarded").
std::string JSONType(const Json& v);

// "%v" of a value: <nil>, true/false, numbers as base::FormatFloatV writes them, texts
// as they are, arrays as [a b], objects as {a:1 b:2} (members in name order).
std::string FormatV(const Json& v);

// A number as a 64-bit float.
double Number(const Json& v);

// boolean: itself; number: above 0; text: "true" or "1"; else
// "can't convert %v (%s) to bool".
base::Result<bool> Bool(const Json& v);
// text: itself; number: shortest decimal without exponent; else
// "can't convert %v (%s) to string".
base::Result<std::string> String(const Json& v);
// number: truncated toward zero (clamped to 32 bits); text: decimal with optional sign
// within 32 bits, else "can't convert %q to integer: %w" where the reason is "not a
// decimal integer" or "out of the 32-bit range"; else "can't convert %v (%s) to integer".
base::Result<int32_t> Int(const Json& v);

}  // namespace typeutil
