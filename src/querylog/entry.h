// One query log record, and the interface of every query log.
//
// The query path hands a log an EntryView: the entry's texts as views of what the
// answer, the zone and the server's identity already hold (or of the caller's
// buffers), so that an entry is copied once, by its encoder, straight into the log's
// hand-off buffer. Entry is the same record owning its texts (tests, tools); a log
// takes either.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace querylog {

// Field order is the order of the keys in a JSON line.
struct Entry {
  int64_t Time = 0;      // nanoseconds since the epoch (TimeMicros: the same in µs)
  std::string Hostname;  // the host name; left out of JSON lines when empty
  std::string Origin;
  std::string Name;
  uint16_t Qtype = 0;
  int Rcode = 0;
  int AnswerCount = 0;                              // JSON key "Answers"
  std::optional<std::vector<std::string>> Targets;  // nullopt: never filled (JSON null)
  std::optional<std::vector<std::string>> AnswerData;
  std::string LabelName;
  std::string RemoteAddr;
  std::string ClientAddr;
  bool HasECS = false;
  bool IsTCP = false;
  std::string Version;
  // The decision, after the fields above so that older readers keep working.
  std::string Server;       // the instance identifier (-identifier)
  std::string Country;      // the client's country target ("gb"), empty when unknown
  std::string Continent;    // "europe"
  std::string Region;       // "gb-eng"
  int64_t ASN = 0;          // the client's autonomous system, 0 when unknown
  std::string Net;          // the nets map's name for the client ("fra"), empty when none
  int EcsScope = -1;        // the client-subnet scope sent, -1 without a client subnet
  std::string Matched;      // the target whose variant answered, "@" the label itself
  int HealthDropped = 0;    // records the health checks left out
  bool Degraded = false;    // answered by the health checks' fail-safe
  std::string RateLimited;  // "", "slip", "drop" or "would_limit"
  int64_t TimeMicros = 0;   // Time in microseconds
  int SampleRate = 1;       // the log's SampleRate: the entry stands for that many queries
};

// The fields of Entry as views, valid for the Write call that takes them.
struct EntryView {
  using List = std::optional<std::span<const std::string_view>>;  // nullopt: JSON null

  int64_t Time = 0;
  std::string_view Hostname;
  std::string_view Origin;
  std::string_view Name;
  uint16_t Qtype = 0;
  int Rcode = 0;
  int AnswerCount = 0;
  List Targets;
  List AnswerData;
  std::string_view LabelName;
  std::string_view RemoteAddr;
  std::string_view ClientAddr;
  bool HasECS = false;
  bool IsTCP = false;
  std::string_view Version;
  std::string_view Server;
  std::string_view Country;
  std::string_view Continent;
  std::string_view Region;
  int64_t ASN = 0;
  std::string_view Net;
  int EcsScope = -1;
  std::string_view Matched;
  int HealthDropped = 0;
  bool Degraded = false;
  std::string_view RateLimited;
  int64_t TimeMicros = 0;
  int SampleRate = 1;
};

// The views of an Entry; the lists' views live in the holder, the texts in the entry,
// which must outlive it.
class EntryViewOf {
 public:
  explicit EntryViewOf(const Entry& e);
  EntryViewOf(const EntryViewOf&) = delete;
  EntryViewOf& operator=(const EntryViewOf&) = delete;
  const EntryView& view() const { return view_; }

 private:
  std::vector<std::string_view> targets_, answer_data_;
  EntryView view_;
};

// An Entry that owns copies of the view's texts.
Entry ToEntry(const EntryView& v);

class QueryLogger {
 public:
  virtual ~QueryLogger() = default;
  // Records one entry; called from many workers at once. The caller ignores the error.
  virtual base::Error Write(const EntryView& e) = 0;
  // The same for an entry that owns its texts.
  base::Error Write(const Entry& e) { return Write(EntryViewOf(e).view()); }
  // Ends the log; no Write follows.
  virtual base::Error Close() = 0;
};

}  // namespace querylog
