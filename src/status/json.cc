/*
 * Turns one Facts value into one line of JSON. RenderJSON adds members to an ordered_json object
 * in the order they are to appear, since that type keeps insertion order where the plain json type
 * sorts its keys. It reads no source and no clock: ages and rule states are reckoned against
 * f.now, so they all speak of one instant. Where a zone, file or map lacks a value, its key stays
 * and holds null.
 */
#include <nlohmann/json.hpp>

#include "status/status.h"

namespace status {

namespace {

using ordered = nlohmann::ordered_json;

// Each entry becomes a two-element array, so {"www", 7} gives ["www",7]. With the texts as object
// keys, a query label that reads "Others" would collide with the sum of the rest.
ordered Pairs(const std::vector<TopEntry>& entries) {
  ordered out = ordered::array();
  for (const TopEntry& e : entries) out.push_back(ordered::array({e.text, e.count}));
  return out;
}

// The three statuses always (0 when no service has them), then any other value a file
// gave ("status=7").
ordered ServiceCounts(const std::map<health::StatusType, size_t>& counts) {
  ordered out = ordered::object();
  for (health::StatusType s : StatusOrder(counts)) {
    auto it = counts.find(s);
    out[health::StatusString(s)] = it == counts.end() ? 0 : it->second;
  }
  return out;
}

}  // namespace

std::string RenderJSON(const Facts& f) {
  ordered doc = ordered::object();
  doc["id"] = f.id;
  doc["groups"] = f.groups;
  doc["version"] = f.version;
  doc["uptime_seconds"] = f.uptime_seconds;
  doc["ready"] = f.not_ready.empty();
  doc["not_ready"] = f.not_ready;
  doc["draining"] = f.draining;

  ordered zones = ordered::array();
  for (const zones::ZoneStatus& z : f.zones) {
    ordered o = ordered::object();
    o["name"] = z.name;
    // A zone whose file never loaded has no version to describe.
    if (z.loaded) {
      o["serial"] = z.serial;
      o["sha256"] = z.sha256;
      o["loaded_at"] = RFC3339(z.loaded_at);
      o["labels"] = z.labels;
      o["records"] = z.records;
    } else {
      // Same keys in the same order as the loaded branch; a field added there needs its null here.
      for (const char* key : {"serial", "sha256", "loaded_at", "labels", "records"})
        o[key] = nullptr;
    }
    // Both arms are made JSON values first: a bare nullptr beside a string would not stand for
    // JSON null.
    o["error"] = z.error.empty() ? ordered(nullptr) : ordered(z.error);
    o["load_errors"] = z.load_errors;
    zones.push_back(std::move(o));
  }
  doc["zones"] = std::move(zones);

  ordered health = ordered::array();
  for (const health::FileStatus& h : f.health) {
    ordered o = ordered::object();
    o["file"] = h.file;
    const int64_t age = AgeSeconds(h.modified, f.now);
    // AgeSeconds gives -1 for a time never seen, and both age and modified turn null on it. A file
    // changed 90 s before f.now gives 90.
    o["age_seconds"] = age < 0 ? ordered(nullptr) : ordered(age);
    o["modified"] = age < 0 ? ordered(nullptr) : ordered(RFC3339(h.modified));
    o["services"] = ServiceCounts(h.services);
    o["stale"] = h.stale;
    o["errors"] = h.errors;
    o["error"] = h.error.empty() ? ordered(nullptr) : ordered(h.error);
    health.push_back(std::move(o));
  }
  doc["health"] = std::move(health);
  doc["health_error"] = f.health_error.empty() ? ordered(nullptr) : ordered(f.health_error);

  ordered overrides = ordered::array();
  if (f.overrides) {
    for (const health::OverrideRule& r : *f.overrides->rules) {
      // Each inner list is a pair that starts with a string, which makes the library build an
      // object; one element of another shape would turn the whole into an array.
      overrides.push_back(ordered{{"match", r.match.pattern()},
                                  {"status", r.up ? "up" : "down"},
                                  {"until", r.until ? ordered(r.until_text) : ordered(nullptr)},
                                  {"note", r.note},
                                  {"state", r.ActiveAt(f.now) ? "active" : "expired"}});
    }
  }
  doc["overrides"] = std::move(overrides);
  doc["override_error"] =
      f.overrides && !f.overrides->error.empty() ? ordered(f.overrides->error) : ordered(nullptr);

  ordered geoip = ordered::array();
  for (const geoip2::DatabaseStatus& d : f.geoip) {
    geoip.push_back(ordered{{"database", d.database},
                            {"file", d.file},
                            {"type", d.type},
                            {"build_epoch", d.build_epoch},
                            {"loaded_at", RFC3339(d.loaded_at)}});
  }
  doc["geoip"] = std::move(geoip);

  if (f.nets_configured) {
    const bool loaded = f.nets.loaded;
    // -1 marks a map that is not loaded, so its age becomes null along with its loaded_at. Without
    // a configured map, nets as a whole is null instead.
    const int64_t age = loaded ? AgeSeconds(f.nets.loaded_at, f.now) : -1;
    doc["nets"] = ordered{
        {"file", f.nets.file},
        {"entries", f.nets.entries},
        {"loaded_at", loaded ? ordered(RFC3339(f.nets.loaded_at)) : ordered(nullptr)},
        {"age_seconds", age < 0 ? ordered(nullptr) : ordered(age)},
        {"errors", f.nets.load_errors},
        {"error", f.nets.last_error.empty() ? ordered(nullptr) : ordered(f.nets.last_error)}};
  } else {
    doc["nets"] = nullptr;
  }

  ordered top = ordered::object();
  for (const ZoneTop& t : f.top) {
    top[t.zone] = ordered{{"labels", Pairs(t.labels)}, {"clients", Pairs(t.clients)}};
  }
  doc["top"] = std::move(top);

  // Query labels are outside input and need not be UTF-8: such bytes become U+FFFD
  // rather than an exception.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace status
