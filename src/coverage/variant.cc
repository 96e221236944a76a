/*
 * Puts suffix kinds into words and finds the target words closest to a text that is not one.
 * NearestWords runs EditDistance over a word list built once from the country tables, and passes
 * the best distance so far as the limit, so later comparisons can stop sooner.
 */
#include "coverage/variant.h"

#include <algorithm>
#include <array>
#include <vector>

#include "countries/countries.h"
#include "countries/regiongroups.h"

namespace coverage {

namespace {

// The longest word NearestWord compares; target words are short ("south-america" has 13
// characters), and a longer text is no misspelling of any of them.
constexpr size_t kMaxWord = 64;

// Every word NearestWord may suggest, in table order: continents, region groups,
// countries, then the tabled regions.
const std::vector<std::string_view>& words() {
  // Built on the first call; the language makes concurrent first callers wait for it, and the list
  // is constant afterwards.
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> w;
    for (const countries::ContinentEntry& e : countries::ContinentTable()) {
      // A continent stands on the row of each of its countries, so it is added only once; a repeat
      // would be suggested twice.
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
    case SuffixKind::kNet:
      return "net";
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
    case SuffixKind::kNet:
      return "a nets map name";
    case SuffixKind::kNone:
      break;
  }
  return {};
}

int EditDistance(std::string_view a, std::string_view b, int limit) {
  const auto diff =
      static_cast<int>(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
  // Each edit changes the length by at most one, so the difference in length is a lower bound on
  // the distance.
  if (diff > limit) return limit + 1;
  // The rows hold kMaxWord + 1 entries; a longer `b` would write past them.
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
      // A swap counts 1 on top of the distance before both characters. For "eruope" and "europe"
      // at i = j = 3, two[1] is 0, so d becomes 1 where two substitutions would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d = std::min(d, two[j - 2] + 1);
      }
      cur[j] = d;
      row_min = std::min(row_min, d);
    }
    // Every later row is at least this row's smallest value.
    if (row_min > limit) return limit + 1;
    // `two` must take the old `one` before `one` is overwritten.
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
    // Ties are kept and a closer word drops those before it: with limit 2, distances 2, 3, 1, 1
    // leave the third and fourth words at distance 1.
    if (d > best.distance) continue;
    if (d < best.distance) best.words.clear();
    best.distance = d;
    best.words.push_back(w);
  }
  // With no match, distance still holds the limit and is reset; a 0 means an exact match only when
  // words is not empty.
  if (best.words.empty()) best.distance = 0;
  return best;
}

}  // namespace coverage
