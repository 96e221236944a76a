// The coverage check of a loaded zone: for every name that has label variants, which
// label answers a client of each continent, each country of the country table, each
// region group and each region a variant names; who falls through to the base label and
// who gets NXDOMAIN or NODATA; and the warnings an operator wants before users find out:
//
//   W1  clients that get no answer (variants without a base label that answers);
//   W2  a variant no client can reach (a suffix that is no target word, with the nearest
//       one suggested, or of a kind the zone's targeting leaves out);
//   W3  a targeting kind that no variant uses;
//   W4  a health key naming a status file or service the health directory lacks;
//   W5  a name with variants by nets map name that has none for some of the map's names
//       (their clients fall through to the geography chain).
//
// The answering label comes from the server's own code: a client's targets are built by
// targeting::GetPlaceTargets (the place part of GetTargets) and looked up with
// zones::FindLabels, with health ignored (every record counts as healthy).
//
// Called by `waypost -checkconfig -coverage` on zones loaded for checking; a Checker
// only reads the zone (and, for W4, the health directory) and is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zones/zone.h"

namespace coverage {

struct Warning {
  std::string code;  // "W1" .. "W4"
  std::string message;
};

// One row of the check: a client of a continent, a country, a region group or a region.
struct Code {
  enum class Kind : uint8_t { kContinent, kCountry, kRegionGroup, kRegion };
  std::string_view name;  // "europe", "de", "us-west", "us-ca"
  Kind kind = Kind::kCountry;
  std::string_view country;    // empty for a continent; the code itself for a country
  std::string_view continent;  // the continent it lies in; empty when unknown
};

// Where each code of a list goes when the list is grouped by continent (a continent's
// code comes before the codes that lie in it). Built once per list and then used for
// every grouping of it.
struct CodeLayout {
  static constexpr uint8_t kNoSlot = 0xff;
  std::vector<std::string_view> continents;  // in the order of the continent codes
  std::vector<uint8_t> slot;     // per code: its continent's place in `continents`, or kNoSlot
  std::vector<int32_t> country;  // per region group or region: its country's index; else -1

  // Extends the layout over codes[from, end) (the codes before `from` are laid out).
  void Append(std::span<const Code> codes, size_t from);
};

// What a client gets for one name and type.
struct Outcome {
  enum class Kind : uint8_t { kAnswer, kNXDomain, kNoData };
  Kind kind = Kind::kNXDomain;
  const zones::Label* label = nullptr;  // kAnswer: the label whose records answer
};

struct TypeCoverage {
  uint16_t type = 0;              // A, AAAA or CNAME
  std::vector<Outcome> outcomes;  // one per code of the name, in the same order
  std::vector<Warning> warnings;  // W1; the name's W2 sit with its first type
};

// One name that has variants. Views point into the zone and the country tables.
struct NameReport {
  std::string_view name;               // relative to the zone, "" for the apex
  const zones::Label* base = nullptr;  // the label of that name, when it exists
  std::vector<Code> codes;             // continents, countries, region groups, regions
  CodeLayout layout;                   // of `codes`
  std::vector<TypeCoverage> types;     // the types any variant holds, A, AAAA, CNAME order
  // W2 of a name none of whose variants holds A, AAAA or CNAME (otherwise they are in
  // types.front().warnings).
  std::vector<Warning> warnings;
};

struct Options {
  // The health directory of the configuration; empty: W4 is not checked.
  std::string health_directory;
  // The names of the nets map ([Targeting] NetsFile), sorted: suffixes among them are
  // variants by "net"; empty: no map, and W5 is not checked.
  std::vector<std::string> net_names;
};

class Checker {
 public:
  // `zone` must outlive the checker. Finds the names with variants.
  Checker(const zones::Zone& zone, Options options);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // W3 and W4, for the zone as a whole.
  std::vector<Warning> ZoneWarnings() const;

  // Computes each name's report, in byte order of the names, and hands it to `visit`.
  // The report is valid during the call only (its storage is reused for the next name).
  void ForEachName(const std::function<void(const NameReport&)>& visit) const;

  // How many codes of each kind the check asks about (continents, countries, region
  // groups for every name; regions vary by name and are not counted here).
  size_t continents() const;
  size_t countries() const;
  size_t region_groups() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A whole zone's check, kept (for tests and small zones; the command streams).
struct ZoneReport {
  std::vector<Warning> warnings;
  std::vector<NameReport> names;
};
ZoneReport Check(const zones::Zone& zone, const Options& options);

// A label's name as reports show it: the apex as "@".
std::string_view ShownName(std::string_view label);

}  // namespace coverage
