/*
 * Reports edit one mutable record per zone name in an ordered map and raise a shared flag.
 * Publishing lowers the flag and copies the whole map into a new list, so several reports between
 * two publications cost one copy.
 */
#include "zones/zone_status.h"

#include <utility>

namespace zones {

namespace {

// Finds or creates the record; the reference stays valid while other names are added, since map
// nodes don't move.
ZoneStatus& entry(std::map<std::string, ZoneStatus, std::less<>>& zones, std::string_view name) {
  auto it = zones.find(name);
  if (it == zones.end()) {
    it = zones.emplace(std::string(name), ZoneStatus{}).first;
    it->second.name = std::string(name);
  }
  return it->second;
}

}  // namespace

void ZoneStatusBoard::Loaded(std::string_view name, const Zone& zone, std::string_view sha256,
                             std::chrono::system_clock::time_point now,
                             std::shared_ptr<ZoneStats> stats) {
  ZoneStatus& z = entry(zones_, name);
  z.loaded = true;
  z.serial = static_cast<uint32_t>(zone.Options.Serial);
  z.sha256 = std::string(sha256);
  z.loaded_at = now;
  z.labels = zone.Labels.size();
  z.geo_needs = zone.NeedsGeo();
  // The record is reused across reloads, so the sum restarts: a label with 2 records of one type
  // and 1 of another adds 3.
  z.records = 0;
  for (const auto& [label_name, label] : zone.Labels) {
    for (const auto& [type, records] : label.Records) z.records += records.size();
  }
  z.error.clear();
  z.stats = std::move(stats);
  changed_ = true;
}

void ZoneStatusBoard::Failed(std::string_view name, std::string_view error) {
  // A name that has never loaded gets a record here too, with loaded still false.
  ZoneStatus& z = entry(zones_, name);
  z.error = std::string(error);
  ++z.load_errors;
  changed_ = true;
}

void ZoneStatusBoard::Settled(std::string_view name) {
  auto it = zones_.find(name);
  // Without an error to clear, changed_ stays as it is, sparing a needless publication.
  if (it == zones_.end() || it->second.error.empty()) return;
  it->second.error.clear();
  changed_ = true;
}

void ZoneStatusBoard::Removed(std::string_view name) {
  auto it = zones_.find(name);
  if (it == zones_.end()) return;
  zones_.erase(it);
  changed_ = true;
}

void ZoneStatusBoard::Publish() {
  if (!std::exchange(changed_, false)) return;
  auto list = std::make_shared<ZoneStatusList>();
  list->reserve(zones_.size());
  // Map order gives the list its ascending names; each copy shares the zone's rings through stats.
  for (const auto& [name, z] : zones_) list->push_back(z);
  published_.Publish(std::move(list));
}

}  // namespace zones
