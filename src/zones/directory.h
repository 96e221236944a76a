// The zone directory: keeps the served zones in step with a directory of JSON zone
// files.
//
// NewZoneDirectory reads the directory once; Run reads it again every two seconds until
// the service stops. A new file becomes a zone, a changed file a fresh Zone object that
// replaces the old one, a file that is gone withdraws its zone. A file is read again
// when its stamp (modification and change time, size, inode) differs in any way from
// the last successful read, older times included; the file is read once and the
// SHA-256 digest of those bytes decides whether a new zone is built from them. A file
// that fails to load leaves the zone loaded before in service and its error is logged
// once per change of its content; it is not read again while its stamp stays that of
// the failed read (so a refused big file costs nothing on later passes), except a file
// that could not be read at all (a dangling link), which is tried on every pass.
// Every zone is handed to a RegistrationAPI (the resolver, or NilReg when the files
// are only checked) with the statistics rings of its name, which the directory keeps
// while the zone is reloaded and closes when it goes. The built-in diagnostic zone
// "tarvosk" exists whatever the directory holds.
//
// A zone that takes long to load does not hold the other files back: after the first
// pass, the bytes the pass read and digested are parsed on a thread of its own and the
// pass waits for it at most DirectoryOptions::load_wait. A load still running then goes
// on beside the passes (at most kMaxLoadsBeside at once; past that the pass waits for
// the load to end, as the first pass always does), its zone in service until then; its
// file counts as present and is looked at again once the load has ended. Run installs
// the zone as soon as the load ends, and only then records the file's stamp; a load that
// fails records the failed stamp and digest and logs its error then, once. A file that
// is gone when its load ends is not installed.
//
// Memory: a zone that was replaced or withdrawn is kept by the directory until nothing
// else holds it (queries running on it, and the listener threads' copies of the zone
// table, which they let go of within a second), and is then freed by Run on the
// directory's own thread, never on a query thread: a big zone takes a good part of a
// second to free. Run looks for such zones every kReclaimMillis while there are any.
// After a big file was read, and once a big zone is freed, the free memory is given back
// to the system (malloc_trim), so that a reload does not leave the process at twice its
// size.
//
// Zone names come from file names: "example.com.json" serves "example.com". A file
// name with capital letters is lower-cased ("Example.COM.json" serves "example.com"),
// since DNS names are matched without regard to case; a second file that comes to the
// same name in one pass is ignored with a log line.
//
// Threading: the directory's tables are used by the task that created it and afterwards
// only by the one Run task; they have no lock. A load thread touches only its own load
// record (under the record's mutex) and wakes Run when it ends. Registered zones are
// never changed: each load builds a new object, so queries keep the object they
// started with. What the status page shows of each file is published at the end of
// every pass and whenever Run installs a load (Status()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_stamp.h"
#include "health/statuses.h"
#include "zones/registration.h"
#include "zones/zone.h"
#include "zones/zone_status.h"

namespace zones {

// What a zone file looks like from outside (base/file_stamp.h): a file is read again
// when its stamp differs from the last successful read.
using base::FileStamp;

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
  // so one fault is logged once per change of the file. A file with that stamp (and a
  // change time before `failed_read_at`, as for `read_at`) is not read again.
  std::optional<FileStamp> failed_stamp;
  std::string failed_hash;
  timespec failed_read_at{};
  // How many times the file's bytes were read (for tests).
  uint64_t reads = 0;
  // The content last loaded successfully came from a big file
  // (DirectoryOptions::big_file_bytes).
  bool big = false;
};

// The name of the built-in diagnostic zone.
inline constexpr std::string_view kTarvoskZone = "tarvosk";

// How often Run reads the directory.
inline constexpr int kReloadIntervalSeconds = 2;

// How often Run looks for replaced zones that nothing else holds any more (and frees
// them), while there are any: with the listeners' refresh within a second, a replaced zone
// is gone, and its memory given back, within about a second and a half.
inline constexpr int kReclaimMillis = 250;

// The most loads that go on beside the passes. Each holds a zone being built (about 1 GB
// for a file of a million labels), so this bounds the memory of loads; two let an edit
// of a second big zone go ahead while one is loading.
inline constexpr size_t kMaxLoadsBeside = 2;

// How a directory reads its files: the limits it applies, and the geo data zones are
// checked against and located with.
struct DirectoryOptions {
  // The most labels (members of "data") one zone file may hold; 0: no limit. A file
  // above it fails to load like any broken file: the zone loaded before stays in
  // service and the reason is logged.
  size_t max_labels = 0;
  // The pause between two passes of Run.
  std::chrono::milliseconds pass_interval{std::chrono::seconds(kReloadIntervalSeconds)};
  // How long a pass (after the first) waits for one file's load before leaving it to go
  // on beside the pass. Every small zone loads within it (100,000 labels take about a
  // second), so only big ones go beside.
  std::chrono::milliseconds load_wait{500};
  // A zone file of at least this size is big: once it was read, and once its zone is
  // replaced or withdrawn and freed, free memory is given back to the system. A file of
  // 4 MiB holds about 30,000 labels and takes some 100 MB to read.
  size_t big_file_bytes = size_t{4} << 20;
  // Gives free memory back to the system; malloc_trim(0) when not set (tests count).
  std::function<void()> release_memory;
  // Called on a load's thread with the zone name before the bytes are parsed: tests hold a
  // load there. None in service.
  std::function<void(const std::string&)> before_read;
  // The geo provider zones are read with (Zone::ReadZoneData); none: zones that need one
  // load without it (logged).
  std::shared_ptr<geo::Provider> geo;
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
  // Waits for the loads still running.
  ~ZoneDirectory();

