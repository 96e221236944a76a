#include "server/log_entry.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "targeting/geo/ip.h"

namespace server {

namespace {

// Per thread: the texts of the answer data of the entry being written, one after the
// other, where each ends, and their views (made once every text is in place); reused
// query after query, so they keep their storage.
struct answerTexts {
  std::string data;
  std::vector<size_t> ends;
  std::vector<std::string_view> views;
};

answerTexts& thisThreadTexts() {
  thread_local answerTexts t;
  return t;
}

// The query log's client address: the address, "/" and the prefix length.
std::string_view clientAddr(const geo::IP& ip, int bits, char* text) {
  size_t n = geo::FormatIP(ip, text);
  text[n++] = '/';
  const fmt::format_int b(bits);
  std::memcpy(text + n, b.data(), b.size());
  return {text, n + b.size()};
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

// Adds one record's answer data to the texts; an empty text adds nothing.
void addAnswerData(answerTexts& t, uint16_t type, dns::Bytes rdata) {
  const size_t before = t.data.size();
  appendAnswerData(t.data, type, rdata);
  if (t.data.size() != before) t.ends.push_back(t.data.size());
}

}  // namespace

void WriteLogEntry(const querylog::Loggers& loggers, uint32_t logged, int64_t time_ns,
                   const monitor::ServerInfo& info, const zones::Zone& zone, const dns::Query& q,
                   const Answer& a, bool tcp) {
  querylog::EntryView e;
  e.Time = time_ns;
  e.TimeMicros = time_ns / 1000;
  e.Hostname = info.Hostname;
  e.Server = info.ID;
  e.Version = info.Version;
  e.Origin = zone.Origin;
  char name_text[dns::kMaxNameText];
  e.Name = {name_text, dns::FormatName(q.lower_name, name_text)};
  e.Qtype = q.question.qtype;
  e.Rcode = a.reply.rcode;
  e.IsTCP = tcp;
  char peer_text[geo::kMaxIPText];
  e.RemoteAddr = {peer_text, geo::FormatIP(a.peer, peer_text)};
  e.HasECS = a.has_ecs;
  char client_text[geo::kMaxIPText + 16];
  e.ClientAddr = clientAddr(a.log_client, a.log_client_bits, client_text);
  e.LabelName = a.log_label;
  e.Targets = a.targets.Span();

  // The answer data: every text written first, then the views (the texts' storage may
  // move while they are written). No text at all: the list stays absent.
  answerTexts& t = thisThreadTexts();
  t.data.clear();
  t.ends.clear();
  for (const zones::Record* r : a.records) addAnswerData(t, r->type, r->rdata);
  if (a.extra) addAnswerData(t, a.extra->type, a.extra->rdata);
  e.AnswerCount = static_cast<int>(a.records.size() + (a.extra ? 1 : 0));
  if (!t.ends.empty()) {
    t.views.resize(t.ends.size());
    size_t start = 0;
    for (size_t i = 0; i < t.ends.size(); ++i) {
      t.views[i] = std::string_view(t.data).substr(start, t.ends[i] - start);
      start = t.ends[i];
    }
    e.AnswerData = std::span<const std::string_view>(t.views);
  }

  // The decision: where the client was placed, the variant that answered, what the
  // health checks and rate limiting did, the scope sent.
  e.Country = a.targets.country;
  e.Continent = a.targets.continent;
  e.Region = a.targets.region;
  e.ASN = a.targets.asn;
  e.Net = a.targets.net;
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
}

}  // namespace server
