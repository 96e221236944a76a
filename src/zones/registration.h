// Where the zone directory hands its zones: the resolver (server/serve.h) in normal
// operation, NilReg when zone files are only checked.
#pragma once

#include <memory>
#include <string_view>

#include "zones/zone.h"
#include "zones/zone_stats.h"

namespace zones {

class RegistrationAPI {
 public:
  virtual ~RegistrationAPI() = default;
  // Start serving `zone` under `name` (no trailing dot), replacing any zone there; its
  // queries are recorded in `stats`, the rings of the name (kept from one version of
  // the zone to the next).
  virtual void Add(std::string_view name, std::shared_ptr<const Zone> zone,
                   std::shared_ptr<ZoneStats> stats) = 0;
  // Stop serving `name`.
  virtual void Remove(std::string_view name) = 0;
  // Frees, on the calling thread (the directory's), what the registrar still kept of
  // replaced or withdrawn zones and no query holds any more, so that the last reference
  // to a zone is the directory's. True while some of it is still held.
  virtual bool Reclaim() { return false; }
};

// Registers nothing.
class NilReg final : public RegistrationAPI {
 public:
  void Add(std::string_view, std::shared_ptr<const Zone>, std::shared_ptr<ZoneStats>) override {}
  void Remove(std::string_view) override {}
};

}  // namespace zones
