// The in-memory zone model.
//
// A Zone is one served zone: its origin, its labels (owner names relative to the
// origin) and, per label, the records of each DNS type with their weights, health
// keys and locations, plus the zone-wide options of the zone file.
//
// Who builds it: the zone file reader (ReadZoneFile, reader.cc) or, for the built-in
// diagnostic zone, the zone directory by hand. Who reads it: query
// resolution, label lookup and record picking.
//
// Threading: a Zone is filled by the single task that loads it and is immutable once
// registered; from then on it is shared by reference (std::shared_ptr<const Zone>) and
// read by any number of queries without locks. A reload builds a new object. Queries
// write nothing here: the statistics rings of the zone's name (ZoneStats, zone_stats.h)
// sit beside it, kept by the zone directory from one version to the next.
//
// Serving shape: every Record keeps its RDATA in uncompressed wire form and its
// owner name in wire form, both in storage owned by the zone, so an answer is
// assembled by copying bytes (Record::RR gives a dns::RR view without allocating).
// Each record also keeps the text that label lookup, record picking and the query
// log need (Record::Text), computed once at load.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/result.h"
#include "dns/message.h"
#include "health/health.h"
#include "health/statuses.h"
#include "targeting/geo/location.h"
#include "targeting/targeting.h"

namespace zones {

// One DNS record of a label, ready to be served.
struct Record {
  // The resource record, in wire form. `owner` and `rdata` point into storage owned
  // by the zone that holds the record. `type` is the type on the wire: an alias record
  // (kept under kTypeAlias) has MF.
  dns::WireName owner;
  uint16_t type = 0;
  uint32_t ttl = 0;
  dns::Bytes rdata;

  // The record's share in the weighted draw; 0 or more.
  int32_t Weight = 0;
  // The record's geographic location (closest labels only), or none.
  std::unique_ptr<const geo::Location> Loc;
  // The record's health key; empty: the record is not tested.
  std::string Test;
  // The key's handle in the zone's status table (set by setupHealthTests when the zone
  // is bound to one); kNoHandle reads as unknown.
  health::Handle Health = health::kNoHandle;
  // A and AAAA: the address text; CNAME, NS, PTR, SRV: the target; MX: the exchange
  // host; alias: the target label's name as written; TXT and SPF: the text.
  std::string Text;

  // A view of the resource record; valid while the zone lives. Class IN.
  dns::RR RR() const { return dns::RR{owner, type, dns::kClassIN, ttl, rdata}; }
  // The record's contribution to a query log entry's answer data: the address text
  // of A and AAAA, the target of CNAME, NS and SRV, the exchange host of MX, the
  // text of TXT; empty for other types.
  std::string_view AnswerData() const;
  // The address of an A or AAAA record (from its RDATA); invalid for other types.
  geo::IP Address() const;
};

// A label's records of one type, in serving order. The records belong to the zone.
using Records = std::vector<Record*>;

// A small table keyed by record type: a label holds few types, so a sorted vector is
// both smaller and faster than a hash map. A bit per type (the type modulo 64) answers
// most look-ups of a missing type (every query asks for alias and CNAME records) without
// a search; types that share a bit are told apart by the search.
template <typename T>
class TypeMap {
 public:
  using value_type = std::pair<uint16_t, T>;

  T* find(uint16_t type) {
    if ((mask_ & bit(type)) == 0) return nullptr;
    auto it = lower(type);
    return it != items_.end() && it->first == type ? &it->second : nullptr;
  }
  const T* find(uint16_t type) const { return const_cast<TypeMap*>(this)->find(type); }
  bool contains(uint16_t type) const { return find(type) != nullptr; }
  // The entry for `type`, created with T{} when missing.
  T& operator[](uint16_t type) {
    auto it = lower(type);
    if (it == items_.end() || it->first != type) {
      it = items_.emplace(it, type, T{});
      mask_ |= bit(type);
    }
    return it->second;
  }
  void erase(uint16_t type) {
    auto it = lower(type);
    if (it != items_.end() && it->first == type) {
      items_.erase(it);
      const bool shared = std::any_of(items_.begin(), items_.end(), [&](const value_type& v) {
        return bit(v.first) == bit(type);
      });
      if (!shared) mask_ &= ~bit(type);
    }
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  typename std::vector<value_type>::iterator lower(uint16_t type) {
    return std::lower_bound(items_.begin(), items_.end(), type,
                            [](const value_type& a, uint16_t t) { return a.first < t; });
  }
  static uint64_t bit(uint16_t type) { return uint64_t{1} << (type & 63); }
  std::vector<value_type> items_;
  uint64_t mask_ = 0;  // bit t: an entry for a type of that number modulo 64 exists
};

// An owner name relative to the zone's origin, with its records.
struct Label {
  // The name relative to the origin, lower case; empty for the apex; may hold dots.
  std::string Label;
  // The most records of one type to return in an answer.
  int32_t MaxHosts = 0;
  // The label's TTL in seconds; 0 or less means not set.
  int32_t Ttl = 0;
  // Record type to the label's records of that type.
  TypeMap<zones::Records> Records;
  // Record type to the sum of the Weight of the label's records of that type.
  TypeMap<int32_t> Weight;
  // Answers are ordered by distance from the client.
  bool Closest = false;
  // The label's health reference; none means no health testing.
  std::shared_ptr<const health::HealthTester> Test;
  // The kinds of variants this name has in the zone (Zone::VariantsOf), set by
  // Zone::IndexVariants.
  targeting::TargetOptions Variants = 0;
  // The owner name of the label's records in wire form ("label.origin."), lower-case
  // label and the origin as given; storage owned by the zone.
  dns::WireName Owner;

