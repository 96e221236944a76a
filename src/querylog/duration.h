// Duration texts as the configuration writes them ("90s", "5m", "1h30m", "500ms",
// "1.5h", "-2m"): a sign, then one or more decimal numbers each followed by a unit
// (ns, us, µs, μs, ms, s, m, h). Errors carry the texts that operators know from the
// Go tools that share this syntax ("time: invalid duration \"x\"").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace querylog {

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace querylog
