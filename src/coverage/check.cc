#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "countries/countries.h"
#include "countries/regiongroups.h"
#include "coverage/codes_text.h"
#include "coverage/coverage.h"
#include "coverage/health_keys.h"
#include "coverage/variant.h"
#include "dns/message.h"
#include "targeting/targeting.h"
#include "zones/picker.h"

namespace coverage {

namespace {

using zones::Label;

// The record types whose coverage is reported, in report order.
constexpr std::array<uint16_t, 3> kTypes = {dns::kTypeA, dns::kTypeAAAA, dns::kTypeCNAME};

// Near misses of a target word within this many edits are reported as misspellings: one
// for a suffix of up to four characters, two for a longer one ("us-wset", "eruope").
int editLimit(std::string_view suffix) { return suffix.size() <= 4 ? 1 : 2; }

// Misspellings that edit distance suggests badly: "uk" is one edit from "ua", "ug", "us"
// and "uz", but the United Kingdom's code is "gb".
constexpr std::pair<std::string_view, std::string_view> kKnownMistakes[] = {{"uk", "gb"}};

// Suggestions are cut after this many equally near words (a two-letter code is one edit
// from a dozen others).
constexpr size_t kMaxSuggestions = 6;

// "'a'", "'a' or 'b'", "'a', 'b' or 'c'"; past kMaxSuggestions "'a', ..., 'f' or 3 others".
std::string alternatives(const std::vector<std::string_view>& words) {
  const size_t shown = std::min(words.size(), kMaxSuggestions);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown && shown == words.size() ? " or " : ", ";
    out += fmt::format("'{}'", words[i]);
  }
  if (shown < words.size()) out += fmt::format(" or {} others", words.size() - shown);
  return out;
}

bool hasRecords(const Label& label) {
  for (const auto& [type, records] : label.Records) {
    if (!records.empty()) return true;
  }
  return false;
}

// Whether the records of `type` of `label` give an answer when every record counts as
// healthy: as in zones::Picker, unweighted records all come, weighted ones up to the
// label's max_hosts (one for alias and CNAME).
bool yields(const Label& label, uint16_t type) {
  if (type == 0 || label.Find(type) == nullptr) return false;
  const int32_t* weight = label.Weight.find(type);
  if (weight == nullptr || *weight == 0) return true;
  return type == zones::kTypeAlias || type == dns::kTypeCNAME || label.MaxHosts > 0;
}

// The types of kTypes that `label` holds, also through its alias (bit i for kTypes[i]).
unsigned heldTypes(const zones::Zone& zone, const Label& label, int depth) {
  unsigned bits = 0;
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (label.Find(kTypes[i]) != nullptr) bits |= 1u << i;
  }
  if (const zones::Records* alias = label.Find(zones::kTypeAlias);
      alias != nullptr && depth < zones::kMaxAliasDepth) {
    const std::string target = base::AsciiLower(alias->front()->Text);
    if (const Label* next = zone.FindLabel(target)) bits |= heldTypes(zone, *next, depth + 1);
  }
  return bits;
}

std::string typeName(uint16_t type) {
  switch (type) {
    case dns::kTypeA:
      return "A";
    case dns::kTypeAAAA:
      return "AAAA";
    case dns::kTypeCNAME:
      return "CNAME";
    default:
      return std::to_string(type);
  }
}

// The place of a client of `code`, for GetPlaceTargets.
targeting::Place placeOf(const Code& code) {
  switch (code.kind) {
    case Code::Kind::kContinent:
      return {{}, {}, {}, code.name};
    case Code::Kind::kCountry:
      return {{}, {}, code.name, code.continent};
    case Code::Kind::kRegionGroup:
      return {{}, code.name, code.country, code.continent};
    case Code::Kind::kRegion:
      return {code.name,
              code.country == "us" || code.country == "ru" ? countries::RegionGroup(code.name)
                                                           : std::string_view(),
              code.country, code.continent};
  }
  return {};
}

// A label whose suffix is a target word, or a near miss of one.
struct Variant {
  const Label* label = nullptr;
  std::string_view suffix;
  SuffixKind kind = SuffixKind::kNone;
  // Why no client reaches it; empty when some client does.
  std::string unreachable;
};

// Everything the zone has under one base name.
struct Group {
  const Label* base = nullptr;
  // Suffixes that are target words and whose label exists (with records or without:
  // label lookup tries any label that exists), with the label.
  std::vector<std::pair<std::string_view, const Label*>> present;
  std::vector<Variant> variants;
  bool has_target_variant = false;
};

