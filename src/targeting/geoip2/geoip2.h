// The MaxMind database provider: geo::Provider on top of the City, Country and ASN
// databases (GeoIP2 or GeoLite2, MaxMind DB format) of one directory.
//
// New loads the databases and starts a watcher thread that checks the files every 60
// seconds, and about a second after a change event of the directory, and loads a file
// again when its modification time moves past the one loaded. A file whose metadata
// names a database of another kind than its file name (TypeFitsRole) is refused, at
// start-up too; a new file that is to replace a loaded one is also verified whole first
// (Verify). A refused file is logged once, and the loaded one stays in use. Every load
// is logged with the database's type and build time.
// Lookups run from any number of query threads at once: each database has its own
// reader-writer lock; a lookup holds the read lock for the lookup and copies what it
// needs out of the mapped file before releasing it, and a reload swaps the reader under
// the write lock and closes the old one only afterwards, so no lookup ever reads an
// unmapped file. The new file is opened before the write lock is taken, so lookups do
// not wait for file I/O.
//
// Files are memory-mapped: a new database must be put in place by renaming it over the
// old one (as geoipupdate does), never by rewriting the old file in place.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "targeting/geo/location.h"

struct MMDB_s;

namespace geoip2 {

// How often the watcher looks at the database files.
inline constexpr std::chrono::milliseconds kWatchPeriod = std::chrono::seconds(60);

struct NewResult;

// What the status page shows of one loaded database.
struct DatabaseStatus {
  std::string database;      // the provider's name for it: "city", "country" or "asn"
  std::string file;          // the path loaded
  std::string type;          // the metadata's database_type, e.g. "GeoLite2-City"
  uint64_t build_epoch = 0;  // the metadata's build time, Unix seconds
  std::chrono::system_clock::time_point loaded_at{};
};

class GeoIP2 : public geo::Provider {
 public:
  explicit GeoIP2(std::string dir);
  // Stops the watcher and closes the databases; no lookup may run any more.
  ~GeoIP2() override;
  GeoIP2(const GeoIP2&) = delete;
  GeoIP2& operator=(const GeoIP2&) = delete;

  // "as" and the number of the address's autonomous system ("as0" when the address is
  // not in the database); netmask 24 for IPv4 (also IPv4-mapped), 48 for IPv6.
  geo::ASNResult GetASN(const geo::IP& ip) override;
  // Country code (lower case) and continent name; netmask 0. Empty texts when the
  // database is not loaded or the lookup fails (logged).
  geo::CountryResult GetCountry(const geo::IP& ip) override;
  // The location from the City database; an address not in it gives an empty Location.
  base::Result<geo::Location> GetLocation(const geo::IP& ip) override;
  bool HasASN() override;
  bool HasCountry() override;
  bool HasLocation() override;
  // The error of the last attempt to load that kind's database while none is loaded
  // ("no files found for db", the reader's error, a database of another kind).
  base::Error Unavailable(geo::Lookup kind) override;

  // One pass of the watcher: loads every database whose file changed, logging failures.
  // Safe to call while the watcher runs.
  void CheckFiles();

  // The databases loaded so far, in the order city, country, asn; one never loaded is
  // left out. Safe from any thread; takes a lock that only loads and this share.
  std::vector<DatabaseStatus> Databases() const;

 private:
  // A reader-writer lock on which a waiting writer goes ahead of new readers, so that a
  // reload is never starved by a steady stream of lookups (std::shared_mutex prefers
  // readers on glibc). A thread must not take the read lock twice.
  class RWLock {
   public:
    RWLock();
    ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;
    void lock() { pthread_rwlock_wrlock(&l_); }
    void unlock() { pthread_rwlock_unlock(&l_); }
    void lock_shared() { pthread_rwlock_rdlock(&l_); }
    void unlock_shared() { pthread_rwlock_unlock(&l_); }

   private:
    pthread_rwlock_t l_;
  };

  struct MMDBCloser {
    void operator()(MMDB_s* db) const;
  };

  // A file as it was seen: the same again means unchanged.
  struct FileStamp {
    int64_t mtime_sec = 0, mtime_nsec = 0, size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
  };

  struct geodb {
    std::atomic<bool> active{false};  // a reader is loaded; never reset
    // Modification time (whole seconds) of the file when last loaded; 0 before that.
    int64_t lastModified = 0;  // guarded by check_mu_
    std::string fp;            // the file in use, fixed once found; guarded by check_mu_
    // The file last refused by Verify; guarded by check_mu_.
    std::optional<FileStamp> rejected;
    std::unique_ptr<MMDB_s, MMDBCloser> db;  // guarded by l
    // Of the load in db, unique; written under l, read without it for cached results.
    std::atomic<uint64_t> generation{0};
    RWLock l;
  };

  friend NewResult New(std::string dir, std::chrono::milliseconds watch_period);

  // Finds the file of `db` among `names` (the last one present wins, once) and loads it
  // when its modification time is later than the one loaded.
  base::Error open(geodb& db, std::span<const std::string_view> names);
  // open, noting the error for Unavailable while `db` has never loaded.
  base::Error load(geodb& db, std::span<const std::string_view> names);
  // The index of `db` in the order city, country, asn.
  size_t roleOf(const geodb& db) const;
  void watchFiles(std::stop_token stop, std::chrono::milliseconds period);

  const std::string dir_;
  geodb country_, city_, asn_;
  std::mutex check_mu_;  // one open pass at a time (New, the watcher, CheckFiles)
  mutable std::mutex status_mu_;
  // By database in the order of Databases(); an empty `file` when never loaded.
  DatabaseStatus status_[3];  // guarded by status_mu_
  // By database in the same order: why it is not loaded (none once it is).
  base::Error unavailable_[3];  // guarded by status_mu_
  std::jthread watcher_;
};

// Whether a database of `type` (the metadata's database_type) may serve as the database
// `role` (0 city, 1 country, 2 asn) names: the type has a word of that role ("City",
// "Country", "ASN"; a City or Enterprise database also serves as Country, an ISP one as
// ASN). A mismatch is refused when the file is loaded, as a damaged file is.
bool TypeFitsRole(std::string_view type, size_t role);

// Walks every node of the search tree and decodes every data record the tree points
// to (each once): the whole-file check a new database passes before it is used in place
// of the loaded one. Returns the first fault found.
base::Error Verify(const MMDB_s& db);

struct NewResult {
  std::shared_ptr<GeoIP2> provider;  // null when no database could be loaded
  base::Error err;                   // the last database's load error, if any
};

// Loads the City, Country and ASN databases of `dir`, logging each that fails ("failed to
// load City DB: %v"). Returns no provider, with the error, when `dir` is no directory;
// otherwise the provider, watching its files every `watch_period` and on the directory's
// change events (so a database put there later is loaded then), together with the error
// of the last database that failed (if any). A provider may thus hold no database yet.
NewResult New(std::string dir, std::chrono::milliseconds watch_period = kWatchPeriod);

}  // namespace geoip2
