/*
 * Carries a zone's query from parsed request to written reply, and sets up the Resolver whose
 * settings every such query shares. The Resolver copies its configuration into its ServeContext
 * base when built, and Add registers a zoneHandler for a zone with the mux, tied to that context.
 * For a query, serveQuery has Resolve fill an Answer, and rate limiting, statistics, counters, the
 * writer and the query log then work from that one object. Handlers refer to the Resolver and the
 * mux is given a plain pointer to its limiter, so the order in which they are torn down matters.
 */
#include "server/serve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <string_view>

#include "applog/log.h"
#include "base/rand.h"
#include "base/text_forms.h"
#include "dns/message.h"
#include "metrics/registry.h"
#include "server/answer.h"
#include "server/counting.h"
#include "server/encode.h"
#include "server/log_entry.h"
#include "server/resolve.h"
#include "server/rrl.h"
#include "targeting/geo/ip.h"

namespace server {

namespace {

// The last number given to a zoneHandler. Handlers take the next one by pre-increment, so the
// first gets 1, and a zone added again under the same name gets a new number.
std::atomic<uint64_t> g_zone_serial{0};

// How a query with this outcome is counted in dns_queries_total, if at all.
bool countedAs(const ServeContext& ctx, Outcome o, CountedAs& kind) {
  // `kind` is set only when this returns true, so a caller must test the result before reading it.
  // BADVERS, for one, ends in the default case and is not counted.
  switch (o) {
    case Outcome::kAnswer:
    case Outcome::kNoData:
      kind = ctx.DetailedMetrics ? CountedAs::kLabel : CountedAs::kAny;
      return true;
    case Outcome::kNXDomain:
      kind = CountedAs::kError;
      return true;
    default:
      return false;
  }
}

// The verbose log's view of a query: what came in, and the reply about to be written.
void logIncoming(const dns::Query& q, const zones::Zone& zone, const NetAddr& remote,
                 std::pmr::memory_resource& arena) {
  VLOGF("[zone {}] incoming  {} {} (id {}) from {}\n", zone.Origin,
        dns::NameToText(q.question.name), dns::TypeString(q.question.qtype), q.header.id,
        remote.String());
  dns::Message request(&arena);
  (void)dns::Unpack(q.raw, request);  // parsed in full already
  VLOGF("Got request {}", dns::ToText(request));
  for (const dns::EdnsOption& opt : q.options) {
    if (opt.code != dns::kOptionClientSubnet) continue;
    // Family 1 shows the first 4 bytes of the address buffer, any other family all 16.
    const geo::IP addr = geo::IPFromBytes(
        std::span(opt.subnet.address.data(), opt.subnet.family == 1 ? size_t{4} : size_t{16}));
    VLOGF("Got edns-client-subnet {} {} {} {}", geo::ToString(addr), opt.subnet.family,
          opt.subnet.source_prefix, opt.subnet.scope_prefix);
  }
}

std::string replyText(const Answer& a, const dns::Query& q, std::pmr::memory_resource& arena) {
  dns::Message reply(&arena);
  AnswerMessage(a, q, reply);
  return dns::ToText(reply);
}

// The bucket of a UDP reply: NOERROR replies by the question's name and type, the
// others (NXDOMAIN, FORMERR, BADVERS, the rejected requests' REFUSED and NOTIMP) by the
// zone.
RRLKey rrlKey(const dns::Query& q, const zones::Zone& zone, const Answer& a,
              const NetAddr& remote) {
  // The key only views the query's and the zone's bytes, so it must not outlive either.
  RRLKey key;
  key.source = remote.IP();
  if (a.reply.rcode == dns::kRcodeNoError) {
    key.cls = ReplyClass::kAnswer;
    key.subject = q.lower_name;
    key.qtype = q.question.qtype;
  } else {
    // Keyed by zone, a flood of made-up names shares one bucket: 1000 different names that do not
    // exist draw on a single allowance, where keys by name would give each its own.
    key.cls = ReplyClass::kError;
    key.subject = {reinterpret_cast<const uint8_t*>(zone.Origin.data()), zone.Origin.size()};
  }
  return key;
}

// Writes the answer; on the answer road a reply that cannot be written is replaced by
// a SERVFAIL skeleton.
void write(ResponseWriter& w, const Answer& a, const dns::Query& q,
           std::pmr::memory_resource& arena) {
  const base::Error err = WriteAnswer(w, a, q);
  if (!err) return;
  // Only an answer or NODATA gets a second try; for the other outcomes the failure is logged and
  // the client gets no further reply.
  switch (a.outcome) {
    case Outcome::kFormErr:
      VLOGF("could not write FORMERR response: {}", err);
      return;
    case Outcome::kBadVers:
      VLOGF("could not write response: {}", err);
      return;
    case Outcome::kAnswer:
    case Outcome::kNoData: {
      VLOGF("Error writing packet: {}, {}", base::Quote(err.Message()), replyText(a, q, arena));
      // A fresh Answer keeps the records that could not be written out of the fallback. If the
      // SERVFAIL fails as well it is only logged, so there is no retry loop.
      Answer failed(q);
      ErrorReply(q, dns::kRcodeServFail, a.reply.nsid, failed);
      if (auto err2 = WriteAnswer(w, failed, q)) VLOGF("error writing SERVFAIL response: {}", err2);
      return;
    }
    default:
      VLOGF("error writing response: {}", err);
      return;
  }
}

}  // namespace

// The base is constructed before the member metrics_, so ServeContext's constructor may bind to
// that object but must not use it yet.
Resolver::Resolver(const appconfig::AppConfig& cfg, const monitor::ServerInfo& info, ServeMux& mux)
    : ServeContext(info, metrics_), metrics_(metrics::Registry(), info), mux_(mux) {
  PublicDebugQueries = cfg.DNS.PublicDebugQueries;
  DetailedMetrics = cfg.DNS.DetailedMetrics;
  ECSScope =
      cfg.DNS.ECSScope == appconfig::kECSScopeNetwork ? ScopeRule::kNetwork : ScopeRule::kLegacy;
  AllDown = cfg.Health.AllDown == appconfig::kAllDownAll        ? AllDownRule::kAll
            : cfg.Health.AllDown == appconfig::kAllDownServFail ? AllDownRule::kServFail
                                                                : AllDownRule::kNoData;
  // Clamped before the narrowing cast: a setting of -1 becomes 0, where the cast alone would make
  // it 4294967295.
  DegradedTTL = static_cast<uint32_t>(
      std::clamp<int64_t>(cfg.Health.DegradedTTL, 0, appconfig::kMaxDegradedTTL));
  MinimalANY = cfg.DNS.MinimalANY;
  // ResponsesPerSecond switches the whole limiter: at 0 none is made, whatever ErrorsPerSecond
  // says. The mux is given the same limiter as the zones' queries, so both draw on one table of
  // buckets.
  if (cfg.RRL.ResponsesPerSecond > 0) {
    limiter_ = std::make_unique<RateLimiter>(cfg, metrics::Registry(), base::ThreadRandom().Next());
    rateLimiter_ = limiter_.get();
    mux_.SetRateLimiter(rateLimiter_);
  }
}

Resolver::~Resolver() {
  // Members are destroyed after this body runs, so the mux lets go of the limiter while it still
  // exists. The mux must therefore outlive the Resolver.
  if (limiter_) mux_.SetRateLimiter(nullptr);
}

std::unique_ptr<Resolver> NewResolver(const appconfig::AppConfig& cfg,
                                      const monitor::ServerInfo& info, ServeMux& mux) {
  return std::make_unique<Resolver>(cfg, info, mux);
}

void Resolver::SetQueryLoggers(querylog::Loggers loggers) { queryLoggers_ = std::move(loggers); }

void Resolver::SetQueryLogger(std::shared_ptr<querylog::QueryLogger> logger) {
  // Replaces the whole set of loggers, where Add alone would leave the earlier ones in place.
  queryLoggers_.Clear();
  queryLoggers_.Add(std::move(logger), 1);
}

void Resolver::SetGeoProvider(std::shared_ptr<geo::Provider> provider) {
  geo_provider_ = std::move(provider);
  geo_ = geo_provider_.get();
}

void Resolver::SetNets(std::shared_ptr<const targeting::Nets> nets) {
  nets_holder_ = std::move(nets);
  nets_ = nets_holder_.get();
}

void Resolver::Add(std::string_view name, std::shared_ptr<const zones::Zone> zone,
                   std::shared_ptr<zones::ZoneStats> stats) {
  // The handler keeps a reference to this Resolver but shares ownership of the zone and its
  // statistics. A failed registration is logged and not reported to the caller. Remove
  // canonicalizes the name the same way, so both reach the same entry.
  if (auto err =
          mux_.Handle(CanonicalZoneName(name),
                      std::make_shared<zoneHandler>(*this, std::move(zone), std::move(stats)))) {
    LOGF("could not register zone '{}': {}", name, err);
  }
}

void Resolver::Remove(std::string_view name) { mux_.HandleRemove(CanonicalZoneName(name)); }

base::Error Resolver::Close() { return queryLoggers_.Close(); }

zoneHandler::zoneHandler(const ServeContext& ctx, std::shared_ptr<const zones::Zone> zone,
                         std::shared_ptr<zones::ZoneStats> stats)
    : ctx_(ctx), zone_(std::move(zone)), stats_(std::move(stats)), serial_(++g_zone_serial) {}

void serveQuery(const ServeContext& ctx, ResponseWriter& w, const Request& req,
                const zones::Zone& zone, zones::ZoneStats* stats, uint64_t zone_serial) {
  const dns::Query& q = req.query;
  std::pmr::memory_resource& arena =
      req.arena != nullptr ? *req.arena : *std::pmr::get_default_resource();
  // The logs that take this query's entry (each samples on its own); a query that none
  // takes costs no time stamp and no entry.
  const querylog::Loggers& loggers = ctx.queryLoggers();
  // Drawn once and handed on to WriteLogEntry, so the loggers chosen here are the ones that get
  // the entry. The time is taken before Resolve and so leaves out the work of answering.
  const uint32_t logged = loggers.Draw();
  int64_t time_ns = 0;
  if (logged != 0) {
    time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }

  Answer a(q, &arena);
  const NetAddr& remote = *req.remote;
  Resolve(ctx, q, zone, remote, arena, a);
  // Has to follow Resolve, because the bucket depends on the reply's rcode. TCP replies are
  // neither checked nor charged.
  if (RateLimiter* limiter = ctx.rateLimiter(); limiter != nullptr && remote.Network() == "udp") {
    a.rate_limited = limiter->Check(rrlKey(q, zone, a, remote));
  }
  // A drop suppresses only the write: the query still goes through the statistics, counters and
  // logs below.
  const bool send = a.rate_limited != RateLimited::kDrop;
  // Malformed and rejected requests leave early, so they reach neither the statistics rings, the
  // counters nor the query log, though their replies have been charged to the rate limiter.
  if (a.outcome == Outcome::kFormErr) {
    VLOGF("could not unpack DNS request: {}", q.error);
    if (send) write(w, a, q, arena);
    return;
  }
  if (a.outcome == Outcome::kRejected) {  // a request for something this server never does
    if (send) write(w, a, q, arena);
    return;
  }
  // Placed after the early returns because logIncoming unpacks the raw request again and ignores
  // the result, relying on a request that parsed in full.
  if (applog::Verbose()) logIncoming(q, zone, remote, arena);

  // The statistics rings get the label and the peer's own address.
  if (stats != nullptr) {
    stats->labels.Add(a.label);
    stats->clients.AddAddress(a.peer);
  }
  CountedAs kind;
  if (countedAs(ctx, a.outcome, kind)) {
    CountQuery(ctx.metrics(), zone_serial, zone.Origin, q.question.qtype, a.reply.rcode, kind,
               a.label);
  }
  if (a.degraded) {
    CountAllDown(ctx.metrics(), zone_serial, zone.Origin, ServeContext::AllDownName(ctx.AllDown));
  }
  if (applog::Verbose() && (a.outcome == Outcome::kAnswer || a.outcome == Outcome::kNoData)) {
    VLOGF("{}", replyText(a, q, arena));
  }

  if (send) write(w, a, q, arena);

  if (logged != 0) {
    // Runs after the write, so building the entry does not delay the reply.
    WriteLogEntry(loggers, logged, time_ns, ctx.info(), zone, q, a, remote.Network() == "tcp");
  }
}

}  // namespace server
