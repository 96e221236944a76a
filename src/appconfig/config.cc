#include "appconfig/config.h"

#include <mutex>
#include <shared_mutex>

#include "targeting/geoip2/find_db.h"

namespace appconfig {

namespace {
std::shared_mutex g_mu;
AppConfig g_config;
}  // namespace

AppConfig Config() {
  std::shared_lock lock(g_mu);
  return g_config;
}

void SetConfig(AppConfig cfg) {
  std::unique_lock lock(g_mu);
  g_config = std::move(cfg);
}

std::string AppConfig::GeoIPDirectory() const {
  if (!GeoIP.Directory.empty()) return GeoIP.Directory;
  return geoip2::FindDB();
}

}  // namespace appconfig
