// Label lookup and record picking: which label variants of a zone answer a query for a
// client's targets, and which of a label's records go into the answer (health
// filtering, closest preselection, weighted random draw limited to MaxHosts).
//
// Called by query resolution for every query, from many threads at once, on zones that
// are no longer changed: nothing here takes a lock or writes to the zone. Results go
// into caller-provided std::pmr vectors, so a worker's per-query arena serves every
// allocation. The preparation steps (setupHealthTests) run while a zone is loaded.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message.h"
#include "targeting/geo/location.h"
#include "zones/zone.h"

namespace zones {

struct LabelMatch {
  const zones::Label* Label = nullptr;  // null only for ANY with no exact label (see FindLabels)
  uint16_t Type = 0;                    // 0: the label exists but holds none of the types
  // The target the label was found for ("@": the label itself); a view into the targets
  // FindLabels was given.
  std::string_view Target = "@";
};

// What the label lookup and the picker did with one candidate name, for an explanation
// of an answer. Filled only when a caller asks for it (FindLabelsTraced's `chain`,
// PickerTraced's `step`); queries run FindLabels and Picker, which fill none.
struct ChainStep {
  enum class Status : uint8_t {
    kAbsent,      // no label of that name
    kNoType,      // the label holds none of the types asked for
    kAlias,       // the label's alias was followed (its target's steps come next)
    kFound,       // the label holds the type: the picker decides what comes of it
    kAllDropped,  // the picker gave nothing (the health checks left every record out)
    kAnswered,    // the picker's records are the answer
  };
  // One of the label's records of the type as the picker saw it.
  struct Candidate {
    const Record* record = nullptr;
    // The record's health status when the label is health-tested (`tested`).
    bool tested = false;
    health::StatusType health = 0;
    // The override rule that decided the record's verdict, when one did (`rules` keeps it
    // alive).
    const health::OverrideRule* override = nullptr;
    std::shared_ptr<const health::OverrideRules> rules;
    // The health filter kept it.
    bool kept = true;
    // Great-circle kilometres from the client (closest labels with a client location).
    std::optional<double> distance_km;
  };

  std::string label;  // the candidate name: "www.us-west", "www" for the target "@"
  Status status = Status::kAbsent;
  const Label* found = nullptr;
  // The matches FindLabels appended for this step, by index (an alias step's range holds
  // its target's steps' ranges).
  size_t first_match = 0, end_match = 0;
  // What the picker saw; set once it ran.
  std::vector<Candidate> records;
  int64_t weight_sum = 0;
  int max_hosts = 0;
  bool closest = false;
};

// The step of `chain` that match `index` of FindLabels' result came from: the last step
// whose range holds it (an alias's target steps follow the alias step); null when none.
ChainStep* StepOfMatch(std::vector<ChainStep>& chain, size_t index);

// The types asked for, shared by a whole lookup (an alias removes NS and SOA from it).
class TypeList {
 public:
  // The first eight of `types` (a lookup asks for three).
  TypeList(std::initializer_list<uint16_t> types) {
    for (uint16_t t : types) {
      if (n_ == types_.size()) break;
      types_[n_++] = t;
    }
  }
  size_t size() const { return n_; }
  uint16_t operator[](size_t i) const { return types_[i]; }
  void Remove(uint16_t type);

 private:
  std::array<uint16_t, 8> types_{};
  size_t n_ = 0;
};

// Aliases are followed at most this deep; a deeper chain (a cycle) yields nothing more.
inline constexpr int kMaxAliasDepth = 8;

// Appends the matches of `label` (relative to the zone, lower case, empty for the apex)
// for `targets` (most specific first; "@" is the label itself) and `types`, in target
// order then type order, an alias's matches spliced in where it is met. When nothing
// matched and the label exists, appends that label with type 0. With `variants`, adds to
// it the kinds of variants (Zone::VariantsOf) of every label consulted: `label` and each
// label an alias met on the way leads to.
void FindLabels(const Zone& zone, std::string_view label, std::span<const std::string_view> targets,
                TypeList& types, std::pmr::vector<LabelMatch>& out,
                targeting::TargetOptions* variants = nullptr);
// FindLabels, appending to `chain` a step per candidate name tried, in the order tried.
void FindLabelsTraced(const Zone& zone, std::string_view label,
                      std::span<const std::string_view> targets, TypeList& types,
                      std::pmr::vector<LabelMatch>& out, targeting::TargetOptions* variants,
                      std::vector<ChainStep>& chain);

// Appends the records to answer with, in order: `max` records at most (1 for alias and
// CNAME) drawn by weight; unweighted types come whole in stored order. `location` is the
// client's (callers pass null unless the label is Closest). Returns how many of the
// label's records of the type the health checks left out.
int Picker(const Zone& zone, const zones::Label& label, uint16_t type, int max,
           const geo::Location* location, std::pmr::vector<const Record*>& out);
// Picker, recording in `step` what it saw of each record, the weight sum it drew from
// and its limits.
int PickerTraced(const Zone& zone, const zones::Label& label, uint16_t type, int max,
                 const geo::Location* location, std::pmr::vector<const Record*>& out,
                 ChainStep& step);
// Picker with every record taking part, tested or not (the fail-safe when the health
// checks leave nothing).
void PickerUnfiltered(const Zone& zone, const zones::Label& label, uint16_t type, int max,
                      const geo::Location* location, std::pmr::vector<const Record*>& out);

// Orders records heaviest first; records of equal weight keep their order. The reader
// applies it to a label's records of a type whose total weight is above 0.
void RecordsByWeight(Records& records);

// Gives each record of a health-tested label without a health key its default key:
// the reference's Name of the address (A, AAAA) or of the exchange host (MX). With a
// `table`, binds the zone to it: every key of a health-tested label gets its handle
// (the zone gives them back when it goes).
void setupHealthTests(Zone& zone, std::shared_ptr<health::StatusTable> table = nullptr);

// The health report of the label `base_name` (relative to the zone, lower case): one
// JSON object of the record data of each of its health-tested records (the address, or
// the exchange host) to its state as the statuses in force have it, "healthy",
// "unhealthy", "unknown" or "stale", members in sorted order; "{}" for a label without
// health tests or no label at all. For the _health diagnostic; allocates.
std::string HealthReport(const Zone& zone, std::string_view base_name);

}  // namespace zones
