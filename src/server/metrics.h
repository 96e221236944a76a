// The DNS server's metrics: the query counter and the instance information.
//
// Counting a query must not take a lock that every worker shares: prometheus-cpp's
// Family::Add locks the family. serverMetrics::Query therefore keeps, per thread, a
// cache from label values to the counter child, so a worker looks each combination up
// in the family once and afterwards only increments the (atomic) counter.
//
// Every label value of dns_queries_total that a client can influence is bounded here,
// whatever the caller passes, so that no stream of queries can grow the series (and the
// /metrics page) without limit:
//   qtype  the mnemonic of a type this server answers (kCountedTypes) or ANY; every
//          other type, "TYPE42015" or "NAPTR" alike, is counted as "other".
//   rcode  a mnemonic the server can answer with (kCountedRcodes), else "other".
//   qname  "_" and "_error" always; any other value (a label, with DetailedMetrics)
//          only for the first kMaxDetailedNamesPerZone distinct ones of each zone,
//          later ones as "_other".
//   zone   taken as given: a query is counted only under a zone the operator's zone
//          files define, so the values are as many as the served zones.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "monitor/server_info.h"

namespace server {

// The qtype label values besides "other": the types zone records can hold, SOA, and ANY.
inline constexpr std::array<std::string_view, 11> kCountedTypes = {
    "A", "NS", "CNAME", "SOA", "PTR", "MX", "TXT", "AAAA", "SRV", "SPF", "ANY"};
// The rcode label values besides "other": the rcodes of the 4-bit header field that
// have a name.
inline constexpr std::array<std::string_view, 11> kCountedRcodes = {
    "NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
    "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
// Distinct qname values per zone besides "_" and "_error". A zone's labels come from its
// file, but a zone may have a million of them; past this many a label is counted as
// "_other". With 12 qtype values this keeps a zone's detailed series near 12,000 per
// rcode (some megabytes) in the worst case.
inline constexpr size_t kMaxDetailedNamesPerZone = 1000;
// Entries of one thread's cache before it is emptied and filled anew; bounds the memory
// of a worker that sees many distinct labels (each entry is a key and a pointer).
inline constexpr size_t kMaxCachedCountersPerThread = 4096;

// The qtype label value for a type mnemonic: itself when it is in kCountedTypes, else
// "other".
std::string_view CountedType(std::string_view mnemonic);
// The rcode label value for an rcode mnemonic: itself when it is in kCountedRcodes, else
// "other".
std::string_view CountedRcode(std::string_view mnemonic);

class serverMetrics {
 public:
  // Creates and registers dns_queries_total, waypost_health_alldown_answers_total, the
  // build information, waypost_instance_info and waypost_start_time_seconds in `reg`, in
  // that order.
  serverMetrics(prometheus::Registry& reg, const monitor::ServerInfo& info);

  // The query counter vector dns_queries_total (zone, qtype, qname, rcode).
  prometheus::Family<prometheus::Counter>& Queries;
  // Answers decided by [Health] AllDown (zone, policy): the health checks left the name
  // without records. Children are added by CountAllDown (counting.h).
  prometheus::Family<prometheus::Counter>& AllDownAnswers;

  // The counter child for these label values (bounded as the header says), from the
  // calling thread's cache. Safe for concurrent use; allocates and takes a lock only the
  // first time a thread sees a combination.
  prometheus::Counter& Query(std::string_view zone, std::string_view qtype, std::string_view qname,
                             std::string_view rcode);

 private:
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using textSet = std::unordered_set<std::string, textHash, std::equal_to<>>;

  // The qname label value for `qname` in `zone`: admits it while the zone has room.
  std::string_view countedName(std::string_view zone, std::string_view qname);

  std::mutex names_mu_;
  // Per zone, the qname values admitted so far. Guarded by names_mu_.
  std::unordered_map<std::string, textSet, textHash, std::equal_to<>> names_;
};

}  // namespace server
