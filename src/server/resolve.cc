#include "server/resolve.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "server/diagnostics.h"
#include "server/edns/edns.h"
#include "server/explain.h"
#include "targeting/nets.h"
#include "targeting/targeting.h"
#include "zones/picker.h"

namespace server {

namespace {

// The smallest scope prefix a client-subnet answer claims: answers are not narrower
// than a /16 even when the geo database matched a wider network.
constexpr uint8_t kMinScopePrefix = 16;

geo::IP peerIP(const NetAddr& a) { return geo::IPFromBytes(a.IP()); }

// The address of a client-subnet option; invalid for an unknown family.
geo::IP subnetIP(const dns::ClientSubnet& s) {
  if (s.family == 1) return geo::IPFromBytes(std::span(s.address.data(), 4));
  if (s.family == 2) return geo::IPFromBytes(std::span(s.address.data(), 16));
  return {};
}

// A client-subnet address that may stand for the client: global unicast (not
// unspecified, loopback, multicast, link-local or the IPv4 broadcast address) and not
// private (RFC 1918, fc00::/7).
bool acceptableSubnetAddress(const geo::IP& a) {
  return geo::IsGlobalUnicast(a) && !geo::IsPrivate(a);
}

// The first part of a label: up to its first ".".
std::string_view firstPart(std::string_view label) {
  const size_t dot = label.find('.');
  return dot == std::string_view::npos ? label : label.substr(0, dot);
}

// What the request's client-subnet options came to.
struct SubnetUse {
  bool given = false;     // an option with a valid address: its echo carries a scope
  bool accepted = false;  // an option's address stands for the client
  int source_prefix = 0;  // the source prefix length of the last such option
};

// What the client's own targets held for: the longest database network of its geo
// lookups, and the scope of its nets map lookup.
struct ClientScope {
  int network_bits = 0;
  int net_scope = 0;
};

// The scope prefix length of the client-subnet echo of decided answer `a`.
//
// Legacy: the targets' netmask, at least /16, for every answer. Network: the prefix a
// resolver may share the answer over. An answer that cannot differ between clients (no
// label consulted has a variant), or that was made for the peer because the subnet was
// not acceptable, is good for everyone: 0. One that may differ holds for the longest of
// the database networks the client's lookups ended in (`client.network_bits`) and, when a
// nets map variant may answer, for the network the map treats alike (`client.net_scope`),
// the longer of the two; or for the client's address alone when an address variant may
// answer. A diagnostic answer is about this very query: its source prefix.
int subnetScope(ServeContext::ScopeRule rule, const Answer& a, const SubnetUse& subnet,
                targeting::TargetOptions variants, const ClientScope& client) {
  // Source prefix 0: the resolver asks us not to use any address (RFC 7871), so
  // the answer is good for every client, in either mode.
  if (subnet.source_prefix == 0) return 0;
  if (rule == ServeContext::ScopeRule::kLegacy) {
    return std::max<int>(a.targets.netmask, kMinScopePrefix);
  }
  if (a.outcome == Outcome::kDiagnostic) return subnet.source_prefix;
  if (!subnet.accepted) return 0;
  if (variants == 0) return 0;
  if (variants & targeting::kTargetIP) return a.client.BitLen();
  int bits = (variants & ~targeting::kTargetNet) != 0 ? client.network_bits : 0;
  if (variants & targeting::kTargetNet) bits = std::max(bits, client.net_scope);
  return bits;
}

// The rcode for a request that no zone's data answers, or 0 for one that the zone
// answers. NOTIFY, AXFR and IXFR: REFUSED, this server transfers no zones and is nobody's
// secondary (it understands them and declines, as a primary does to a NOTIFY from a
// server it does not take zones from). Meta types as the question: FORMERR for those that
// can never be asked for (0 is reserved; OPT and TSIG only travel in the additional
// section, RFC 6891 6.1.1 and RFC 8945), NOTIMP for questions with a meaning this
// server does not implement (TKEY negotiation, RFC 2930; MAILB and MAILA, RFC 1035).
uint16_t unservedRcode(const dns::Query& q) {
  if (q.header.opcode == dns::kOpcodeNotify) return dns::kRcodeRefused;
  switch (q.question.qtype) {
    case dns::kTypeAXFR:
    case dns::kTypeIXFR:
      return dns::kRcodeRefused;
    case 0:
    case dns::kTypeOPT:
    case dns::kTypeTSIG:
      return dns::kRcodeFormErr;
    case dns::kTypeTKEY:
    case dns::kTypeMAILB:
    case dns::kTypeMAILA:
      return dns::kRcodeNotImp;
    default:
      return 0;
  }
}

// The nets map in force for a zone that targets by it; null for the others, which do not
// even look at it.
inline const targeting::NetsMap* netsFor(const zones::Zone& zone, const ServeContext& ctx) {
  if ((zone.Options.Targeting & targeting::kTargetNet) == 0 || ctx.nets() == nullptr) [[likely]] {
    return nullptr;
  }
  return ctx.nets()->Current();
}

// Makes `out` the targets of `ip`, in place: no list is copied into the answer. With a
// trace, its lookups are noted there. `nets`: netsFor the zone, taken once per query.
inline void setTargets(targeting::TargetList& out, const zones::Zone& zone, const geo::IP& ip,
                       geo::Provider* provider, const targeting::NetsMap* nets, Trace* trace) {
  targeting::GetTargets(zone.Options.Targeting, ip, zone.HasClosest, provider, out,
                        trace != nullptr ? &trace->lookups : nullptr, nets);
}

// One client-subnet option, in order: an acceptable address becomes the client; the log
// shows the client so far with this option's source prefix.
void takeSubnet(const dns::ClientSubnet& option, Answer& a, SubnetUse& use) {
  geo::IP addr = subnetIP(option);
  if (!addr.valid) return;
  if (acceptableSubnetAddress(addr)) {
    use.accepted = true;
  } else {
    addr = a.client;
  }
  a.client = a.log_client = addr;
  a.has_ecs = true;
  a.log_client_bits = option.source_prefix;
  use.given = true;
  use.source_prefix = option.source_prefix;
}

// The client address and what the log says of it: the last acceptable client-subnet
// address among the options, else the peer.
SubnetUse studyClient(const dns::Query& q, Answer& a) {
  SubnetUse subnet;
  if (q.edns.udp_size != 0 && q.option_facts.subnets != 0) {
    // The reading kept the usual single option; several are walked in order.
    const dns::EdnsOption* last = q.LastSubnet();
    if (q.option_facts.subnets == 1 && last != nullptr) {
      takeSubnet(last->subnet, a, subnet);
    } else {
      q.options.ForEach([&a, &subnet](const dns::EdnsOption& opt) {
        if (opt.code == dns::kOptionClientSubnet) takeSubnet(opt.subnet, a, subnet);
      });
    }
  }
  if (!a.client.valid) {
    a.client = a.log_client = a.peer;
    a.log_client_bits = a.peer.BitLen();
  }
  if (a.trace != nullptr) a.trace->client_from_subnet = subnet.accepted;
  return subnet;
}

// Notes in the lookup chain what the picker made of `step`: its records answer (the
// steps after it were never asked), or it gave none.
void noteOutcome(std::vector<zones::ChainStep>& chain, zones::ChainStep& step, bool answered) {
  if (!answered) {
    step.status = zones::ChainStep::Status::kAllDropped;
    return;
  }
  step.status = zones::ChainStep::Status::kAnswered;
  chain.resize(static_cast<size_t>(&step - chain.data()) + 1);
}

// The label variants that match and the records picked from the first of them that
// yields any (`picked` empty when none does). Returns that match, or null. Counts the
// records the health checks left out into a.health_dropped. With `variants`, the kinds of
// variants of the labels consulted are added to it. kTrace: each step is noted in
// a.trace's chain (queries run the instance without the notes).
template <bool kTrace>
const zones::LabelMatch* pickAnswer(const zones::Zone& zone, Answer& a, uint16_t qtype,
                                    std::pmr::vector<zones::LabelMatch>& matches,
                                    std::pmr::vector<const zones::Record*>& picked,
                                    targeting::TargetOptions* variants) {
  zones::TypeList types{zones::kTypeAlias, dns::kTypeCNAME, qtype};
  matches.reserve(8);  // one arena allocation for the usual few matches
  [[maybe_unused]] std::vector<zones::ChainStep>* chain = nullptr;
  if constexpr (kTrace) {
    chain = &a.trace->chain;
    zones::FindLabelsTraced(zone, a.label, a.targets.Span(), types, matches, variants, *chain);
  } else {
    zones::FindLabels(zone, a.label, a.targets.Span(), types, matches, variants);
  }
  const geo::Location* location = a.targets.location ? &*a.targets.location : nullptr;
  picked.reserve(8);  // one arena allocation for the usual few records
  for (const zones::LabelMatch& m : matches) {
    if (m.Label == nullptr) continue;
    if (!m.Label->Closest) location = nullptr;
    picked.clear();
    if constexpr (kTrace) {
      zones::ChainStep* step = zones::StepOfMatch(*chain, static_cast<size_t>(&m - matches.data()));
      if (step != nullptr) {
        a.health_dropped +=
            zones::PickerTraced(zone, *m.Label, m.Type, m.Label->MaxHosts, location, picked, *step);
        noteOutcome(*chain, *step, !picked.empty());
      } else {
        a.health_dropped +=
            zones::Picker(zone, *m.Label, m.Type, m.Label->MaxHosts, location, picked);
      }
    } else {
      a.health_dropped +=
          zones::Picker(zone, *m.Label, m.Type, m.Label->MaxHosts, location, picked);
    }
    if (!picked.empty()) return &m;
  }
  picked.clear();
  return nullptr;
}

// The first RRset of an answer to ANY: the records of its first type (the lowest type
// number the name holds, the alias records in MF's place).
void keepFirstRRset(std::pmr::vector<const zones::Record*>& picked) {
  if (picked.empty()) return;
  const uint16_t type = picked.front()->type;
  picked.erase(std::find_if(picked.begin(), picked.end(),
                            [type](const zones::Record* r) { return r->type != type; }),
               picked.end());
}

// The health checks left every match without records (`a.health_dropped` > 0 and nothing
// picked): [Health] AllDown decides. Marks the answer degraded; for kAll picks every
// record of the first match that has the type, unfiltered, and returns that match (null
// when it gives nothing either); for kServFail sets the rcode. Null but for kAll.
const zones::LabelMatch* allDown(const ServeContext& ctx, const zones::Zone& zone, Answer& a,
                                 std::span<const zones::LabelMatch> matches,
                                 std::pmr::vector<const zones::Record*>& picked) {
  a.degraded = true;
  switch (ctx.AllDown) {
    case ServeContext::AllDownRule::kServFail:
      a.reply.rcode = dns::kRcodeServFail;
      return nullptr;
    case ServeContext::AllDownRule::kNoData:
      return nullptr;
    case ServeContext::AllDownRule::kAll:
      break;
  }
  for (const zones::LabelMatch& m : matches) {
    if (m.Label == nullptr || m.Type == 0) continue;
    const geo::Location* location =
        m.Label->Closest && a.targets.location ? &*a.targets.location : nullptr;
    zones::PickerUnfiltered(zone, *m.Label, m.Type, m.Label->MaxHosts, location, picked);
    if (picked.empty()) return nullptr;
    if (ctx.DegradedTTL > 0) a.ttl_cap = ctx.DegradedTTL;
    return &m;
  }
  return nullptr;
}

// The leading labels of `lower_name` (whose `labels` labels start at `starts`, the last
// ending at `end`) but the last `zone_label_count`, joined with "." into `buf`: copied in
// one piece with their length bytes turned into dots.
std::string_view labelPrefix(dns::WireName lower_name, const uint8_t* starts, size_t labels,
                             size_t end, size_t zone_label_count,
                             char (&buf)[dns::kMaxNameLength]) {
  // Empty views point into `buf` too: a reader may copy from data() whatever the size.
  if (labels <= zone_label_count) return std::string_view(buf, 0);
  const size_t keep = labels - zone_label_count;
  if (keep < labels) end = starts[keep];  // the first label not kept
  const size_t n = end - 1;
  std::memcpy(buf, lower_name.data() + 1, n);
  for (size_t i = 1; i < keep; ++i) buf[starts[i] - 1] = '.';
  return std::string_view(buf, n);
}

}  // namespace

std::string_view getQuestionName(dns::WireName lower_name, size_t zone_label_count,
                                 char (&buf)[dns::kMaxNameLength]) {
  // Where each label starts (a name has at most 127 labels).
  uint8_t starts[dns::kMaxNameLength / 2 + 1];
  size_t labels = 0;
  size_t off = 0;
  while (off < lower_name.size() && lower_name[off] != 0 && labels < std::size(starts)) {
    starts[labels++] = static_cast<uint8_t>(off);
    off += 1u + lower_name[off];
  }
  if (off > lower_name.size()) return std::string_view(buf, 0);  // not a wire name
  return labelPrefix(lower_name, starts, labels, off, zone_label_count, buf);
}

std::string_view getQuestionName(const dns::Query& q, size_t zone_label_count,
                                 char (&buf)[dns::kMaxNameLength]) {
  // A read question name ends with the root.
  return labelPrefix(q.lower_name, q.label_starts.data(), q.label_count,
                     q.lower_name.empty() ? 0 : q.lower_name.size() - 1, zone_label_count, buf);
}

namespace {

// The records, the SOA or the diagnostic answer of `a`, whose targets and EDNS echo are
// set. With `variants`, the kinds of variants of the labels consulted are added to it.
void decide(const ServeContext& ctx, const dns::Query& q, const zones::Zone& zone,
            const NetAddr& remote, std::pmr::memory_resource& arena, Answer& a,
            targeting::TargetOptions* variants) {
  std::pmr::vector<zones::LabelMatch> matches(&arena);
  const zones::LabelMatch* match =
      a.trace != nullptr
          ? pickAnswer<true>(zone, a, q.question.qtype, matches, a.picked, variants)
          : pickAnswer<false>(zone, a, q.question.qtype, matches, a.picked, variants);
  if (!matches.empty()) {
    if (match == nullptr && a.health_dropped > 0) match = allDown(ctx, zone, a, matches, a.picked);
    // A minimal answer to ANY over UDP: one RRset cannot make a large reply; over TCP the
    // source address is proven, so ANY keeps every RRset.
    if (match != nullptr && ctx.MinimalANY && q.question.qtype == dns::kTypeANY &&
        remote.Network() == "udp") {
      keepFirstRRset(a.picked);
    }
    a.records = a.picked;
    if (match != nullptr) {
      a.outcome = Outcome::kAnswer;
      a.log_label = match->Label->Label;
      a.matched = match->Target;
    } else {
      a.outcome = Outcome::kNoData;
      if (a.reply.rcode == dns::kRcodeServFail) return;
      a.authority = zone.SoaRR();
      // Resolvers keep a NODATA for the SOA's TTL: an outage must not outlive itself.
      if (a.degraded && ctx.DegradedTTL > 0) {
        a.authority->ttl = std::min(a.authority->ttl, ctx.DegradedTTL);
      }
    }
    return;
  }

  // No label matched: a diagnostic name, else NXDOMAIN. An explanation comes this way
  // too, so it answers a diagnostic name as a query from the same peer gets it.
  a.log_label = firstPart(a.label);
  const Diagnostic d =
      diagnosticFor(a.log_label, DiagnosticsPermitted(ctx.PublicDebugQueries, a.peer));
  if (a.trace != nullptr) a.trace->diagnostic = d;
  if (d == Diagnostic::kExplain) {
    a.outcome = Outcome::kDiagnostic;
    answerExplain(ctx, q, zone, remote, arena, a);
    return;
  }
  if (d != Diagnostic::kNone) {
    a.outcome = Outcome::kDiagnostic;
    answerDiagnostic(
        ctx.info(), d,
        DiagnosticQuery{zone, a.label, q.question.name, q.lower_name, q.question.qtype, remote,
                        a.client, ctx.geo(), ctx.ECSScope == ServeContext::ScopeRule::kNetwork,
                        netsFor(zone, ctx)},
        arena, a);
    return;
  }
  a.outcome = Outcome::kNXDomain;
  a.reply.rcode = dns::kRcodeNXDomain;
  a.authority = zone.SoaRR();
}

}  // namespace

void ErrorReply(const dns::Query& q, uint16_t rcode, std::string_view nsid, Answer& a) {
  a.reply.rcode = rcode;
  edns::SetSizeAndDo(q, a.reply);
  a.reply.nsid = nsid;
  a.reply.subnet_scope = 0;
}

void Resolve(const ServeContext& ctx, const dns::Query& q, const zones::Zone& zone,
             const NetAddr& remote, std::pmr::memory_resource& arena, Answer& a) {
  if (q.error) {
    a.outcome = Outcome::kFormErr;
    ErrorReply(q, dns::kRcodeFormErr, ctx.info().ID, a);
    return;
  }

  a.label = getQuestionName(q, static_cast<size_t>(zone.LabelCount), a.label_buf);
  a.peer = peerIP(remote);
  const SubnetUse subnet = studyClient(q, a);

  // A client-subnet address that gives nothing better than "@" falls back to the peer's
  // targets. The answer then still holds for the client's database networks: every
  // client in them falls back alike.
  const targeting::NetsMap* nets = netsFor(zone, ctx);
  setTargets(a.targets, zone, a.client, ctx.geo(), nets, a.trace);
  const ClientScope client_scope{a.targets.network_bits, a.targets.net_scope};
  const targeting::TargetList& t = a.targets;
  if ((t.empty() || (t.size() == 1 && t[0] == "@")) && subnet.given && !(a.client == a.peer)) {
    setTargets(a.targets, zone, a.peer, ctx.geo(), nets, a.trace);
  }

  if (edns::Version(q, a.reply)) {
    a.outcome = Outcome::kBadVers;
    return;
  }
  if (const uint16_t rcode = unservedRcode(q); rcode != 0) {
    a.outcome = Outcome::kRejected;
    ErrorReply(q, rcode, ctx.info().ID, a);
    return;
  }
  edns::SetSizeAndDo(q, a.reply);
  a.reply.nsid = ctx.info().ID;
  a.reply.aa = true;

  // The network scope asks which kinds of variants the labels consulted have; the label
  // lookup tells as it goes.
  targeting::TargetOptions variants = 0;
  const bool want_variants = subnet.given && ctx.ECSScope == ServeContext::ScopeRule::kNetwork;
  decide(ctx, q, zone, remote, arena, a, want_variants ? &variants : nullptr);
  if (subnet.given) {
    a.reply.subnet_scope = subnetScope(ctx.ECSScope, a, subnet, variants, client_scope);
  }
}

}  // namespace server
