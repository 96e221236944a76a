// Targeting options of a zone and the derivation of a client's target list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace targeting {

// Bit set; words "@", "continent", "country", "regiongroup", "region", "asn", "ip".
using TargetOptions = uint32_t;

enum : TargetOptions {
  kTargetGlobal = 1,
  kTargetContinent = 2,
  kTargetCountry = 4,
  kTargetRegionGroup = 8,
  kTargetRegion = 16,
  kTargetASN = 32,
  kTargetIP = 64,
};

constexpr TargetOptions kDefaultTargeting = kTargetGlobal | kTargetContinent | kTargetCountry;

struct ParseResult {
  TargetOptions options = 0;
  base::Error err;  // joined "unknown targeting option '%s'" errors, one per unknown word
};

// Splits at every single space; unknown words are errors, known words still count.
ParseResult ParseTargets(std::string_view text);
// The words of the set bits in table order, separated by single spaces.
std::string String(TargetOptions t);
bool NeedsLocation(TargetOptions t, bool closest);
bool NeedsCountry(TargetOptions t);
bool NeedsASN(TargetOptions t);

}  // namespace targeting
