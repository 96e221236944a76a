/*
 * Computes the angle between two locations on a sphere; a missing one counts as 360, farther than
 * the 180 any real pair can reach.
 */
#include "targeting/geo/location.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace geo {

double Location::Distance(const Location* other) const {
  if (other == nullptr) return MaxDistance();
  constexpr double kRad = std::numbers::pi / 180;
  const double lat_a = Latitude * kRad, lat_b = other->Latitude * kRad;
  const double lon_a = Longitude * kRad, lon_b = other->Longitude * kRad;
  const double s_lat = std::sin((lat_b - lat_a) / 2);
  const double s_lon = std::sin((lon_b - lon_a) / 2);
  const double h = s_lat * s_lat + s_lon * s_lon * std::cos(lat_a) * std::cos(lat_b);
  // Rounding can push h just above 1 for opposite points; the clamp avoids a NaN.
  const double angle = 2 * std::atan2(std::sqrt(h), std::sqrt(std::max(0.0, 1 - h)));
  return std::fabs(angle / kRad);
}

}  // namespace geo
