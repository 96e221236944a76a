#include "server/log_entry.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "targeting/geo/ip.h"

namespace server {

namespace {

// Per thread: the entry, reused query after query so that its texts and lists keep their
// storage, and the list storage while an entry's list is absent.
struct threadEntry {
  querylog::Entry entry;
  std::vector<std::string> spare_targets, spare_answers;
};

threadEntry& thisThreadEntry() {
  thread_local threadEntry t;
  return t;
}

// An absent list gives its storage back to `spare` (a move keeps the buffers).
void resetList(std::optional<std::vector<std::string>>& list, std::vector<std::string>& spare) {
  if (!list) return;
  spare = std::move(*list);
  list.reset();
}

void setClientAddr(querylog::Entry& e, const geo::IP& ip, int bits) {
  char text[geo::kMaxIPText + 16];
  size_t n = geo::FormatIP(ip, text);
  text[n++] = '/';
  const fmt::format_int b(bits);
  std::memcpy(text + n, b.data(), b.size());
  e.ClientAddr.assign(text, n + b.size());
}

// What the log records of an answer record: the address of A and AAAA, the target of
// CNAME, NS and SRV, the exchange of MX, the strings of TXT joined by blanks; nothing
// for other types.
void appendAnswerData(std::string& out, uint16_t type, dns::Bytes d) {
  char text[dns::kMaxNameText];
  switch (type) {
    case dns::kTypeA:
    case dns::kTypeAAAA: {
      if (d.size() != (type == dns::kTypeA ? 4u : 16u)) return;
      const geo::IP ip = geo::IPFromBytes(d);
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

// Adds one record's answer data to the entry's list, reusing the strings it holds; an
// empty text adds nothing. `n` counts the texts kept so far.
void addAnswerData(threadEntry& t, size_t& n, uint16_t type, dns::Bytes rdata) {
  querylog::Entry& e = t.entry;
  if (!e.AnswerData) {
    e.AnswerData.emplace(std::move(t.spare_answers));
    n = 0;
  }
  std::vector<std::string>& list = *e.AnswerData;
  if (n == list.size()) list.emplace_back();
  list[n].clear();
  appendAnswerData(list[n], type, rdata);
  if (!list[n].empty()) ++n;
}

}  // namespace

void WriteLogEntry(const querylog::Loggers& loggers, uint32_t logged, int64_t time_ns,
                   const monitor::ServerInfo& info, const zones::Zone& zone, const dns::Query& q,
                   const Answer& a, bool tcp) {
  threadEntry& t = thisThreadEntry();
  querylog::Entry& e = t.entry;
  e.Time = time_ns;
  e.TimeMicros = time_ns / 1000;
  e.Hostname = info.Hostname;
  e.Server = info.ID;
  e.Origin = zone.Origin;
  char name_text[dns::kMaxNameText];
  e.Name.assign(name_text, dns::FormatName(q.lower_name, name_text));
  e.Qtype = q.question.qtype;
  e.Rcode = a.reply.rcode;
  e.Version = info.Version;
  e.IsTCP = tcp;
  char peer_text[geo::kMaxIPText];
  e.RemoteAddr.assign(peer_text, geo::FormatIP(a.peer, peer_text));
  e.HasECS = a.has_ecs;
  setClientAddr(e, a.log_client, a.log_client_bits);
  e.LabelName = a.log_label;

  e.Targets.emplace(std::move(t.spare_targets));
  e.Targets->resize(a.targets.size());
  for (size_t i = 0; i < a.targets.size(); ++i) (*e.Targets)[i].assign(a.targets[i]);

  resetList(e.AnswerData, t.spare_answers);
  size_t n = 0;
  for (const zones::Record* r : a.records) addAnswerData(t, n, r->type, r->rdata);
  if (a.extra) addAnswerData(t, n, a.extra->type, a.extra->rdata);
  e.AnswerCount = static_cast<int>(a.records.size() + (a.extra ? 1 : 0));
  if (e.AnswerData) {
    e.AnswerData->resize(n);
    // No answer gave data: the list stays absent, as if never filled.
    if (n == 0) resetList(e.AnswerData, t.spare_answers);
  }

  // The decision: where the client was placed, the variant that answered, what the
  // health checks and rate limiting did, the scope sent.
  e.Country = a.targets.country;
  e.Continent = a.targets.continent;
  e.Region = a.targets.region;
  e.ASN = a.targets.asn;
  e.EcsScope = a.has_ecs ? a.reply.subnet_scope : -1;
  e.Matched = a.matched;
  e.HealthDropped = a.health_dropped;
  e.Degraded = a.degraded;
  e.RateLimited = RateLimitedText(a.rate_limited);

  for (size_t i = 0; i < loggers.size(); ++i) {
    if ((logged & (1u << i)) == 0) continue;
    e.SampleRate = static_cast<int>(loggers.rate(i));
    (void)loggers.at(i).Write(e);
  }
  resetList(e.Targets, t.spare_targets);
}

}  // namespace server
