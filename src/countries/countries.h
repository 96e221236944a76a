// The fixed geographic vocabulary: country code to continent name, and (regiongroups.h)
// region to region group. These names are the target suffixes zone files use.
//
// The tables are compile-time constants, so they exist before anything runs and are
// read from any thread without locks. Lookups take string_views and never allocate.
#pragma once

#include <span>
#include <string_view>

namespace countries {

struct ContinentEntry {
  std::string_view country;    // lower-case ISO code, "de"
  std::string_view continent;  // "europe"
};

// The continent of a lower-case country code; empty when the code is not in the table.
std::string_view CountryContinent(std::string_view country);

// Every entry of the continent table (254), grouped by continent.
std::span<const ContinentEntry> ContinentTable();

}  // namespace countries