  // The resource record of the label's first record of `type`. Only for a type the
  // label holds; otherwise an empty RR (a caller error).
  dns::RR FirstRR(uint16_t type) const;
  // The label's records of `type`, or null when it holds none.
  const zones::Records* Find(uint16_t type) const {
    const zones::Records* r = Records.find(type);
    return r != nullptr && !r->empty() ? r : nullptr;
  }
};

// Hash and equality that accept std::string_view, so that labels can be looked up
// without building a std::string.
using StringHash = base::StringHash;

// Label name (lower case) to label. Nodes are stable: a Label's address does not
// change when other labels are added.
using labelmap = std::unordered_map<std::string, Label, StringHash, std::equal_to<>>;

// A zone file's bytes and status, read once, so that whoever digests the content parses
// the very same bytes.
struct ZoneFileData {
  std::string bytes;
  // The opened file's modification time (the default serial); unset when fstat failed
  // ("Could not stat" is logged).
  std::optional<timespec> mtime;
};

// Reads a zone file: regular files only (a FIFO or device is refused without blocking),
// at most 256 MiB. Errors name the path.
base::Result<ZoneFileData> ReadZoneFileData(const std::string& path);

struct ZoneOptions {
  uint32_t Serial = 0;  // the SOA serial, served as written (0 to 4294967295)
  int32_t Ttl = 120;
  int32_t MaxHosts = 2;
  std::string Contact;  // the SOA mailbox; "hostmaster." + origin by default
  targeting::TargetOptions Targeting = targeting::kDefaultTargeting;
  bool Closest = false;
};

struct ZoneLogging {
  bool StatHat = false;
  std::string StatHatAPI;
};

// A name and a text value: one entry of a record object given in the "names" form.
struct nameValue {
  std::string name;
  std::string value;
};

// The type a label keeps its alias records under. An alias is this server's own record
// (a label that stands for another label of the zone), not a DNS type: it takes the
// first number of the private-use range (RFC 6895), which no standard record has. On
// the wire (answers to ANY) an alias record goes out as type MF (Record::type), as it
// always has.
inline constexpr uint16_t kTypeAlias = 65280;

// The type records kept under `type` carry on the wire.
constexpr uint16_t WireType(uint16_t type) {
  return type == kTypeAlias ? uint16_t{dns::kTypeMF} : type;
}

// Record types by the key that names them in a zone file (exact, lower case).
struct RecordTypeKey {
  std::string_view key;
  uint16_t type;
};
inline constexpr std::array<RecordTypeKey, 10> recordTypes = {{
    {"a", dns::kTypeA},
    {"aaaa", dns::kTypeAAAA},
    {"alias", kTypeAlias},
    {"cname", dns::kTypeCNAME},
    {"mx", dns::kTypeMX},
    {"ns", dns::kTypeNS},
    {"txt", dns::kTypeTXT},
    {"spf", dns::kTypeSPF},
    {"srv", dns::kTypeSRV},
    {"ptr", dns::kTypePTR},
}};
// The type for a zone file key, or 0.
uint16_t RecordTypeForKey(std::string_view key);

// The types whose records get weight 1 each when none of a label's records of the
// type carries a weight.
inline constexpr std::array<uint16_t, 3> defaultWeightTypes = {dns::kTypeA, dns::kTypeAAAA,
                                                               dns::kTypeCNAME};
bool IsDefaultWeightType(uint16_t type);

// Append-only storage for wire names and RDATA; spans handed out stay valid for the
// arena's life.
class ByteArena {
 public:
  dns::Bytes Store(dns::Bytes bytes);
  size_t BytesUsed() const { return used_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t left_ = 0;
  uint8_t* next_ = nullptr;
  size_t used_ = 0;
};

class Zone {
 public:
  // Use NewZone.
  explicit Zone(std::string origin);
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  // The zone's name as given to NewZone, unchanged.
  std::string Origin;
  labelmap Labels;
  // The number of DNS labels in Origin.
  int32_t LabelCount = 0;
  ZoneOptions Options;
  std::optional<ZoneLogging> Logging;
  // Some label (or the zone options) asks for closest ordering.
  bool HasClosest = false;
  // The handles of the records' health keys, when the zone is bound to a status table
  // (setupHealthTests); given back when the zone goes.
  std::unique_ptr<health::HandleSet> HealthHandles;