// The codes asked about for every name, with their targets.
struct CodeTable {
  std::vector<Code> continents_countries;
  std::vector<Code> region_groups;
};

CodeTable buildCodes() {
  CodeTable t;
  for (const countries::ContinentEntry& e : countries::ContinentTable()) {
    const bool seen = std::any_of(t.continents_countries.begin(), t.continents_countries.end(),
                                  [&](const Code& c) { return c.name == e.continent; });
    if (!seen)
      t.continents_countries.push_back({e.continent, Code::Kind::kContinent, {}, e.continent});
  }
  for (const countries::ContinentEntry& e : countries::ContinentTable()) {
    t.continents_countries.push_back({e.country, Code::Kind::kCountry, e.country, e.continent});
  }
  for (const countries::RegionGroupEntry& e : countries::RegionGroupTable()) {
    const bool seen = std::any_of(t.region_groups.begin(), t.region_groups.end(),
                                  [&](const Code& c) { return c.name == e.group; });
    if (seen) continue;
    const std::string_view country = e.group.substr(0, e.group.find('-'));
    t.region_groups.push_back(
        {e.group, Code::Kind::kRegionGroup, country, countries::CountryContinent(country)});
  }
  return t;
}

const CodeTable& codeTable() {
  static const CodeTable table = buildCodes();
  return table;
}

// The part of a client's target list that label lookup can find for one name: the
// positions of its targets whose labels exist. Two clients with the same part get the
// same answer (unless an alias is involved, whose target has variants of its own).
struct Key {
  std::array<std::string_view, targeting::TargetList::kMaxTargets> targets{};
  size_t n = 0;
  bool operator==(const Key& o) const {
    return n == o.n &&
           std::equal(targets.begin(), targets.begin() + static_cast<long>(n), o.targets.begin());
  }
};

}  // namespace

struct Checker::State {
  const zones::Zone& zone;
  Options options;
  // The targets of codeTable()'s codes, continents and countries then region groups, for
  // the zone's targeting; and the layouts of the code lists without and with the region
  // groups. Every name starts from these.
  std::vector<targeting::TargetList> table_targets;
  CodeLayout layout;
  CodeLayout layout_with_groups;
  std::unordered_map<std::string_view, Group> groups;
  std::vector<std::string_view> names;  // bases with variants, sorted
  // Kinds of the variants some client reaches (W3).
  targeting::TargetOptions used = 0;
  bool any_variant = false;

  State(const zones::Zone& z, Options o);
  void findVariants();
  std::string unreachableWhy(std::string_view suffix, const SuffixClass& c) const;
  bool isNetName(std::string_view suffix) const {
    return std::binary_search(options.net_names.begin(), options.net_names.end(), suffix);
  }
  std::optional<Warning> missingNets(std::string_view name, const Group& g) const;
  void fill(std::string_view name, const Group& g, NameReport& r) const;
  Outcome lookUp(std::string_view name, const targeting::TargetList& targets, uint16_t type) const;
  Warning missingAnswers(const NameReport& r, const TypeCoverage& t) const;
};

Checker::State::State(const zones::Zone& z, Options o) : zone(z), options(std::move(o)) {
  const CodeTable& table = codeTable();
  table_targets.reserve(table.continents_countries.size() + table.region_groups.size());
  for (const std::vector<Code>* part : {&table.continents_countries, &table.region_groups}) {
    for (const Code& code : *part) {
      table_targets.push_back(targeting::GetPlaceTargets(zone.Options.Targeting, placeOf(code)));
    }
  }
  layout = LayoutOf(table.continents_countries);
  std::vector<Code> all = table.continents_countries;
  all.insert(all.end(), table.region_groups.begin(), table.region_groups.end());
  layout_with_groups = LayoutOf(all);
}

std::string Checker::State::unreachableWhy(std::string_view suffix, const SuffixClass& c) const {
  const targeting::TargetOptions t = zone.Options.Targeting;
  if (c.kind == SuffixKind::kNone) {
    if (suffix.front() == '[') return fmt::format("'{}' is not an address", suffix);
    for (const auto& [wrong, right] : kKnownMistakes) {
      if (suffix == wrong)
        return fmt::format("'{}' is no target (did you mean '{}'?)", suffix, right);
    }
    return fmt::format("'{}' is no target (did you mean {}?)", suffix,
                       alternatives(NearestWords(suffix, editLimit(suffix)).words));
  }
  if (!c.canonical.empty()) {
    return fmt::format("'{}' is never a target: the server writes it '{}'", suffix, c.canonical);
  }
  if ((t & OptionOf(c.kind)) == 0) {
    return fmt::format("'{}' is {} and the zone's targeting '{}' has no '{}'", suffix,
                       NounOf(c.kind), targeting::String(t), WordOf(c.kind));
  }
  return {};
}

