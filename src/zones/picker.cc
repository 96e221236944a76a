#include "zones/picker.h"

#include <algorithm>
#include <cstring>

#include "base/json_string.h"
#include "base/rand.h"
#include "base/strings.h"
#include "health/statuses.h"

namespace zones {

void TypeList::Remove(uint16_t type) {
  size_t w = 0;
  for (size_t r = 0; r < n_; ++r) {
    if (types_[r] != type) types_[w++] = types_[r];
  }
  n_ = w;
}

namespace {

// Lower-cases `in` into `buf`; the view is empty when it does not fit.
std::string_view LowerInto(std::string_view in, char* buf, size_t cap) {
  if (in.size() > cap) return {};
  for (size_t i = 0; i < in.size(); ++i) {
    buf[i] = base::AsciiLower(in[i]);
  }
  return {buf, in.size()};
}

// The lookup's chain of steps as findLabels carries it: a pointer when traced, nothing
// (an empty argument, passed in no register) for queries.
template <bool kTrace>
struct ChainArg {
  std::vector<ChainStep>* chain;
};
template <>
struct ChainArg<false> {};

// The matches of `label`, `depth` aliases down. kTrace: each candidate is noted in the
// chain. Queries run the instance without, which is compiled without the notes.
template <bool kTrace>
void findLabels(const Zone& zone, std::string_view label, std::span<const std::string_view> targets,
                TypeList& types, std::pmr::vector<LabelMatch>& out,
                targeting::TargetOptions* variants, int depth,
                [[maybe_unused]] ChainArg<kTrace> trace) {
  const size_t start = out.size();
  // The label itself, once looked up (the target "@" names it).
  const Label* exact = nullptr;
  bool exact_known = false;
  // A label and a target each fit in a DNS name; longer candidates cannot exist.
  char buf[2 * dns::kMaxNameLength + 2];
  for (const std::string_view target : targets) {
    // "@", the label itself (one byte compared, no string comparison).
    const bool apex = target.size() == 1 && target[0] == '@';
    std::string_view name;
    if (apex) {
      name = label;
    } else if (!label.empty()) {
      if (label.size() + 1 + target.size() > sizeof buf) continue;
      std::memcpy(buf, label.data(), label.size());
      buf[label.size()] = '.';
      std::memcpy(buf + label.size() + 1, target.data(), target.size());
      name = {buf, label.size() + 1 + target.size()};
    } else {
      name = target;
    }
    const Label* candidate = zone.FindLabel(name);
    if (apex) {
      exact = candidate;
      exact_known = true;
    }
    // The step of this candidate, by index: an alias's steps are appended after it.
    [[maybe_unused]] size_t step = 0;
    if constexpr (kTrace) {
      std::vector<ChainStep>* chain = trace.chain;
      step = chain->size();
      chain->emplace_back();
      chain->back().label = name;
      chain->back().found = candidate;
    }
    if (candidate == nullptr) continue;
    [[maybe_unused]] const size_t first = out.size();
    [[maybe_unused]] size_t own_matches = 0;
    [[maybe_unused]] bool followed_alias = false;

    // The list can shrink while we walk it (an alias drops NS and SOA for good).
    for (size_t i = 0; i < types.size(); ++i) {
      const uint16_t type = types[i];
      if (type == kTypeAlias) {
        const Records* aliases = candidate->Find(kTypeAlias);
        if (aliases == nullptr) continue;
        types.Remove(dns::kTypeNS);
        types.Remove(dns::kTypeSOA);
        // A chain deeper than this is a cycle (or absurd): it contributes nothing more.
        if (depth >= kMaxAliasDepth) continue;
        char lower[dns::kMaxNameLength + 1];
        const std::string_view alias_target =
            LowerInto(aliases->front()->Text, lower, sizeof lower);
        findLabels<kTrace>(zone, alias_target, targets, types, out, variants, depth + 1, trace);
        if constexpr (kTrace) followed_alias = true;
        continue;
      }
      if (type == dns::kTypeANY) {
        out.push_back({zone.FindLabel(label), dns::kTypeANY});
        if constexpr (kTrace) ++own_matches;
        continue;
      }
      if (candidate->Find(type) != nullptr) {
        out.push_back({candidate, type, target});
        if constexpr (kTrace) ++own_matches;
      }
    }
    if constexpr (kTrace) {
      ChainStep& s = (*trace.chain)[step];
      s.first_match = first;
      s.end_match = out.size();
      s.status = own_matches > 0  ? ChainStep::Status::kFound
                 : followed_alias ? ChainStep::Status::kAlias
                                  : ChainStep::Status::kNoType;
    }
  }
  if (!exact_known && (out.size() == start || variants != nullptr)) {
    exact = zone.FindLabel(label);
  }
  if (out.size() == start && exact != nullptr) out.push_back({exact, 0});
  if (variants != nullptr) *variants |= exact != nullptr ? exact->Variants : zone.VariantsOf(label);
}

int64_t LabelWeight(const Label& label, uint16_t type) {
  const int32_t* w = label.Weight.find(type);
  return w != nullptr ? *w : 0;
}

}  // namespace

ChainStep* StepOfMatch(std::vector<ChainStep>& chain, size_t index) {
  for (size_t i = chain.size(); i-- > 0;) {
    if (chain[i].first_match <= index && index < chain[i].end_match) return &chain[i];
  }
  return nullptr;
}

void FindLabels(const Zone& zone, std::string_view label, std::span<const std::string_view> targets,
                TypeList& types, std::pmr::vector<LabelMatch>& out,
                targeting::TargetOptions* variants) {
  findLabels<false>(zone, label, targets, types, out, variants, 0, {});
}

void FindLabelsTraced(const Zone& zone, std::string_view label,
                      std::span<const std::string_view> targets, TypeList& types,
                      std::pmr::vector<LabelMatch>& out, targeting::TargetOptions* variants,
                      std::vector<ChainStep>& chain) {
  findLabels<true>(zone, label, targets, types, out, variants, 0, {&chain});
}

namespace {

// Writes to `kept` (room for all of `records`) the records whose health key is empty or
// whose slot in `statuses` the filter keeps (healthy; unknown and stale too under
// UnknownPolicy::kUp; no statuses: every tested record is unknown and left out); returns
// their weight sum and sets `n_kept` to their number.
int64_t filterHealth(std::span<const Record* const> records, const health::StatusArray* statuses,
                     const Record** kept, size_t& n_kept) {
  static const health::StatusArray kNone;
  const health::SlotReader slot(statuses != nullptr ? *statuses : kNone);
  int64_t sum = 0;
  size_t n = 0;
  for (const Record* r : records) {
    if (!r->Test.empty() && !slot(r->Health, r->Test).keep) continue;
    kept[n++] = r;
    sum += r->Weight;
  }
  n_kept = n;
  return sum;
}

// Great-circle kilometres per degree of arc on a sphere of radius 6371 km.
constexpr double kKilometresPerDegree = 6371.0 * 3.14159265358979323846 / 180.0;

// Notes in `step` each of `records` as the picker meets it, before any filter.
void noteCandidates(const Zone& zone, const Label& label, const Records& records,
                    const geo::Location* location, ChainStep& step) {
  const health::StatusArray* statuses = zone.HealthStatuses();
  for (const Record* r : records) {
    ChainStep::Candidate c;
    c.record = r;
    if (label.Test && !r->Test.empty()) {
      c.tested = true;
      c.health = statuses != nullptr ? statuses->Get(r->Health).status
                                     : health::StatusType{health::kStatusUnknown};
      if (statuses != nullptr && statuses->Get(r->Health).overridden) {
        c.override = statuses->OverrideOf(r->Health);
        c.rules = statuses->overrides;
      }
    }
    if (location != nullptr && r->Loc) {
      c.distance_km = location->Distance(r->Loc.get()) * kKilometresPerDegree;
    }
    step.records.push_back(c);
  }
}

// Marks the candidates of `step` from `first` on that the health filter did not keep.
void noteKept(std::span<const Record* const> kept, size_t first, ChainStep& step) {
  for (size_t i = first; i < step.records.size(); ++i) {
    step.records[i].kept =
        std::find(kept.begin(), kept.end(), step.records[i].record) != kept.end();
  }
}

// The picker; kTrace: `step` is set and notes what it sees (compiled out of the instance
// queries run).
template <bool kTrace>
int pick(const Zone& zone, const Label& label, uint16_t type, int max,
         const geo::Location* location, std::pmr::vector<const Record*>& out, ChainStep* step,
         bool check_health) {
  if (type == dns::kTypeANY) {
    // In the order of the types on the wire: the alias records (kept under the largest
    // number a label holds) go out as MF, between NS and CNAME.
    int dropped = 0;
    bool alias_due = label.Find(kTypeAlias) != nullptr;
    for (const auto& [t, records] : label.Records) {
      if (t == kTypeAlias || records.empty()) continue;
      if (alias_due && t > dns::kTypeMF) {
        dropped += pick<kTrace>(zone, label, kTypeAlias, max, location, out, step, check_health);
        alias_due = false;
      }
      dropped += pick<kTrace>(zone, label, t, max, location, out, step, check_health);
    }
    if (alias_due)
      dropped += pick<kTrace>(zone, label, kTypeAlias, max, location, out, step, check_health);
    return dropped;
  }
  const Records* records = label.Find(type);
  if (records == nullptr) return 0;
  [[maybe_unused]] size_t first_noted = 0;
  if constexpr (kTrace) {
    first_noted = step->records.size();
    noteCandidates(zone, label, *records, location, *step);
  }

  const int64_t label_weight = LabelWeight(label, type);
  const bool filter = label.Test && check_health;
  // No record carries a weight: everything, in stored order.
  if (label_weight == 0 && !filter) {
    out.insert(out.end(), records->begin(), records->end());
    return 0;
  }

  // The candidates: on the stack for the usual few records, in the arena otherwise.
  std::pmr::memory_resource* mr = out.get_allocator().resource();
  constexpr size_t kOnStack = 16;
  const Record* stack_items[kOnStack];
  std::pmr::vector<const Record*> list(mr);
  const Record** items = stack_items;
  size_t n_items = 0;
  int64_t sum = label_weight;
  int dropped = 0;
  if (filter) {
    if (records->size() > kOnStack) {
      list.resize(records->size());
      items = list.data();
    }
    sum = filterHealth(std::span<const Record* const>(records->data(), records->size()),
                       zone.HealthStatuses(), items, n_items);
    dropped = static_cast<int>(records->size() - n_items);
    if constexpr (kTrace) noteKept(std::span(items, n_items), first_noted, *step);
  } else if (records->size() <= kOnStack) {
    std::copy(records->begin(), records->end(), stack_items);
    n_items = records->size();
  } else {
    list.assign(records->begin(), records->end());
    items = list.data();
    n_items = list.size();
  }

  // No record carries a weight: every healthy one, in stored order.
  if (label_weight == 0) {
    out.insert(out.end(), items, items + n_items);
    return dropped;
  }

  size_t count =
      (type == kTypeAlias || type == dns::kTypeCNAME) ? 1 : static_cast<size_t>(std::max(max, 0));
  count = std::min(count, n_items);

  if (location != nullptr && (type == dns::kTypeA || type == dns::kTypeAAAA) && count < n_items) {
    // Keep the records nearest the client: passes select every record within 5% of the
    // nearest one still unselected, until enough are selected.
    std::pmr::vector<double> distance(n_items, mr);
    std::pmr::vector<char> selected(n_items, 0, mr);
    for (size_t i = 0; i < n_items; ++i) {
      distance[i] =
          items[i]->Loc ? location->Distance(items[i]->Loc.get()) : geo::Location::MaxDistance();
    }
    size_t n_selected = 0;
    while (n_selected < count) {
      double nearest = geo::Location::MaxDistance();
      for (size_t i = 0; i < n_items; ++i) {
        if (!selected[i]) nearest = std::min(nearest, distance[i]);
      }
      for (size_t i = 0; i < n_items; ++i) {
        if (!selected[i] && distance[i] <= nearest * 1.05) {
          selected[i] = 1;
          ++n_selected;
        }
      }
    }
    size_t w = 0;
    sum = 0;
    for (size_t i = 0; i < n_items; ++i) {
      if (selected[i]) {
        sum += items[i]->Weight;
        items[w++] = items[i];
      }
    }
    n_items = w;
  }

  // The sum the draw starts from (after the closest preselection, when made).
  if constexpr (kTrace) step->weight_sum += sum;
  for (size_t n = 0; n < count && n_items > 0; ++n) {
    // The last candidate is drawn whatever the number: no need for one.
    if (n_items == 1) {
      out.push_back(items[0]);
      break;
    }
    const int64_t r =
        sum != 0 ? static_cast<int64_t>(base::RandBelow(static_cast<uint64_t>(sum))) + 1 : 0;
    int64_t total = 0;
    for (size_t i = 0; i < n_items; ++i) {
      total += items[i]->Weight;
      if (total >= r) {
        out.push_back(items[i]);
        sum -= items[i]->Weight;
        std::copy(items + i + 1, items + n_items, items + i);
        --n_items;
        break;
      }
    }
  }
  return dropped;
}

}  // namespace

// The picker with its notes in `step`: apart, so that the untraced picker stays as small
// as it is without them.
int PickerTraced(const Zone& zone, const Label& label, uint16_t type, int max,
                 const geo::Location* location, std::pmr::vector<const Record*>& out,
                 ChainStep& step) {
  // The picker's view of the label, afresh for each type it is asked for.
  step.records.clear();
  step.weight_sum = 0;
  step.max_hosts = max;
  step.closest = label.Closest;
  return pick<true>(zone, label, type, max, location, out, &step, true);
}

void PickerUnfiltered(const Zone& zone, const Label& label, uint16_t type, int max,
                      const geo::Location* location, std::pmr::vector<const Record*>& out) {
  pick<false>(zone, label, type, max, location, out, nullptr, false);
}

// Flattened: the picker queries run is compiled into this one function.
[[gnu::flatten]] int Picker(const Zone& zone, const Label& label, uint16_t type, int max,
                            const geo::Location* location, std::pmr::vector<const Record*>& out) {
  return pick<false>(zone, label, type, max, location, out, nullptr, true);
}

void RecordsByWeight(Records& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Record* a, const Record* b) { return b->Weight < a->Weight; });
}

