// Codes written for people: grouped by continent, a whole continent said in one word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coverage/coverage.h"

namespace coverage {

// Whether two clients get the same: the same kind and, for an answer, the same label.
bool SameOutcome(const Outcome& a, const Outcome& b);

CodeLayout LayoutOf(std::span<const Code> codes);

// The codes i for which `pick(i)` holds, grouped by continent in the order of the
// continent codes: "asia (all); europe: de fr; north-america: all but us". A continent
// lists its own code and its countries ("all" when every one is picked, "all but ..."
// when more than half are); a region group or region is listed only when its outcome
// differs from its country's, since otherwise it goes with its country.
std::string GroupByContinent(std::span<const Code> codes, const CodeLayout& layout,
                             std::span<const Outcome> outcomes,
                             const std::function<bool(size_t)>& pick);

}  // namespace coverage
