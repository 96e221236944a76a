#include "server/metrics.h"

#include <prometheus/gauge.h>

#include <algorithm>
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

// Per thread: the family's address and the label values (qtype and rcode as counted,
// zone and qname as given), each followed by a NUL (label values are UTF-8 text without
// NULs), mapped to the counter child. Families of the process-wide registry live until
// the process ends, so their addresses are stable.
thread_local std::unordered_map<std::string, prometheus::Counter*, KeyHash, std::equal_to<>>
    t_counters;

// Labels longer than this are counted without the cache (never in practice: zone and
// label names are at most 255 bytes, type and rcode names a few).
constexpr size_t kMaxKey = 1024;

constexpr std::string_view kOther = "other";
constexpr std::string_view kOtherName = "_other";

void Append(char* buf, size_t& n, std::string_view s) {
  std::memcpy(buf + n, s.data(), s.size());
  n += s.size();
  buf[n++] = '\0';
}

template <size_t N>
std::string_view OneOf(const std::array<std::string_view, N>& known, std::string_view text) {
  const auto it = std::find(known.begin(), known.end(), text);
  return it != known.end() ? *it : kOther;
}

}  // namespace

std::string_view CountedType(std::string_view mnemonic) { return OneOf(kCountedTypes, mnemonic); }

std::string_view CountedRcode(std::string_view mnemonic) { return OneOf(kCountedRcodes, mnemonic); }

serverMetrics::serverMetrics(prometheus::Registry& reg, const monitor::ServerInfo& info)
    : Queries(metrics::BuildCounterFamily(reg, "dns_queries_total", "Number of served queries")),
      AllDownAnswers(metrics::BuildCounterFamily(
          reg, "waypost_health_alldown_answers_total",
          "Answers decided by the [Health] AllDown policy: the health checks left the name "
          "without records")) {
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

std::string_view serverMetrics::countedName(std::string_view zone, std::string_view qname) {
  if (qname == "_" || qname == "_error") return qname;
  std::lock_guard lock(names_mu_);
  auto zit = names_.find(zone);
  if (zit == names_.end()) zit = names_.emplace(std::string(zone), textSet{}).first;
  textSet& admitted = zit->second;
  if (admitted.find(qname) != admitted.end()) return qname;
  if (admitted.size() >= kMaxDetailedNamesPerZone) return kOtherName;
  admitted.emplace(qname);
  return qname;
}

prometheus::Counter& serverMetrics::Query(std::string_view zone, std::string_view qtype,
                                          std::string_view qname, std::string_view rcode) {
  const size_t need = sizeof(void*) + zone.size() + qtype.size() + qname.size() + rcode.size() + 4;
  char key[kMaxKey];
  // The cache key: the family's address, then the label values.
  auto makeKey = [&](std::string_view type, std::string_view code) {
    size_t n = 0;
    const void* family = &Queries;
    std::memcpy(key, &family, sizeof(family));
    n += sizeof(family);
    Append(key, n, zone);
    Append(key, n, type);
    Append(key, n, qname);
    Append(key, n, code);
    return std::string_view(key, n);
  };
  // The cache holds only counted values, so a value the cache knows is counted as given
  // and needs no look at the tables; a type or rcode counted as "other" is looked up
  // under "other", so that no stream of such values fills the cache.
  if (need <= kMaxKey) {
    if (auto it = t_counters.find(makeKey(qtype, rcode)); it != t_counters.end())
      return *it->second;
  }
  const std::string_view counted_type = CountedType(qtype);
  const std::string_view counted_rcode = CountedRcode(rcode);
  auto add = [&]() -> prometheus::Counter& {
    return Queries.Add({{"zone", std::string(zone)},
                        {"qtype", std::string(counted_type)},
                        {"qname", std::string(countedName(zone, qname))},
                        {"rcode", std::string(counted_rcode)}});
  };
  if (need > kMaxKey) return add();
  const std::string_view k = makeKey(counted_type, counted_rcode);
  if (counted_type != qtype || counted_rcode != rcode) {
    if (auto it = t_counters.find(k); it != t_counters.end()) return *it->second;
  }
  prometheus::Counter& c = add();
  if (t_counters.size() >= kMaxCachedCountersPerThread) t_counters.clear();
  t_counters.emplace(std::string(k), &c);
  return c;
}

}  // namespace server
