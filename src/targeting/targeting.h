// Targeting options of a zone and the derivation of a client's target list.
//
// A zone's TargetOptions say which kinds of label variants it uses; GetTargets turns a
// client address into the ordered list of target suffixes (most specific first) that
// label lookup appends to the query's label: the address and its network, the
// autonomous system, region, region group, country, continent and "@".
//
// Called by query resolution and the diagnostics for every query, from many threads at
// once. Everything here is a pure function of its arguments and the process-wide geo
// provider (which locks its own databases). GetTargets does not allocate: the list lives
// in a TargetList with fixed capacity (a Location's short texts stay within
// std::string's inline buffer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "targeting/geo/location.h"

namespace targeting {

// Bit set; words "@", "continent", "country", "regiongroup", "region", "asn", "ip", "net".
using TargetOptions = uint32_t;

enum : TargetOptions {
  kTargetGlobal = 1,
  kTargetContinent = 2,
  kTargetCountry = 4,
  kTargetRegionGroup = 8,
  kTargetRegion = 16,
  kTargetASN = 32,
  kTargetIP = 64,
  // The name the nets map gives the client's network (nets.h).
  kTargetNet = 128,
};

// What a new zone uses: "@ continent country".
constexpr TargetOptions kDefaultTargeting = kTargetGlobal | kTargetContinent | kTargetCountry;

struct ParseResult {
  TargetOptions options = 0;
  base::Error err;  // joined "unknown targeting option '%s'" errors, one per unknown word
};

// Splits at every single space; unknown words are errors, known words still count.
ParseResult ParseTargets(std::string_view text);
// The words of the set bits in table order, separated by single spaces.
std::string String(TargetOptions t);
// Whether a location (city) lookup is needed: "region" or "regiongroup" is set, or the
// zone has closest labels.
bool NeedsLocation(TargetOptions t, bool closest);
bool NeedsCountry(TargetOptions t);
bool NeedsASN(TargetOptions t);

// A client's targets with the netmask and location they were found with. Fixed capacity:
// at most one target of each kind; each text is copied into the list's own storage, so a
// TargetList is a self-contained value (copies stay valid).
class TargetList {
 public:
  // address, network, net, ASN, region, region group, country, continent, "@".
  static constexpr size_t kMaxTargets = 9;
  // Two bracketed IPv6 addresses (41 bytes each), a nets map name (at most 63 bytes) and
  // room to spare for the geo names, which are short codes.
  static constexpr size_t kStorageBytes = 384;

  TargetList() = default;
  TargetList(const TargetList& other) { *this = other; }
  TargetList& operator=(const TargetList& other);

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view operator[](size_t i) const { return items_[i]; }
  const std::string_view* begin() const { return items_.data(); }
  const std::string_view* end() const { return items_.data() + n_; }
  std::span<const std::string_view> Span() const { return {items_.data(), n_}; }

  // Empties the list: no targets, netmask and network bits 0, no location.
  void Clear() {
    n_ = used_ = 0;
    netmask = network_bits = net_scope = 0;
    net = {};
    location.reset();
  }

  // Appends a copy of `text`. Returns false, appending nothing, when the list is full.
  bool Append(std::string_view text);
  // Appends "[" + the text form of ip + "]".
  bool AppendBracketed(const geo::IP& ip);
  // Appends "@" (a view of a constant: nothing is copied).
  bool AppendGlobal();

  // The targets joined by `sep` (allocates; for logs and diagnostics).
  std::string Join(std::string_view sep) const;

  // Prefix length of the geo database entry that matched (0 when none said).
  int netmask = 0;
  // The longest network_bits among the geo lookups made for the list (0 when none was
  // made): every address that shares this many leading bits with the client is found
  // in the same database networks, so gets the same geo targets.
  int network_bits = 0;
  // With "net": the scope of the nets map's result (NetMatch::scope), the widest network
  // around the client that the map treats alike; 0 otherwise.
  int net_scope = 0;
  // The client's location, when a location lookup was made and succeeded.
  std::optional<geo::Location> location;

  // Where the lookups the options asked for placed the client, whether or not a target
  // was made of it (the query log's Country, Continent, Region and ASN): lower-case
  // texts as targets write them ("gb", "europe", "gb-eng"), empty when not looked up or
  // unknown; the autonomous system number, 0 likewise. Views into the list's storage.
  std::string_view country, continent, region;
  int64_t asn = 0;
  // The nets map's name for the client (the query log's Net), empty without one.
  std::string_view net;
  // With `target`, appends `text` as a target and returns the target's view; otherwise,
  // or when the list is full, copies it into the storage. Empty for an empty text and for
  // what does not fit.
  std::string_view AppendOrKeep(bool target, std::string_view text);

 private:
  // Copies `text` into the storage; empty when it does not fit.
  std::string_view keep(std::string_view text);

  std::array<std::string_view, kMaxTargets> items_{};
  size_t n_ = 0;
  size_t used_ = 0;
  char storage_[kStorageBytes];
};

// Where a client is, as far as the place targets go: the texts that a location or a country
// lookup gives, each empty when unknown. The views must outlive the call that takes it.
struct Place {
  std::string_view region;        // "us-ca"
  std::string_view region_group;  // "us-west"
  std::string_view country;       // "us"
  std::string_view continent;     // "north-america"
};

// Appends the place targets of `t`: region, region group, country, continent, each when its
// option is set and its text is not empty. GetTargets and GetPlaceTargets both order the
// place targets with it.
void AppendPlaceTargets(TargetOptions t, const Place& place, TargetList& out);

// The targets of a client known by its place alone (no address, no autonomous system): the
// place targets, then "@" when set; what GetTargets gives a client found at that place
// whose address and network have no variant. The coverage check asks label lookup with it
// what a client of a country or region gets.
TargetList GetPlaceTargets(TargetOptions t, const Place& place);

// One geo database lookup made for a target list, as an explanation shows it.
struct Lookup {
  std::string database;  // the provider's name for it: "asn", "country" or "city"
  std::string network;   // the database network the lookup ended in: "214.78.120.0/22"
  std::string result;    // what it said: "as721", "us north-america", "not found", an error
};

class NetsMap;

// The targets of `ip` for options `t`, in the order: "[address]", "[network]" (option
// "ip"), the nets map's name (option "net", from `nets`), then from the geo provider the
// autonomous system, region, region group, country and continent, then "@". `closest`
// says that the client's location is wanted for closest ordering. Asks `provider`; none
// (null) gives only "ip", "net" and "@" targets; no `nets` gives no "net" target.
TargetList GetTargets(TargetOptions t, const geo::IP& ip, bool closest, geo::Provider* provider,
                      const NetsMap* nets = nullptr);
// The same into `out`, which is cleared first (a query's list is made once and refilled).
// With `lookups`, each lookup made is appended to it (an explanation asks for them;
// queries pass none and pay nothing).
void GetTargets(TargetOptions t, const geo::IP& ip, bool closest, geo::Provider* provider,
                TargetList& out, std::vector<Lookup>* lookups = nullptr,
                const NetsMap* nets = nullptr);

}  // namespace targeting
