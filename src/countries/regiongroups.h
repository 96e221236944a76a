// Region groups: the regions of the United States and of Russia grouped into larger
// areas ("us-west", "ru-cfd"). Compile-time tables, read from any thread, no allocation.
#pragma once

#include <span>
#include <string_view>

namespace countries {

struct RegionGroupEntry {
  std::string_view region;  // "us-ca"
  std::string_view group;   // "us-west"
};

// The group of a region in "us-ca" form; empty when it is not in the table.
std::string_view RegionGroup(std::string_view region);

// The region group of `region` when `country` is "us" or "ru"; empty otherwise. A region
// of those two countries missing from the table is logged ("Did not find a region group
// for '%s'/'%s'") and gives the empty text.
std::string_view CountryRegionGroup(std::string_view country, std::string_view region);

// Every entry of the region group table (134), grouped by region group.
std::span<const RegionGroupEntry> RegionGroupTable();

}  // namespace countries
