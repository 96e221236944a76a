#include "targeting/geoip2/geoip2.h"

#include <maxminddb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "applog/log.h"
#include "applog/rate_limit.h"
#include "base/strings.h"
#include "base/text_forms.h"
#include "countries/countries.h"
#include "countries/regiongroups.h"

namespace geoip2 {

namespace {

constexpr std::array<std::string_view, 2> kCityNames = {"GeoIP2-City.mmdb", "GeoLite2-City.mmdb"};
constexpr std::array<std::string_view, 2> kCountryNames = {"GeoIP2-Country.mmdb",
                                                           "GeoLite2-Country.mmdb"};
constexpr std::array<std::string_view, 2> kASNNames = {"GeoIP2-ASN.mmdb", "GeoLite2-ASN.mmdb"};
// The databases by the names the status page and the metrics give them.
constexpr std::array<const char*, 3> kDatabaseNames = {"city", "country", "asn"};
// The same in log lines, alone and with their article.
constexpr std::array<const char*, 3> kRoleNames = {"City", "Country", "ASN"};
constexpr std::array<const char*, 3> kRoleArticled = {"a City", "a Country", "an ASN"};

// The words of a database type (its metadata's database_type, such as "GeoLite2-City" or
// "GeoIP2-City-Europe") that make it fit for each role, in the order of kDatabaseNames.
// A type fits when one of its words (kTypeWordBreaks split them) is one of these, in
// any case. City: the city databases and Enterprise, which holds the same fields.
// Country: the country databases, and the city and Enterprise ones, whose records carry
// the same country field. ASN: the ASN database and ISP, whose records carry the same
// autonomous_system_number. Brands (GeoIP2, GeoLite2, DBIP) play no part.
constexpr std::array<std::array<std::string_view, 3>, 3> kRoleWords = {{
    {"city", "enterprise", ""},
    {"country", "city", "enterprise"},
    {"asn", "isp", ""},
}};

// What separates the words of a type: "GeoIP2-City-Europe", "DBIP-Location (compat=City)".
constexpr std::string_view kTypeWordBreaks = "-_ ()=";

// Unix seconds as "2026-02-04T22:49:29Z"; the number itself when it is no date.
std::string UTCText(uint64_t seconds) {
  tm parts{};
  const auto t = static_cast<time_t>(std::min<uint64_t>(seconds, INT64_MAX));
  char buf[64];
  size_t n = 0;
  if (::gmtime_r(&t, &parts) != nullptr) {
    n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  }
  return n > 0 ? std::string(buf, n) : std::to_string(seconds);
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// The 16 zero bytes between the search tree and the data section.
constexpr uint32_t kDataSeparatorBytes = 16;

// After a change event, the time the watcher lets a writer finish before it looks.
constexpr std::chrono::milliseconds kSettle{1000};

}  // namespace

bool TypeFitsRole(std::string_view type, size_t role) {
  if (role >= kRoleWords.size()) return false;
  size_t start = 0;
  while (start <= type.size()) {
    size_t end = type.find_first_of(kTypeWordBreaks, start);
    if (end == std::string_view::npos) end = type.size();
    const std::string_view word = type.substr(start, end - start);
    for (std::string_view want : kRoleWords[role]) {
      if (!want.empty() && base::EqualFoldAscii(word, want)) return true;
    }
    start = end + 1;
  }
  return false;
}

base::Error Verify(const MMDB_s& db) {
  const uint64_t nodes = db.metadata.node_count;
  if (db.data_section == nullptr || db.data_section < db.file_content + kDataSeparatorBytes) {
    return base::Error::New("no data section");
  }
  const uint8_t* separator = db.data_section - kDataSeparatorBytes;
  for (uint32_t i = 0; i < kDataSeparatorBytes; ++i) {
    if (separator[i] != 0) {
      return base::Error::New("the search tree does not end where the metadata says");
    }
  }
  // Many networks share a record: each is decoded once.
  std::vector<bool> decoded(db.data_section_size, false);
  const auto check = [&](uint32_t node, const char* side, uint64_t record, uint8_t type,
                         const MMDB_entry_s& entry) -> base::Error {
    switch (type) {
      case MMDB_RECORD_TYPE_SEARCH_NODE:
      case MMDB_RECORD_TYPE_EMPTY:
        return {};
      case MMDB_RECORD_TYPE_DATA: {
        if (record < nodes + kDataSeparatorBytes || entry.offset >= db.data_section_size) {
          return base::Errorf("node {} ({}): record {} points outside the data section", node, side,
                              record);
        }
        if (decoded[entry.offset]) return {};
        decoded[entry.offset] = true;
        MMDB_entry_s e = entry;
        MMDB_entry_data_list_s* list = nullptr;
        const int status = MMDB_get_entry_data_list(&e, &list);
        MMDB_free_entry_data_list(list);
        if (status != MMDB_SUCCESS) {
          return base::Errorf("node {} ({}): data at offset {}: {}", node, side, entry.offset,
                              MMDB_strerror(status));
        }
        return {};
      }
      default:
        return base::Errorf("node {} ({}): record {} points outside the file", node, side, record);
    }
  };
  for (uint64_t i = 0; i < nodes; ++i) {
    MMDB_search_node_s n;
    const auto node = static_cast<uint32_t>(i);
    const int status = MMDB_read_node(&db, node, &n);
    if (status != MMDB_SUCCESS) return base::Errorf("node {}: {}", node, MMDB_strerror(status));
    if (base::Error err =
            check(node, "left", n.left_record, n.left_record_type, n.left_record_entry)) {
      return err;
    }
    if (base::Error err =
            check(node, "right", n.right_record, n.right_record_type, n.right_record_entry)) {
      return err;
    }
  }
  return {};
}

namespace {

// Looks `ip` up in `db`. An address that is not in the database is no error: the result
// then has found_entry false.
base::Error Lookup(const MMDB_s& db, const geo::IP& ip, MMDB_lookup_result_s* out) {
  sockaddr_storage ss;
  // IPv4 as a 4-byte sockaddr_in (the reader finds the IPv4 part of an IPv6 tree itself),
  // IPv6 and IPv4-mapped as 16 bytes.
  if (geo::ToSockaddr(ip, 0, &ss) == 0) return base::Error::New("invalid IP address");
  int mmdb_error = MMDB_SUCCESS;
  *out = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS) return base::Error::New(MMDB_strerror(mmdb_error));
  return {};
}

// A value of a found record. A path the record does not have is no error (has_data
// false); a broken record is.
template <typename... Path>
base::Error Value(MMDB_lookup_result_s& r, MMDB_entry_data_s* data, Path... path) {
  std::memset(data, 0, sizeof *data);
  if (!r.found_entry) return {};
  // The array form: MMDB_get_value would allocate a copy of the path on every call.
  const char* const keys[] = {path..., nullptr};
  const int status = MMDB_aget_value(&r.entry, data, keys);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
    data->has_data = false;
    return {};
  }
  if (status != MMDB_SUCCESS) return base::Error::New(MMDB_strerror(status));
  return {};
}

// Reads a string value into `out`, lower-cased; a missing value gives the empty text.
template <typename... Path>
base::Error LowerString(MMDB_lookup_result_s& r, std::string* out, Path... path) {
  out->clear();
  MMDB_entry_data_s data;
  if (base::Error err = Value(r, &data, path...)) return err;
  if (!data.has_data) return {};
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return base::Errorf("unexpected data type {} for a text", data.type);
  }
  out->assign(data.utf8_string, data.data_size);
  base::AsciiLowerInPlace(*out);
  return {};
}

