// Duration texts as the configuration writes them ("90s", "5m", "1h30m", "500ms",
// "1.5h", "-2m"): a sign, then one or more decimal numbers each followed by a unit
// (ns, us, µs, μs, ms, s, m, h); "0" alone needs no unit. The sum must fit a signed
// 64-bit count of nanoseconds (about 292 years either way). Errors quote the text (printable ASCII
// as it is with
// \" and \\, other bytes as \xHH): bad duration "x", missing unit in duration "10",
// unknown unit "x" in duration "10x", duration "3000000h" out of range.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace querylog {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace querylog
