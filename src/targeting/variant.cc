/*
 * Splits a zone label into a base name and a target suffix, and decides which kind of client
 * target the suffix can be. Split cuts the text without judging it; Classify then tries the forms
 * in turn, addresses and autonomous systems by their spelling, the rest against the country
 * tables. For those first two kinds it also works out the canonical spelling when the label's
 * differs. Nothing here keeps state between calls.
 */
#include "targeting/variant.h"

#include <algorithm>

#include "countries/countries.h"
#include "countries/regiongroups.h"
#include "targeting/geo/ip.h"

namespace targeting {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

bool isContinent(std::string_view s) {
  for (const countries::ContinentEntry& e : countries::ContinentTable()) {
    if (e.continent == s) return true;
  }
  return false;
}

bool isRegionGroup(std::string_view s) {
  for (const countries::RegionGroupEntry& e : countries::RegionGroupTable()) {
    if (e.group == s) return true;
  }
  return false;
}

// "cc-sub" with a known country code and a subdivision code of 1 to 3 letters or digits;
// the United States and Russia only with the regions the region-group table lists,
// because their region targets are only ever those (other countries' subdivisions are
// not tabled here, so any well-formed code counts).
bool isRegion(std::string_view s) {
  // Four to six characters leave one to three after the dash; the size test comes first so that
  // s[2] exists.
  if (s.size() < 4 || s.size() > 6 || s[2] != '-') return false;
  const std::string_view country = s.substr(0, 2);
  if (countries::CountryContinent(country).empty()) return false;
  for (const char c : s.substr(3)) {
    if (!isLower(c) && !isDigit(c)) return false;
  }
  if (country == "us" || country == "ru") return !countries::RegionGroup(s).empty();
  return true;
}

SuffixClass classifyASN(std::string_view s) {
  SuffixClass c;
  const std::string_view digits = s.substr(2);
  // A suffix such as "as12x" ends here as kNone; Classify does not go on to try it as another
  // kind.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return c;
  c.kind = SuffixKind::kASN;
  // The provider writes the number without leading zeros ("as0" for no number).
  const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  // For "as064496" `first` is 1 and the canonical form is "as64496". For "as000" it is held at the
  // last digit, which gives "as0"; "as0" itself gives 0 and needs no canonical form.
  if (first > 0) c.canonical.append("as").append(digits.substr(first));
  return c;
}

SuffixClass classifyIP(std::string_view s) {
  SuffixClass c;
  const geo::IP ip = geo::ParseIP(s.substr(1, s.size() - 2));
  if (!ip.valid) return c;
  c.kind = SuffixKind::kIP;
  char text[geo::kMaxIPText];
  const std::string_view written(text, geo::FormatIP(ip, text));
  // `written` points into the local buffer, so the canonical form has to be built as a copy.
  if (written != s.substr(1, s.size() - 2)) {
    c.canonical.reserve(written.size() + 2);
    c.canonical.append("[").append(written).append("]");
  }
  return c;
}

}  // namespace

TargetOptions OptionOf(SuffixKind kind) {
  switch (kind) {
    case SuffixKind::kContinent:
      return kTargetContinent;
    case SuffixKind::kCountry:
      return kTargetCountry;
    case SuffixKind::kRegionGroup:
      return kTargetRegionGroup;
    case SuffixKind::kRegion:
      return kTargetRegion;
    case SuffixKind::kASN:
      return kTargetASN;
    case SuffixKind::kIP:
      return kTargetIP;
    case SuffixKind::kNet:
      return kTargetNet;
    case SuffixKind::kNone:
      break;
  }
  return 0;
}

SplitLabel Split(std::string_view label) {
  if (label.empty()) return {};
  if (label.back() == ']') {
    const size_t open = label.rfind('[');
    if (open == 0) return {{}, label};
    // A bracket opens an address part only right after a dot: "x[1.2]" falls to the last-dot rule
    // and becomes "x[1" and "2]".
    if (open != std::string_view::npos && label[open - 1] == '.') {
      return {label.substr(0, open - 1), label.substr(open)};
    }
  }
  const size_t dot = label.rfind('.');
  if (dot == std::string_view::npos) return {{}, label};
  return {label.substr(0, dot), label.substr(dot + 1)};
}

SuffixClass Classify(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return classifyIP(s);
  // The digit test lets a text like "as-1" pass on to isRegion.
  if (s.size() > 2 && s[0] == 'a' && s[1] == 's' && isDigit(s[2])) return classifyASN(s);
  SuffixClass c;
  // Two characters are a country code or nothing; the other tables are not asked.
  if (s.size() == 2) {
    if (!countries::CountryContinent(s).empty()) c.kind = SuffixKind::kCountry;
  } else if (isContinent(s)) {
    c.kind = SuffixKind::kContinent;
  } else if (isRegionGroup(s)) {
    c.kind = SuffixKind::kRegionGroup;
  } else if (isRegion(s)) {
    c.kind = SuffixKind::kRegion;
  }
  return c;
}

}  // namespace targeting
