// Locations, distances and the geo provider interface.
//
// A Location is what a geo database knows about an address (or a record's address):
// country, continent, region group, region and coordinates. The Provider interface is
// how targeting, record locations and the zone reader's capability check ask a geo
// database; the one implementation is geoip2::GeoIP2.
//
// Threading: Location is a plain value. The process-wide provider is set once at
// start-up, before any zone is read or any query served, and only read afterwards,
// without a lock. Provider implementations are safe for concurrent use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "targeting/geo/ip.h"

namespace geo {

// The texts are short (a country code, a name of the continent and region group tables,
// "us-ca"), so they stay within std::string's inline buffer and copying a Location on the
// query path does not allocate.
struct Location {
  std::string Country;      // ISO 3166 code in lower case; empty when unknown
  std::string Continent;    // continent name ("north-america"); empty when unknown
  std::string RegionGroup;  // "us-west", "ru-cfd", ...; empty outside the US and Russia
  std::string Region;       // country "-" subdivision in lower case: "us-ca"
  double Latitude = 0;      // degrees, north positive
  double Longitude = 0;     // degrees, east positive
  int Netmask = 0;          // prefix length the location was found for; 0 when unknown
  // The prefix length of the database network the lookup ended in, found or not,
  // counted in the address's own bits (an IPv4 address in an IPv6 tree counts from its
  // IPv4 part): every address of that network gets this same result.
  int network_bits = 0;

  // Central angle in degrees (0..180) between this location and `other` (haversine);
  // MaxDistance() when other is null.
  double Distance(const Location* other) const;
  static constexpr double MaxDistance() { return 360; }
};

// A short text held in place: copying it copies a few words and never allocates. Longer
// texts than kCapacity bytes are not kept (the text is empty): the texts it holds are
// codes and names of fixed tables, far shorter.
class ShortText {
 public:
  static constexpr size_t kCapacity = 23;

  constexpr ShortText() = default;
  constexpr ShortText(std::string_view text) {  // NOLINT: converts like a string
    if (text.size() > kCapacity) return;
    std::copy(text.begin(), text.end(), data_);
    size_ = static_cast<uint8_t>(text.size());
  }
  constexpr ShortText(const char* text) : ShortText(std::string_view(text)) {}  // NOLINT

  constexpr std::string_view view() const { return {data_, size_}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT
  constexpr bool empty() const { return size_ == 0; }
  constexpr size_t size() const { return size_; }

  friend constexpr bool operator==(const ShortText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const ShortText& t) { return os << t.view(); }

 private:
  char data_[kCapacity] = {};
  uint8_t size_ = 0;
};

// What a country database says of an address. Trivially copied: the lookup caches hand
// out copies on every query.
struct CountryResult {
  ShortText country, continent;  // both empty when unknown
  int netmask = 0;
  int network_bits = 0;  // as Location::network_bits
};

struct ASNResult {
  std::string asn;  // "as64496"; empty with an error
  int netmask = 0;
  base::Error err;
  int network_bits = 0;  // as Location::network_bits
};

// The kinds of lookup a provider offers.
enum class Lookup { kLocation, kCountry, kASN };

// A geo database. Implementations are safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual ASNResult GetASN(const IP& ip) = 0;
  virtual CountryResult GetCountry(const IP& ip) = 0;
  virtual base::Result<Location> GetLocation(const IP& ip) = 0;
  // Whether that kind of lookup is available.
  virtual bool HasASN() = 0;
  virtual bool HasCountry() = 0;
  virtual bool HasLocation() = 0;
  // Why that kind of lookup is not available (the reason its database did not load), for
  // messages; always an error, also when the provider knows no reason. Not for the query
  // path (it may take a lock).
  virtual base::Error Unavailable(Lookup kind) {
    (void)kind;
    return base::Error::New("no database loaded");
  }
};

}  // namespace geo
