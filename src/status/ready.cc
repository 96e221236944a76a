// GET /ready and GET /live: what a routing tool asks before it announces the instance.
#include <algorithm>

#include "status/status.h"

namespace status {

// The checks run in the order the reasons are to be listed. The zones come first also because
// their pass gathers the GeoIP needs that the database check then uses.
std::vector<std::string> NotReady(const Sources& sources) {
  std::vector<std::string> out;
  zones::Zone::GeoNeeds needs;
  if (sources.zones != nullptr) {
    const std::shared_ptr<const zones::ZoneStatusList> list = sources.zones->Status();
    for (const zones::ZoneStatus& z : *list) {
      if (!z.loaded) {
        out.push_back("zone " + z.name + " never loaded");
        // A zone that never loaded adds no needs, so it does not also cause a reason about a
        // database.
        continue;
      }
      needs.city |= z.geo_needs.city;
      needs.country |= z.geo_needs.country;
      needs.asn |= z.geo_needs.asn;
    }
  }
  std::vector<geoip2::DatabaseStatus> loaded;
  // Without a provider the list stays empty, and every database a zone needs counts as missing.
  if (sources.geoip) loaded = sources.geoip->Databases();
  const auto has = [&loaded](std::string_view name) {
    return std::any_of(loaded.begin(), loaded.end(),
                       [name](const geoip2::DatabaseStatus& d) { return d.database == name; });
  };
  const std::pair<bool, std::string_view> databases[] = {
      {needs.city, "city"}, {needs.country, "country"}, {needs.asn, "asn"}};
  // With city and asn needed and only city loaded, the one reason added is for asn.
  for (const auto& [needed, name] : databases) {
    if (needed && !has(name)) out.push_back("geoip database " + std::string(name) + " not loaded");
  }
  if (sources.drain != nullptr && sources.drain->Draining()) out.emplace_back("draining");
  if (sources.ready_needs_health) {
    const std::shared_ptr<const health::DirectoryStatus> files =
        sources.health != nullptr ? sources.health->Files() : nullptr;
    // The null test must come before the dereference, and the empty test before none_of, which is
    // true for an empty range and would report "health stale". One loaded, fresh file is enough to
    // pass.
    if (files == nullptr || files->files.empty()) {
      out.emplace_back("no health files");
    } else if (std::none_of(files->files.begin(), files->files.end(),
                            [](const health::FileStatus& f) { return f.loaded && !f.stale; })) {
      out.emplace_back("health stale");
    }
  }
  return out;
}

std::vector<std::string> NotLive(const Sources& sources, int64_t now_ms) {
  if (sources.heartbeats == nullptr) return {};
  return sources.heartbeats->Stalled(now_ms, fleet::kStallLimit);
}

}  // namespace status