void Checker::State::findVariants() {
  // Labels whose suffix is no target word: kept until every base's target variants are
  // known, since a short near miss counts only beside them.
  struct Pending {
    std::string_view base, suffix;
    const Label* label;
  };
  std::vector<Pending> pending;
  for (const auto& [key, label] : zone.Labels) {
    const SplitLabel split = Split(key);
    if (split.suffix.empty()) continue;
    SuffixClass c = Classify(split.suffix);
    if (c.kind == SuffixKind::kNone && isNetName(split.suffix)) c.kind = SuffixKind::kNet;
    const bool records = hasRecords(label);
    if (c.kind == SuffixKind::kNone) {
      if (records) pending.push_back({split.base, split.suffix, &label});
      continue;
    }
    Group& g = groups[split.base];
    if (c.canonical.empty()) g.present.emplace_back(split.suffix, &label);
    if (!records) continue;
    Variant v{&label, split.suffix, c.kind, unreachableWhy(split.suffix, c)};
    if (v.unreachable.empty()) used |= OptionOf(c.kind);
    any_variant = true;
    g.has_target_variant = true;
    g.variants.push_back(std::move(v));
  }

  // Near misses, each distinct suffix measured once.
  std::unordered_map<std::string_view, bool> near;
  for (const Pending& p : pending) {
    auto [it, fresh] = near.try_emplace(p.suffix);
    if (fresh) it->second = !NearestWords(p.suffix, editLimit(p.suffix)).words.empty();
    bool miss = p.suffix.front() == '[' && p.suffix.back() == ']';
    for (const auto& [wrong, right] : kKnownMistakes) miss = miss || p.suffix == wrong;
    if (!miss && it->second) {
      // A long near miss is a misspelling wherever it stands; a short one ("dev" is one
      // edit from "de") only beside real variants of the same name, and never for the
      // apex, whose one-part labels are mostly names of their own.
      const auto g = groups.find(p.base);
      miss = p.suffix.size() >= 5 ||
             (!p.base.empty() && g != groups.end() && g->second.has_target_variant);
    }
    if (!miss) continue;
    groups[p.base].variants.push_back(
        {p.label, p.suffix, SuffixKind::kNone, unreachableWhy(p.suffix, SuffixClass{})});
  }

  for (auto& [base, g] : groups) {
    if (g.variants.empty()) continue;
    g.base = zone.FindLabel(base);
    std::sort(g.variants.begin(), g.variants.end(),
              [](const Variant& a, const Variant& b) { return a.suffix < b.suffix; });
    names.push_back(base);
  }
  std::sort(names.begin(), names.end());
}

Outcome Checker::State::lookUp(std::string_view name, const targeting::TargetList& targets,
                               uint16_t type) const {
  zones::TypeList types{zones::kTypeAlias, dns::kTypeCNAME, type};
  std::pmr::vector<zones::LabelMatch> matches;
  zones::FindLabels(zone, name, targets.Span(), types, matches);
  for (const zones::LabelMatch& m : matches) {
    if (m.Label != nullptr && yields(*m.Label, m.Type)) return {Outcome::Kind::kAnswer, m.Label};
  }
  return {matches.empty() ? Outcome::Kind::kNXDomain : Outcome::Kind::kNoData, nullptr};
}

Warning Checker::State::missingAnswers(const NameReport& r, const TypeCoverage& t) const {
  const std::string shown(ShownName(r.name));
  std::string why;
  if (r.base == nullptr) {
    why = fmt::format("'{}' has variants but no base label", shown);
  } else if ((zone.Options.Targeting & targeting::kTargetGlobal) == 0) {
    why =
        fmt::format("the zone's targeting has no '@', so the base label '{}' never answers", shown);
  } else if (r.base->Find(t.type) == nullptr && r.base->Find(dns::kTypeCNAME) == nullptr &&
             r.base->Find(zones::kTypeAlias) == nullptr) {
    why = fmt::format("the base label '{}' has no {} records", shown, typeName(t.type));
  } else {
    why = fmt::format("the base label '{}' gives no {} answer", shown, typeName(t.type));
  }
  size_t nx = 0, nodata = 0;
  for (const Outcome& o : t.outcomes) {
    nx += o.kind == Outcome::Kind::kNXDomain;
    nodata += o.kind == Outcome::Kind::kNoData;
  }
  std::string msg = fmt::format("{} for {}: {} of {} codes get no answer", why, typeName(t.type),
                                nx + nodata, t.outcomes.size());
  const auto list = [&](Outcome::Kind kind, std::string_view word) {
    const std::string codes = GroupByContinent(
        r.codes, r.layout, t.outcomes, [&](size_t i) { return t.outcomes[i].kind == kind; });
    if (!codes.empty()) msg += fmt::format("; {} for {}", word, codes);
  };
  list(Outcome::Kind::kNXDomain, "NXDOMAIN");
  list(Outcome::Kind::kNoData, "NODATA");
  return {"W1", std::move(msg)};
}

