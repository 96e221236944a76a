/*
 * Maps two-letter country codes to continent names from one hand-written list, kGroups. At compile
 * time the list is expanded into kTable, the flat form ContinentTable hands out, and into kIndex,
 * a 26 by 26 array that lets CountryContinent answer with one array read instead of a search. A
 * malformed or repeated code stops the build.
 */
#include "countries/countries.h"

#include <array>
#include <cstdint>

namespace countries {

namespace {

// The expansion steps three characters at a time, so where a list is split over several literals,
// each piece but the last must end in a space.
struct Group {
  std::string_view continent;
  std::string_view codes;  // two-letter codes separated by single spaces
};

// Codes that are not countries ("ap", "eu", "an", "fx") are kept as the databases use them.
constexpr Group kGroups[] = {
    {"africa",
     "ao bf bi bj bw cd cf cg ci cm cv dj dz eg eh er et ga gh gm gn gq gw ke km lr ls ly ma "
     "mg ml mr mu mw mz na ne ng re rw sc sd sh sl sn so ss st sz td tg tn tz ug yt za zm zw"},
    {"antarctica", "aq bv gs hm tf"},
    {"asia",
     "ae af am ap az bd bh bn bt cc cn ge hk id il in io iq ir jo jp kg kh kp kr kw kz la lb "
     "lk mm mn mo mv my np om ph pk ps qa sa sg sy th tj tm tw uz vn ye"},
    {"europe",
     "ad al at ax ba be bg by ch cy cz de dk ee es eu fi fo fr fx gb gg gi gr hr hu ie im is "
     "it je li lt lu lv mc md me mk mt nl no pl pt ro rs ru se si sj sk sm tr ua va xk"},
    {"north-america",
     "ag ai an aw bb bl bm bq bs bz ca cr cu cw dm do gd gl gp gt hn ht jm kn ky lc mf mq ms "
     "mx ni pa pm pr sv sx tc tt us vc vg vi"},
    {"oceania",
     "as au ck cx fj fm gu ki mh mp nc nf nr nu nz pf pg pn pw sb tk tl to tv um vu wf ws"},
    {"south-america", "ar bo br cl co ec fk gf gy pe py sr uy ve"},
};

constexpr size_t CountCodes() {
  size_t n = 0;
  // Each code takes three characters except the last, which has no space after it: "aq bv gs hm
  // tf" is 14 long, and 15 / 3 gives 5.
  for (const Group& g : kGroups) n += (g.codes.size() + 1) / 3;
  return n;
}

constexpr size_t kCount = CountCodes();
static_assert(kCount == 254);

constexpr auto kTable = [] {
  std::array<ContinentEntry, kCount> t{};
  size_t n = 0;
  for (const Group& g : kGroups) {
    for (size_t i = 0; i < g.codes.size(); i += 3) t[n++] = {g.codes.substr(i, 2), g.continent};
  }
  return t;
}();

// Both letters must be 'a' to 'z', which keeps the result within 0 to 675; "de" gives 3 * 26 + 4 =
// 82.
constexpr int Index(char a, char b) { return (a - 'a') * 26 + (b - 'a'); }

// Two-letter code to 1 + its group's position in kGroups; 0 for codes not in the table.
constexpr auto kIndex = [] {
  std::array<uint8_t, 26 * 26> idx{};
  for (size_t gi = 0; gi < std::size(kGroups); ++gi) {
    const std::string_view codes = kGroups[gi].codes;
    // The throw below is reached only by a bad table, and since this runs in a constant expression
    // it then becomes a compile error.
    for (size_t i = 0; i < codes.size(); i += 3) {
      // Every code is two lower-case letters and listed once.
      if (codes[i] < 'a' || codes[i] > 'z' || codes[i + 1] < 'a' || codes[i + 1] > 'z' ||
          (i + 2 < codes.size() && codes[i + 2] != ' ') || idx[Index(codes[i], codes[i + 1])])
        throw "malformed continent table";
      idx[Index(codes[i], codes[i + 1])] = static_cast<uint8_t>(gi + 1);
    }
  }
  return idx;
}();

}  // namespace

std::string_view CountryContinent(std::string_view country) {
  if (country.size() != 2) return {};
  const char a = country[0], b = country[1];
  // Needed before Index, whose result could otherwise fall outside kIndex; upper-case codes
  // therefore get the empty answer.
  if (a < 'a' || a > 'z' || b < 'a' || b > 'z') return {};
  const uint8_t g = kIndex[Index(a, b)];
  return g == 0 ? std::string_view() : kGroups[g - 1].continent;
}

std::span<const ContinentEntry> ContinentTable() { return kTable; }

}  // namespace countries