template <typename... Path>
base::Error Double(MMDB_lookup_result_s& r, double* out, Path... path) {
  *out = 0;
  MMDB_entry_data_s data;
  if (base::Error err = Value(r, &data, path...)) return err;
  if (!data.has_data) return {};
  if (data.type == MMDB_DATA_TYPE_DOUBLE) {
    *out = data.double_value;
  } else if (data.type == MMDB_DATA_TYPE_FLOAT) {
    *out = data.float_value;
  } else {
    return base::Errorf("unexpected data type {} for a number", data.type);
  }
  return {};
}

template <typename... Path>
base::Error Unsigned(MMDB_lookup_result_s& r, uint64_t* out, Path... path) {
  *out = 0;
  MMDB_entry_data_s data;
  if (base::Error err = Value(r, &data, path...)) return err;
  if (!data.has_data) return {};
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      *out = data.uint16;
      return {};
    case MMDB_DATA_TYPE_UINT32:
      *out = data.uint32;
      return {};
    case MMDB_DATA_TYPE_UINT64:
      *out = data.uint64;
      return {};
    default:
      return base::Errorf("unexpected data type {} for an unsigned number", data.type);
  }
}

// Every database load gets a number of its own, so that a record offset cached from one
// load is never taken for the same offset of another.
std::atomic<uint64_t> g_generation{0};