void Checker::State::fill(std::string_view name, const Group& g, NameReport& r) const {
  r.name = name;
  r.base = g.base;
  r.types.clear();
  r.warnings.clear();

  // The codes: every continent and country; the region groups when the zone targets
  // them or a variant names one; the regions the variants name.
  const CodeTable& table = codeTable();
  r.codes.assign(table.continents_countries.begin(), table.continents_countries.end());
  bool region_groups = (zone.Options.Targeting & targeting::kTargetRegionGroup) != 0;
  std::vector<Code> regions;
  unsigned held = 0;
  for (const Variant& v : g.variants) {
    region_groups = region_groups || v.kind == SuffixKind::kRegionGroup;
    if (v.kind == SuffixKind::kRegion) {
      const std::string_view country = v.suffix.substr(0, 2);
      regions.push_back(
          {v.suffix, Code::Kind::kRegion, country, countries::CountryContinent(country)});
    }
    held |= heldTypes(zone, *v.label, 0);
  }
  const size_t tabled = r.codes.size() + (region_groups ? table.region_groups.size() : 0);
  if (region_groups) {
    r.codes.insert(r.codes.end(), table.region_groups.begin(), table.region_groups.end());
  }
  r.codes.insert(r.codes.end(), regions.begin(), regions.end());
  r.layout = region_groups ? layout_with_groups : layout;
  r.layout.Append(r.codes, tabled);

  // Each code's targets (the tabled codes' are the same for every name), and the part of
  // them label lookup can find.
  const targeting::TargetOptions t = zone.Options.Targeting;
  bool alias = g.base != nullptr && g.base->Find(zones::kTypeAlias) != nullptr;
  for (const auto& [suffix, label] : g.present) {
    alias = alias || label->Find(zones::kTypeAlias) != nullptr;
  }
  std::vector<targeting::TargetList> region_targets;
  region_targets.reserve(regions.size());
  std::vector<const targeting::TargetList*> targets;
  std::vector<Key> keys;
  targets.reserve(r.codes.size());
  keys.reserve(r.codes.size());
  for (size_t i = 0; i < r.codes.size(); ++i) {
    if (i < tabled) {
      targets.push_back(&table_targets[i]);
    } else {
      targets.push_back(
          &region_targets.emplace_back(targeting::GetPlaceTargets(t, placeOf(r.codes[i]))));
    }
    Key k;
    for (const std::string_view target : *targets.back()) {
      const bool exists = target == "@"
                              ? g.base != nullptr
                              : std::any_of(g.present.begin(), g.present.end(),
                                            [&](const auto& p) { return p.first == target; });
      if (exists) k.targets[k.n++] = target;
    }
    keys.push_back(k);
  }

  for (size_t ti = 0; ti < kTypes.size(); ++ti) {
    if ((held & (1u << ti)) == 0) continue;
    TypeCoverage& tc = r.types.emplace_back();
    tc.type = kTypes[ti];
    tc.outcomes.reserve(r.codes.size());
    // Clients whose findable targets are alike get the same answer: ask label lookup
    // once per distinct part (every time when an alias may reach other variants).
    std::vector<std::pair<Key, Outcome>> seen;
    for (size_t i = 0; i < r.codes.size(); ++i) {
      const auto hit = alias ? seen.end()
                             : std::find_if(seen.begin(), seen.end(),
                                            [&](const auto& s) { return s.first == keys[i]; });
      if (hit != seen.end()) {
        tc.outcomes.push_back(hit->second);
        continue;
      }
      const Outcome o = lookUp(name, *targets[i], tc.type);
      if (!alias) seen.emplace_back(keys[i], o);
      tc.outcomes.push_back(o);
    }
    const bool uncovered =
        std::any_of(tc.outcomes.begin(), tc.outcomes.end(),
                    [](const Outcome& o) { return o.kind != Outcome::Kind::kAnswer; });
    if (uncovered) tc.warnings.push_back(missingAnswers(r, tc));
  }

  std::vector<Warning>& w2 = r.types.empty() ? r.warnings : r.types.front().warnings;
  for (const Variant& v : g.variants) {
    if (v.unreachable.empty()) continue;
    w2.push_back({"W2", fmt::format("label '{}' is never used as a variant of '{}': {}",
                                    v.label->Label, ShownName(name), v.unreachable)});
  }
  if (std::optional<Warning> w5 = missingNets(name, g)) w2.push_back(std::move(*w5));
}

