// Explanations: why a client gets the answer it gets for a name.
//
// An explanation is the one decision (Resolve, resolve.h) run for a question with a
// Trace attached to its Answer: the steps note as they go which geo databases answered
// and with what network, the targets, each candidate label tried and what became of it,
// what the picker saw of each record (weight, health, distance, whether the health filter
// kept it) and the sum it drew from. Ordinary queries attach no trace; each step then
// pays one test of a null pointer.
//
// Three ways to ask, one decision behind them all:
//   - ExplainJSON: one JSON object, for the command line (-explain) and the status
//     interface's /explain; the question is built as a client would send it (a client
//     subnet option when a client is given) and routed through the server's
//     multiplexer to the zone that serves it, as a query would be;
//   - answerExplain: the _explain.<label>.<zone> TXT diagnostic, for the asking client
//     itself (its peer and client-subnet options), in short strings;
//   - ParseExplainRequest: the question from its texts, shared by the command line and
//     the status interface.
//
// Diagnostic names (_status, _health, _country, _explain) take the same road: the
// decision answers them as it answers the same peer's query, by the same permission
// (a loopback peer or PublicDebugQueries), and Trace::diagnostic says which one did.
//
// Cost: an explanation allocates on the heap (its notes, its texts); it is asked for by
// an operator, never by the query path.
//
// Threading: ExplainJSON and answerExplain read the zone, the context and the geo
// provider as a query does; any number may run at once. A seed replaces the calling
// thread's random generator for the one decision and puts it back afterwards.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dns/query.h"
#include "server/answer.h"
#include "server/context.h"
#include "server/diagnostics.h"
#include "server/mux.h"
#include "server/net_addr.h"
#include "targeting/geo/ip.h"
#include "targeting/targeting.h"
#include "zones/picker.h"
#include "zones/zone.h"

namespace server {

// What the steps of one decision did (answer.h's Answer::trace).
struct Trace {
  // The geo lookups made for the targets, in order (twice as many when a client-subnet
  // address gave nothing better than "@" and the peer's targets were made too).
  std::vector<targeting::Lookup> lookups;
  // Each candidate name the label lookup tried, in order, up to the one that answered.
  std::vector<zones::ChainStep> chain;
  // The client address came from a client-subnet option (else it is the peer's).
  bool client_from_subnet = false;
  // The diagnostic name that answered (no label matched and the peer may ask it), or
  // kNone.
  Diagnostic diagnostic = Diagnostic::kNone;
};

// The longest name text an explanation takes (a name escaped byte by byte is longer than
// 255 bytes, but a longer text is never a name).
inline constexpr size_t kMaxExplainNameText = 1024;

// One question to explain.
struct ExplainRequest {
  std::vector<uint8_t> name;  // wire form
  uint16_t qtype = dns::kTypeA;
  // The client-subnet option the question carries: address (cut to the prefix) and
  // source prefix length. None: the question carries none.
  std::optional<geo::IP> subnet;
  int subnet_bits = 0;
  // The socket peer the question comes from.
  geo::IP resolver = geo::IP::V4(127, 0, 0, 1);
  // Seeds the weighted draw, so that the same request gives the same answer.
  std::optional<uint64_t> seed;
};

// The request from its texts: the name ("www.example.com", a final dot optional), the
// type (a mnemonic in any letter case or TYPEn; empty: A), the client ("ADDR" or
// "ADDR/LEN", LEN defaulting to the address's length; empty: none), the resolver
// (an address; empty: 127.0.0.1) and the seed (a decimal number; empty: none). The error
// is one line naming the parameter ("bad client \"1.2.3\": ...").
base::Result<ExplainRequest> ParseExplainRequest(std::string_view name, std::string_view type,
                                                 std::string_view client, std::string_view resolver,
                                                 std::string_view seed);

// The explanation of `req` as one JSON object, answered by the zone that `mux` routes
// the question to (none: rcode REFUSED and nothing else decided): client {address,
// source, subnet}, lookups [{database, network, result}], targets, chain [{label,
// status, records [{data, weight, health_key, health, kept, distance_km}], weight_sum,
// max_hosts, closest}], diagnostic (the diagnostic name that answered, DiagnosticName,
// or null), answer (records in presentation text), rcode, ttl, scope. A diagnostic name
// is answered as the server answers it for `req.resolver` as the peer (port 53).
std::string ExplainJSON(const ServeContext& ctx, const ServeMux& mux, const ExplainRequest& req);

// The answer to _explain.<label>.<zone> (`q`, whose label has no record of its own): for
// TXT and ANY, one TXT record owned by the question name, TTL 0, whose strings explain
// the A answer to <label>.<zone> for this very client ("client=...", "targets=...",
// "chain=...", "drop=...", "pick=...", "scope=...", and "diagnostic=..." when
// <label> is a diagnostic name that answered); for any other type the zone's SOA.
void answerExplain(const ServeContext& ctx, const dns::Query& q, const zones::Zone& zone,
                   const NetAddr& remote, std::pmr::memory_resource& arena, Answer& a);

// The strings of the _explain answer for decided answer `a` and its trace.
std::vector<std::string> explainStrings(const Answer& a, const Trace& t);

}  // namespace server
