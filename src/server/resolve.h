// Query resolution: the answer to one query from one zone, decided without writing a
// byte.
//
// Resolve works out the query's label, the peer and the client address (the peer, or
// an acceptable client-subnet address), asks the zone's targeting for the client's
// targets, builds the reply skeleton and its EDNS echo (edns::NewReply, Version,
// SetSizeAndDo), finds the label variants (FindLabels) and picks the records (Picker).
// The result is an Answer: records with NOERROR, the SOA for a name without records of
// the type (NOERROR) or for no name at all (NXDOMAIN), a diagnostic answer (_status,
// _health, _country, _explain: diagnostics.h), BADVERS, FORMERR for a request that does not
// parse in full, or an error reply (ErrorReply) for a request the zone's data does not
// answer: REFUSED for NOTIFY, AXFR and IXFR, FORMERR or NOTIMP for a meta type as the
// question. Counting, statistics, logging and writing are the caller's (serve.h).
//
// With [DNS] MinimalANY, an answer to ANY over UDP is the first RRset of the name only.
//
// Rules the answer follows: records are owned by the question name as received,
// whichever label variant supplied them; a CNAME answers any type and is not followed;
// an alias is followed inside the zone; diagnostic names are tried only when no label
// matched, alike whether or not the Answer carries an explanation's Trace. When the
// health checks leave every variant without records, [Health] AllDown decides (NODATA,
// the most specific variant's records unfiltered, or SERVFAIL), the
// answer is marked degraded and its TTLs are capped by [Health] DegradedTTL. A
// client-subnet address stands for the client when it is global unicast and not private;
// when its targets come to nothing better than "@", the peer's targets are used. Echoed
// client-subnet options carry the answer's scope, chosen in one place (subnetScope in resolve.cc)
// by [DNS] ECSScope: legacy, the targets' netmask, at least /16; network, 0 for an answer the same
// for every client, else the longest database network of the client's lookups (the whole address
// when an address variant may answer); in both, 0 for a subnet of source prefix 0. Every reply to a
// request with an OPT record carries one (RFC 6891 section 7), whatever its rcode.
//
// Cost: the label, the targets and the answer live in the Answer; the lookup results
// and diagnostic data in the query's arena. Nothing allocates on the heap (but the
// diagnostics, which are rare) and no lock shared by all workers is taken.
//
// Threading: many workers resolve at once; the zone is read without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "dns/message.h"
#include "dns/query.h"
#include "server/answer.h"
#include "server/context.h"
#include "server/net_addr.h"
#include "zones/zone.h"

namespace server {

// Decides the answer to `q` from `zone` for the client at `remote` (the socket peer, with
// its port) into `a`, a fresh Answer to `q` made on `arena`. `arena` is the query's
// scratch memory: what it gives is not given back before the query ends.
void Resolve(const ServeContext& ctx, const dns::Query& q, const zones::Zone& zone,
             const NetAddr& remote, std::pmr::memory_resource& arena, Answer& a);

// Makes `a` (a fresh Answer to `q`) the reply with error `rcode` alone: FORMERR, NOTIMP,
// REFUSED or SERVFAIL, from Resolve or from the listener and the multiplexer before any
// zone is known. When `q` carried an OPT record the reply carries one too: the
// request's payload size and DO bit, its supported options (NSID answered with `nsid`,
// a client subnet with scope 0, COOKIE as it came). The outcome is the caller's to set.
void ErrorReply(const dns::Query& q, uint16_t rcode, std::string_view nsid, Answer& a);

// The label of a query relative to a zone of `zone_label_count` labels: the leading
// labels of the lower-cased question name `lower_name` (wire form) joined with ".",
// empty for the apex. Written into `buf` (room for a whole name); returns the view of it.
// "www.example.com." in a zone of 2 labels gives "www".
std::string_view getQuestionName(dns::WireName lower_name, size_t zone_label_count,
                                 char (&buf)[dns::kMaxNameLength]);
// The same for the question of `q`, whose label starts the reading noted.
std::string_view getQuestionName(const dns::Query& q, size_t zone_label_count,
                                 char (&buf)[dns::kMaxNameLength]);

}  // namespace server