// The nets map's names that `name` has no variant for, when it has variants by nets map
// name at all (a name without any answers every client of the map from geography, and
// says so by having none).
std::optional<Warning> Checker::State::missingNets(std::string_view name, const Group& g) const {
  if ((zone.Options.Targeting & targeting::kTargetNet) == 0) return std::nullopt;
  std::vector<std::string_view> have;
  for (const Variant& v : g.variants) {
    if (v.kind == SuffixKind::kNet) have.push_back(v.suffix);
  }
  if (have.empty()) return std::nullopt;
  std::sort(have.begin(), have.end());
  std::vector<std::string_view> missing;
  for (const std::string& n : options.net_names) {
    if (!std::binary_search(have.begin(), have.end(), std::string_view(n))) missing.push_back(n);
  }
  if (missing.empty()) return std::nullopt;
  // The list is cut after this many names; a map may name hundreds of sites.
  constexpr size_t kShown = 10;
  std::string list;
  for (size_t i = 0; i < missing.size() && i < kShown; ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("'{}'", missing[i]);
  }
  if (missing.size() > kShown) list += fmt::format(" and {} more", missing.size() - kShown);
  return Warning{"W5",
                 fmt::format("'{}' has no variant for {} of the nets map's {} names: {}; "
                             "their clients get the geography chain",
                             ShownName(name), missing.size(), options.net_names.size(), list)};
}

Checker::Checker(const zones::Zone& zone, Options options)
    : s_(std::make_unique<State>(zone, std::move(options))) {
  s_->findVariants();
}

Checker::~Checker() = default;

std::vector<Warning> Checker::ZoneWarnings() const {
  std::vector<Warning> out;
  const targeting::TargetOptions t = s_->zone.Options.Targeting;
  // A zone without a single variant that kept the default targeting never chose it;
  // its lookups are reported only once the zone has variants or its own targeting.
  if (s_->any_variant || t != targeting::kDefaultTargeting) {
    for (const SuffixKind kind :
         {SuffixKind::kContinent, SuffixKind::kCountry, SuffixKind::kRegionGroup,
          SuffixKind::kRegion, SuffixKind::kASN, SuffixKind::kIP, SuffixKind::kNet}) {
      if ((t & OptionOf(kind)) == 0 || (s_->used & OptionOf(kind)) != 0) continue;
      out.push_back({"W3", fmt::format("the zone's targeting has '{}' but no label is a "
                                       "variant for {}: every query pays for its lookups "
                                       "and no answer uses them",
                                       WordOf(kind), NounOf(kind))});
    }
  }
  if (!s_->options.health_directory.empty()) {
    for (Warning& w : CheckHealthKeys(s_->zone, s_->options.health_directory)) {
      out.push_back(std::move(w));
    }
  }
  return out;
}

void Checker::ForEachName(const std::function<void(const NameReport&)>& visit) const {
  NameReport r;
  for (const std::string_view name : s_->names) {
    s_->fill(name, s_->groups.at(name), r);
    visit(r);
  }
}

size_t Checker::continents() const {
  const auto& c = codeTable().continents_countries;
  return static_cast<size_t>(std::count_if(
      c.begin(), c.end(), [](const Code& x) { return x.kind == Code::Kind::kContinent; }));
}
size_t Checker::countries() const { return codeTable().continents_countries.size() - continents(); }
size_t Checker::region_groups() const { return codeTable().region_groups.size(); }

ZoneReport Check(const zones::Zone& zone, const Options& options) {
  Checker c(zone, options);
  ZoneReport out;
  out.warnings = c.ZoneWarnings();
  c.ForEachName([&](const NameReport& r) { out.names.push_back(r); });
  return out;
}

std::string_view ShownName(std::string_view label) { return label.empty() ? "@" : label; }

}  // namespace coverage
