// The answer to one query as decided, before any byte is written: the reply's header
// and EDNS echo, the records it carries (views into the zone or the query's arena), and
// what the counter, the statistics and the query log read of the decision.
//
// Query resolution (resolve.h) fills it; the encoder (encode.h) writes it; the query
// counter and the query log observe it. Error replies (FORMERR, NOTIMP, REFUSED,
// SERVFAIL), made before any zone is known or for a request no zone answers, are
// answers with a reply skeleton and its OPT record (ErrorReply, resolve.h) and nothing
// else.
//
// Memory: an Answer holds no heap storage. Its records point into the zone (which the
// query keeps alive) or into the query's arena (diagnostic answers), so it is valid for
// the query only.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dns/message.h"
#include "dns/query.h"
#include "server/edns/edns.h"
#include "targeting/geo/ip.h"
#include "targeting/targeting.h"
#include "zones/zone.h"

namespace server {

// What the decision's steps did, filled as they go when an explanation asks (explain.h).
struct Trace;

// What became of a query; the counter, the logs and the write-error handling differ.
enum class Outcome : uint8_t {
  kFormErr,     // the request does not parse in full: FORMERR, nothing counted or logged
  kRefused,     // no zone serves the name (or an error reply before any zone)
  kBadVers,     // EDNS version other than 0
  kRejected,    // NOTIFY, a zone transfer or a meta type: an error rcode alone, not counted
                // or logged
  kAnswer,      // records from the zone
  kNoData,      // the name exists without records to give: NOERROR with the SOA, or
                // SERVFAIL when the health checks left none and [Health] AllDown says so
  kDiagnostic,  // a diagnostic name (_status, _health, _country, _explain)
  kNXDomain,    // no such name: NXDOMAIN with the SOA
};

// What rate limiting did to the reply: nothing, sent it empty with TC (kSlip), sent none
// (kDrop), or sent it in full though it is over the rate (kWouldLimit, [RRL] LogOnly).
// Answer::ttl_cap of an answer whose records keep the zone's TTLs.
inline constexpr uint32_t kNoTtlCap = UINT32_MAX;

enum class RateLimited : uint8_t { kNo, kSlip, kDrop, kWouldLimit };
// The query log's word for it: "", "slip", "drop", "would_limit".
constexpr std::string_view RateLimitedText(RateLimited r) {
  switch (r) {
    case RateLimited::kSlip:
      return "slip";
    case RateLimited::kDrop:
      return "drop";
    case RateLimited::kWouldLimit:
      return "would_limit";
    default:
      return "";
  }
}

struct Answer {
  // The answer to `q`, starting as its reply skeleton (edns::NewReply) with no records.
  // `arena`: where the picked records are listed (the query's arena).
  explicit Answer(const dns::Query& q,
                  std::pmr::memory_resource* arena = std::pmr::get_default_resource())
      : reply(edns::NewReply(q)), picked(arena) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  Outcome outcome = Outcome::kRefused;
  edns::Reply reply;
  // The answer section: records of the zone, each owned in the reply by the question
  // name as received.
  std::span<const zones::Record* const> records;
  // A record with an owner name of its own, after `records` in the answer section (a
  // diagnostic answer), and the authority section (the zone's SOA). At most one of the
  // two is set.
  std::optional<dns::RR> extra;
  std::optional<dns::RR> authority;

  // What the statistics, the counter and the query log read. Set for every outcome but
  // kFormErr and kRefused.
  // The question name relative to the zone, lower case; empty for the apex.
  std::string_view label;
  // The query log's label: the matched label's name for an answer with records, the
  // first part of `label` when no label matched, empty otherwise.
  std::string_view log_label;
  geo::IP peer;
  // The address used for targeting: an acceptable client-subnet address, else the peer.
  geo::IP client;
  // The query log's client address ("%s/%d"): the subnet address accepted so far and the
  // source prefix of the last client-subnet option, or the peer and its full length.
  geo::IP log_client;
  int log_client_bits = 0;
  // The request carried a client-subnet option.
  bool has_ecs = false;
  targeting::TargetList targets;
  // The target whose label variant answered ("@": the label itself); empty when no
  // records answered. A view into `targets`.
  std::string_view matched;
  // Records of the variants tried that the health checks left out.
  int health_dropped = 0;
  // The health checks left the whole variant chain without records, so [Health]
  // AllDown decided the answer (NODATA, every record of the most specific variant, or
  // SERVFAIL); the query log records it and waypost_health_alldown_answers_total counts it.
  bool degraded = false;
  // The most TTL the answer's zone records go out with ([Health] DegradedTTL on a
  // degraded answer); the SOA's is capped in `authority` itself.
  uint32_t ttl_cap = kNoTtlCap;
  // Set by rate limiting (UDP only). A slipped reply keeps the header, the question and
  // the OPT record, sets TC and carries none of the records above (the encoder leaves
  // them out; the query log still shows the answer decided).
  RateLimited rate_limited = RateLimited::kNo;

  // Where the steps of the decision note what they did, for an explanation of it; null
  // for every ordinary query, which then pays one test per step and nothing more.
  Trace* trace = nullptr;

  // Storage behind `records` and `label`.
  std::pmr::vector<const zones::Record*> picked;
  char label_buf[dns::kMaxNameLength];
};

}  // namespace server
