/*
 * Explains how a DNS question would be answered, either as JSON for a parsed request or as the
 * strings of a TXT record for a query whose first label is dropped. Both paths build a question in
 * wire form, read it back as a query, and run Resolve with a Trace attached to the Answer, so the
 * explanation comes from the resolving code itself. The JSON path first routes the name to a zone
 * and can seed the thread's random generator; the TXT path is handed its zone and uses the
 * generator as it stands. The text is then made from both the Trace and the Answer.
 */
#include "server/explain.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "applog/log.h"
#include "base/rand.h"
#include "base/text_forms.h"
#include "health/health.h"
#include "server/diagnostics.h"
#include "server/encode.h"
#include "server/resolve.h"
#include "server/serve.h"

namespace server {

namespace {

// The UDP payload size a question with a client-subnet option advertises.
constexpr uint16_t kExplainUDPSize = 1232;
// Room for a question with its options: a name and a few client-subnet options.
constexpr size_t kQuestionBytes = 2048;
// What an error message quotes of a bad parameter at most.
constexpr size_t kQuotedBytes = 64;

// The text is cut before it is quoted, so a very long parameter adds at most 64 of its bytes to
// the message, not counting what quoting adds.
base::Error badParameter(std::string_view param, std::string_view text, std::string_view why) {
  return base::Errorf("bad {} {}: {}", param, base::Quote(text.substr(0, kQuotedBytes)), why);
}

// These words are output in both the JSON and the TXT form. A step left at kFound reads
// "not-tried": its records exist but no pick from them was recorded. The switch has no default; a
// value outside the enum falls through to the empty word.
std::string_view statusWord(zones::ChainStep::Status s) {
  switch (s) {
    case zones::ChainStep::Status::kAbsent:
      return "absent";
    case zones::ChainStep::Status::kNoType:
      return "no-type";
    case zones::ChainStep::Status::kAlias:
      return "alias";
    case zones::ChainStep::Status::kFound:
      return "not-tried";
    case zones::ChainStep::Status::kAllDropped:
      return "all-dropped";
    case zones::ChainStep::Status::kAnswered:
      return "answered";
  }
  return "";
}

// The question `name` `qtype` in wire form, as a client sends it: one client-subnet
// option per entry of `subnets` (an OPT record only when there is one).
base::Result<std::vector<uint8_t>> questionWire(dns::WireName name, uint16_t qtype,
                                                std::span<const dns::ClientSubnet> subnets) {
  // The payload size is set inside the loop, so an empty `subnets` leaves it untouched and the
  // question goes out without EDNS. The buffer starts at its full 2048 bytes and is shrunk to what
  // Pack wrote; a question that does not fit comes back as Pack's error.
  dns::Message m;
  m.question.push_back(dns::Question{name, qtype, dns::kClassIN});
  for (const dns::ClientSubnet& s : subnets) {
    m.edns.udp_size = kExplainUDPSize;
    dns::EdnsOption o;
    o.code = dns::kOptionClientSubnet;
    o.subnet = s;
    m.options.push_back(o);
  }
  std::vector<uint8_t> out(kQuestionBytes);
  auto n = dns::Pack(m, out, out.size());
  if (!n.ok()) return n.error();
  out.resize(*n);
  return out;
}

// The client-subnet option of `ip` cut to `bits`.
dns::ClientSubnet subnetOption(const geo::IP& ip, int bits) {
  dns::ClientSubnet s;
  s.family = ip.Is4() ? 1 : 2;
  s.source_prefix = static_cast<uint8_t>(bits);
  const geo::IP masked = ip.Masked(bits);
  const std::span<const uint8_t> b = masked.Bytes();
  std::copy(b.begin(), b.end(), s.address.begin());
  return s;
}

// Makes the given address look like the UDP peer a query came from, which is the form Resolve
// takes its remote in.
NetAddr peerAddr(const geo::IP& ip) {
  sockaddr_storage ss{};
  const socklen_t len = geo::ToSockaddr(ip, 53, &ss);
  return NetAddr("udp", reinterpret_cast<const sockaddr*>(&ss), len);
}

// The text of a record as the explanation shows it: its value as the zone holds it
// (an address, a target, a text), else its data in presentation form.
std::string recordData(const zones::Record& r) {
  // Without a stored text, what follows the last tab of the record's printed line is taken as its
  // data; a line without a tab is returned whole.
  if (!r.Text.empty()) return r.Text;
  const std::string text = dns::RRText(r.RR());
  const size_t tab = text.rfind('\t');
  return tab == std::string::npos ? text : text.substr(tab + 1);
}

// One decimal: the distances are for people, and fixed digits keep the output stable.
double roundKm(double km) { return std::round(km * 10) / 10; }

// The calling thread's generator seeded for one decision, and put back after it.
class seededRandom {
 public:
  // The state is copied in the initializer list, before the body reseeds, so the copy is the one
  // from before the decision. Without a seed the decision draws from the thread's current state.
  explicit seededRandom(std::optional<uint64_t> seed) : saved_(base::ThreadRandom()) {
    if (seed) base::ThreadRandom() = base::Xoshiro256(*seed);
  }
  // Restores the state even when no seed was given, so an explanation uses up none of the draws of
  // the queries this thread serves later. The object must be destroyed on the thread that made it.
  ~seededRandom() { base::ThreadRandom() = saved_; }
  seededRandom(const seededRandom&) = delete;
  seededRandom& operator=(const seededRandom&) = delete;