  // The reload loop: a pass, then a pause of two seconds (pass_interval; cut short by
  // `stop`), until `stop` is requested. A pass that cannot list the directory logs
  // "error reading zones: ..." and the loop goes on; a zone file's error is logged once,
  // by the pass or as its load ends. A load that ends during the pause is installed at
  // once.
  void Run(std::stop_token stop);

  // One pass over the directory. Returns the error of the listing or of an entry's file
  // information (the pass stops there, without withdrawing zones), else the error of
  // the last zone file of the pass that failed to load (a failure seen before, with the
  // same stamp and content, counts no more), else none. Loads that ended since the last
  // pass are installed first (their errors count as the pass's).
  base::Error Reload();

  // Installs the loads that have ended (none waits). Returns the error of the last one
  // that failed. For Run and for tests.
  base::Error FinishLoads();
  // Waits for every load that goes on beside the passes and installs it. For tests.
  base::Error WaitForLoads();
  // The zones whose load goes on beside the passes (for tests).
  std::vector<std::string> Loading() const;

  // The zones registered by this directory, the diagnostic zone included. Only for the
  // task that runs the directory (and for tests).
  const ZoneList& Zones() const { return zones_; }
  // What is known of each zone file, by zone name (for tests).
  const std::map<std::string, ZoneFileState, std::less<>>& Files() const { return files_; }
  // The statistics rings of the zone `name` (null when it is not registered). Only for
  // the task that runs the directory (and for tests); the rings themselves are safe to
  // use from any thread.
  std::shared_ptr<ZoneStats> StatsOf(std::string_view name) const;

  // Every zone file's status as of the end of the last pass (the diagnostic zone is not
  // among them unless a file replaced it). Safe from any thread.
  std::shared_ptr<const ZoneStatusList> Status() const { return status_.Load(); }

 private:
  friend NewZoneDirectoryResult NewZoneDirectory(std::string path, RegistrationAPI& reg,
                                                 std::shared_ptr<health::StatusTable> statuses,
                                                 DirectoryOptions options);
  // Installs `zone` under `name`: sets up its health tests, keeps it and registers it
  // with the name's statistics rings (made for the first version). Returns the rings.
  std::shared_ptr<ZoneStats> addZone(const std::string& name, std::shared_ptr<Zone> zone);
  void setupTarvoskZone();
  struct load;
  // One pass; `wait` makes it wait for every load (the first pass); `logged` tells
  // whether the error returned has been logged already.
  base::Error reload(bool wait, bool& logged);
  // The pass itself; reload publishes the status board after it, whatever its outcome.
  base::Error scan(bool wait, bool& logged);
  // Starts parsing a zone file's bytes, read and digested by the pass, on a thread of
  // its own (on this thread when none can be started). `stamp` and `read_at` are those
  // of the pass's read, recorded when the load succeeds.
  std::shared_ptr<load> startLoad(const std::string& name, const std::string& file,
                                  const std::string& path, ZoneFileData data, std::string digest,
                                  const FileStamp& stamp, const timespec& read_at);
  // Installs an ended load: its zone and stamp, or the logged error "error reading zone
  // ..." with the failed stamp and digest.
  base::Error finishLoad(load& l);
  // FinishLoads without publishing the status board (a pass publishes at its end).
  base::Error finishEnded();
  // A zone is leaving (replaced or withdrawn): the directory keeps it until every other
  // holder has let go of it, and frees it then (releaseFreed).
  void leaving(const std::string& name);
  // Has the registrar let go of what it kept of replaced zones, frees the leaving zones
  // nobody else holds, and gives free memory back when a big file was read or a big zone
  // was freed since the last call.
  void releaseFreed();

  RegistrationAPI& reg_;
  // Where the zones' health keys get their handles; none: records stay unbound (their
  // tests read unknown), as when zone files are only checked.
  std::shared_ptr<health::StatusTable> statuses_;
  const DirectoryOptions options_;
  ZoneList zones_;
  // The statistics rings of each registered zone name, kept while the zone is reloaded.
  std::map<std::string, std::shared_ptr<ZoneStats>, std::less<>> stats_;
  std::string path_;
  std::map<std::string, ZoneFileState, std::less<>> files_;
  // Files ignored in the last pass because an earlier file gave the same zone name
  // (logged once, not on every pass).
  std::set<std::string, std::less<>> ignored_;
  ZoneStatusBoard status_;
  // Loads going on beside the passes, by zone name.
  std::map<std::string, std::shared_ptr<load>, std::less<>> loading_;
  // Zones replaced or withdrawn and not yet freed, and whether each came from a big file.
  struct leavingZone {
    std::shared_ptr<const Zone> zone;
    bool big = false;
  };
  std::vector<leavingZone> leaving_;
  // The registrar still kept some of what it held for replaced zones at the last look.
  bool reg_holds_ = false;
  // A big file was read since the free memory was last given back.
  bool big_read_ = false;
  // Wakes Run when a load ends.
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool load_ended_ = false;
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