void setupHealthTests(Zone& zone, std::shared_ptr<health::StatusTable> table) {
  for (auto& [name, label] : zone.Labels) {
    if (!label.Test) continue;
    for (auto& [type, records] : label.Records) {
      if (type != dns::kTypeA && type != dns::kTypeAAAA && type != dns::kTypeMX) continue;
      for (Record* r : records) {
        if (r->Test.empty()) r->Test = label.Test->Name(r->Text);
      }
    }
  }
  if (!table) return;
  // Only the records of health-tested labels are ever checked.
  std::vector<Record*> tested;
  std::vector<std::string> keys;
  for (auto& [name, label] : zone.Labels) {
    if (!label.Test) continue;
    for (auto& [type, records] : label.Records) {
      for (Record* r : records) {
        if (r->Test.empty()) continue;
        tested.push_back(r);
        keys.push_back(r->Test);
      }
    }
  }
  std::vector<health::Handle> handles = table->Acquire(keys);
  for (size_t i = 0; i < tested.size(); ++i) tested[i]->Health = handles[i];
  zone.HealthHandles = std::make_unique<health::HandleSet>(std::move(table), std::move(handles));
}

std::string HealthReport(const Zone& zone, std::string_view base_name) {
  std::vector<std::pair<std::string_view, health::State>> states;
  if (const Label* label = zone.FindLabel(base_name); label != nullptr && label->Test) {
    static const health::StatusArray kNone;
    const health::StatusArray* statuses = zone.HealthStatuses();
    const health::StatusArray& s = statuses != nullptr ? *statuses : kNone;
    for (const auto& [type, records] : label->Records) {
      for (const Record* r : records) {
        if (!r->Test.empty()) states.emplace_back(r->Text, s.Get(r->Health).state());
      }
    }
  }
  std::sort(states.begin(), states.end());
  std::string out = "{";
  std::string_view last;
  for (const auto& [text, state] : states) {
    if (out.size() > 1) {
      if (text == last) continue;  // the same target under two types
      out += ',';
    }
    last = text;
    base::AppendJSONString(out, text);
    out += ':';
    base::AppendJSONString(out, health::StateName(state));
  }
  out += '}';
  return out;
}

}  // namespace zones
