// Health status of record targets, for record picking.
//
// An outside monitoring system writes status files into a health directory: each
// is one JSON object of service name to integer status, e.g. {"192.0.2.1": 2}.
// `DirectoryReader` re-reads that directory every second into a `StatusRegistry` of
// the files by key (file name up to its last ".", case kept: edge.json is "edge").
// A record's health key is "<file key>/<service>". Zone labels switch health testing
// on with a health object, which `NewReferenceFromMap` turns into a `HealthReference`.
//
// The query path never looks a key up by name: when a zone loads, each of its health
// keys gets an integer handle from the `StatusTable` (statuses.h), and after every
// directory pass the table publishes the status of every handle as one array. A
// record's status is then one slot of that array, read without a lock.
//
// Fail-safe: a file whose statuses are older than the [Health] MaxAge is stale (its
// services count as unknown); the [Health] Unknown setting says whether unknown keeps a
// record or drops it; both are resolved when the table publishes, not per query. A file
// that fails to read is reported (log line and error count) once per version.
//
// Threading: the directory reader is the only writer of the registry; the table's
// refresh and the zone loads read it. The registry has a reader-writer lock and so
// has each status file; the only nesting is table, then registry, then file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/result.h"
#include "base/snapshot.h"

namespace health {

// 0 unknown, 1 unhealthy, 2 healthy; other values print as "status=%d".
using StatusType = uint8_t;
enum : StatusType { kStatusUnknown = 0, kStatusUnhealthy = 1, kStatusHealthy = 2 };
std::string StatusString(StatusType s);

// String-keyed tables looked up with string_view (no allocation).
using StringSet = std::unordered_set<std::string, base::StringHash, std::equal_to<>>;

// One service's entry in a status file.
struct Service {
  StatusType Status = kStatusUnknown;
};

// Service name (matched exactly, case included) -> its entry.
using StatusFileData = std::unordered_map<std::string, Service, base::StringHash, std::equal_to<>>;

// Status files larger than this are refused (a file of a few thousand services is
// well under 1 MiB; the bound keeps a runaway writer from exhausting memory).
inline constexpr size_t kMaxStatusFileBytes = 4u << 20;

// Decodes a status file: one JSON object whose member values are integers. The
// status is the integer's low eight bits (258 reads as 2); a negative integer gives
// the low byte of its two's complement (-1 reads as 255, "status=255"), and integers
// beyond 64 bits are reduced the same way. Any other value kind (string, fraction,
// exponent form, bool, object, array) fails the whole file, as does anything but an
// object at the top. A repeated member counts with its last occurrence. A member
// whose value is null is listed without a status: it reads as unknown, like the
// value 0, and its lookups log no "Not found" line.
base::Result<StatusFileData> ParseStatusFile(std::string_view text);

// What a source says of one service.
struct ServiceStatus {
  StatusType status = kStatusUnknown;
  // The source has data and does not list the service (the verbose log's "Not found").
  // A closed source lists nothing and misses nothing.
  bool missing = false;
  // The source's statuses are older than the health checks accept (see Status::Age).
  bool stale = false;
};

// What the status page tells of one status file: when it was written, how many of its
// services are in each status, and why it is refused while it is.
struct FileStatus {
  std::string file;  // the name in the health directory, e.g. "edge.json"
  // The file's modification time when it was last read; zero while it never could be.
  std::chrono::system_clock::time_point modified{};
  // The statuses in force are too old (Status::Age): its services read as unknown.
  bool stale = false;
  // Reported read failures since the file was first seen: one per broken version.
  uint64_t errors = 0;
  // A read has succeeded since the file was first seen, so statuses are in force.
  bool loaded = false;
  // The statuses in force (the last good read), counted: status -> services.
  std::map<StatusType, size_t> services;
  // The error of the last read while it failed (the statuses above stay in force);
  // empty once the file reads again.
  std::string error;
};

// What the last pass over the health directory saw: its status files by name, and
// why the directory could not be listed, when it could not (the files are then those
// of the pass before).
struct DirectoryStatus {
  std::string error;
  std::vector<FileStatus> files;
};

// A source of service statuses.
class Status {
 public:
  virtual ~Status() = default;
  // What the source tells of itself for the status page (`file` left for the caller);
  // a source that is no file says nothing.
  virtual FileStatus Describe() const { return {}; }
  // Drops the data; later lookups yield unknown.
  virtual void Close() = 0;
  // The service's status (unknown when it is not listed). Safe from any thread.
  virtual ServiceStatus Find(std::string_view service) const = 0;
  // Reads the source again; on failure the previous statuses stay.
  virtual base::Error Reload() = 0;
  // Judges the statuses in force at `now`: stale once older than `max_age` (0: never).
  // Called by the directory pass after each read.
  virtual void Age(std::chrono::system_clock::time_point /*now*/,
                   std::chrono::nanoseconds /*max_age*/) {}
  // Whether the last read's failure is to be reported now: true once per version of the
  // file (its modification time) that has failed `reads` reads in a row; the report is
  // counted in Describe's errors. False after a successful read.
  virtual bool TakeFailureReport(int /*reads*/) { return false; }
};

// One status file. Reading and decoding happen with no lock held; only the
// exchange of the data takes the write lock, so lookups never see a half-read
// file: a file that fails to read or parse (for example while it is being
// rewritten in place) leaves the last good statuses in force.
class StatusFile final : public Status {
 public:
  StatusFile() = default;
  // `filename` is the path that Reload reads.
  explicit StatusFile(std::string filename) : filename_(std::move(filename)) {}

