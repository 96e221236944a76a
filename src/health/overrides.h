// Operator overrides of health: rules that force the records of matching health keys
// down (left out) or up (kept), whatever the status files say, for maintenance and for
// incidents the monitoring has not seen, optionally until a given moment.
//
// The override file ([Health] OverrideFile) is one JSON array of rules, later rules
// winning over earlier ones:
//
//   [{"match": "edge/192.0.2.*", "status": "down", "until": "2026-12-18T08:00:00Z",
//     "note": "rack 4 maintenance"}]
//
// `match` is a glob (Glob) on health keys, `status` "down" or "up", `until` (optional)
// an RFC 3339 time after which the rule is expired: still listed, no longer applied;
// `note` (optional) any text. A member of another name, or of another kind, fails the
// file, so that a misspelt "until" cannot make a rule last for ever.
//
// OverrideFile reads the file when it changes (a missing file is no rules); a version
// that fails to read leaves the rules read before in force, with its error for the
// status page. The status table (statuses.h) folds the rules in force into the slots it
// publishes, after the status files and their staleness, so the query path reads one
// slot per tested record as it does without overrides. OverrideReader keeps both in
// step: the file every second, and the table at each rule's `until`.
//
// Threading: OverrideFile::Check and OverrideReader run on one task; Rules() and
// Status() are snapshots safe from any thread.
#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stamp.h"
#include "base/result.h"
#include "base/snapshot.h"

namespace health {

// A pattern on health keys, matched byte by byte and case included:
//   *       any run of bytes, "/" included ("edge/*" is every service of edge.json)
//   ?       any one byte
//   [...]   one byte of the set: bytes and ranges ("a-z"); "!" or "^" first negates it;
//           "]" first, or "-" first or last, stands for itself
//   \c      the byte c itself (also inside a set)
// A set left open, a reversed range, a class ("[:alpha:]", "[=a=]", "[.a.]") and a "\"
// at the end are errors. Matching takes time proportional to the pattern's length times
// the key's at worst (one step back to the last "*" at a time), never more.
class Glob {
 public:
  static base::Result<Glob> Compile(std::string_view pattern);
  bool Match(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Token {
    enum Kind : uint8_t { kByte, kAnyByte, kStar, kSet } kind;
    uint8_t byte = 0;
    uint16_t set = 0;  // kSet: index into sets_
  };
  bool matchToken(const Token& t, uint8_t c) const;

  std::string pattern_;
  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> sets_;
};

struct OverrideRule {
  Glob match;
  bool up = false;  // "up": kept; "down": left out
  // Expired from this moment on; unset: never.
  std::optional<std::chrono::system_clock::time_point> until;
  std::string until_text;  // as the file writes it; empty when unset
  std::string note;

  bool ActiveAt(std::chrono::system_clock::time_point now) const { return !until || now < *until; }
};

using OverrideRules = std::vector<OverrideRule>;

// Bounds on the file, which comes from outside: a few hundred rules are many.
inline constexpr size_t kMaxOverrideFileBytes = size_t{1} << 20;
inline constexpr size_t kMaxOverrideRules = 4096;
inline constexpr size_t kMaxOverridePatternBytes = 1024;
inline constexpr size_t kMaxOverrideNoteBytes = 4096;

// Decodes an override file. Errors name the rule ("rule 3: ...", from 1) and what is
// wrong with it; the whole file fails with the first.
base::Result<OverrideRules> ParseOverrideFile(std::string_view text);

// "2026-12-18T08:00:00Z", "2026-12-18t09:00:00.5+01:00": date, "T", time with optional
// fraction, "Z" or a numeric offset (RFC 3339's date-time; seconds up to 60, a leap
// second read as the next second). Anything else is an error.
base::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// What the status page shows of the override file.
struct OverrideFileStatus {
  std::string file;
  std::shared_ptr<const OverrideRules> rules;  // in force (empty: none)
  std::string error;  // why the file's last version failed to read; its rules stay
};

class OverrideFile {
 public:
  explicit OverrideFile(std::string path);

  // Looks at the file; reads it when its stamp changed since the last look. A file gone
  // is no rules; a version that fails to read (too big, not JSON, a bad rule) keeps the
  // rules in force, sets the error and is logged once. Returns true when the rules in
  // force changed.
  bool Check();

  // The rules in force. Safe from any thread.
  std::shared_ptr<const OverrideRules> Rules() const { return Status()->rules; }
  std::shared_ptr<const OverrideFileStatus> Status() const { return status_.Load(); }
  const std::string& path() const { return path_; }

 private:
  void publish(std::shared_ptr<const OverrideRules> rules, std::string error);

  const std::string path_;
  std::optional<base::FileStamp> stamp_;  // of the last look that found the file
  base::Snapshot<OverrideFileStatus> status_;
};

class StatusTable;

// How often OverrideReader looks at the override file.
inline constexpr std::chrono::milliseconds kOverrideCheckPeriod{1000};

// Reads the override file into `table` at once and then every `period` until `stop` is
// requested; between two looks it refreshes the table at the moment a rule expires, so
// a rule stops applying at its `until`. Returns promptly once stop is requested.
void OverrideReader(std::stop_token stop, OverrideFile& file, StatusTable& table,
                    std::chrono::milliseconds period = kOverrideCheckPeriod);

}  // namespace health