 private:
  base::Xoshiro256 saved_;
};

using Json = nlohmann::ordered_json;

// Turns one step of the chain into JSON, with every candidate listed, dropped ones included. The
// key order is the order of insertion, as ordered_json keeps it, so moving an assignment changes
// the output.
Json chainJSON(const zones::ChainStep& step) {
  Json records = Json::array();
  for (const zones::ChainStep::Candidate& c : step.records) {
    Json r = Json::object();
    r["data"] = recordData(*c.record);
    r["weight"] = c.record->Weight;
    // Null in both health fields means the candidate was not tested, which keeps it apart from any
    // status a test can report.
    r["health_key"] = c.tested ? Json(c.record->Test) : Json(nullptr);
    r["health"] = c.tested ? Json(health::StatusString(c.health)) : Json(nullptr);
    if (c.override != nullptr) {
      r["override"] = Json{{"match", c.override->match.pattern()},
                           {"status", c.override->up ? "up" : "down"},
                           {"until", c.override->until ? Json(c.override->until_text) : Json()},
                           {"note", c.override->note}};
    } else {
      r["override"] = nullptr;
    }
    r["kept"] = c.kept;
    r["distance_km"] = c.distance_km ? Json(roundKm(*c.distance_km)) : Json(nullptr);
    records.push_back(std::move(r));
  }
  Json s = Json::object();
  s["label"] = step.label;
  s["status"] = statusWord(step.status);
  s["records"] = std::move(records);
  s["weight_sum"] = step.weight_sum;
  // Only a step that went through picking has its own limits in the trace. For the others the
  // limits come from the record set that was found; when there is none, max_hosts is null and
  // closest is false.
  const bool picked = step.status == zones::ChainStep::Status::kAnswered ||
                      step.status == zones::ChainStep::Status::kAllDropped;
  if (picked) {
    s["max_hosts"] = step.max_hosts;
    s["closest"] = step.closest;
  } else {
    s["max_hosts"] = step.found != nullptr ? Json(step.found->MaxHosts) : Json(nullptr);
    s["closest"] = step.found != nullptr && step.found->Closest;
  }
  return s;
}

// Requires `req.subnet` to be set, since it is dereferenced unchecked; the caller tests it first.
std::string subnetText(const ExplainRequest& req) {
  return fmt::format("{}/{}", geo::ToString(*req.subnet), req.subnet_bits);
}

}  // namespace

// Checks the parameters in a fixed order and returns the first error. Only the name is required:
// an empty type, client, resolver or seed leaves the field at its default in ExplainRequest.
base::Result<ExplainRequest> ParseExplainRequest(std::string_view name, std::string_view type,
                                                 std::string_view client, std::string_view resolver,
                                                 std::string_view seed) {
  ExplainRequest req;
  if (name.empty()) return base::Errorf("missing name");
  if (name.size() > kMaxExplainNameText) {
    return base::Errorf("bad name: longer than {} bytes", kMaxExplainNameText);
  }
  auto wire = dns::NameFromText(name);
  if (!wire.ok()) return base::Errorf("bad name: {}", wire.error().Message());
  req.name = std::move(*wire);

  if (!type.empty()) {
    const std::optional<uint16_t> t = dns::TypeFromString(type);
    if (!t) return badParameter("type", type, "not a record type");
    req.qtype = *t;
  }

  if (!client.empty()) {
    const size_t slash = client.find('/');
    auto ip = geo::ParseAddr(client.substr(0, slash));
    if (!ip.ok()) return badParameter("client", client, "not an IP address");
    int bits = ip->BitLen();
    if (slash != std::string_view::npos) {
      const std::string_view len = client.substr(slash + 1);
      const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
      // from_chars stops at the first character it cannot use, so the end is compared too: "24x"
      // is refused. It also reads a minus sign into an int, hence the test for negative values;
      // "/33" fails the upper bound for IPv4.
      if (len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 ||
          bits > ip->BitLen()) {
        return badParameter("client", client,
                            fmt::format("prefix length not from 0 to {}", ip->BitLen()));
      }
    }
    req.subnet = ip->Masked(bits);
    req.subnet_bits = bits;
  }

  if (!resolver.empty()) {
    auto ip = geo::ParseAddr(resolver);
    if (!ip.ok()) return badParameter("resolver", resolver, "not an IP address");
    req.resolver = *ip;
  }

  if (!seed.empty()) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(seed.data(), seed.data() + seed.size(), n);
    // An unsigned parse takes no sign, and a number past 64 bits sets `ec`, so "-1" and
    // 18446744073709551616 are both refused and never wrapped.
    if (ec != std::errc() || end != seed.data() + seed.size()) {
      return badParameter("seed", seed, "not a number from 0 to 18446744073709551615");
    }
    req.seed = n;
  }
  return req;
}

