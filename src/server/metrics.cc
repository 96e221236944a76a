#include "server/metrics.h"

#include <prometheus/gauge.h>

#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>

#include "metrics/registry.h"
#include "version/version.h"

namespace server {

namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Per thread: the family's address and the label values, each followed by a NUL
// (label values are UTF-8 text without NULs), mapped to the counter child. Families of
// the process-wide registry live until the process ends, so their addresses are stable.
thread_local std::unordered_map<std::string, prometheus::Counter*, KeyHash, std::equal_to<>>
    t_counters;

// Labels longer than this are counted without the cache (never in practice: zone and
// label names are at most 255 bytes, type and rcode names a few).
constexpr size_t kMaxKey = 1024;

void Append(char* buf, size_t& n, std::string_view s) {
  std::memcpy(buf + n, s.data(), s.size());
  n += s.size();
  buf[n++] = '\0';
}

}  // namespace

serverMetrics::serverMetrics(prometheus::Registry& reg, const monitor::ServerInfo& info)
    : Queries(metrics::BuildCounterFamily(reg, "dns_queries_total", "Number of served queries")) {
  version::RegisterMetric("waypost", reg);  // waypost_build_info
  auto& instance =
      metrics::BuildGaugeFamily(reg, "waypost_instance_info", "Waypost instance information");
  std::string group = info.Groups.empty() ? "" : info.Groups.front();
  instance.Add({{"ID", info.ID}, {"IP", info.IP}, {"Group", group}}).Set(1);
  auto& started =
      metrics::BuildGaugeFamily(reg, "waypost_start_time_seconds", "Unix time process started");
  auto since_epoch = info.Started.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  started.Add({}).Set(static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9);
}

prometheus::Counter& serverMetrics::Query(std::string_view zone, std::string_view qtype,
                                          std::string_view qname, std::string_view rcode) {
  size_t need = sizeof(void*) + zone.size() + qtype.size() + qname.size() + rcode.size() + 4;
  if (need > kMaxKey) {
    return Queries.Add({{"zone", std::string(zone)},
                        {"qtype", std::string(qtype)},
                        {"qname", std::string(qname)},
                        {"rcode", std::string(rcode)}});
  }
  char key[kMaxKey];
  size_t n = 0;
  const void* family = &Queries;
  std::memcpy(key, &family, sizeof(family));
  n += sizeof(family);
  Append(key, n, zone);
  Append(key, n, qtype);
  Append(key, n, qname);
  Append(key, n, rcode);
  std::string_view k(key, n);
  auto it = t_counters.find(k);
  if (it != t_counters.end()) return *it->second;
  auto& c = Queries.Add({{"zone", std::string(zone)},
                         {"qtype", std::string(qtype)},
                         {"qname", std::string(qname)},
                         {"rcode", std::string(rcode)}});
  t_counters.emplace(std::string(k), &c);
  return c;
}

}  // namespace server
