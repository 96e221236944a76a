#include "coverage/variant.h"

#include <algorithm>
#include <array>
#include <vector>

#include "countries/countries.h"
#include "countries/regiongroups.h"
#include "targeting/geo/ip.h"

namespace coverage {

namespace {

// The longest word NearestWord compares; target words are short ("south-america" has 13
// characters), and a longer text is no misspelling of any of them.
constexpr size_t kMaxWord = 64;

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
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return c;
  c.kind = SuffixKind::kASN;
  // The provider writes the number without leading zeros ("as0" for no number).
  const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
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
  if (written != s.substr(1, s.size() - 2)) {
    c.canonical.reserve(written.size() + 2);
    c.canonical.append("[").append(written).append("]");
  }
  return c;
}

// Every word NearestWord may suggest, in table order: continents, region groups,
// countries, then the tabled regions.
const std::vector<std::string_view>& words() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> w;
    for (const countries::ContinentEntry& e : countries::ContinentTable()) {
      if (std::find(w.begin(), w.end(), e.continent) == w.end()) w.push_back(e.continent);
    }
    for (const countries::RegionGroupEntry& e : countries::RegionGroupTable()) {
      if (std::find(w.begin(), w.end(), e.group) == w.end()) w.push_back(e.group);
    }
    for (const countries::ContinentEntry& e : countries::ContinentTable()) w.push_back(e.country);
    for (const countries::RegionGroupEntry& e : countries::RegionGroupTable()) {
      w.push_back(e.region);
    }
    return w;
  }();
  return all;
}

}  // namespace

targeting::TargetOptions OptionOf(SuffixKind kind) {
  switch (kind) {
    case SuffixKind::kContinent:
      return targeting::kTargetContinent;
    case SuffixKind::kCountry:
      return targeting::kTargetCountry;
    case SuffixKind::kRegionGroup:
      return targeting::kTargetRegionGroup;
    case SuffixKind::kRegion:
      return targeting::kTargetRegion;
    case SuffixKind::kASN:
      return targeting::kTargetASN;
    case SuffixKind::kIP:
      return targeting::kTargetIP;
    case SuffixKind::kNone:
      break;
  }
  return 0;
}

std::string_view WordOf(SuffixKind kind) {
  switch (kind) {
    case SuffixKind::kContinent:
      return "continent";
    case SuffixKind::kCountry:
      return "country";
    case SuffixKind::kRegionGroup:
      return "regiongroup";
    case SuffixKind::kRegion:
      return "region";
    case SuffixKind::kASN:
      return "asn";
    case SuffixKind::kIP:
      return "ip";
    case SuffixKind::kNone:
      break;
  }
  return {};
}

std::string_view NounOf(SuffixKind kind) {
  switch (kind) {
    case SuffixKind::kContinent:
      return "a continent";
    case SuffixKind::kCountry:
      return "a country";
    case SuffixKind::kRegionGroup:
      return "a region group";
    case SuffixKind::kRegion:
      return "a region";
    case SuffixKind::kASN:
      return "an autonomous system";
    case SuffixKind::kIP:
      return "an address";
    case SuffixKind::kNone:
      break;
  }
  return {};
}

SplitLabel Split(std::string_view label) {
  if (label.empty()) return {};
  if (label.back() == ']') {
    const size_t open = label.rfind('[');
    if (open == 0) return {{}, label};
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
  if (s.size() > 2 && s[0] == 'a' && s[1] == 's' && isDigit(s[2])) return classifyASN(s);
  SuffixClass c;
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

int EditDistance(std::string_view a, std::string_view b, int limit) {
  const auto diff =
      static_cast<int>(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
  if (diff > limit) return limit + 1;
  if (a.size() > kMaxWord || b.size() > kMaxWord) return limit + 1;
  // Three rows of the distance table: two back (for swaps), one back and the current.
  std::array<int, kMaxWord + 1> two{}, one{}, cur{};
  for (size_t j = 0; j <= b.size(); ++j) one[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    int row_min = cur[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      int d = std::min({one[j] + 1, cur[j - 1] + 1, one[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d = std::min(d, two[j - 2] + 1);
      }
      cur[j] = d;
      row_min = std::min(row_min, d);
    }
    // Every later row is at least this row's smallest value.
    if (row_min > limit) return limit + 1;
    two = one;
    one = cur;
  }
  return std::min(one[b.size()], limit + 1);
}

Nearest NearestWords(std::string_view text, int limit) {
  Nearest best;
  best.distance = limit;
  for (const std::string_view w : words()) {
    const int d = EditDistance(text, w, best.distance);
    if (d > best.distance) continue;
    if (d < best.distance) best.words.clear();
    best.distance = d;
    best.words.push_back(w);
  }
  if (best.words.empty()) best.distance = 0;
  return best;
}

}  // namespace coverage
