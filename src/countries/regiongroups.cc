/*
 * Maps regions of the United States and Russia to larger areas from one hand-written list,
 * kGroups. ForEachRegion splits the list at compile time into kTable, which keeps the written
 * order for RegionGroupTable, and kSorted is a copy ordered by region for RegionGroup's binary
 * search. CountryRegionGroup puts a country filter and a log line for misses in front of that
 * search.
 */
#include "countries/regiongroups.h"

#include <algorithm>
#include <array>

#include "applog/log.h"

namespace countries {

namespace {

struct Group {
  std::string_view group;
  std::string_view regions;  // separated by single spaces
};

// The coverage check takes the part of a group name before the first '-' as its country ("us" from
// "us-west"), so a new group needs such a prefix.
constexpr Group kGroups[] = {
    {"us-west", "us-ak us-az us-ca us-co us-hi us-id us-mt us-nm us-nv us-or us-ut us-wa us-wy"},
    {"us-central",
     "us-ar us-ia us-il us-in us-ks us-la us-mn us-mo us-nd us-ne us-ok us-sd us-tx us-wi"},
    {"us-east",
     "us-al us-ct us-dc us-de us-fl us-ga us-ky us-ma us-md us-me us-mi us-ms us-nc us-nh "
     "us-nj us-ny us-oh us-pa us-ri us-sc us-tn us-va us-vt us-wv"},
    {"ru-dfd", "ru-amu ru-bu ru-chu ru-kam ru-kha ru-mag ru-pri ru-sa ru-sak ru-yev ru-zab"},
    {"ru-kfd", "ru-ce ru-da ru-in ru-kb ru-kc ru-se ru-sta"},
    {"ru-pfd",
     "ru-ba ru-cu ru-kir ru-me ru-mo ru-niz ru-ore ru-pnz ru-per ru-sam ru-sar ru-ta ru-ud "
     "ru-uly"},
    {"ru-sfd", "ru-alt ru-al ru-irk ru-kem ru-kk ru-kya ru-nvs ru-oms ru-tom ru-ty"},
    {"ru-tfd",
     "ru-bel ru-bry ru-iva ru-klu ru-kos ru-krs ru-lip ru-mow ru-mos ru-orl ru-rya ru-smo "
     "ru-tam ru-tul ru-tve ru-vla ru-vor ru-yar"},
    {"ru-ufd", "ru-che ru-khm ru-kgn ru-sve ru-tyu ru-yan"},
    {"ru-vfd", "ru-ark ru-kgd ru-kr ru-ko ru-len ru-mur ru-nen ru-ngr ru-psk ru-spe ru-vlg"},
    {"ru-yfd", "ru-ad ru-ast ru-kl ru-kda ru-ros ru-vgg"},
};

constexpr size_t CountRegions() {
  // Region codes differ in length ("ru-bu", "ru-chu"), so spaces are counted, plus one for the
  // last code of each list.
  size_t n = 0;
  for (const Group& g : kGroups)
    n += static_cast<size_t>(std::count(g.regions.begin(), g.regions.end(), ' ')) + 1;
  return n;
}

constexpr size_t kCount = CountRegions();
static_assert(kCount == 134);

template <typename F>
constexpr void ForEachRegion(F f) {
  for (const Group& g : kGroups) {
    std::string_view rest = g.regions;
    while (!rest.empty()) {
      const size_t sp = rest.find(' ');
      f(rest.substr(0, sp), g.group);
      // After the last region there is no space left, and the empty rest ends the loop.
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
  }
}

// In table order, for RegionGroupTable.
constexpr auto kTable = [] {
  std::array<RegionGroupEntry, kCount> t{};
  size_t n = 0;
  ForEachRegion([&](std::string_view r, std::string_view g) { t[n++] = {r, g}; });
  return t;
}();

// Sorted by region, for the binary search of lookups.
constexpr auto kSorted = [] {
  auto t = kTable;
  std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.region < b.region; });
  // Sorting puts equal regions side by side, so comparing neighbours finds every duplicate, and
  // the throw then fails the build.
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i - 1].region == t[i].region) throw "region listed twice";
  }
  return t;
}();

}  // namespace

std::string_view RegionGroup(std::string_view region) {
  const auto it = std::lower_bound(kSorted.begin(), kSorted.end(), region,
                                   [](const auto& e, std::string_view r) { return e.region < r; });
  // lower_bound gives the first region not less than the one asked for: "us-cb" lands on "us-co",
  // so equality must be checked, and the end ruled out before reading the entry.
  if (it == kSorted.end() || it->region != region) return {};
  return it->group;
}

std::string_view CountryRegionGroup(std::string_view country, std::string_view region) {
  // Other countries leave here, before the lookup, so they never cause the log line below.
  if (country != "us" && country != "ru") return {};
  const std::string_view group = RegionGroup(region);
  if (group.empty()) LOGF("Did not find a region group for '{}'/'{}'", country, region);
  return group;
}

std::span<const RegionGroupEntry> RegionGroupTable() { return kTable; }

}  // namespace countries
