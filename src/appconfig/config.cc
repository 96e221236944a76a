/*
 * Keeps the process-wide configuration in one snapshot, created on first use; SetConfig replaces
 * it whole, Config copies it.
 */
#include "appconfig/config.h"

#include <memory>
#include <utility>

namespace appconfig {

base::Snapshot<AppConfig>& Published() {
  static base::Snapshot<AppConfig> published;
  return published;
}

AppConfig Config() { return *Published().Load(); }

void SetConfig(AppConfig cfg) {
  Published().Publish(std::make_shared<const AppConfig>(std::move(cfg)));
}

}  // namespace appconfig
