// Locations, distances and the geo provider interface.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace geo {

// An IPv4 or IPv6 address value. IPv4 is kept as 4 bytes (is_v4), IPv6 as 16.
struct IP {
  bool valid = false;
  bool is_v4 = false;
  uint8_t bytes[16] = {};
};

struct Location {
  std::string Country;      // lower-case ISO code
  std::string Continent;    // continent name
  std::string RegionGroup;  // us-west, ru-cfd, ...
  std::string Region;       // us-ca
  double Latitude = 0;
  double Longitude = 0;
  int Netmask = 0;

  // Central angle in degrees (0..180) to `other`; 360 when other is null.
  double Distance(const Location* other) const;
  static constexpr double MaxDistance() { return 360; }
};

struct CountryResult {
  std::string country, continent;
  int netmask = 0;
};

struct ASNResult {
  std::string asn;  // "as64496"
  int netmask = 0;
  base::Error err;
};

// A geo database. Implementations are safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual ASNResult GetASN(const IP& ip) = 0;
  virtual CountryResult GetCountry(const IP& ip) = 0;
  virtual base::Result<Location> GetLocation(const IP& ip) = 0;
  // Whether the data is available (and an error, none in practice).
  virtual bool HasASN() = 0;
  virtual bool HasCountry() = 0;
  virtual bool HasLocation() = 0;
};

// The process-wide provider: set once at start-up before zones are read, then only read.
Provider* GetProvider();
void SetProvider(std::shared_ptr<Provider> p);

}  // namespace geo
