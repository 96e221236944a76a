/*
 * Turns a diagnostic question into one TXT record, or into the zone's SOA when the type is neither
 * TXT nor ANY. diagnosticFor picks the kind from the first label part, and answerDiagnostic then
 * gathers the texts, has txtRdata encode them and stores the result in the Answer. Texts are built
 * in locals and copied into the query's arena before those locals go out of scope. A _health or
 * _country answer whose data cannot be encoded is logged and falls back to the SOA, while _status
 * falls back to an empty text.
 */
#include "server/diagnostics.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <vector>

#include "applog/log.h"
#include "base/json_string.h"
#include "targeting/targeting.h"
#include "zones/picker.h"

namespace server {

namespace {

constexpr uint32_t kDiagnosticTTL = 1;
// RDLENGTH is a 16-bit field, so no record can carry more data than this.
constexpr size_t kMaxRdata = 65535;

// Appends `"name":"value"` to an object being written, after a comma unless it is the
// first member.
void appendMember(std::string& out, std::string_view name, std::string_view value) {
  // The caller starts `out` as "{", so a size of 1 means that no member has been written yet.
  out += out.size() > 1 ? "," : "";
  base::AppendJSONString(out, name);
  out += ':';
  base::AppendJSONString(out, value);
}

uint8_t* allocate(std::pmr::memory_resource& arena, size_t n) {
  // A length of zero still asks for one byte; alignment 1 is enough because only bytes are stored.
  return static_cast<uint8_t*>(arena.allocate(n == 0 ? 1 : n, 1));
}

}  // namespace

bool DiagnosticsPermitted(bool public_debug_queries, const geo::IP& peer) {
  return public_debug_queries || geo::IsLoopback(peer);
}

Diagnostic diagnosticFor(std::string_view first_part, bool permitted) {
  // Tested before the permission check, which is what leaves _country open to every peer.
  if (first_part == "_country") return Diagnostic::kCountry;
  if (!permitted) return Diagnostic::kNone;
  if (first_part == "_status") return Diagnostic::kStatus;
  if (first_part == "_health") return Diagnostic::kHealth;
  if (first_part == "_explain") return Diagnostic::kExplain;
  return Diagnostic::kNone;
}

std::string_view DiagnosticName(Diagnostic d) {
  switch (d) {
    case Diagnostic::kStatus:
      return "status";
    case Diagnostic::kHealth:
      return "health";
    case Diagnostic::kCountry:
      return "country";
    case Diagnostic::kExplain:
      return "explain";
    case Diagnostic::kNone:
      break;
  }
  return {};
}

base::Result<dns::Bytes> txtRdata(std::span<const std::string_view> strings,
                                  std::pmr::memory_resource& arena) {
  // The size is computed first, so oversized data is refused before the arena is touched.
  const size_t total = dns::rdata::TXTSize(strings);
  if (total > kMaxRdata) {
    return base::Errorf("TXT data of {} bytes is longer than {} bytes", total, kMaxRdata);
  }
  uint8_t* out = allocate(arena, total);
  dns::rdata::WriteTXT(strings, out);
  return dns::Bytes(out, total);
}

base::Result<dns::WireName> diagnosticOwner(const zones::Zone& zone, dns::WireName lower_name,
                                            std::pmr::memory_resource& arena) {
  std::string_view origin = zone.Origin;
  // The root origin "." becomes the empty text here.
  if (!origin.empty() && origin.back() == '.') origin.remove_suffix(1);
  auto origin_wire = dns::NameFromText(origin);
  if (!origin_wire.ok()) return origin_wire.error();
  const size_t labels = dns::NameLabelCount(lower_name);
  const size_t zone_labels = dns::NameLabelCount(*origin_wire);
  const size_t keep = labels > zone_labels ? labels - zone_labels : 0;
  size_t prefix = 0;
  for (size_t i = 0; i < keep && prefix < lower_name.size() && lower_name[prefix] != 0; ++i) {
    prefix += 1 + lower_name[prefix];
  }
  // A length byte can carry `prefix` past the end of the name; this must be caught before memcpy
  // reads that many bytes.
  if (prefix > lower_name.size()) return base::Errorf("malformed question name");
  const size_t total = prefix + origin_wire->size();
  if (total > dns::kMaxNameLength) return base::Errorf("owner name too long");
  uint8_t* out = allocate(arena, total);
  std::memcpy(out, lower_name.data(), prefix);
  std::memcpy(out + prefix, origin_wire->data(), origin_wire->size());
  return dns::WireName(out, total);
}

std::optional<std::string> hostName() {
  // Zero-filled and passed one byte short, so the text stays terminated even if gethostname
  // truncates it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

base::Result<std::string> marshalStatus(const monitor::ServerInfo& info,
                                        std::chrono::system_clock::time_point now,
                                        const std::optional<std::string>& host) {
  // An exception becomes an error result, which lets statusRR still produce a record.
  try {
    // The cast drops the fraction: 59.9 seconds of uptime is reported as 59.
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - info.Started);
    std::string out = "{";
    if (host) appendMember(out, "h", *host);
    appendMember(out, "id", info.ID);
    appendMember(out, "up", std::to_string(up.count()));
    appendMember(out, "v", info.Version);
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return base::Errorf("{}", e.what());
  }
}

dns::RR statusRR(const monitor::ServerInfo& info, dns::WireName owner,
                 std::pmr::memory_resource& arena) {
  std::string text;
  auto json = marshalStatus(info, std::chrono::system_clock::now(), hostName());
  if (json.ok()) {
    text = std::move(*json);
  } else {
    LOGF("error marshaling json status: {}", json.error());
  }
  std::string_view strings[] = {text};
  auto rdata = txtRdata(strings, arena);
  if (!rdata.ok()) {
    LOGF("error marshaling json status: {}", rdata.error());
    // The empty text takes a single zero length byte, so this second encoding fits the limit and
    // `rdata` can be dereferenced below.
    strings[0] = {};
    rdata = txtRdata(strings, arena);
  }
  return dns::RR{owner, dns::kTypeTXT, dns::kClassIN, kDiagnosticTTL, *rdata};
}

std::array<std::string, 7> countryStrings(const monitor::ServerInfo& info, const zones::Zone& zone,
                                          const NetAddr& remote, const geo::IP& client,
                                          geo::Provider* geo, bool network_scope,
                                          const targeting::NetsMap* nets) {
  // One call supplies the targets, the scope and the location, so the strings describe the same
  // lookup.
  const targeting::TargetList targets =
      targeting::GetTargets(zone.Options.Targeting, client, zone.HasClosest, geo, nets);
  std::string location = "()";
  if (targets.location) {
    // Three decimals each: 52.52 and 13.405 give "(52.520,13.405)".
    location =
        fmt::format("({:.3f},{:.3f})", targets.location->Latitude, targets.location->Longitude);
  }
  return {remote.String(),
          geo::ToString(client),
          targets.Join(" "),
          fmt::format("/{}", network_scope ? std::max(targets.network_bits, targets.net_scope)
                                           : targets.netmask),
          info.ID,
          info.IP,
          std::move(location)};
}

void answerDiagnostic(const monitor::ServerInfo& info, Diagnostic d, const DiagnosticQuery& q,
                      std::pmr::memory_resource& arena, Answer& a) {
  // Set ahead of every return, so the SOA replies carry it as well.
  a.reply.aa = true;
  if (d == Diagnostic::kNone) return;
  // Other types leave here, before a health report is built or targets are looked up.
  if (q.qtype != dns::kTypeTXT && q.qtype != dns::kTypeANY) {
    a.authority = q.zone.SoaRR();
    return;
  }
  switch (d) {
    case Diagnostic::kStatus:
    case Diagnostic::kHealth: {
      auto owner = diagnosticOwner(q.zone, q.lower_name, arena);
      if (!owner.ok()) {
        LOGF("diagnostic answer for zone {}: {}", q.zone.Origin, owner.error());
        a.authority = q.zone.SoaRR();
        return;
      }
      if (d == Diagnostic::kStatus) {
        a.extra = statusRR(info, *owner, arena);
      } else {
        // Everything after the first dot is the label reported on: "_health.www" gives "www",
        // "_health.a.b" gives "a.b", and a bare "_health" gives the empty label.
        const size_t dot = q.label.find('.');
        const std::string_view base =
            dot == std::string_view::npos ? std::string_view() : q.label.substr(dot + 1);
        const std::string report = zones::HealthReport(q.zone, base);
        const std::string_view strings[] = {report};
        auto rdata = txtRdata(strings, arena);
        if (!rdata.ok()) {
          LOGF("diagnostic answer for zone {}: {}", q.zone.Origin, rdata.error());
          a.authority = q.zone.SoaRR();
          return;
        }
        a.extra = dns::RR{*owner, dns::kTypeTXT, dns::kClassIN, kDiagnosticTTL, *rdata};
      }
      return;
    }
    case Diagnostic::kCountry: {
      const auto strings =
          countryStrings(info, q.zone, q.remote, q.client, q.geo, q.network_scope, q.nets);
      // Views into `strings`, one per element of its fixed seven; they are needed only until
      // txtRdata has copied the bytes.
      std::string_view views[7];
      for (size_t i = 0; i < strings.size(); ++i) views[i] = strings[i];
      auto rdata = txtRdata(views, arena);
      if (!rdata.ok()) {
        LOGF("diagnostic answer for zone {}: {}", q.zone.Origin, rdata.error());
        a.authority = q.zone.SoaRR();
        return;
      }
      // Owned by the name as received, keeping its letter case, whereas _status and _health use
      // the lower-cased labels joined to the zone's origin.
      a.extra = dns::RR{q.qname, dns::kTypeTXT, dns::kClassIN, kDiagnosticTTL, *rdata};
      return;
    }
    // Reaching this leaves the answer with the AA bit and no record.
    case Diagnostic::kExplain:  // query resolution answers it (explain.h)
    case Diagnostic::kNone:
      return;
  }
}

}  // namespace server
