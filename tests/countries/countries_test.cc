/*
 * Checks the country-to-continent and region-to-group tables against their lookup functions. The
 * table tests walk every entry, look it up again and compare totals, so an entry added, lost or
 * moved shows up as a changed count. The case tables cover the inputs that have no answer, which
 * give an empty string, and which of those also write a log line.
 */
#include "countries/countries.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "applog/log.h"
#include "countries/regiongroups.h"

namespace countries {
namespace {

TEST(CountriesTest, ContinentTableSizes) {
  std::map<std::string_view, int> per_continent;
  std::set<std::string_view> codes;
  for (const ContinentEntry& e : ContinentTable()) {
    ++per_continent[e.continent];
    codes.insert(e.country);
    EXPECT_EQ(CountryContinent(e.country), e.continent) << e.country;
  }
  // The set drops duplicates while the map counts every entry. The counts wanted below also add up
  // to 254, so together the two checks prove that no country is listed twice.
  EXPECT_EQ(codes.size(), 254u);
  const std::map<std::string_view, int> want = {
      {"africa", 58},  {"antarctica", 5},     {"asia", 51},          {"europe", 56},
      {"oceania", 28}, {"north-america", 42}, {"south-america", 14},
  };
  EXPECT_EQ(per_continent, want);
}

// Only two lower-case letters can match: wrong lengths, upper case and bytes outside a to z give
// an empty string. '{' is the character right after 'z', so it tests the edge of the range.
TEST(CountriesTest, CountryContinent) {
  const struct {
    std::string_view code, want;
  } cases[] = {
      {"eu", "europe"},
      {"ru", "europe"},
      {"tr", "europe"},
      {"ap", "asia"},
      {"an", "north-america"},
      {"fx", "europe"},
      {"us", "north-america"},
      {"br", "south-america"},
      {"aq", "antarctica"},
      {"zw", "africa"},
      {"nz", "oceania"},
      {"zz", ""},
      {"", ""},
      {"u", ""},
      {"usa", ""},
      {"US", ""},
      {"u\xff", ""},
      {"{a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CountryContinent(c.code), c.want) << c.code;
}

TEST(CountriesTest, RegionGroupTableSizes) {
  std::map<std::string_view, int> per_group;
  std::set<std::string_view> regions;
  for (const RegionGroupEntry& e : RegionGroupTable()) {
    ++per_group[e.group];
    regions.insert(e.region);
    EXPECT_EQ(RegionGroup(e.region), e.group) << e.region;
  }
  // The same cross-check as for countries: the group counts below add up to 134, so no region
  // appears twice.
  EXPECT_EQ(regions.size(), 134u);
  const std::map<std::string_view, int> want = {
      {"us-west", 13}, {"us-central", 14}, {"us-east", 24}, {"ru-dfd", 11},
      {"ru-kfd", 7},   {"ru-pfd", 14},     {"ru-sfd", 10},  {"ru-tfd", 18},
      {"ru-ufd", 6},   {"ru-vfd", 11},     {"ru-yfd", 6},
  };
  EXPECT_EQ(per_group, want);
}

// A miss is logged only for us and ru, the countries whose regions are grouped. The country
// decides first: de with us-ca finds nothing and stays silent, although us-ca has a group.
TEST(CountriesTest, CountryRegionGroup) {
  const struct {
    std::string_view country, region, want;
    bool logged;
  } cases[] = {
      {"us", "us-ca", "us-west", false}, {"us", "us-tx", "us-central", false},
      {"us", "us-ny", "us-east", false}, {"ru", "ru-mow", "ru-tfd", false},
      {"ru", "ru-al", "ru-sfd", false},  {"us", "us-pr", "", true},
      {"ru", "ru-xx", "", true},         {"ca", "ca-on", "", false},
      {"de", "us-ca", "", false},        {"US", "us-ca", "", false},
  };
  for (const auto& c : cases) {
    std::string log;
    applog::CaptureForTest(&log);
    EXPECT_EQ(CountryRegionGroup(c.country, c.region), c.want) << c.region;
    // Ends the capture before the checks, and before this pass's string goes out of scope.
    applog::CaptureForTest(nullptr);
    const std::string msg = "Did not find a region group for '" + std::string(c.country) + "'/'" +
                            std::string(c.region) + "'";
    if (c.logged) {
      EXPECT_NE(log.find(msg), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "") << c.region;
    }
  }
}

}  // namespace
}  // namespace countries