  // Reads and decodes `path`; only on success replaces the data.
  base::Error Load(const std::string& path);
  // Load from the file name given at construction; nothing when it is empty.
  base::Error Reload() override;
  void Close() override;
  // A closed file yields unknown, missing nothing; a service the file does not list
  // yields unknown and missing.
  ServiceStatus Find(std::string_view service) const override;
  // The modification time seen by the last read, the services of the statuses in
  // force by status, and the last read's error while it failed.
  FileStatus Describe() const override;
  // Stale when the modification time of the statuses in force (the last good read), or
  // the file's own modification time as last seen, is more than `max_age` before `now`:
  // a file that keeps failing to parse does not keep its old statuses fresh, and a good
  // file that nobody rewrites ages. A file that never loaded has nothing to be stale.
  void Age(std::chrono::system_clock::time_point now, std::chrono::nanoseconds max_age) override;
  bool TakeFailureReport(int reads) override;

  const std::string& filename() const { return filename_; }

 private:
  std::string filename_;
  mutable std::shared_mutex mu_;
  // Empty until the first successful load; absent once closed.
  std::optional<StatusFileData> m_ = StatusFileData{};
  // For Describe: counted at each successful load, so the page never walks m_.
  std::chrono::system_clock::time_point modified_{};
  // The modification time of the statuses in force.
  std::chrono::system_clock::time_point data_modified_{};
  bool loaded_ = false;
  bool stale_ = false;
  std::map<StatusType, size_t> counts_;
  std::string error_;
  // The version (modification time) of the file that the last reads failed on, how many
  // reads in a row failed on it, and whether that failure was reported.
  std::chrono::system_clock::time_point failed_modified_{};
  int failed_reads_ = 0;
  bool failure_reported_ = false;
  uint64_t errors_ = 0;
};

// What the registry says of one health key "<registry key>/<service>".
struct KeyStatus {
  StatusType status = kStatusUnknown;
  // The key has a "/" and so was looked up at all.
  bool looked_up = false;
  // A source is registered under the key's registry part.
  bool found = false;
  // That source does not list the service.
  bool missing = false;
  // That source's statuses are stale.
  bool stale = false;
};

// Registry key -> status source. The process entry owns one and hands it to the
// directory reader and the status table.
class StatusRegistry {
 public:
  // Sets the entry, replacing any earlier one.
  void Add(std::string key, std::shared_ptr<Status> source);
  // The source registered under `key`, or null. The lock is held only for the lookup.
  std::shared_ptr<Status> Find(std::string_view key) const;
  // One pass's sweep. An entry whose key is in `seen` is present. One that is not is
  // missing: when its file has not been seen to appear since the previous pass (its
  // key is not in `appeared`) it has now been missing for one more pass, else for this
  // pass only; once that makes `passes` passes it is closed and removed (registry lock
  // held while each file is closed: registry first, then file). A file replaced by
  // unlink and create, which a pass can catch in between, thereby keeps its statuses.
  void Sweep(const StringSet& seen, const StringSet& appeared, int passes);
  // The keys, sorted (diagnostics and tests).
  std::vector<std::string> Keys() const;

  // What the last directory pass saw (empty before the first). Safe from any thread;
  // for the status page, never the query path.
  std::shared_ptr<const DirectoryStatus> Files() const { return files_.Load(); }
  // Called by the directory pass at its end.
  void PublishFiles(DirectoryStatus files) {
    files_.Publish(std::make_shared<const DirectoryStatus>(std::move(files)));
  }

