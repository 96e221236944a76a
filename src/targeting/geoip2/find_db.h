// Where MaxMind database files are looked for when no directory is configured.
#pragma once

#include <string>
#include <string_view>

namespace geoip2 {

// The first existing directory of "/usr/share/GeoIP/", "/usr/share/local/GeoIP/",
// "/usr/local/share/GeoIP/", "/opt/local/share/GeoIP/", "/opt/homebrew/var/GeoIP";
// empty when none exists.
std::string FindDB();

// Where the databases are read from: `configured` (the configuration's GeoIP.Directory)
// when set, else FindDB().
std::string DatabaseDirectory(std::string_view configured);

}  // namespace geoip2
