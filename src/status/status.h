// What an instance serves, for people and for fleet dashboards: the status page
// (/status, HTML), the same facts as JSON (/status.json), and the metrics that prove a
// fleet has converged (zone serials and digests, load errors, GeoIP build times).
//
// The facts are published by their owners and only read here: the zone directory's
// status list (a snapshot it publishes after every pass), the GeoIP provider's loaded
// databases (under a lock of its own) and the health reader's files (a snapshot the
// registry holds, published after every pass over the health directory). Collect takes
// them once per request into a Facts value, which the renderers turn into text; so a
// page is consistent within each owner's facts, and nothing here touches the query
// path. The top labels and clients are counted from the zones' statistics rings at that
// moment (zoneLabelStats::TopCounts).
//
// Every text that comes from outside (query labels, client addresses, file names, error
// messages) is escaped for the HTML page, which also carries a Content-Security-Policy
// that allows no script at all and only the page's own stylesheet.
//
// Threading: every function here may run on any thread, any number at once.
#pragma once

#include <prometheus/metric_family.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet.h"
#include "health/health.h"
#include "health/overrides.h"
#include "monitor/server_info.h"
#include "targeting/geoip2/geoip2.h"
#include "targeting/nets.h"
#include "zones/directory.h"
#include "zones/zone_status.h"

namespace status {

// Entries of each top list before the rest is summed as "Others".
inline constexpr size_t kTopEntries = 10;

// Where the facts come from. A source left empty is shown as not configured.
struct Sources {
  Sources(const zones::ZoneDirectory* zone_directory = nullptr) : zones(zone_directory) {}

  const zones::ZoneDirectory* zones = nullptr;
  std::shared_ptr<const geoip2::GeoIP2> geoip;
  // The nets map of [Targeting] NetsFile (null without one).
  std::shared_ptr<const targeting::Nets> nets;
  // The registry the health directory reader fills (null without a health directory).
  const health::StatusRegistry* health = nullptr;
  // The override file ([Health] OverrideFile; null when none).
  const health::OverrideFile* overrides = nullptr;
  // Fleet: whether the instance drains (null: never), the heartbeats of the serving loops
  // (null: none to judge), and whether readiness needs a fresh health file ([Fleet]
  // ReadyNeedsHealth).
  const fleet::Drain* drain = nullptr;
  const fleet::Heartbeats* heartbeats = nullptr;
  bool ready_needs_health = false;
};

struct TopEntry {
  std::string text;
  int64_t count = 0;
};

struct ZoneTop {
  std::string zone;
  std::vector<TopEntry> labels;   // the query labels ("" is the apex), then "Others"
  std::vector<TopEntry> clients;  // client addresses, then "Others"
};

struct Facts {
  std::string id;
  std::vector<std::string> groups;
  std::string version;
  std::chrono::system_clock::time_point started{};
  std::chrono::system_clock::time_point now{};
  int64_t uptime_seconds = 0;

  bool zones_configured = false;
  std::vector<zones::ZoneStatus> zones;  // by name
  std::vector<ZoneTop> top;              // the zones that serve, by name

  bool geoip_configured = false;
  std::vector<geoip2::DatabaseStatus> geoip;

  bool nets_configured = false;
  targeting::NetsStatus nets;

  bool health_configured = false;
  std::string health_error;                // the health directory could not be listed
  std::vector<health::FileStatus> health;  // by file name

  // The override file's rules in force and its last error; null when none is configured.
  std::shared_ptr<const health::OverrideFileStatus> overrides;

  bool draining = false;
  std::vector<std::string> not_ready;  // NotReady: empty when ready
};

// Seconds from a file's modification time to `now` (0 for a time ahead of it); -1 for a
// time never seen.
int64_t AgeSeconds(std::chrono::system_clock::time_point modified,
                   std::chrono::system_clock::time_point now);

// Why the instance must not be announced now (GET /ready), one reason a line, in this
// order: "zone <name> never loaded" for each zone file that has never loaded, "geoip
// database <city|country|asn> not loaded" for each database the serving zones' targeting
// needs (Zone::NeedsGeo) and the provider has not loaded, "draining", and with
// ready_needs_health "no health files" (no health directory, or no status file in it) or
// "health stale" (none of them loaded and fresh). Empty: ready.
std::vector<std::string> NotReady(const Sources& sources);

// Why the instance is not live (GET /live): the serving loops that have not turned for
// more than fleet::kStallLimit at `now_ms` (fleet::CoarseMillis). Empty: live.
std::vector<std::string> NotLive(const Sources& sources, int64_t now_ms);

// Takes the facts of every source as they are at `now`.
Facts Collect(const Sources& sources, const monitor::ServerInfo& info,
              std::chrono::system_clock::time_point now);

// The status page: one HTML document with its stylesheet inline, no script and no
// other resource.
std::string RenderHTML(const Facts& facts);

// The Content-Security-Policy for the page: nothing may load or run but the page's own
// stylesheet (allowed by its digest).
const std::string& ContentSecurityPolicy();

// The facts as one JSON object: id, groups, version, uptime_seconds, ready, not_ready,
// draining, zones, health, health_error, overrides, override_error, geoip, nets and top (see
// the README's description of /status.json).
std::string RenderJSON(const Facts& facts);

// The fleet metrics, made from the sources at the moment of the scrape:
// waypost_zone_serial{zone}, waypost_zone_info{zone,sha256} (1, for the digest that
// serves), waypost_zone_loaded_timestamp_seconds{zone}, waypost_zone_load_errors_total
// {zone}, waypost_geoip_build_timestamp_seconds{database}, waypost_nets_entries,
// waypost_nets_loaded_timestamp_seconds, waypost_nets_load_errors_total, and per health file
// waypost_health_file_age_seconds{file}, waypost_health_file_errors_total{file} and
// waypost_health_services{file,status} (healthy, unhealthy, unknown, stale); the override
// rules by state, waypost_health_overrides{state="active|expired"}; waypost_draining (1
// while draining). A withdrawn zone, a digest no longer serving, or a health file gone has
// no series.
std::vector<prometheus::MetricFamily> MetricFamilies(const Sources& sources);

// Helpers of the renderers, declared for their tests.

// `text` for HTML element content and quoted attribute values: & < > " ' as character
// references; bytes that are not UTF-8, and control characters other than tab and line
// feed, as U+FFFD.
std::string EscapeHTML(std::string_view text);
// The order in which the page and the JSON list a health file's counts: healthy,
// unhealthy and unknown always, then any other status present, ascending.
std::vector<health::StatusType> StatusOrder(const std::map<health::StatusType, size_t>& counts);
// "2024-06-15T10:00:00Z": UTC, whole seconds.
std::string RFC3339(std::chrono::system_clock::time_point t);
// A duration in at most two units: "42 s", "5 min 3 s", "2 h 7 min", "3 d 4 h".
std::string HumanDuration(int64_t seconds);

}  // namespace status
