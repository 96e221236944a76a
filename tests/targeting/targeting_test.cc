/*
 * Checks how targeting options are parsed from text, printed back, and turned into an ordered list
 * of targets for a client address or a known place. The table-driven tests run each case through
 * one function and compare the list, copied out by Targets, with the expected strings.
 * FakeProvider answers in place of the geo databases and logs its calls, so a test can pin both
 * the result and the lookups spent on it. The loop that ends the place test ties GetPlaceTargets
 * to GetTargets, so the two have to change together.
 */
#include "targeting/targeting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applog/log.h"

namespace targeting {
namespace {

// Copies each entry into a string of its own, so the result stays valid when the list was a
// temporary.
std::vector<std::string> Targets(const TargetList& l) { return {l.begin(), l.end()}; }

// The text is split at single blanks, so a doubled or leading blank and an empty text each yield
// an empty word, reported as option ''. An unknown word does not stop the parse: "@ continent
// country" still gives 1 + 2 + 4 = 7 beside its error. Several errors are joined by newlines in
// word order, and names are case-sensitive.
TEST(TargetingTest, ParseTargets) {
  const struct {
    std::string_view text;
    TargetOptions want;
    std::string_view err;
  } cases[] = {
      {"@ continent country regiongroup region asn ip", 127, ""},
      {"@", 1, ""},
      {"ip asn", kTargetIP | kTargetASN, ""},
      {"net @", kTargetNet | kTargetGlobal, ""},
      {"@ continent  country", 7, "unknown targeting option ''"},
      {"Country @", 1, "unknown targeting option 'Country'"},
      {"", 0, "unknown targeting option ''"},
      {" x country y", 4,
       "unknown targeting option ''\nunknown targeting option 'x'\nunknown targeting option 'y'"},
  };
  for (const auto& c : cases) {
    const ParseResult r = ParseTargets(c.text);
    EXPECT_EQ(r.options, c.want) << c.text;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.text;
  }
}

TEST(TargetingTest, StringRoundTrips) {
  // Zero prints as an empty text, which ParseTargets answers with an error, so the loop below has
  // to start at 1.
  EXPECT_EQ(String(0), "");
  EXPECT_EQ(String(kDefaultTargeting), "@ continent country");
  EXPECT_EQ(String(127), "@ continent country regiongroup region asn ip");
  EXPECT_EQ(String(255), "@ continent country regiongroup region asn ip net");
  // Walks the 255 non-empty combinations of eight option bits. TargetOptions must be wider than
  // eight bits, because t has to reach 256 for the loop to end.
  for (TargetOptions t = 1; t < 256; ++t) {
    const ParseResult r = ParseTargets(String(t));
    EXPECT_FALSE(r.err) << t;
    EXPECT_EQ(r.options, t);
  }
}

TEST(TargetingTest, Needs) {
  EXPECT_TRUE(NeedsLocation(kTargetRegion, false));
  EXPECT_TRUE(NeedsLocation(kTargetRegionGroup, false));
  // A true second argument calls for a location even when no option is set; the "closest" cases of
  // GeoLookupsByOptions show the same through GetTargets.
  EXPECT_TRUE(NeedsLocation(0, true));
  EXPECT_FALSE(NeedsLocation(kDefaultTargeting | kTargetASN | kTargetIP, false));
  EXPECT_TRUE(NeedsCountry(kTargetContinent));
  EXPECT_TRUE(NeedsCountry(kTargetCountry));
  EXPECT_FALSE(NeedsCountry(kTargetGlobal | kTargetRegion));
  EXPECT_TRUE(NeedsASN(kTargetASN));
  EXPECT_FALSE(NeedsASN(kDefaultTargeting));
}

// A provider with fixed answers that records which lookups were made.
// country, continent, region and ASN of a list, blank-separated.
std::string PlaceText(const TargetList& l) {
  // Unknown parts stay visible as bare separators: nothing known gives three blanks and "0", and a
  // country without a region gives two blanks before the number.
  return std::string(l.country) + " " + std::string(l.continent) + " " + std::string(l.region) +
         " " + std::to_string(l.asn);
}

// The answers are public members that a test sets before the lookup. Each lookup adds its kind and
// the address to `calls`, so the order of lookups can be compared too.
class FakeProvider : public geo::Provider {
 public:
  // The 24 differs from the other numbers on purpose of telling them apart: it does not turn up as
  // the list's netmask, while the 12 does turn up as network_bits when only the ASN is looked up.
  geo::ASNResult asn{"as64496", 24, {}, 12};
  geo::CountryResult country{"us", "north-america", 17, 20};
  // Drives both HasLocation and the outcome of GetLocation, so the two cannot disagree within a
  // test.
  bool has_city = true;
  std::vector<std::string> calls;

