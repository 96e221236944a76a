#include "appconfig/config.h"

#include <mutex>
#include <shared_mutex>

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

}  // namespace appconfig
