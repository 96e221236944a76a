#include "targeting/targeting.h"

#include <array>
#include <vector>

namespace targeting {

namespace {
struct Word {
  TargetOptions bit;
  std::string_view word;
};
constexpr std::array<Word, 7> kWords = {{
    {kTargetGlobal, "@"},
    {kTargetContinent, "continent"},
    {kTargetCountry, "country"},
    {kTargetRegionGroup, "regiongroup"},
    {kTargetRegion, "region"},
    {kTargetASN, "asn"},
    {kTargetIP, "ip"},
}};
}  // namespace

ParseResult ParseTargets(std::string_view text) {
  ParseResult r;
  std::vector<base::Error> errs;
  size_t start = 0;
  while (true) {
    const size_t sp = text.find(' ', start);
    const std::string_view w =
        text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    bool known = false;
    for (const auto& k : kWords) {
      if (k.word == w) {
        r.options |= k.bit;
        known = true;
        break;
      }
    }
    if (!known) errs.push_back(base::Errorf("unknown targeting option '{}'", w));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  r.err = base::Error::Join(std::move(errs));
  return r;
}

std::string String(TargetOptions t) {
  std::string out;
  for (const auto& k : kWords) {
    if (t & k.bit) {
      if (!out.empty()) out += ' ';
      out += k.word;
    }
  }
  return out;
}

bool NeedsLocation(TargetOptions t, bool closest) {
  return (t & (kTargetRegion | kTargetRegionGroup)) != 0 || closest;
}
bool NeedsCountry(TargetOptions t) { return (t & (kTargetContinent | kTargetCountry)) != 0; }
bool NeedsASN(TargetOptions t) { return (t & kTargetASN) != 0; }

}  // namespace targeting