// Runs the request through routing and Resolve as a query would go, then writes out the trace and
// the reply. Nothing is sent. An unroutable name still yields a full document, with REFUSED as its
// rcode.
std::string ExplainJSON(const ServeContext& ctx, const ServeMux& mux, const ExplainRequest& req) {
  std::vector<dns::ClientSubnet> subnets;
  if (req.subnet) subnets.push_back(subnetOption(*req.subnet, req.subnet_bits));
  // A name that reads and a known type always pack; the error would be a fault here.
  auto wire = questionWire(req.name, req.qtype, subnets);
  Json out = Json::object();
  if (!wire.ok()) {
    out["error"] = wire.error().Message();
    // The replace handler turns invalid UTF-8 into the replacement character; with the default
    // handler dump would throw on such bytes in a name, note or record text.
    return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  // The query and the arena are declared before the Answer that refers to them, so they are
  // destroyed after it. Keep this order.
  auto q = std::make_unique<dns::Query>();
  dns::ReadQuery(*wire, *q);
  std::pmr::monotonic_buffer_resource arena;
  Answer a(*q, &arena);
  Trace t;
  a.trace = &t;
  const NetAddr remote = peerAddr(req.resolver);

  // The zone a query for the name is routed to, kept while it is explained.
  std::shared_ptr<const zones::Zone> zone;
  // Routing uses the lower-cased name. No handler, or one that is not a zoneHandler, makes the
  // cast give null and leaves `zone` empty, which leads to REFUSED below.
  const std::shared_ptr<Handler> routed =
      mux.Route(q->lower_name, q->question.qtype, q->question.qclass);
  if (const auto* h = dynamic_cast<const zoneHandler*>(routed.get())) zone = h->zone();
  if (zone && !q->error) {
    // Lives just for this block, so the generator is back in its earlier state before the JSON is
    // written.
    const seededRandom random(req.seed);
    Resolve(ctx, *q, *zone, remote, arena, a);
  } else {
    // Resolve did not run here, so the client is filled in by hand; otherwise the output would not
    // name the resolver address that was asked about.
    a.reply.rcode = dns::kRcodeRefused;
    a.client = req.resolver;
  }

  Json client = Json::object();
  client["address"] = geo::ToString(a.client);
  client["source"] = t.client_from_subnet ? "subnet" : "peer";
  client["subnet"] = req.subnet ? Json(subnetText(req)) : Json(nullptr);
  out["client"] = std::move(client);

  Json lookups = Json::array();
  for (const targeting::Lookup& l : t.lookups) {
    Json j = Json::object();
    j["database"] = l.database;
    j["network"] = l.network.empty() ? Json(nullptr) : Json(l.network);
    j["result"] = l.result;
    lookups.push_back(std::move(j));
  }
  out["lookups"] = std::move(lookups);

  Json targets = Json::array();
  for (std::string_view target : a.targets) targets.push_back(target);
  out["targets"] = std::move(targets);

  Json chain = Json::array();
  for (const zones::ChainStep& step : t.chain) chain.push_back(chainJSON(step));
  out["chain"] = std::move(chain);
  out["diagnostic"] =
      t.diagnostic != Diagnostic::kNone ? Json(DiagnosticName(t.diagnostic)) : Json(nullptr);

  // The reply is built by AnswerMessage so that the records shown have the TTL cap applied and
  // include any extra record, just as the encoder would write them.
  dns::Message reply(&arena);
  AnswerMessage(a, *q, reply);
  Json answer = Json::array();
  for (const dns::RR& rr : reply.answer) answer.push_back(dns::RRText(rr));
  out["answer"] = std::move(answer);
  out["rcode"] = dns::RcodeString(a.reply.rcode);
  // The first answer record gives the TTL; a reply with no answer takes it from its authority
  // record, and one with neither, such as REFUSED, shows null.
  if (!reply.answer.empty()) {
    out["ttl"] = reply.answer.front().ttl;
  } else if (!reply.authority.empty()) {
    out["ttl"] = reply.authority.front().ttl;
  } else {
    out["ttl"] = nullptr;
  }
  // A scope of 0 is a real value and is shown as 0; null means that no subnet was given or that
  // the reply set no scope.
  out["scope"] =
      req.subnet && a.reply.subnet_scope >= 0 ? Json(a.reply.subnet_scope) : Json(nullptr);
  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Each element becomes one string of the TXT record: client, targets, chain, drop, pick, scope
// and, when there is one, the diagnostic.
std::vector<std::string> explainStrings(const Answer& a, const Trace& t) {
  std::vector<std::string> out;
  out.push_back(fmt::format("client={} {}", geo::ToString(a.client),
                            t.client_from_subnet ? "subnet" : "peer"));
  out.push_back("targets=" + a.targets.Join(" "));
  std::string chain = "chain=";
  std::string drop = "drop=";
  for (const zones::ChainStep& step : t.chain) {
    // "chain=" is 6 characters long, so a longer text already holds a step and needs a space
    // first. An empty label prints as "@", giving for instance "chain=@:absent www:answered". The
    // 5 for "drop=" and "pick=" works the same way; changing a prefix means changing its number.
    if (chain.size() > 6) chain += ' ';
    chain += step.label.empty() ? "@" : step.label;
    chain += ':';
    chain += statusWord(step.status);
    for (const zones::ChainStep::Candidate& c : step.records) {
      if (c.kept) continue;
      if (drop.size() > 5) drop += ' ';
      drop += recordData(*c.record);
      drop += ':';
      drop += c.override != nullptr ? "down-override" : health::StatusString(c.health);
    }
  }
  out.push_back(std::move(chain));
  out.push_back(std::move(drop));
  std::string pick = "pick=";
  for (const zones::Record* r : a.records) {
    if (pick.size() > 5) pick += ' ';
    pick += recordData(*r);
  }
  out.push_back(std::move(pick));
  out.push_back(a.has_ecs && a.reply.subnet_scope >= 0
                    ? fmt::format("scope={}", a.reply.subnet_scope)
                    : std::string("scope=none"));
  if (t.diagnostic != Diagnostic::kNone) {
    out.push_back(fmt::format("diagnostic={}", DiagnosticName(t.diagnostic)));
  }
  return out;
}

// Expects a question with at least one label before the zone's name. For "_explain.example.com"
// the first length byte is 8, so 9 bytes are skipped and "example.com" is explained.
void answerExplain(const ServeContext& ctx, const dns::Query& q, const zones::Zone& zone,
                   const NetAddr& remote, std::pmr::memory_resource& arena, Answer& a) {
  a.reply.aa = true;
  // Types other than TXT and ANY get the zone's SOA in the authority section and no answer, which
  // is a NODATA reply.
  if (q.question.qtype != dns::kTypeTXT && q.question.qtype != dns::kTypeANY) {
    a.authority = zone.SoaRR();
    return;
  }
  // The name explained: the question without its first label ("_explain"), for this
  // client's subnet options.
  const dns::WireName name = q.lower_name.subspan(1u + q.lower_name[0]);
  std::vector<dns::ClientSubnet> subnets;
  if (q.edns.udp_size != 0) {
    q.options.ForEach([&subnets](const dns::EdnsOption& opt) {
      if (opt.code == dns::kOptionClientSubnet) subnets.push_back(opt.subnet);
    });
  }
  // The inner question is for type A whatever the outer type was, and carries over the
  // client-subnet options but no other option.
  auto wire = questionWire(name, dns::kTypeA, subnets);
  auto inner = std::make_unique<dns::Query>();
  // The order matters: `*wire` may be read only once it is known to be good, and `inner->error`
  // only after ReadQuery has run. On failure the client gets the SOA reply and the reason goes to
  // the log.
  if (!wire.ok() || dns::ReadQuery(*wire, *inner) != dns::QueryVerdict::kServe || inner->error) {
    LOGF("explain answer for zone {}: the question does not read", zone.Origin);
    a.authority = zone.SoaRR();
    return;
  }
  Answer explained(*inner, &arena);
  Trace t;
  explained.trace = &t;
  Resolve(ctx, *inner, zone, remote, arena, explained);

  const std::vector<std::string> strings = explainStrings(explained, t);
  // The views point into `strings`, which must stay alive and unchanged until txtRdata has built
  // the data. The result is used after this function returns, so it is built with the caller's
  // arena.
  std::vector<std::string_view> views(strings.begin(), strings.end());
  auto rdata = txtRdata(views, arena);
  if (!rdata.ok()) {
    LOGF("explain answer for zone {}: {}", zone.Origin, rdata.error());
    a.authority = zone.SoaRR();
    return;
  }
  // The TTL is 0 so that resolvers do not cache an explanation of a single decision. The type is
  // TXT even when ANY was asked, and the owner is the name as asked, "_explain" label included.
  a.extra = dns::RR{q.question.name, dns::kTypeTXT, dns::kClassIN, 0, *rdata};
}

}  // namespace server
