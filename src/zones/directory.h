// The zone directory: keeps the served zones in step with a directory of JSON zone
// files.
//
// NewZoneDirectory reads the directory once; Run reads it again every two seconds until
// the service stops. A new file becomes a zone, a changed file a fresh Zone object that
// replaces the old one, a file that is gone withdraws its zone. A file is read again
// when its stamp (modification and change time, size, inode) differs in any way from
// the last successful read, older times included; the file is read once and the
// SHA-256 digest of those bytes decides whether a new zone is built from them. A file
// that fails to load leaves the zone loaded before in service; it is read again on
// every pass, and its error is logged once per change of its content.
// Every zone is handed to a RegistrationAPI (the DNS server, or NilReg when the files
// are only checked). The built-in diagnostic zone "tarvosk" exists whatever the
// directory holds.
//
// Zone names come from file names: "example.com.json" serves "example.com". A file
// name with capital letters is lower-cased ("Example.COM.json" serves "example.com"),
// since DNS names are matched without regard to case; a second file that comes to the
// same name in one pass is ignored with a log line.
//
// Threading: the directory's tables are used by the task that created it and afterwards
// only by the one Run task; they have no lock. Registered zones are never changed:
// each load builds a new object, so queries keep the object they started with. What the
// status page shows of each file is published at the end of every pass (Status()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "health/statuses.h"
#include "zones/registration.h"
#include "zones/zone.h"
#include "zones/zone_status.h"

namespace zones {

// What a zone file looks like from outside, without reading it: a file is read again
// when any of these differ from the last successful read (a rollback renamed in with
// an older time, `cp -p`, or a fix written within the clock tick of a broken version).
struct FileStamp {
  timespec mtime{};
  timespec ctime{};
  int64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const FileStamp& o) const;
};

// What the directory knows of one zone file.
struct ZoneFileState {
  // The file's stamp at the last read that gave the content in service (a successful
  // load, or a read whose digest matched it); unset until then. A failed read does not
  // set it, so the file is read again on the next pass.
  std::optional<FileStamp> stamp;
  // When that read began, by the kernel's coarse clock that file times come from: a
  // change within the same tick can leave the stamp as it was, so a file whose change
  // time is not before this moment is read again (the digest then decides).
  timespec read_at{};
  // SHA-256 of the content last loaded successfully, 64 lower-case hex digits; empty
  // until a load succeeds.
  std::string hash;
  // The stamp and the digest of the last read that failed (the digest is empty when
  // the file could not be read at all): a pass that finds the same again says nothing,
  // so one fault is logged once per change of the file.
  std::optional<FileStamp> failed_stamp;
  std::string failed_hash;
};

// The name of the built-in diagnostic zone.
inline constexpr std::string_view kTarvoskZone = "tarvosk";

// How often Run reads the directory.
inline constexpr int kReloadIntervalSeconds = 2;

// The limits a directory applies to the files it reads.
struct DirectoryOptions {
  // The most labels (members of "data") one zone file may hold; 0: no limit. A file
  // above it fails to load like any broken file: the zone loaded before stays in
  // service and the reason is logged.
  size_t max_labels = 0;
};

class ZoneDirectory;
struct NewZoneDirectoryResult {
  std::unique_ptr<ZoneDirectory> directory;  // always set
  base::Error err;                           // the first pass's error
};

class ZoneDirectory {
 public:
  // Use NewZoneDirectory. `reg` must outlive the directory.
  ZoneDirectory(std::string path, RegistrationAPI& reg,
                std::shared_ptr<health::StatusTable> statuses, DirectoryOptions options = {});
  ZoneDirectory(const ZoneDirectory&) = delete;
  ZoneDirectory& operator=(const ZoneDirectory&) = delete;

  // The reload loop: a pass, then a pause of two seconds (cut short by `stop`), until
  // `stop` is requested. A pass that cannot list the directory logs "error reading
  // zones: ..." and the loop goes on; a zone file's error is logged by the pass itself,
  // once.
  void Run(std::stop_token stop);

  // One pass over the directory. Returns the error of the listing or of an entry's file
  // information (the pass stops there, without withdrawing zones), else the error of
  // the last zone file of the pass that failed to load (a failure seen before, with the
  // same stamp and content, counts no more), else none.
  base::Error Reload();

  // The zones registered by this directory, the diagnostic zone included. Only for the
  // task that runs the directory (and for tests).
  const ZoneList& Zones() const { return zones_; }
  // What is known of each zone file, by zone name (for tests).
  const std::map<std::string, ZoneFileState, std::less<>>& Files() const { return files_; }

  // Every zone file's status as of the end of the last pass (the diagnostic zone is not
  // among them unless a file replaced it). Safe from any thread.
  std::shared_ptr<const ZoneStatusList> Status() const { return status_.Load(); }

 private:
  friend NewZoneDirectoryResult NewZoneDirectory(std::string path, RegistrationAPI& reg,
                                                 std::shared_ptr<health::StatusTable> statuses,
                                                 DirectoryOptions options);
  // Installs `zone` under `name`: hands the statistics of the zone it replaces over,
  // sets up its health tests, keeps it and registers it.
  void addZone(const std::string& name, std::shared_ptr<Zone> zone);
  void setupTarvoskZone();
  // Reload; `logged` tells whether the error returned has been logged already.
  base::Error reload(bool& logged);
  // The pass itself; reload publishes the status board after it, whatever its outcome.
  base::Error scan(bool& logged);

  RegistrationAPI& reg_;
  // Where the zones' health keys get their handles; none: records stay unbound (their
  // tests read unknown), as when zone files are only checked.
  std::shared_ptr<health::StatusTable> statuses_;
  const DirectoryOptions options_;
  ZoneList zones_;
  std::string path_;
  std::map<std::string, ZoneFileState, std::less<>> files_;
  // Files ignored in the last pass because an earlier file gave the same zone name
  // (logged once, not on every pass).
  std::set<std::string, std::less<>> ignored_;
  ZoneStatusBoard status_;
};

// Creates the zone directory for `path`: builds the diagnostic zone and runs the first
// pass. The directory is returned also when that pass fails. Every zone that loads is
// bound to `statuses` when given.
NewZoneDirectoryResult NewZoneDirectory(std::string path, RegistrationAPI& reg,
                                        std::shared_ptr<health::StatusTable> statuses = nullptr,
                                        DirectoryOptions options = {});

// The lower-case hexadecimal SHA-256 digest of the file's content; empty when the file
// cannot be read.
std::string sha256File(const std::string& path);
// The same of bytes in memory.
std::string sha256Hex(std::string_view bytes);

// The zone name of a zone file name: the name up to its last ".", lower-cased.
std::string zoneNameFromFile(std::string_view file_name);

}  // namespace zones
