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
  int64_t Time = 0;      // nanoseconds since the epoch
  std::string Hostname;  // left out of JSON lines when empty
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