// Per thread and kind of lookup: recent results by a key of their own, for one database
// load. Direct-mapped; no lock.
template <typename K, typename V>
class lookupCache {
 public:
  const V* Find(uint64_t generation, K key) const {
    const slot& s = slots_[index(key)];
    return s.generation == generation && s.key == key ? &s.value : nullptr;
  }
  void Put(uint64_t generation, K key, const V& value) {
    slot& s = slots_[index(key)];
    s.generation = generation;
    s.key = key;
    s.value = value;
  }

 private:
  static constexpr size_t kSlots = 256;
  static size_t index(K key) {
    return (static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> 56;  // top 8 bits
  }
  struct slot {
    uint64_t generation = 0;  // 0: empty (generations start at 1)
    K key{};
    V value;
  };
  std::array<slot, kSlots> slots_;
};

// Two caches per kind of lookup. By record offset: many networks share one record (all
// networks of a country point at the country's record), so most lookups skip decoding
// the record's maps, which costs far more than the tree search. By the address's /24
// (IPv4) or /48 (IPv6): when the database's network for the address spans the whole
// prefix, every address in it has that record, and the tree search is skipped too.
template <typename V>
struct resultCaches {
  lookupCache<uint32_t, V> by_record;
  lookupCache<uint64_t, V> by_prefix;
};

// The address's /24 or /48 as a key; 0 for an invalid address.
uint64_t PrefixKey(const geo::IP& ip) {
  if (!ip.valid) return 0;
  uint64_t k = 0;
  if (ip.is_v4) {
    for (int i = 0; i < 3; ++i) k = (k << 8) | ip.bytes[i];
    return (uint64_t{1} << 63) | k;
  }
  for (int i = 0; i < 6; ++i) k = (k << 8) | ip.bytes[i];
  return (uint64_t{1} << 62) | k;
}

// The prefix length of the network a lookup of `ip` ended in, in the address's own bits:
// an IPv4 address searched in an IPv6 tree has its netmask counted from the 128-bit root.
int NetworkBits(const MMDB_s& db, const geo::IP& ip, const MMDB_lookup_result_s& r) {
  if (ip.is_v4 && db.metadata.ip_version == 6) return std::max(0, int{r.netmask} - 96);
  return r.netmask;
}

// Whether the network a lookup of `ip` ended in spans the address's whole /24 or /48, so
// that its result (and its network_bits) holds for every address of that prefix.
bool SpansPrefix(const MMDB_s& db, const geo::IP& ip, const MMDB_lookup_result_s& r) {
  return NetworkBits(db, ip, r) <= (ip.is_v4 ? 24 : 48);
}

}  // namespace

GeoIP2::RWLock::RWLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&l_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

GeoIP2::RWLock::~RWLock() { pthread_rwlock_destroy(&l_); }

void GeoIP2::MMDBCloser::operator()(MMDB_s* db) const {
  MMDB_close(db);
  delete db;
}

GeoIP2::GeoIP2(std::string dir) : dir_(std::move(dir)) {}