  // Health key "<registry key>/<service>" -> status. A key without "/" yields
  // unknown, not looked up; otherwise the service (everything after the first "/",
  // which may itself hold "/") is asked of the source registered under the part
  // before it, when there is one. Logs nothing; allocates nothing.
  KeyStatus Lookup(std::string_view key) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Status>, base::StringHash, std::equal_to<>> m_;
  base::Snapshot<DirectoryStatus> files_;
  // Key -> the passes that have missed its file since it was last seen (only keys
  // missed lately).
  std::unordered_map<std::string, int, base::StringHash, std::equal_to<>> missed_;
};

// How old the statuses of a file may grow before they are stale, and the moment a pass
// judges them at.
struct Freshness {
  std::chrono::nanoseconds max_age{0};  // 0: statuses never go stale
  std::chrono::system_clock::time_point now{};
};

// A known file's failed read is reported when this many passes in a row failed on the
// same version of it: a pass that catches a file half-written by a writer that does not
// rename (the next pass reads the finished file) is no error worth a line or an alert,
// while a broken version is reported a second after it appears.
inline constexpr int kFailedReadsBeforeReport = 2;

// One pass over the health directory: every file whose name ends in ".json" (any
// case), does not begin with "." and is not a directory is registered under its
// name up to the last "."; known keys are reloaded (on failure the last good statuses
// stay), new ones loaded (and registered even when that fails), and keys whose file has
// been missing for kPassesBeforeRemoval passes without being seen in between are closed
// and removed. `appeared` holds the keys whose files were seen to appear since the
// previous pass (the reader's change events), which restarts their count. Each file
// read is then judged by `freshness` (Status::Age).
// A failed read is logged as "error loading '%s': %s" once per version of the file:
// at once for a new file, after kFailedReadsBeforeReport passes for a known one.
// Returns "could not read '%s': %s" when the directory cannot be listed (registry
// unchanged), else the last error the pass reported, if any. Either way it publishes
// what it saw for the status page (StatusRegistry::Files): every file it read, with
// the error of this read even where the log stays silent.
base::Error reloadDirectory(StatusRegistry& registry, const std::string& dir,
                            const StringSet& appeared = {}, const Freshness& freshness = {});

// The passes a status file must be missing, continuously, before its services read
// unknown: with a pass a second, a file is dropped one to two seconds after it goes,
// and a writer that unlinks the file and creates it again is never caught between.
inline constexpr int kPassesBeforeRemoval = 2;

class StatusTable;

struct ReaderOptions {
  // Time between the end of one pass and the start of the next.
  std::chrono::milliseconds period = std::chrono::seconds(1);
  // Where the passes read the files into; must be set.
  StatusRegistry* registry = nullptr;
  // Refreshed after every pass (also a failed one), when set.
  StatusTable* statuses = nullptr;
  // Statuses older than this are stale ([Health] MaxAge); 0: never.
  std::chrono::nanoseconds max_age{0};
};

// Runs directory passes until `stop` is requested, logging "loading health data: %s"
// when a pass fails, and publishes the statuses after each. The directory's change
// events between passes tell which files appeared (created or renamed in), so that a
// file that is missing at two passes but was there between them is kept; without
// the events (inotify refused) passes alone count. Returns promptly once stop
// is requested, even mid-wait.
void DirectoryReader(std::stop_token stop, const std::string& dir, ReaderOptions options);

// What a label carries when health testing is on.
class HealthTester {
 public:
  virtual ~HealthTester() = default;
  // The health key for a service: name + "/" + service, or name alone when service is empty.
  virtual std::string Name(std::string_view service) const = 0;
  virtual std::string String() const = 0;
};

class HealthReference final : public HealthTester {
 public:
  explicit HealthReference(std::string name) : name_(std::move(name)) {}
  std::string Name(std::string_view service) const override;
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

// The fixed error "name or type required", recognised by identity (Error::Is).
const base::Error& ErrNameOrTypeRequired();

// Builds a reference from a label's health object ("type" and "name", converted
// with typeutil::String; "name" wins when not empty). Errors: "type: %w",
// "name: %w" (type is converted first), ErrNameOrTypeRequired() when neither gives
// a non-empty text.
base::Result<std::shared_ptr<const HealthTester>> NewReferenceFromMap(const nlohmann::json& obj);

}  // namespace health
