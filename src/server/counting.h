// Feeding dns_queries_total: one increment per counted query, by zone, question type,
// qname kind and rcode.
//
// Counting must not take a lock that every worker shares, nor build the label texts per
// query: each worker keeps the counters it used last in a small direct-mapped table,
// keyed by the zone's registration serial, the question type, the rcode and the qname
// kind. A miss asks serverMetrics (its own per-thread cache by label texts).
#pragma once

#include <cstdint>
#include <string_view>

#include "server/metrics.h"

namespace server {

// Which qname label a query is counted under: "_", "_error", or its label.
enum class CountedAs : uint8_t { kAny, kError, kLabel };

// Adds one to waypost_health_alldown_answers_total{zone=origin, policy}. `zone_serial`
// as for CountQuery; the policy is the process's, so the zone alone picks the counter.
void CountAllDown(serverMetrics& metrics, uint64_t zone_serial, std::string_view origin,
                  std::string_view policy);

// Adds one to dns_queries_total{zone=origin, qtype, qname, rcode}. `zone_serial` names
// the zone's registration (never reused; 0 for a zone served without one, which is
// looked up by texts every time). `label` is the qname for kLabel.
void CountQuery(serverMetrics& metrics, uint64_t zone_serial, std::string_view origin,
                uint16_t qtype, uint16_t rcode, CountedAs kind, std::string_view label);

}  // namespace server