GeoIP2::~GeoIP2() {
  // The watcher uses the databases; end it before they are closed.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

base::Error GeoIP2::open(geodb& db, std::span<const std::string_view> names) {
  if (db.fp.empty()) {
    // Every name is tried: when several files exist the last one wins (GeoLite2 over
    // GeoIP2). Once found, the file stays the one used.
    for (std::string_view name : names) {
      std::string path = JoinPath(dir_, name);
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) db.fp = std::move(path);
    }
  }
  if (db.fp.empty()) return base::Error::New("no files found for db");

  struct stat st;
  if (::stat(db.fp.c_str(), &st) != 0) {
    return base::Errorf("stat {}: {}", db.fp, base::ErrnoText(errno));
  }
  const int64_t modified = st.st_mtim.tv_sec;
  if (modified <= db.lastModified) return {};
  const FileStamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
  // A file refused before is not looked at (nor reported) again until it changes.
  if (db.rejected == stamp) return {};

  std::unique_ptr<MMDB_s, MMDBCloser> fresh(new MMDB_s{});
  const int status = MMDB_open(db.fp.c_str(), MMDB_MODE_MMAP, fresh.get());
  if (status != MMDB_SUCCESS) {
    const int saved_errno = errno;
    // MMDB_open cleans up after itself on failure; the struct is only freed.
    delete fresh.release();
    if (status != MMDB_FILE_OPEN_ERROR && status != MMDB_IO_ERROR) db.rejected = stamp;
    if (status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) {
      return base::Errorf("open {}: {}", db.fp, base::ErrnoText(saved_errno));
    }
    return base::Errorf("open {}: {}", db.fp, MMDB_strerror(status));
  }
  const size_t role = roleOf(db);
  const bool active = db.active.load(std::memory_order_acquire);
  const std::string type =
      fresh->metadata.database_type != nullptr ? fresh->metadata.database_type : "";
  // A database of another kind under this name (the ASN file renamed over the City one)
  // opens and verifies, and then every lookup of this kind finds nothing: refused like a
  // damaged file, at start-up too.
  if (!TypeFitsRole(type, role)) {
    db.rejected = stamp;
    return base::Errorf("{} holds a {} database, not {} database; {}", db.fp,
                        type.empty() ? "nameless" : base::Quote(type), kRoleArticled[role],
                        active ? "the database loaded before stays in use" : "not loaded");
  }
  if (active) {
    // A new file must prove whole before it replaces one that answers well: a file with
    // good metadata and a damaged tree or data section opens fine and then fails every
    // lookup. The first file of a database is taken as it is; there is nothing better.
    if (base::Error err = Verify(*fresh)) {
      db.rejected = stamp;
      return base::Errorf("{} is damaged ({}); the database loaded before stays in use", db.fp,
                          err);
    }
  }
  db.rejected.reset();
  DatabaseStatus loaded;
  loaded.file = db.fp;
  loaded.type = type;
  loaded.build_epoch = fresh->metadata.build_epoch;
  loaded.loaded_at = std::chrono::system_clock::now();
  {
    std::unique_lock lock(db.l);
    db.db.swap(fresh);
    db.generation.store(g_generation.fetch_add(1) + 1, std::memory_order_release);
    db.active.store(true, std::memory_order_release);
  }
  db.lastModified = modified;
  LOGF("GeoIP {} database loaded: {} ({}, built {})", kRoleNames[role], db.fp,
       type.empty() ? "no type" : type, UTCText(loaded.build_epoch));
  {
    loaded.database = kDatabaseNames[role];
    std::lock_guard lock(status_mu_);
    status_[role] = std::move(loaded);
    unavailable_[role] = {};
  }
  // `fresh` now holds the replaced reader; no lookup can still be using it.
  return {};
}

size_t GeoIP2::roleOf(const geodb& db) const {
  return &db == &city_ ? 0 : &db == &country_ ? 1 : 2;
}

base::Error GeoIP2::load(geodb& db, std::span<const std::string_view> names) {
  base::Error err = open(db, names);
  // Why a database that never loaded is missing, for Unavailable; a failed update of one
  // that answers changes nothing there.
  if (err && !db.active.load(std::memory_order_acquire)) {
    std::lock_guard lock(status_mu_);
    unavailable_[roleOf(db)] = err;
  }
  return err;
}

base::Error GeoIP2::Unavailable(geo::Lookup kind) {
  const size_t role = kind == geo::Lookup::kLocation ? 0 : kind == geo::Lookup::kCountry ? 1 : 2;
  std::lock_guard lock(status_mu_);
  if (unavailable_[role]) return unavailable_[role];
  return base::Errorf("no {} database loaded", kRoleNames[role]);
}

std::vector<DatabaseStatus> GeoIP2::Databases() const {
  std::lock_guard lock(status_mu_);
  std::vector<DatabaseStatus> out;
  for (const DatabaseStatus& s : status_)
    if (!s.file.empty()) out.push_back(s);
  return out;
}

void GeoIP2::CheckFiles() {
  std::lock_guard lock(check_mu_);
  if (base::Error err = load(city_, kCityNames)) LOGF("Failed to update City: {}\n", err);
  if (base::Error err = load(country_, kCountryNames)) {
    LOGF("failed to update Country: {}\n", err);
  }
  if (base::Error err = load(asn_, kASNNames)) LOGF("failed to update ASN: {}\n", err);
}

