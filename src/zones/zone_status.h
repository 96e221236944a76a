// What the zone directory tells the status page and the metrics about each zone file:
// the version that serves (serial, digest, when it was loaded, its size), the error of
// the last load while the file is refused, and the statistics rings of the zone.
//
// The zone directory's task keeps a ZoneStatusBoard: it reports every load, failure,
// settled file and withdrawal as they happen in a pass, and publishes the board at the
// end of the pass when something changed. Readers (the HTTP interface) take the
// published list with Load(): an immutable snapshot, so a reader never waits for a pass
// and a pass never waits for a reader. Nothing here is on the query path.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/snapshot.h"
#include "zones/zone.h"
#include "zones/zone_stats.h"

namespace zones {

struct ZoneStatus {
  std::string name;  // the zone name (from the file name)
  // A version of the zone serves; the fields down to `records` describe it.
  bool loaded = false;
  uint32_t serial = 0;
  std::string sha256;  // digest of the file content that serves, 64 lower-case hex digits
  std::chrono::system_clock::time_point loaded_at{};
  size_t labels = 0;
  size_t records = 0;
  // The GeoIP databases the serving version's targeting needs (Zone::NeedsGeo).
  Zone::GeoNeeds geo_needs;
  // The last load error while the file is refused (the version above, if any, still
  // serves); empty once the file loads or its content is back to the one serving.
  std::string error;
  // Failed loads of this file since it was first seen.
  uint64_t load_errors = 0;
  // The statistics rings of the serving zone (null when none serves). Safe to read
  // from any thread (zoneLabelStats::TopCounts).
  std::shared_ptr<ZoneStats> stats;
};

// By zone name, ascending.
using ZoneStatusList = std::vector<ZoneStatus>;

class ZoneStatusBoard {
 public:
  // The zone `name` now serves `zone`, loaded from content whose digest is `sha256`;
  // `stats` are the name's statistics rings.
  void Loaded(std::string_view name, const Zone& zone, std::string_view sha256,
              std::chrono::system_clock::time_point now, std::shared_ptr<ZoneStats> stats);
  // The file of `name` failed to load with `error`; what served before still serves.
  void Failed(std::string_view name, std::string_view error);
  // The file of `name` holds the content that serves again: it is no longer refused.
  void Settled(std::string_view name);
  // The file of `name` is gone and so is its zone.
  void Removed(std::string_view name);

  // Makes the changes reported since the last Publish visible to Load(). Called by the
  // directory's task at the end of a pass; does nothing when nothing changed.
  void Publish();

  // The list published last. Safe from any thread.
  std::shared_ptr<const ZoneStatusList> Load() const { return published_.Load(); }

 private:
  // Only the directory's task touches these.
  std::map<std::string, ZoneStatus, std::less<>> zones_;
  bool changed_ = false;

  base::Snapshot<ZoneStatusList> published_;
};

}  // namespace zones
