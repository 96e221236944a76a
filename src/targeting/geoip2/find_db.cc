/*
 * Chooses the database directory: the configured one unchecked, otherwise the first standard path
 * that exists.
 */
#include "targeting/geoip2/find_db.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace geoip2 {

std::string FindDB() {
  static constexpr std::array<const char*, 5> kDirs = {
      "/usr/share/GeoIP/", "/usr/share/local/GeoIP/", "/usr/local/share/GeoIP/",
      "/opt/local/share/GeoIP/", "/opt/homebrew/var/GeoIP"};
  for (const char* d : kDirs) {
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be checked counts as missing.
    if (std::filesystem::exists(d, ec)) return d;
  }
  return "";
}

std::string DatabaseDirectory(std::string_view configured) {
  return configured.empty() ? FindDB() : std::string(configured);
}

}  // namespace geoip2