void GeoIP2::watchFiles(std::stop_token stop, std::chrono::milliseconds period) {
  // Besides the periodic look, the directory's events bring a new file in about a
  // second (a database renamed into place, as geoipupdate does). Without them the
  // period alone serves.
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in >= 0 &&
      ::inotify_add_watch(in, dir_.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_CREATE | IN_ONLYDIR) < 0) {
    LOGF("GeoIP directory {}: not watched for changes: {}", dir_, base::ErrnoText(errno));
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) FATALF("eventfd: {}", base::ErrnoText(errno));
  {
    std::stop_callback on_stop(stop, [stop_fd] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);
    });
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period;
    // A change event was seen: look then. kNever: none pending (a plain time rather than
    // an optional, which g++ 12 at -O2 takes for uninitialised).
    constexpr Clock::time_point kNever = Clock::time_point::max();
    Clock::time_point soon = kNever;
    alignas(inotify_event) char buf[4096];
    while (true) {
      const auto until = std::min(soon, next);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {in, static_cast<short>(in >= 0 ? POLLIN : 0), 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
      if (ready < 0 && errno != EINTR) {
        LOGF("GeoIP watcher: poll: {}", base::ErrnoText(errno));
        fds[0].revents = 0;
        fds[1].revents = 0;
      }
      if (fds[0].revents) break;
      if (fds[1].revents) {
        // Which file changed does not matter: the look below finds it.
        while (::read(in, buf, sizeof buf) > 0) {
        }
        if (soon == kNever) soon = Clock::now() + kSettle;
      }
      const auto now = Clock::now();
      if (now >= next || now >= soon) {
        soon = kNever;
        next = now + period;
        CheckFiles();
      }
    }
  }
  ::close(stop_fd);
  if (in >= 0) ::close(in);
}

geo::CountryResult GeoIP2::GetCountry(const geo::IP& ip) {
  thread_local resultCaches<geo::CountryResult> cache;
  geo::CountryResult out;
  // A result remembered for the address's prefix is a copy: it needs no lock, and a
  // reload that lands meanwhile only changes the generation looked for next time.
  const uint64_t prefix = PrefixKey(ip);
  if (prefix != 0) {
    const uint64_t loaded = country_.generation.load(std::memory_order_acquire);
    if (const geo::CountryResult* hit = cache.by_prefix.Find(loaded, prefix); hit && loaded != 0)
      return *hit;
  }
  std::shared_lock lock(country_.l);
  if (!country_.db) return out;
  const uint64_t generation = country_.generation.load(std::memory_order_relaxed);
  MMDB_lookup_result_s r;
  base::Error err = Lookup(*country_.db, ip, &r);
  const geo::CountryResult* hit = nullptr;
  if (!err && r.found_entry) hit = cache.by_record.Find(generation, r.entry.offset);
  if (hit != nullptr) {
    out = *hit;  // a record shared by networks of any size: its network_bits is set below
  } else {
    std::string country;
    if (!err) err = LowerString(r, &country, "country", "iso_code");
    if (err) {
      lock.unlock();
      LOGF_LIMITED("Could not lookup country for '{}': {}", geo::ToString(ip), err);
      return geo::CountryResult{};
    }
    out.country = std::string_view(country);
    if (!out.country.empty()) out.continent = countries::CountryContinent(out.country);
    if (r.found_entry) cache.by_record.Put(generation, r.entry.offset, out);
  }
  out.network_bits = NetworkBits(*country_.db, ip, r);
  if (prefix != 0 && SpansPrefix(*country_.db, ip, r)) cache.by_prefix.Put(generation, prefix, out);
  return out;
}

