// Diagnostic names: an operator asks a running instance about itself over DNS, in any
// served zone and in the built-in zone "tarvosk".
//
//   _status.<zone> TXT        identity, version and uptime of the instance (JSON)
//   _health.<label>.<zone> TXT the state of each health-tested record of a label (JSON)
//   _country.<zone> TXT       what the server sees of the asking client
//   _explain.<label>.<zone> TXT why the asking client gets its answer for <label>
//                             (explain.h answers it)
//
// Query resolution reaches them only when no label of the zone matched the query, with
// the reply skeleton and its EDNS echo already decided. _status, _health and _explain are
// answered only when PublicDebugQueries is set or the peer is a loopback address; _country is
// answered for everyone. Question types other than TXT and ANY get NOERROR with the
// zone's SOA. Diagnostic queries are not counted in dns_queries_total.
//
// Memory: the answers' names and TXT data are written into the query's arena, so they
// live until the reply is written. Only _status and _health allocate on the heap (their
// JSON texts), and _country for its strings: diagnostics are rare.
//
// Threading: everything here reads only the zone, the instance identity and the
// process-wide geo provider; safe to call from many workers at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dns/message.h"
#include "monitor/server_info.h"
#include "server/answer.h"
#include "server/net_addr.h"
#include "targeting/geo/ip.h"
#include "zones/zone.h"

namespace server {

enum class Diagnostic { kNone, kStatus, kHealth, kCountry, kExplain };

// Whether _status, _health and _explain are answered: PublicDebugQueries is set, or the peer is a
// valid loopback address (127.0.0.0/8, ::1, or an IPv4-mapped loopback address).
bool DiagnosticsPermitted(bool public_debug_queries, const geo::IP& peer);

// The diagnostic named by the first part of a query's label (lower case, compared
// exactly): _status, _health and _explain only when permitted, _country always; kNone
// otherwise.
Diagnostic diagnosticFor(std::string_view first_part, bool permitted);

// The diagnostic's name without its underscore ("status", "health", "country",
// "explain"); empty for kNone.
std::string_view DiagnosticName(Diagnostic d);

// What a diagnostic answer needs of the query.
struct DiagnosticQuery {
  const zones::Zone& zone;
  // The label relative to the zone, lower case ("_health.www").
  std::string_view label;
  // The question name as received, and lower-cased.
  dns::WireName qname;
  dns::WireName lower_name;
  uint16_t qtype = 0;
  // The peer as the response writer reports it.
  const NetAddr& remote;
  // The client address used for targeting: the accepted client-subnet address, else the
  // peer's address.
  const geo::IP& client;
  // The geo provider targeting asks; null when there is none.
  geo::Provider* geo = nullptr;
  // Client-subnet answers are scoped by the database networks ([DNS] ECSScope network):
  // _country shows that scope instead of the targets' netmask.
  bool network_scope = false;
  // The nets map of the targeting word "net"; null when there is none.
  const targeting::NetsMap* nets = nullptr;
};

// Fills the answer for diagnostic `d` (not kNone): the answer record for TXT and ANY, the
// zone's SOA in the authority section for any other type; sets the AA bit. The rcode
// stays as the skeleton has it (NOERROR). Names and data are written into `arena`.
void answerDiagnostic(const monitor::ServerInfo& info, Diagnostic d, const DiagnosticQuery& q,
                      std::pmr::memory_resource& arena, Answer& a);

// The _status record: one TXT record owned by `owner`, class IN, TTL 1, holding the
// status JSON (split into strings of at most 255 bytes), its data in `arena`. When the
// JSON cannot be made, the process log gets "error marshaling json status: ..." and the
// record carries the empty text.
dns::RR statusRR(const monitor::ServerInfo& info, dns::WireName owner,
                 std::pmr::memory_resource& arena);

// The status JSON: {"h":host,"id":...,"up":seconds,"v":version}, compact, members in
// sorted order, "h" only when `host` is given, strings escaped as every JSON string the
// server writes ("<", ">", "&" as \u003c, \u003e, \u0026; invalid UTF-8 as \ufffd).
base::Result<std::string> marshalStatus(const monitor::ServerInfo& info,
                                        std::chrono::system_clock::time_point now,
                                        const std::optional<std::string>& host);

// The machine's host name; none when the system gives none.
std::optional<std::string> hostName();

// The seven strings of the _country answer, in order: peer address:port, client
// address, targets joined by blanks, "/netmask", instance identifier, instance address,
// "(lat,lon)" or "()". The targets come from a fresh GetTargets call for `client` with
// the zone's options and HasClosest, asking `geo` (null: none) and `nets` (null: none).
// With `network_scope`, the fourth string is the scope an answer for this client carries
// when its label has variants of every kind the call looked up: the longest of the
// database networks and the nets map's scope of that call ("/22").
std::array<std::string, 7> countryStrings(const monitor::ServerInfo& info, const zones::Zone& zone,
                                          const NetAddr& remote, const geo::IP& client,
                                          geo::Provider* geo, bool network_scope = false,
                                          const targeting::NetsMap* nets = nullptr);

// TXT RDATA of `strings`, each split into character strings of at most 255 bytes (an
// empty string stays one empty character string), written into `arena`. Error when the
// RDATA would exceed 65535 bytes.
base::Result<dns::Bytes> txtRdata(std::span<const std::string_view> strings,
                                  std::pmr::memory_resource& arena);

// The owner name label + "." + origin + "." in wire form, in `arena`: the leading labels
// of the lower-cased question name that lie below the zone, then the zone's origin.
// Error when the origin is not a valid name or the result is too long.
base::Result<dns::WireName> diagnosticOwner(const zones::Zone& zone, dns::WireName lower_name,
                                            std::pmr::memory_resource& arena);

}  // namespace server
