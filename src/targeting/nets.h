// Network maps: the operator's own prefix measurements as a targeting word.
//
// A nets file names networks, one "CIDR NAME" per line ("203.0.113.0/24 fra"); the
// targeting word "net" makes the name of the longest prefix that holds the client a
// target, so the variant "www.fra" answers the clients the map sends to "fra". The file
// is read whole into a NetsMap: every entry checked, nested prefixes flattened into one
// sorted array of disjoint ranges per address family, each range carrying its entry (or
// none), with a first-level index by the top bits of the address (about as many slots as
// ranges, 2^8 to 2^20). A lookup is an index read and a binary search over the few ranges
// of one index slot; the same step
// gives the client-subnet scope of the result: the widest network around the client
// whose every address falls in the same range (the same entry, or no entry).
//
// Nets holds the map in force for the server: a base::Snapshot that queries read through
// their thread's copy (no lock shared by the workers, no allocation), replaced whole when
// the file changes and checks out whole; a file that fails keeps the map in force.
//
// Threading: a NetsMap is immutable once built and read from any thread. Nets::Current is
// for query threads; Nets::Check runs on the watcher's thread (one at a time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_stamp.h"
#include "base/result.h"
#include "base/snapshot.h"
#include "targeting/geo/ip.h"

namespace targeting {

// [Targeting] MaxEntries when unset: the most entries a nets file may hold.
inline constexpr int64_t kDefaultMaxNetsEntries = 2'000'000;
// The longest line a nets file may have: an IPv6 network and a 63-byte name take about a
// hundred bytes; the rest is room for a comment.
inline constexpr size_t kMaxNetsLineBytes = 4096;
// A file with errors reports this many of them, then how many more there were.
inline constexpr size_t kMaxNetsErrors = 20;

// The shape of a map name: 1 to 63 of a-z, 0-9 and "-" (a DNS label in lower case).
bool IsNetName(std::string_view name);
// Why `name` cannot name a map entry: an empty text when it can; otherwise "is not
// [a-z0-9-]{1,63}", "is a continent", "is a country code", "is a region group", "is a
// region", "is an autonomous system" (a variant with that suffix would mean both).
std::string NetNameProblem(std::string_view name);

// What the map says of one address.
struct NetMatch {
  // The name of the longest entry that holds the address; empty when none does.
  std::string_view name;
  // That entry's prefix length; -1 without an entry.
  int prefix = -1;
  // The widest network around the address whose every address gets this same result
  // (the same entry, or no entry): the matched prefix lengthened past any more specific
  // entry inside it, or the widest entry-free network. Counted in the address's own
  // bits: an IPv4-mapped IPv6 address, looked up as its IPv4 address, counts 96 more.
  int scope = 0;
};

class NetsMap {
 public:
  // An empty map: every address gets no entry, scope 0.
  NetsMap();
  NetsMap(NetsMap&&) noexcept;
  NetsMap& operator=(NetsMap&&) noexcept;
  NetsMap(const NetsMap&) = delete;
  NetsMap& operator=(const NetsMap&) = delete;
  ~NetsMap();

  // Reads a nets file's text. `file` starts each error's position ("nets.txt:3: ...").
  // Lines: blanks around and between the two fields; "#" starts a comment anywhere;
  // empty lines are skipped. A network is an IPv4 or IPv6 address, "/" and a prefix
  // length (an address alone is its full length); set host bits, an IPv4-mapped IPv6
  // network, a network listed twice, a bad name (NetNameProblem) and more than
  // `max_entries` entries are errors. Any error refuses the whole text.
  static base::Result<NetsMap> Parse(std::string_view text, std::string_view file,
                                     int64_t max_entries = kDefaultMaxNetsEntries);
  // Reads the file at `path` the same way, a line at a time (lines longer than
  // kMaxNetsLineBytes are errors), so a huge file costs no more memory than its entries.
  static base::Result<NetsMap> ReadFile(const std::string& path,
                                        int64_t max_entries = kDefaultMaxNetsEntries);

  // The entry of `ip` and its scope. An IPv4-mapped address is looked up as IPv4; an
  // invalid one gets no entry. No allocation, no lock.
  NetMatch Lookup(const geo::IP& ip) const noexcept;

  size_t Entries() const { return v4_entries_ + v6_entries_; }
  size_t EntriesV4() const { return v4_entries_; }
  size_t EntriesV6() const { return v6_entries_; }
  // The distinct names, sorted.
  const std::vector<std::string>& Names() const { return sorted_names_; }
  // Bytes held by the map's arrays and names.
  size_t MemoryBytes() const;

  struct Builder;

 private:
  struct Tables;
  std::unique_ptr<Tables> t_;
  size_t v4_entries_ = 0, v6_entries_ = 0;
  std::vector<std::string> sorted_names_;
};

// What the status page and the metrics show of the map in force.
struct NetsStatus {
  std::string file;
  bool loaded = false;  // a map was read from the file at least once
  size_t entries = 0;
  std::chrono::system_clock::time_point loaded_at{};
  // Versions of the file that failed to read (waypost_nets_load_errors_total), and the
  // last failure's text (empty after a good read).
  uint64_t load_errors = 0;
  std::string last_error;
};

// The nets file of the server: the map in force and its reloads.
class Nets {
 public:
  // How often the watcher looks at the file: a map put in place by rename serves within
  // about this time.
  static constexpr std::chrono::milliseconds kWatchPeriod{1000};

  Nets(std::string path, int64_t max_entries);
  Nets(const Nets&) = delete;
  Nets& operator=(const Nets&) = delete;

  // Reads the file when it looks different from the last version read (good or bad):
  // a good file replaces the map in force; a bad one (or a missing file) leaves it, is
  // logged once per version with its first errors and counted. Returns the error of
  // this read, none when the file was unchanged or good.
  base::Error Check();
  // Calls Check every `period` until `stop`.
  void Watch(std::stop_token stop, std::chrono::milliseconds period = kWatchPeriod);

  // The map in force, through this thread's copy (base::Snapshot::Current). Never null.
  const NetsMap* Current() const { return map_.Current(); }
  std::shared_ptr<const NetsMap> Map() const { return map_.Load(); }
  NetsStatus Status() const;

 private:
  const std::string path_;
  const int64_t max_entries_;
  base::Snapshot<NetsMap> map_;
  std::optional<base::FileStamp> seen_;  // the version last read, good or bad
  mutable std::mutex mu_;                // guards status_
  NetsStatus status_;
};

}  // namespace targeting