base::Result<geo::Location> GeoIP2::GetLocation(const geo::IP& ip) {
  thread_local resultCaches<geo::Location> cache;
  geo::Location loc;
  std::string subdivision;
  uint64_t generation = 0;
  const uint64_t prefix = PrefixKey(ip);
  bool found = false, spans = false;
  uint32_t offset = 0;
  if (prefix != 0) {  // as in GetCountry: a copy, no lock needed
    const uint64_t loaded = city_.generation.load(std::memory_order_acquire);
    if (const geo::Location* hit = cache.by_prefix.Find(loaded, prefix); hit && loaded != 0)
      return *hit;
  }
  {
    std::shared_lock lock(city_.l);
    if (!city_.db) return base::Error::New("city db not active");
    generation = city_.generation.load(std::memory_order_relaxed);
    MMDB_lookup_result_s r;
    base::Error err = Lookup(*city_.db, ip, &r);
    if (!err) {
      spans = prefix != 0 && SpansPrefix(*city_.db, ip, r);
      loc.network_bits = NetworkBits(*city_.db, ip, r);
      if (r.found_entry) {
        if (const geo::Location* hit = cache.by_record.Find(generation, r.entry.offset)) {
          // The record may be shared by networks of other sizes.
          geo::Location found_loc = *hit;
          found_loc.network_bits = loc.network_bits;
          if (spans) cache.by_prefix.Put(generation, prefix, found_loc);
          return found_loc;
        }
        found = true;
        offset = r.entry.offset;
      }
    }
    if (!err) err = Double(r, &loc.Latitude, "location", "latitude");
    if (!err) err = Double(r, &loc.Longitude, "location", "longitude");
    if (!err) err = LowerString(r, &loc.Country, "country", "iso_code");
    if (!err) err = LowerString(r, &subdivision, "subdivisions", "0", "iso_code");
    if (err) {
      lock.unlock();
      LOGF_LIMITED("Could not lookup CountryRegion for '{}': {}", geo::ToString(ip), err);
      return err;
    }
  }
  loc.Region = subdivision;
  if (!loc.Country.empty()) {
    loc.Continent = countries::CountryContinent(loc.Country);
    if (!subdivision.empty()) {
      loc.Region.clear();
      loc.Region.append(loc.Country).append("-").append(subdivision);
      loc.RegionGroup = countries::CountryRegionGroup(loc.Country, loc.Region);
    }
  }
  if (found) cache.by_record.Put(generation, offset, loc);
  if (spans) cache.by_prefix.Put(generation, prefix, loc);
  return loc;
}

geo::ASNResult GeoIP2::GetASN(const geo::IP& ip) {
  geo::ASNResult out;
  uint64_t number = 0;
  {
    std::shared_lock lock(asn_.l);
    if (!asn_.db) {
      out.err = base::Error::New("ASN db not active");
      return out;
    }
    MMDB_lookup_result_s r;
    base::Error err = Lookup(*asn_.db, ip, &r);
    if (!err) err = Unsigned(r, &number, "autonomous_system_number");
    if (!err) out.network_bits = NetworkBits(*asn_.db, ip, r);
    if (err) {
      lock.unlock();
      out.err = base::Errorf("lookup ASN for '{}': {}", geo::ToString(ip), err);
      return out;
    }
  }
  char buf[24];
  const auto end = fmt::format_to_n(buf, sizeof buf, "as{}", number).out;
  out.asn.assign(buf, static_cast<size_t>(end - buf));
  out.netmask = ip.Is4() || ip.Is4In6() ? 24 : 48;
  return out;
}

bool GeoIP2::HasASN() { return asn_.active.load(std::memory_order_acquire); }
bool GeoIP2::HasCountry() { return country_.active.load(std::memory_order_acquire); }
bool GeoIP2::HasLocation() { return city_.active.load(std::memory_order_acquire); }

NewResult New(std::string dir, std::chrono::milliseconds watch_period) {
  auto g = std::make_shared<GeoIP2>(std::move(dir));
  base::Error last;
  {
    std::lock_guard lock(g->check_mu_);
    if (base::Error err = g->load(g->city_, kCityNames)) {
      LOGF("failed to load City DB: {}\n", err);
      last = err;
    }
    if (base::Error err = g->load(g->country_, kCountryNames)) {
      LOGF("failed to load Country DB: {}\n", err);
      last = err;
    }
    if (base::Error err = g->load(g->asn_, kASNNames)) {
      LOGF("failed to load ASN DB: {}\n", err);
      last = err;
    }
  }
  // A directory without a database yet still gets its provider and watcher: a database
  // put there later is loaded like a new version of one (readiness waits for it).
  struct stat st;
  if (!g->HasCountry() && !g->HasLocation() && !g->HasASN() &&
      (::stat(g->dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return {nullptr, last};
  }
  g->watcher_ = std::jthread(
      [raw = g.get(), watch_period](std::stop_token stop) { raw->watchFiles(stop, watch_period); });
  return {std::move(g), last};
}

}  // namespace geoip2
