// The fleet metrics are made at each scrape from the facts their owners publish, rather
// than kept as registered gauges: a withdrawn zone, or a digest that no longer serves,
// then simply has no series, with no bookkeeping to forget.
#include "status/status.h"

namespace status {

namespace {

// Starts a family with no samples; the caller pushes them into metric. The type must match the
// member the samples fill, because the serializer reads gauge or counter by the family's type and
// would print 0 for a value set in the other.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Sets only the gauge member, so the counter samples below are built by hand. An empty label list
// gives the one unlabelled series of an instance-wide value.
prometheus::ClientMetric Gauge(std::vector<prometheus::ClientMetric::Label> labels, double value) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// Unix seconds with the fraction kept: 2024-06-15T10:00:00.5Z gives 1718445600.5.
double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// Each source is tested on its own, and a null one adds no family at all. Nothing is kept from one
// call to the next, so the counters must be running totals that the sources hold themselves.
std::vector<prometheus::MetricFamily> MetricFamilies(const Sources& sources) {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;

  if (sources.drain != nullptr) {
    auto draining = Family("waypost_draining",
                           "1 while the instance drains (drain file, or a delayed stop): /ready "
                           "says 503 and routing withdraws it; answers are unchanged.",
                           MetricType::Gauge);
    draining.metric.push_back(Gauge({}, sources.drain->Draining() ? 1 : 0));
    out.push_back(std::move(draining));
  }

  if (sources.zones != nullptr) {
    auto serial =
        Family("waypost_zone_serial", "SOA serial of the zone version serving.", MetricType::Gauge);
    auto info = Family("waypost_zone_info",
                       "The zone version serving, by the SHA-256 of its file (always 1).",
                       MetricType::Gauge);
    auto loaded =
        Family("waypost_zone_loaded_timestamp_seconds",
               "When the zone version serving was loaded, Unix seconds.", MetricType::Gauge);
    auto errors =
        Family("waypost_zone_load_errors_total",
               "Failed loads of the zone's file since it was first seen.", MetricType::Counter);
    // Read once for all four families, so that a zone's serial, digest and load time come from the
    // same list; the pointer keeps that list alive through the loop.
    const std::shared_ptr<const zones::ZoneStatusList> list = sources.zones->Status();
    for (const zones::ZoneStatus& z : *list) {
      if (z.loaded) {
        serial.metric.push_back(Gauge({{"zone", z.name}}, z.serial));
        // The information is in the sha256 label and the value is a constant 1. A new digest
        // therefore starts a new series instead of changing the value of the old one.
        info.metric.push_back(Gauge({{"zone", z.name}, {"sha256", z.sha256}}, 1));
        loaded.metric.push_back(Gauge({{"zone", z.name}}, Seconds(z.loaded_at)));
      }
      // Outside the loaded test: a zone that has never loaded has no serial, digest or time, and
      // shows up by its error count alone.
      prometheus::ClientMetric m;
      m.label = {{"zone", z.name}};
      m.counter.value = static_cast<double>(z.load_errors);
      errors.metric.push_back(std::move(m));
    }
    // Pointers, because the elements of an initializer list are const and the families themselves
    // could only be copied out of it. The move must wait until the loop above has added every
    // sample.
    for (auto* f : {&serial, &info, &loaded, &errors}) out.push_back(std::move(*f));
  }

  if (sources.geoip) {
    auto built = Family("waypost_geoip_build_timestamp_seconds",
                        "Build time of the GeoIP database in use, from its metadata, Unix seconds.",
                        MetricType::Gauge);
    for (const geoip2::DatabaseStatus& d : sources.geoip->Databases()) {
      // build_epoch is already in Unix seconds, so it needs only the cast and not Seconds.
      built.metric.push_back(Gauge({{"database", d.database}}, static_cast<double>(d.build_epoch)));
    }
    out.push_back(std::move(built));
  }

  if (sources.nets) {
    // One copy serves all the nets families, so the entry count, load time and error count belong
    // to the same moment.
    const targeting::NetsStatus n = sources.nets->Status();
    auto entries =
        Family("waypost_nets_entries", "Entries of the nets map in force.", MetricType::Gauge);
    entries.metric.push_back(Gauge({}, static_cast<double>(n.entries)));
    out.push_back(std::move(entries));
    // Until a map is loaded the time series is left out, since a default time would read as 1970.
    // The entry and error counts are exported either way.
    if (n.loaded) {
      auto loaded = Family("waypost_nets_loaded_timestamp_seconds",
                           "When the nets map in force was read, Unix seconds.", MetricType::Gauge);
      loaded.metric.push_back(Gauge({}, Seconds(n.loaded_at)));
      out.push_back(std::move(loaded));
    }
    auto errors = Family("waypost_nets_load_errors_total",
                         "Versions of the nets file that failed to read (the map in force "
                         "stayed).",
                         MetricType::Counter);
    prometheus::ClientMetric e;
    e.counter.value = static_cast<double>(n.load_errors);
    errors.metric.push_back(std::move(e));
    out.push_back(std::move(errors));
  }

  if (sources.health != nullptr) {
    auto age =
        Family("waypost_health_file_age_seconds",
               "Seconds since the health file was last modified, as last read.", MetricType::Gauge);
    auto errors = Family("waypost_health_file_errors_total",
                         "Versions of the health file that failed to read, since it was first "
                         "seen.",
                         MetricType::Counter);
    auto services = Family("waypost_health_services",
                           "Services of the health file in force, by state; every one is stale "
                           "while the file is older than [Health] MaxAge.",
                           MetricType::Gauge);
    // Taken once, so that the ages of all files are measured against the same instant.
    const auto now = std::chrono::system_clock::now();
    const std::shared_ptr<const health::DirectoryStatus> files = sources.health->Files();
    for (const health::FileStatus& f : files->files) {
      // A default time_point means that no modification time is known. Such a file gets no age
      // sample, but still its error count and its service counts.
      if (f.modified != std::chrono::system_clock::time_point{}) {
        age.metric.push_back(Gauge({{"file", f.file}}, Seconds(now) - Seconds(f.modified)));
      }
      prometheus::ClientMetric e;
      e.label = {{"file", f.file}};
      e.counter.value = static_cast<double>(f.errors);
      errors.metric.push_back(std::move(e));
      // By state: index 0 healthy, 1 unhealthy (any status but 0 and 2), 2 unknown, 3 stale.
      double by_state[4] = {0, 0, 0, 0};
      for (const auto& [status, n] : f.services) {
        // Staleness is tested first and overrides the status: a stale file with counts {0: 5, 2:
        // 1} gives stale 6 and 0 elsewhere. The sum is needed for fresh files too, as several
        // statuses share index 1: {1: 2, 7: 1} gives unhealthy 3.
        const size_t i = f.stale                            ? 3
                         : status == health::kStatusHealthy ? 0
                         : status == health::kStatusUnknown ? 2
                                                            : 1;
        by_state[i] += static_cast<double>(n);
      }
      // The order must match the indices of by_state.
      const char* names[4] = {"healthy", "unhealthy", "unknown", "stale"};
      for (size_t i = 0; i < 4; ++i) {
        // All four states are written even at 0, so a state that empties drops to 0 while the file
        // is listed, rather than leaving a series that just ends.
        services.metric.push_back(Gauge({{"file", f.file}, {"status", names[i]}}, by_state[i]));
      }
    }
    for (auto* f : {&age, &errors, &services}) out.push_back(std::move(*f));
  }

  if (sources.overrides != nullptr) {
    auto rules = Family("waypost_health_overrides",
                        "Rules of the health override file in force, by state (an expired rule "
                        "is listed and no longer applied).",
                        MetricType::Gauge);
    const auto now = std::chrono::system_clock::now();
    // Both have the same type, so the conditional in the loop yields the variable itself and +=
    // changes the chosen one.
    double active = 0, expired = 0;
    for (const health::OverrideRule& r : *sources.overrides->Rules()) {
      (r.ActiveAt(now) ? active : expired) += 1;
    }
    // Both states are written even at 0, so a configured file without rules still has its two
    // series.
    rules.metric.push_back(Gauge({{"state", "active"}}, active));
    rules.metric.push_back(Gauge({{"state", "expired"}}, expired));
    out.push_back(std::move(rules));
  }
  return out;
}

}  // namespace status
