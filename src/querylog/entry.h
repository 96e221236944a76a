// One query log record, and the interface of every query log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
  int EcsScope = -1;        // the client-subnet scope sent, -1 without a client subnet
  std::string Matched;      // the target whose variant answered, "@" the label itself
  int HealthDropped = 0;    // records the health checks left out
  bool Degraded = false;    // answered by the health checks' fail-safe
  std::string RateLimited;  // "", "slip", "drop" or "would_limit"
  int64_t TimeMicros = 0;   // Time in microseconds
  int SampleRate = 1;       // the log's SampleRate: the entry stands for that many queries
};

class QueryLogger {
 public:
  virtual ~QueryLogger() = default;
  // Records one entry; called from many workers at once. The caller ignores the error.
  virtual base::Error Write(const Entry& e) = 0;
  // Ends the log; no Write follows.
  virtual base::Error Close() = 0;
};

}  // namespace querylog