  // The statuses of the zone's health keys in force; null when the zone is bound to no
  // table (every tested record then reads unknown). See base::Snapshot::Current for how
  // long the pointer is valid.
  const health::StatusArray* HealthStatuses() const {
    return HealthHandles ? &HealthHandles->table().Current() : nullptr;
  }

  // Creates a label (name lower-cased) with the zone's defaults, replacing any label of
  // that name with all its records.
  Label& AddLabel(std::string_view name);
  // The label of that (lower-case) name, or null. No allocation.
  const Label* FindLabel(std::string_view name) const;
  Label* FindLabel(std::string_view name);

  // The targeting options under which some label of the zone is a variant of the label
  // `name` (lower case): a label "name.<target>" (or "<target>" for the apex) whose
  // suffix is a target the zone's targeting produces. 0: every client gets the same
  // answer for `name` itself. Valid once IndexVariants has run. No allocation.
  targeting::TargetOptions VariantsOf(std::string_view name) const;
  // Records, for VariantsOf and each Label's Variants, which labels have variants under
  // Options.Targeting. Run
  // once the labels and options are complete (ReadZoneFile does); a zone built by hand
  // that has variants runs it itself.
  void IndexVariants();

  // Gives the apex its SOA record (replacing one made before), creating the apex
  // label when missing.
  void AddSOA();
  // The zone's SOA record; only for a zone on which AddSOA has run.
  dns::RR SoaRR() const;

  // Reads a zone file into this zone (fresh from NewZone). Returns the joined fatal
  // problems wrapped as "reading <path>: ...", or the operating system's error when
  // the file cannot be opened; warnings go to the process log. With `max_labels` above
  // 0, a file whose "data" holds more labels than that is refused before any label is
  // built. A zone whose targeting or closest labels need geo data is checked against
  // `geo` and its closest labels' records located with it; with none, that is logged.
  base::Error ReadZoneFile(const std::string& path, size_t max_labels = 0,
                           geo::Provider* geo = nullptr);
  // The same with the file already read (ReadZoneFileData): the serial defaults to the
  // file's modification time and `data.bytes` is parsed. `path` names the file in errors.
  base::Error ReadZoneData(const std::string& path, const ZoneFileData& data, size_t max_labels = 0,
                           geo::Provider* geo = nullptr);
  // The databases this zone's targeting and closest labels need: the city database for
  // locations (it gives the country too), else the country database for countries; the
  // ASN database for autonomous systems.
  struct GeoNeeds {
    bool city = false, country = false, asn = false;
  };
  GeoNeeds NeedsGeo() const;
  // Whether `provider` has the data this zone's targeting needs (NeedsGeo).
  std::vector<base::Error> checkGeo(geo::Provider& provider) const;
  // Gives the A and AAAA records of closest labels their location from `provider`.
  void SetLocations(geo::Provider& provider);

  // Storage for record data: used by the reader and by whoever builds records by hand.
  // Records made here live as long as the zone.
  Record& NewRecord(Record&& r);
  dns::Bytes StoreBytes(dns::Bytes b) { return bytes_.Store(b); }
  // Joins a name relative to the origin with the origin, absolute: "web" gives
  // "web.origin.", "" gives "origin."; with the origin "." or "", "web." and ".".
  // Owner names of labels are made this way.
  std::string Qualify(std::string_view relative) const;

  // Total bytes of wire data and the number of records held (for measurements).
  size_t WireBytes() const { return bytes_.BytesUsed(); }
  size_t RecordCount() const { return records_.size(); }

 private:
  ByteArena bytes_;
  std::deque<Record> records_;
  // Base name to the options of its variants (IndexVariants); names without variants
  // are absent.
  std::unordered_map<std::string, targeting::TargetOptions, StringHash, std::equal_to<>> variants_;
};

// A new zone with default options; `origin` is kept unchanged.
std::shared_ptr<Zone> NewZone(std::string_view origin);

// The zone directory's list: zone name to zone.
using ZoneList = std::map<std::string, std::shared_ptr<const Zone>, std::less<>>;

}  // namespace zones
