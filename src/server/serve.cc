#include "server/serve.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applog/log.h"
#include "base/gofmt.h"
#include "querylog/entry.h"
#include "server/diagnostics.h"
#include "server/edns/edns.h"
#include "server/server.h"
#include "targeting/geo/ip.h"
#include "targeting/targeting.h"
#include "zones/picker.h"

namespace server {

namespace {

// The smallest scope prefix a client-subnet answer claims: answers are not narrower
// than a /16 even when the geo database matched a wider network.
constexpr uint8_t kMinScopePrefix = 16;

geo::IP peerIP(const NetAddr& a) {
  geo::IP ip;
  auto bytes = a.IP();
  if (bytes.size() == 4) {
    ip.valid = ip.is_v4 = true;
    std::memcpy(ip.bytes, bytes.data(), 4);
  } else if (bytes.size() == 16) {
    ip.valid = true;
    std::memcpy(ip.bytes, bytes.data(), 16);
  }
  return ip;
}

// The address of a client-subnet option; invalid for an unknown family.
geo::IP subnetIP(const dns::ClientSubnet& s) {
  geo::IP ip;
  if (s.family == 1) {
    ip.valid = ip.is_v4 = true;
    std::memcpy(ip.bytes, s.address.data(), 4);
  } else if (s.family == 2) {
    ip.valid = true;
    std::memcpy(ip.bytes, s.address.data(), 16);
  }
  return ip;
}

bool isLoopback(const geo::IP& a) {
  const geo::IP ip = a.Unmap();
  if (ip.Is4()) return ip.bytes[0] == 127;
  if (!ip.Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// A client-subnet address that may stand for the client: a global unicast address (not
// unspecified, loopback, multicast, link-local or the IPv4 broadcast address) outside
// the private ranges (RFC 1918, fc00::/7). Multicast covers the link-local and
// interface-local multicast ranges too.
bool acceptableSubnetAddress(const geo::IP& a) {
  const geo::IP ip = a.Unmap();
  if (!ip.valid) return false;
  if (isLoopback(ip)) return false;
  const uint8_t* b = ip.bytes;
  if (ip.is_v4) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    const bool multicast = (b[0] & 0xF0) == 0xE0;
    const bool link_local = b[0] == 169 && b[1] == 254;
    const bool is_private =
        b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
    return !unspecified && !broadcast && !multicast && !link_local && !is_private;
  }
  bool unspecified = true;
  for (int i = 0; i < 16; ++i) unspecified = unspecified && b[i] == 0;
  const bool multicast = b[0] == 0xFF;
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  const bool is_private = (b[0] & 0xFE) == 0xFC;
  return !unspecified && !multicast && !link_local && !is_private;
}

// The first part of a label: up to its first ".".
std::string_view firstPart(std::string_view label) {
  const size_t dot = label.find('.');
  return dot == std::string_view::npos ? label : label.substr(0, dot);
}

// Per thread: the query log entry, reused query after query so that its texts and
// lists keep their storage, and the list storage while an entry's list is absent.
struct threadEntry {
  querylog::Entry entry;
  std::vector<std::string> spare_targets, spare_answers;
};

threadEntry& thisThreadEntry() {
  thread_local threadEntry t;
  return t;
}

// Makes `list` hold the texts of [first, last), reusing the strings it holds already.
template <typename It>
void assignTexts(std::vector<std::string>& list, It first, It last) {
  const auto n = static_cast<size_t>(std::distance(first, last));
  list.resize(n);
  for (size_t k = 0; k < n; ++k, ++first) list[k].assign(*first);
}

// An absent list gives its storage back to `spare` (a move keeps the buffers).
void resetList(std::optional<std::vector<std::string>>& list, std::vector<std::string>& spare) {
  if (!list) return;
  spare = std::move(*list);
  list.reset();
}

// The query log entry of one query: made only when a logger is attached, completed from
// the reply and written on every way out of serve once armed.
class entryWriter {
 public:
  explicit entryWriter(querylog::QueryLogger& logger)
      : entry(thisThreadEntry().entry), logger_(logger), t_(thisThreadEntry()) {
    resetList(entry.Targets, t_.spare_targets);
    resetList(entry.AnswerData, t_.spare_answers);
    entry.Hostname.clear();
    entry.Rcode = 0;
    entry.AnswerCount = 0;
    entry.LabelName.clear();
    entry.RemoteAddr.clear();
    entry.ClientAddr.clear();
    entry.HasECS = false;
  }
  entryWriter(const entryWriter&) = delete;
  entryWriter& operator=(const entryWriter&) = delete;
  ~entryWriter() {
    if (reply_ != nullptr) complete();
    (void)logger_.Write(entry);
  }

  querylog::Entry& entry;

  // From now on the entry is completed from `reply` as it is at the end.
  void Arm(const dns::Message& reply) { reply_ = &reply; }

  void SetTargets(const targeting::TargetList& targets) {
    entry.Targets.emplace(std::move(t_.spare_targets));
    assignTexts(*entry.Targets, targets.begin(), targets.end());
  }

  void SetClientAddr(const geo::IP& ip, int bits) {
    char text[geo::kMaxIPText + 16];
    size_t n = geo::FormatIP(ip, text);
    text[n++] = '/';
    const fmt::format_int b(bits);
    std::memcpy(text + n, b.data(), b.size());
    entry.ClientAddr.assign(text, n + b.size());
  }

 private:
  void complete() {
    entry.Rcode = reply_->header.rcode;
    entry.AnswerCount = static_cast<int>(reply_->answer.size());
    size_t n = 0;
    for (const dns::RR& rr : reply_->answer) {
      if (!entry.AnswerData) {
        entry.AnswerData.emplace(std::move(t_.spare_answers));
        n = 0;
      }
      std::vector<std::string>& list = *entry.AnswerData;
      if (n == list.size()) list.emplace_back();
      list[n].clear();
      appendAnswerDataText(list[n], rr);
      if (!list[n].empty()) ++n;
    }
    if (entry.AnswerData) {
      entry.AnswerData->resize(n);
      // No answer gave data: the list stays absent, as if never filled.
      if (n == 0) resetList(entry.AnswerData, t_.spare_answers);
    }
  }

  querylog::QueryLogger& logger_;
  threadEntry& t_;
  const dns::Message* reply_ = nullptr;
};

// Which qname label a query is counted under.
enum class countedAs : uint8_t { kAny, kError, kLabel };

// Per worker thread: the query counters it used last, by zone registration, question
// type, rcode and qname kind, so that a query is counted with one increment and no
// look-up by label texts. Direct-mapped; a miss asks serverMetrics (its own per-thread
// cache) and takes the slot. Registration serials are never reused, so a slot cannot
// point at another zone's counter; counters live as long as the process.
struct counterSlot {
  uint64_t serial = 0;  // 0: empty
  uint16_t qtype = 0;
  uint16_t rcode = 0;
  countedAs kind = countedAs::kAny;
  prometheus::Counter* counter = nullptr;
};
constexpr size_t kCounterSlots = 64;  // a worker sees few zone/type/rcode combinations
thread_local std::array<counterSlot, kCounterSlots> t_counters;

std::atomic<uint64_t> g_zone_serial{0};

void countQuery(Server& srv, uint64_t serial, const zones::Zone& zone, uint16_t qtype,
                uint16_t rcode, countedAs kind, std::string_view label) {
  auto lookup = [&]() -> prometheus::Counter& {
    const std::string_view qname =
        kind == countedAs::kError ? "_error" : (kind == countedAs::kLabel ? label : "_");
    return srv.metrics().Query(zone.Origin, dns::TypeString(qtype), qname, dns::RcodeString(rcode));
  };
  // Detailed counters are keyed by the label text: no slot for them.
  if (serial == 0 || kind == countedAs::kLabel) {
    lookup().Increment();
    return;
  }
  const uint64_t h = (serial * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{qtype} << 8) ^
                     (uint64_t{rcode} << 3) ^ static_cast<uint64_t>(kind);
  counterSlot& slot = t_counters[(h ^ (h >> 29)) % kCounterSlots];
  if (slot.serial != serial || slot.qtype != qtype || slot.rcode != rcode || slot.kind != kind) {
    slot = counterSlot{serial, qtype, rcode, kind, &lookup()};
  }
  slot.counter->Increment();
}

void writeOrLog(ResponseWriter& w, const dns::Message& reply, const char* what) {
  if (auto err = w.WriteMsg(reply)) VLOGF("{}: {}", what, err);
}

}  // namespace

base::Error unpackRequest(const Request& req, dns::Message& out) {
  const dns::WireName name = req.question.name;
  if (!req.raw.empty()) {
    // The listener's parse stands for the header and the question when the message has
    // one question whose name is written without compression: the bytes after the
    // header are then the name as decoded (a compression pointer, 0xC0 and up, never
    // equals a label length byte).
    const size_t after = dns::kHeaderLength + name.size() + 4;
    const bool parsed =
        req.counts.qd == 1 && req.raw.size() >= after &&
        std::memcmp(req.raw.data() + dns::kHeaderLength, name.data(), name.size()) == 0;
    if (!parsed) return dns::Unpack(req.raw, out);
    out.header = req.header;
    out.raw = req.raw;
    out.question.push_back(req.question);
    const dns::Counts& c = req.counts;
    if (c.an == 0 && c.ns == 0 && c.ar == 0) return {};
    return dns::UnpackRecords(req.raw, after, c, out);
  }
  // A request made in memory: what the listener would have parsed is all there is.
  out.header = req.header;
  out.edns = req.edns;
  out.question.push_back(req.question);
  return {};
}

std::string_view questionLabel(dns::WireName lower_name, size_t zone_label_count,
                               char (&buf)[dns::kMaxNameLength]) {
  const size_t labels = dns::NameLabelCount(lower_name);
  const size_t keep = labels > zone_label_count ? labels - zone_label_count : 0;
  size_t n = 0;
  size_t off = 0;
  for (size_t i = 0; i < keep && off < lower_name.size(); ++i) {
    const size_t len = lower_name[off];
    if (len == 0 || off + 1 + len > lower_name.size()) break;
    if (i > 0) buf[n++] = '.';
    // A name is at most 255 bytes in wire form, so its labels and dots fit in 255.
    std::memcpy(buf + n, lower_name.data() + off + 1, len);
    n += len;
    off += 1 + len;
  }
  return std::string_view(buf, n);
}

void appendAnswerDataText(std::string& out, const dns::RR& rr) {
  const dns::Bytes d = rr.rdata;
  char text[dns::kMaxNameText];
  switch (rr.type) {
    case dns::kTypeA:
    case dns::kTypeAAAA: {
      geo::IP ip;
      if (rr.type == dns::kTypeA && d.size() == 4) {
        ip.valid = ip.is_v4 = true;
        std::memcpy(ip.bytes, d.data(), 4);
      } else if (rr.type == dns::kTypeAAAA && d.size() == 16) {
        ip.valid = true;
        std::memcpy(ip.bytes, d.data(), 16);
      } else {
        return;
      }
      out.append(text, geo::FormatIP(ip, text));
      return;
    }
    case dns::kTypeCNAME:
    case dns::kTypeNS:
      if (!d.empty()) out.append(text, dns::FormatName(d, text));
      return;
    case dns::kTypeMX:
      if (d.size() >= 3) out.append(text, dns::FormatName(d.subspan(2), text));
      return;
    case dns::kTypeSRV:
      if (d.size() >= 7) out.append(text, dns::FormatName(d.subspan(6), text));
      return;
    case dns::kTypeTXT: {
      size_t off = 0;
      bool first = true;
      while (off < d.size()) {
        const size_t len = d[off];
        if (off + 1 + len > d.size()) break;
        if (!first) out += ' ';
        first = false;
        out.append(reinterpret_cast<const char*>(d.data() + off + 1), len);
        off += 1 + len;
      }
      return;
    }
    default:
      return;
  }
}

std::string answerDataText(const dns::RR& rr) {
  std::string out;
  appendAnswerDataText(out, rr);
  return out;
}

zoneHandler::zoneHandler(Server& srv, std::shared_ptr<const zones::Zone> zone)
    : srv_(srv), zone_(std::move(zone)), serial_(++g_zone_serial) {}

void serve(Server& srv, ResponseWriter& w, const Request& req, const zones::Zone& zone) {
  serve(srv, w, req, zone, 0);
}

namespace {

// What the query's label, peer and client address come to (steps 5 to 8 below), found
// once whichever way the reply is then written.
struct queryFacts {
  char label_buf[dns::kMaxNameLength];
  std::string_view label;
  geo::IP peer;
  geo::IP client;
  // A client-subnet option with an address was given: echoed client-subnet options
  // carry the answer's scope prefix.
  bool subnet_given = false;
};

// Steps 5 to 8: the label (into the statistics), the peer (into the statistics) and the
// client address (an acceptable client-subnet address among `options`, else the peer).
void studyQuery(ResponseWriter& w, const Request& req, const zones::Zone& zone, dns::WireName qname,
                std::span<const dns::EdnsOption> options, entryWriter* log, queryFacts& f) {
  // 5. The label, into the statistics.
  if (!req.lower_name.empty()) {
    f.label = questionLabel(req.lower_name, static_cast<size_t>(zone.LabelCount), f.label_buf);
  } else {
    uint8_t lower[dns::kMaxNameLength];
    dns::NameToLower(qname, lower);
    f.label = questionLabel(dns::WireName(lower, qname.size()),
                            static_cast<size_t>(zone.LabelCount), f.label_buf);
  }
  if (zone.Metrics.LabelStats) zone.Metrics.LabelStats->Add(f.label);

  // 6. The peer.
  f.peer = peerIP(w.RemoteAddr());
  char peer_text[geo::kMaxIPText];
  const std::string_view peer_sv(peer_text, geo::FormatIP(f.peer, peer_text));
  if (log != nullptr) log->entry.RemoteAddr = peer_sv;
  if (zone.Metrics.ClientStats) zone.Metrics.ClientStats->Add(peer_sv);

  // 7. and 8. The client address: an acceptable client-subnet address, else the peer.
  for (const dns::EdnsOption& opt : options) {
    if (opt.code != dns::kOptionClientSubnet) continue;
    const geo::IP addr = subnetIP(opt.subnet);
    VLOGF("Got edns-client-subnet {} {} {} {}", geo::ToString(addr), opt.subnet.family,
          opt.subnet.source_prefix, opt.subnet.scope_prefix);
    if (!addr.valid) continue;
    if (acceptableSubnetAddress(addr)) f.client = addr;
    if (log != nullptr) {
      log->entry.HasECS = true;
      log->SetClientAddr(f.client, opt.subnet.source_prefix);
    }
    f.subnet_given = true;
  }
  if (!f.client.valid) {
    f.client = f.peer;
    if (log != nullptr) log->SetClientAddr(f.peer, f.peer.BitLen());
  }
}

// 9. The client's targets; a client-subnet address that gives nothing better than "@"
// falls back to the peer's targets.
targeting::TargetList clientTargets(const zones::Zone& zone, const queryFacts& f) {
  targeting::TargetList targets =
      targeting::GetTargets(zone.Options.Targeting, f.client, zone.HasClosest);
  if ((targets.empty() || (targets.size() == 1 && targets[0] == "@")) && !(f.client == f.peer)) {
    targets = targeting::GetTargets(zone.Options.Targeting, f.peer, zone.HasClosest);
  }
  return targets;
}

// Steps 13 and 14 without the reply: the label variants that match, and the records
// picked from the first of them that yields any (`picked` empty when none does). Returns
// that match, or null.
const zones::LabelMatch* pickAnswer(const zones::Zone& zone, const queryFacts& f,
                                    const targeting::TargetList& targets, uint16_t qtype,
                                    std::pmr::vector<zones::LabelMatch>& matches,
                                    std::pmr::vector<const zones::Record*>& picked) {
  zones::TypeList types{dns::kTypeMF, dns::kTypeCNAME, qtype};
  matches.reserve(8);  // one arena allocation for the usual few matches
  zones::FindLabels(zone, f.label, targets.Span(), types, matches);
  const geo::Location* location = targets.location ? &*targets.location : nullptr;
  picked.reserve(8);  // one arena allocation for the usual few records
  for (const zones::LabelMatch& m : matches) {
    if (m.Label == nullptr) continue;
    if (!m.Label->Closest) location = nullptr;
    picked.clear();
    zones::Picker(zone, *m.Label, m.Type, m.Label->MaxHosts, location, picked);
    if (!picked.empty()) return &m;
  }
  picked.clear();
  return nullptr;
}

// Steps 10 to 15 with a dns::Message: the reply skeleton, BADVERS, the EDNS echo, and the
// answer, NODATA, diagnostic or NXDOMAIN reply, packed by the writer.
void replyByMessage(Server& srv, ResponseWriter& w, const Request& req, const zones::Zone& zone,
                    uint64_t zone_serial, const dns::Message& request, const queryFacts& f,
                    const targeting::TargetList& targets,
                    const std::pmr::vector<zones::LabelMatch>& matches,
                    const zones::LabelMatch* match,
                    const std::pmr::vector<const zones::Record*>& picked, dns::Message& reply,
                    entryWriter* log) {
  std::pmr::memory_resource* mr = request.resource();
  const dns::WireName qname = request.question.front().name;
  const uint16_t qtype = request.question.front().qtype;

  // 10. The reply skeleton.
  edns::NewReplyInto(request, reply);
  if (log != nullptr) {
    log->SetTargets(targets);
    log->Arm(reply);
  }

  // 11. EDNS version.
  if (edns::Version(request, reply)) {
    writeOrLog(w, reply, "could not write response");
    return;
  }

  // 12. EDNS echo.
  const edns::OptionRefs echoed = edns::SetSizeAndDo(request, reply);
  for (size_t i : echoed) {
    dns::EdnsOption& opt = reply.options[i];
    if (opt.code == dns::kOptionClientSubnet) {
      if (f.subnet_given) {
        opt.subnet.scope_prefix =
            static_cast<uint8_t>(std::max<int>(targets.netmask, kMinScopePrefix));
      }
    } else if (opt.code == dns::kOptionNSID) {
      const std::string& id = srv.info().ID;
      opt.data = dns::Bytes(reinterpret_cast<const uint8_t*>(id.data()), id.size());
    }
  }

  // 13. and 14. The answer from the first match that yields records.
  reply.header.aa = true;
  if (!matches.empty()) {
    reply.answer.reserve(picked.size());
    for (const zones::Record* r : picked) {
      reply.answer.push_back(dns::RR{qname, r->type, dns::kClassIN, r->ttl, r->rdata});
    }
    if (match != nullptr && log != nullptr) {
      log->entry.LabelName = match->Label->Label;
      log->entry.AnswerCount = static_cast<int>(reply.answer.size());
    }
    if (reply.answer.empty()) reply.authority.push_back(zone.SoaRR());

    countQuery(srv, zone_serial, zone, qtype, reply.header.rcode,
               srv.DetailedMetrics ? countedAs::kLabel : countedAs::kAny, f.label);
    VLOGF("{}", dns::ToText(reply));
    if (log != nullptr) log->entry.Rcode = reply.header.rcode;

    if (auto err = w.WriteMsg(reply)) {
      VLOGF("Error writing packet: {}, {}", base::Quote(err.Message()), dns::ToText(reply));
      dns::Message failed(mr);
      edns::NewReplyInto(request, failed);
      failed.header.rcode = dns::kRcodeServFail;
      if (auto err2 = w.WriteMsg(failed)) VLOGF("error writing SERVFAIL response: {}", err2);
    }
    return;
  }

  // 15. No label matched: a diagnostic name, else NXDOMAIN.
  const bool diagnostics_permitted = DiagnosticsPermitted(srv.PublicDebugQueries, f.peer);
  const std::string_view first = firstPart(f.label);
  if (log != nullptr) log->entry.LabelName = first;
  if (const Diagnostic d = diagnosticFor(first, diagnostics_permitted); d != Diagnostic::kNone) {
    uint8_t lower_buf[dns::kMaxNameLength];
    dns::WireName lower_name = req.lower_name;
    if (lower_name.empty()) {
      dns::NameToLower(qname, lower_buf);
      lower_name = dns::WireName(lower_buf, qname.size());
    }
    answerDiagnostic(
        srv, d, DiagnosticQuery{zone, f.label, qname, lower_name, qtype, w.RemoteAddr(), f.client},
        reply);
    writeOrLog(w, reply, "error writing response");
    return;
  }

  reply.header.rcode = dns::kRcodeNXDomain;
  countQuery(srv, zone_serial, zone, qtype, reply.header.rcode, countedAs::kError, f.label);
  reply.header.aa = true;
  reply.authority.clear();
  reply.authority.push_back(zone.SoaRR());
  writeOrLog(w, reply, "error writing response");
}

// Parses the whole request into `request`; a request that does not parse is answered
// FORMERR here and false returned.
bool unpackOrFormErr(ResponseWriter& w, const Request& req, dns::Message& request) {
  const base::Error err = unpackRequest(req, request);
  if (!err) return true;
  VLOGF("could not unpack DNS request: {}", err);
  dns::Message reply(request.resource());
  MakeReply(req, dns::kRcodeFormErr, reply);
  writeOrLog(w, reply, "could not write FORMERR response");
  return false;
}

// The whole way through a dns::Message: every request, with or without a query logger.
void serveByMessage(Server& srv, ResponseWriter& w, const Request& req, const zones::Zone& zone,
                    uint64_t zone_serial) {
  std::pmr::memory_resource* mr =
      req.arena != nullptr ? req.arena : std::pmr::get_default_resource();

  // 1. The whole request.
  dns::Message request(mr);
  if (!unpackOrFormErr(w, req, request)) return;
  if (request.question.empty()) return;  // the listener answers such requests itself

  // 2. The question as received.
  const dns::WireName qname = request.question.front().name;
  const uint16_t qtype = request.question.front().qtype;

  // The reply is declared before the log entry: the entry is completed from it.
  dns::Message reply(mr);

  // 3. The log entry, only with a logger.
  std::optional<entryWriter> log;
  if (querylog::QueryLogger* logger = srv.queryLogger()) {
    log.emplace(*logger);
    querylog::Entry& e = log->entry;
    e.Time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    e.Origin = zone.Origin;
    char name_text[dns::kMaxNameText];
    e.Name.assign(name_text,
                  dns::FormatName(req.lower_name.empty() ? qname : req.lower_name, name_text));
    e.Qtype = qtype;
    e.Version = srv.info().Version;
    e.IsTCP = w.LocalAddr().Network() == "tcp";
  }

  // 4. The verbose log.
  VLOGF("[zone {}] incoming  {} {} (id {}) from {}\n", zone.Origin, dns::NameToText(qname),
        dns::TypeString(qtype), request.header.id, w.RemoteAddr().String());
  VLOGF("Got request {}", dns::ToText(request));

  // 5. to 9.
  queryFacts f;
  const std::span<const dns::EdnsOption> options =
      request.edns.udp_size != 0 ? std::span<const dns::EdnsOption>(request.options)
                                 : std::span<const dns::EdnsOption>();
  studyQuery(w, req, zone, qname, options, log ? &*log : nullptr, f);
  const targeting::TargetList targets = clientTargets(zone, f);

  std::pmr::vector<zones::LabelMatch> matches(mr);
  std::pmr::vector<const zones::Record*> picked(mr);
  const zones::LabelMatch* match = pickAnswer(zone, f, targets, qtype, matches, picked);
  replyByMessage(srv, w, req, zone, zone_serial, request, f, targets, matches, match, picked, reply,
                 log ? &*log : nullptr);
}

}  // namespace

bool ReadDirectRequest(const Request& req, DirectRequest& out) {
  const dns::Bytes raw = req.raw;
  const dns::Counts& c = req.counts;
  if (raw.empty() || req.header.opcode != dns::kOpcodeQuery || c.qd != 1 || c.an != 0 ||
      c.ns != 0 || c.ar > 1) {
    return false;
  }
  const dns::WireName name = req.question.name;
  const size_t after = dns::kHeaderLength + name.size() + 4;
  if (raw.size() < after ||
      std::memcmp(raw.data() + dns::kHeaderLength, name.data(), name.size()) != 0) {
    return false;
  }
  out.edns = dns::Edns{};
  out.option_count = 0;
  if (c.ar == 0) return true;
  if (raw.size() - after < 11) return false;
  const uint8_t* p = raw.data() + after;
  if (p[0] != 0 || dns::Get16(p + 1) != dns::kTypeOPT) return false;
  const size_t rdlen = dns::Get16(p + 9);
  if (raw.size() - after - 11 < rdlen) return false;
  if (p[6] != 0) return false;  // another EDNS version: BADVERS, the message way
  // Payload sizes below 512 count as 512, as in a full parse.
  out.edns.udp_size = std::max<uint16_t>(dns::Get16(p + 3), dns::kMinUdpSize);
  out.edns.flags = dns::Get16(p + 7);
  const dns::Bytes d(p + 11, rdlen);
  size_t pos = 0;
  while (pos < d.size()) {
    if (out.option_count == DirectRequest::kMaxOptions || d.size() - pos < 4) return false;
    dns::EdnsOption& opt = out.options[out.option_count++];
    opt.code = dns::Get16(&d[pos]);
    const size_t len = dns::Get16(&d[pos + 2]);
    pos += 4;
    if (d.size() - pos < len) return false;
    opt.data = d.subspan(pos, len);
    pos += len;
    opt.subnet = dns::ClientSubnet{};
    if (opt.code == dns::kOptionClientSubnet && dns::UnpackClientSubnet(opt.data, opt.subnet)) {
      return false;
    }
  }
  return true;
}

namespace {

// The reply to a direct request answered with `picked`, written into `out` with the
// bytes the packer gives the same reply as a dns::Message: header (ID, RD and CD echoed,
// QR and AA set), the question as received, the records owned by a pointer to the
// question name (the root name as itself), and the OPT record the echo gives: the
// request's payload size, DO, and the NSID, client-subnet and COOKIE options in their
// order, NSID carrying `nsid`, client subnet the given `scope` (a negative one keeps the
// request's). Returns 0, writing nothing useful, when the reply does not fit whole; the
// packer then cuts it.
size_t writeDirectAnswer(std::span<uint8_t> out, const Request& req, const DirectRequest& d,
                         std::string_view nsid, int scope,
                         std::span<const zones::Record* const> picked) {
  const dns::WireName qname = req.question.name;
  const size_t question_len = qname.size() + 4;
  const size_t owner_len = qname.size() == 1 ? 1 : 2;
  size_t need = dns::kHeaderLength + question_len;
  for (const zones::Record* r : picked) {
    if (r->rdata.size() > 0xFFFF) return 0;
    need += owner_len + 10 + r->rdata.size();
  }
  // The OPT record, as the packer decides: written when the request had one and the echo
  // gives a payload above 512, the DO flag or an option.
  const uint16_t flags = d.edns.flags & dns::Edns::kDO;
  size_t opt_len = 0;
  if (d.edns.udp_size != 0) {
    size_t options = 0;
    for (const dns::EdnsOption& o : d.Options()) {
      if (!edns::IsSupportedOption(o.code)) continue;
      const size_t len = o.code == dns::kOptionClientSubnet
                             ? 4u + (o.subnet.source_prefix + 7u) / 8u
                         : o.code == dns::kOptionNSID ? nsid.size()
                                                      : o.data.size();
      if (len > 0xFFFF) return 0;
      ++options;
      opt_len += 4 + len;
    }
    if (options != 0 || flags != 0 || d.edns.udp_size > dns::kMinUdpSize) {
      if (opt_len > 0xFFFF) return 0;
      opt_len += 11;
    }
  }
  need += opt_len;
  if (need > out.size()) return 0;

  uint8_t* p = out.data();
  const auto put16 = [&p](uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
  };
  put16(req.header.id);
  *p++ = static_cast<uint8_t>(0x80 | 0x04 | (req.header.rd ? 0x01 : 0));  // QR, AA, RD
  *p++ = static_cast<uint8_t>(req.header.cd ? 0x10 : 0);                  // CD, NOERROR
  put16(1);
  put16(static_cast<uint16_t>(picked.size()));
  put16(0);
  put16(opt_len != 0 ? 1 : 0);
  std::memcpy(p, req.raw.data() + dns::kHeaderLength, question_len);
  p += question_len;
  for (const zones::Record* r : picked) {
    if (owner_len == 1) {
      *p++ = 0;
    } else {
      put16(static_cast<uint16_t>(0xC000 | dns::kHeaderLength));
    }
    put16(r->type);
    put16(dns::kClassIN);
    put16(static_cast<uint16_t>(r->ttl >> 16));
    put16(static_cast<uint16_t>(r->ttl));
    put16(static_cast<uint16_t>(r->rdata.size()));
    if (!r->rdata.empty()) std::memcpy(p, r->rdata.data(), r->rdata.size());
    p += r->rdata.size();
  }
  if (opt_len != 0) {
    *p++ = 0;
    put16(dns::kTypeOPT);
    put16(d.edns.udp_size);
    put16(0);  // extended rcode 0, version 0
    put16(flags);
    put16(static_cast<uint16_t>(opt_len - 11));
    for (const dns::EdnsOption& o : d.Options()) {
      if (!edns::IsSupportedOption(o.code)) continue;
      if (o.code == dns::kOptionClientSubnet) {
        const size_t octets = (o.subnet.source_prefix + 7u) / 8u;
        put16(o.code);
        put16(static_cast<uint16_t>(4 + octets));
        put16(o.subnet.family);
        *p++ = o.subnet.source_prefix;
        *p++ = scope < 0 ? o.subnet.scope_prefix : static_cast<uint8_t>(scope);
        // The received address octets: a full parse has checked that no bit past the
        // source prefix is set.
        std::memcpy(p, o.subnet.address.data(), octets);
        p += octets;
      } else {
        const std::string_view data =
            o.code == dns::kOptionNSID
                ? nsid
                : std::string_view(reinterpret_cast<const char*>(o.data.data()), o.data.size());
        put16(o.code);
        put16(static_cast<uint16_t>(data.size()));
        if (!data.empty()) std::memcpy(p, data.data(), data.size());
        p += data.size();
      }
    }
  }
  return need;
}

}  // namespace

void serve(Server& srv, ResponseWriter& w, const Request& req, const zones::Zone& zone,
           uint64_t zone_serial) {
  // Without a query logger or the verbose log, the usual request is answered straight
  // into the writer's buffer: the request is not parsed into a dns::Message, and an
  // answer that fits is written without building one. Anything else takes the message
  // way, which gives the same bytes.
  DirectRequest d;
  const std::span<uint8_t> out = w.WireBuffer();
  if (out.empty() || srv.queryLogger() != nullptr || applog::Verbose() ||
      !ReadDirectRequest(req, d)) {
    serveByMessage(srv, w, req, zone, zone_serial);
    return;
  }
  std::pmr::memory_resource* mr =
      req.arena != nullptr ? req.arena : std::pmr::get_default_resource();
  const uint16_t qtype = req.question.qtype;

  queryFacts f;
  studyQuery(w, req, zone, req.question.name, d.Options(), nullptr, f);
  const targeting::TargetList targets = clientTargets(zone, f);
  std::pmr::vector<zones::LabelMatch> matches(mr);
  std::pmr::vector<const zones::Record*> picked(mr);
  const zones::LabelMatch* match = pickAnswer(zone, f, targets, qtype, matches, picked);
  if (match != nullptr) {
    const int scope = f.subnet_given ? std::max<int>(targets.netmask, kMinScopePrefix) : -1;
    const size_t n = writeDirectAnswer(out, req, d, srv.info().ID, scope, picked);
    if (n != 0 && !w.WriteWire(n)) {
      countQuery(srv, zone_serial, zone, qtype, dns::kRcodeNoError,
                 srv.DetailedMetrics ? countedAs::kLabel : countedAs::kAny, f.label);
      return;
    }
  }
  // NODATA, NXDOMAIN, a diagnostic name, or an answer to cut: the message way, with what
  // was found out already.
  dns::Message request(mr);
  if (!unpackOrFormErr(w, req, request)) return;  // not reached: such requests parse
  dns::Message reply(mr);
  replyByMessage(srv, w, req, zone, zone_serial, request, f, targets, matches, match, picked, reply,
                 nullptr);
}

}  // namespace server