  geo::ASNResult GetASN(const geo::IP& ip) override {
    calls.push_back("asn " + geo::ToString(ip));
    return asn;
  }
  geo::CountryResult GetCountry(const geo::IP& ip) override {
    calls.push_back("country " + geo::ToString(ip));
    return country;
  }
  base::Result<geo::Location> GetLocation(const geo::IP& ip) override {
    calls.push_back("location " + geo::ToString(ip));
    if (!has_city) return base::Error::New("city db not active");
    geo::Location l;
    l.Country = "us";
    l.Continent = "north-america";
    l.RegionGroup = "us-west";
    l.Region = "us-ca";
    l.Latitude = 37.75;
    l.Longitude = -122.4;
    // Zero here and 22 below let a test see that the list takes netmask and network_bits from
    // separate fields.
    l.Netmask = 0;
    l.network_bits = 22;
    return l;
  }
  bool HasASN() override { return true; }
  bool HasCountry() override { return true; }
  bool HasLocation() override { return has_city; }
};

// The second target is the network address: the first 24 bits for IPv4, also when mapped into
// IPv6, and the first 48 bits for other IPv6. So 2001:db8:1:2::5 gives 2001:db8:1::. A plain IPv4
// address that equals its network is listed once, but the mapped form is listed with both texts,
// and an IPv6 network address appears twice.
TEST(TargetingTest, IPTargetsWithoutProvider) {
  const struct {
    std::string_view ip;
    std::vector<std::string> want;
  } cases[] = {
      {"192.0.2.1", {"[192.0.2.1]", "[192.0.2.0]", "@"}},
      {"192.0.2.0", {"[192.0.2.0]", "@"}},
      {"::ffff:192.0.2.55", {"[::ffff:192.0.2.55]", "[192.0.2.0]", "@"}},
      {"::ffff:192.0.2.0", {"[::ffff:192.0.2.0]", "[192.0.2.0]", "@"}},
      {"2001:db8:1:2::5", {"[2001:db8:1:2::5]", "[2001:db8:1::]", "@"}},
      {"2001:db8:1::", {"[2001:db8:1::]", "[2001:db8:1::]", "@"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       {"[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]", "[ffff:ffff:ffff::]", "@"}},
  };
  for (const auto& c : cases) {
    // Closest is requested and place and ASN options are set, yet a null provider must simply
    // leave those targets out.
    const TargetList l = GetTargets(127, geo::ParseIP(c.ip), true, nullptr);
    EXPECT_EQ(Targets(l), c.want) << c.ip;
    EXPECT_EQ(l.netmask, 0);
    EXPECT_FALSE(l.location);
  }
  EXPECT_TRUE(GetTargets(0, geo::ParseIP("192.0.2.1"), false, nullptr).empty());
}

TEST(TargetingTest, FullOrder) {
  FakeProvider p;
  // The list runs from the most specific target to the least: address, network, ASN, region,
  // region group, country, continent, then "@".
  const TargetList l = GetTargets(127, geo::ParseIP("192.0.2.55"), false, &p);
  EXPECT_EQ(Targets(l), (std::vector<std::string>{"[192.0.2.55]", "[192.0.2.0]", "as64496", "us-ca",
                                                  "us-west", "us", "north-america", "@"}));
  EXPECT_EQ(l.netmask, 0);
  EXPECT_EQ(l.network_bits, 22);  // the location's /22 over the ASN's /12
  ASSERT_TRUE(l.location);
  EXPECT_EQ(l.location->Latitude, 37.75);
  // There is no country call, because the location already carries the country and continent.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"asn 192.0.2.55", "location 192.0.2.55"}));

  // A copy is self-contained.
  TargetList copy;
  {
    // The source of the assignment is destroyed before `copy` is read, so a copy that still
    // pointed into `tmp` would be left dangling.
    const TargetList tmp = l;
    copy = tmp;
  }
  EXPECT_EQ(Targets(copy), Targets(l));
  EXPECT_EQ(copy.network_bits, 22);
  // The place the lookups found, for the query log, copied along.
  EXPECT_EQ(PlaceText(l), "us north-america us-ca 64496");
  EXPECT_EQ(PlaceText(copy), "us north-america us-ca 64496");
  // The country text must lie within the bytes of `copy` itself, which shows that copying re-aims
  // the view at the new object's storage.
  EXPECT_TRUE(copy.country.data() >= reinterpret_cast<const char*>(&copy) &&
              copy.country.data() < reinterpret_cast<const char*>(&copy + 1));
  EXPECT_EQ(copy.Join(" "), "[192.0.2.55] [192.0.2.0] as64496 us-ca us-west us north-america @");
}

// A region option or closest leads to one location lookup that also serves country and continent;
// otherwise those two come from the country database. When the location lookup fails there is no
// fallback to the country database, so only "@" remains in the case without city data.
TEST(TargetingTest, GeoLookupsByOptions) {
  const struct {
    const char* name;
    TargetOptions t;
    bool closest, has_city;
    std::vector<std::string> want, calls;
    int netmask;
    int network_bits;  // the longest database network of the lookups made
    bool location;
    std::string place;  // country, continent, region, ASN as the query log gets them
  } cases[] = {
      {"country from the country database",
       kDefaultTargeting,
       false,
       true,
       {"us", "north-america", "@"},
       {"country 192.0.2.1"},
       17,
       20,
       false,
       "us north-america  0"},
      {"closest uses the location for country and continent",
       kDefaultTargeting,
       true,
       true,
       {"us", "north-america", "@"},
       {"location 192.0.2.1"},
       0,
       22,
       true,
       "us north-america us-ca 0"},
      {"no options, closest: location still looked up",
       0,
       true,
       true,
       {},
       {"location 192.0.2.1"},
       0,
       22,
       true,
       "us north-america us-ca 0"},
      {"region without city data: no place targets",
       kDefaultTargeting | kTargetRegion,
       false,
       false,
       {"@"},
       {"location 192.0.2.1"},
       0,
       0,
       false,
       "   0"},
      {"region only",
       kTargetRegion,
       false,
       true,
       {"us-ca"},
       {"location 192.0.2.1"},
       0,
       22,
       true,
       "us north-america us-ca 0"},
      {"asn only",
       kTargetASN,
       false,
       true,
       {"as64496"},
       {"asn 192.0.2.1"},
       0,
       12,
       false,
       "   64496"},
      {"@ only: no lookups", kTargetGlobal, false, true, {"@"}, {}, 0, 0, false, "   0"},
  };
  for (const auto& c : cases) {
    // A new provider for each case keeps the calls of earlier cases out of the comparison.
    FakeProvider p;
    p.has_city = c.has_city;
    const TargetList l = GetTargets(c.t, geo::ParseIP("192.0.2.1"), c.closest, &p);
    EXPECT_EQ(Targets(l), c.want) << c.name;
    EXPECT_EQ(p.calls, c.calls) << c.name;
    EXPECT_EQ(l.netmask, c.netmask) << c.name;
    EXPECT_EQ(l.network_bits, c.network_bits) << c.name;
    EXPECT_EQ(l.location.has_value(), c.location) << c.name;
    EXPECT_EQ(PlaceText(l), c.place) << c.name;
  }
}

TEST(TargetingTest, PlaceTargets) {
  // The fields are region, region group, country and continent, with the same texts FakeProvider
  // returns, which the loop at the end of the test relies on.
  const Place california{"us-ca", "us-west", "us", "north-america"};
  const struct {
    const char* name;
    TargetOptions t;
    Place place;
    std::vector<std::string> want;
  } cases[] = {
      {"every place option", 127, california, {"us-ca", "us-west", "us", "north-america", "@"}},
      {"default options", kDefaultTargeting, california, {"us", "north-america", "@"}},
      {"no @", kTargetRegion | kTargetCountry, california, {"us-ca", "us"}},
      {"country known, region not", 127, {"", "", "gb", "europe"}, {"gb", "europe", "@"}},
      {"region group without region",
       127,
       {"", "ru-dfd", "ru", "europe"},
       {"ru-dfd", "ru", "europe", "@"}},
      {"nothing known", 127, {}, {"@"}},
      {"ip and asn produce nothing without an address", kTargetIP | kTargetASN, california, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Targets(GetPlaceTargets(c.t, c.place)), c.want) << c.name;
  }

  // A client the provider places in California (or, without region options, in the US)
  // gets the same targets behind its address and autonomous system, whatever the options.
  for (TargetOptions t = 0; t < 128; ++t) {
    FakeProvider p;
    const TargetList full = GetTargets(t, geo::ParseIP("192.0.2.55"), false, &p);
    std::vector<std::string> tail = Targets(full);
    const size_t skip = (t & kTargetIP ? 2u : 0u) + (t & kTargetASN ? 1u : 0u);
    tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(skip));
    EXPECT_EQ(Targets(GetPlaceTargets(t, california)), tail) << t;
  }
}

TEST(TargetingTest, ASNErrorsAndEmptyTexts) {
  FakeProvider p;
  // A failed ASN lookup is logged and the list is still built; empty ASN, country and continent
  // texts add no entries, which leaves "@" alone.
  p.asn = {"", 0, base::Error::New("ASN db not active"), 0};
  p.country = {"", "", 0, 0};
  std::string log;
  applog::CaptureForTest(&log);
  const TargetList l =
      GetTargets(kDefaultTargeting | kTargetASN, geo::ParseIP("10.1.2.3"), false, &p);
  // Capture writes to a local string, so it has to be switched off before that string goes away.
  applog::CaptureForTest(nullptr);
  EXPECT_EQ(Targets(l), std::vector<std::string>{"@"});
  EXPECT_NE(log.find("GetASN error: ASN db not active"), std::string::npos) << log;

  // A provider returning an ASN text along with an error still contributes the text.
  p.asn = {"as0", 24, base::Error::New("partial"), 0};
  applog::CaptureForTest(&log);
  EXPECT_EQ(Targets(GetTargets(kTargetASN, geo::ParseIP("10.1.2.3"), false, &p)),
            std::vector<std::string>{"as0"});
  applog::CaptureForTest(nullptr);
}

TEST(TargetingTest, ListCapacity) {
  TargetList l;
  const std::string long_text(TargetList::kStorageBytes + 1, 'x');
  // A text longer than the whole storage is refused outright and leaves the list unchanged, with
  // no shortened entry.
  EXPECT_FALSE(l.Append(long_text));
  EXPECT_TRUE(l.empty());
  for (size_t i = 0; i < TargetList::kMaxTargets; ++i) EXPECT_TRUE(l.Append("ab"));
  EXPECT_FALSE(l.Append("c"));
  // No slot is held back for "@": once nine entries are in, it is refused like any other target.
  EXPECT_FALSE(l.AppendGlobal());
  EXPECT_EQ(l.size(), TargetList::kMaxTargets);
  EXPECT_EQ(l.Join(","), "ab,ab,ab,ab,ab,ab,ab,ab,ab");
}

}  // namespace
}  // namespace targeting
