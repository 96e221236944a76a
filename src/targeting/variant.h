// What the last part of a zone label says about it: which kind of target suffix it is
// (continent, country, region group, region, autonomous system, address), if any.
//
// Label lookup appends a client's targets to the query's label, so the label
// "www.europe" answers "www" for clients in Europe: "www" is its base name and "europe"
// its suffix. The zone index of variants (which names answer differently by client) and
// the coverage check read labels this way. These functions only read the compile-time
// country tables; they are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "targeting/targeting.h"

namespace targeting {

enum class SuffixKind {
  kNone,  // no target word
  kContinent,
  kCountry,
  kRegionGroup,
  kRegion,
  kASN,
  kIP,
  // A name of the nets map (nets.h). Classify never says so: the map is not a table of
  // this code but a file read apart; callers that have the map's names ask it.
  kNet,
};

// The targeting option that produces targets of `kind` (0 for kNone).
TargetOptions OptionOf(SuffixKind kind);

// A label split at its last part: "www.us-west" is base "www", suffix "us-west"; an
// address part keeps its dots ("www.[192.0.2.0]" is "www" and "[192.0.2.0]"); a label of
// one part is a variant of the apex (base "", suffix the label).
struct SplitLabel {
  std::string_view base;
  std::string_view suffix;
};
// The split of a label name (lower case, relative to the zone). The apex ("") gives an
// empty suffix.
SplitLabel Split(std::string_view label);

struct SuffixClass {
  SuffixKind kind = SuffixKind::kNone;
  // For an address or autonomous system written otherwise than the server writes its
  // targets ("[2001:0db8::1]", "as064496"): the form it writes, which this suffix never
  // equals. Empty when the suffix is in that form (or is no such target at all).
  std::string canonical;
};

// The kind of a suffix. Continents, countries and region groups are the words of the
// country tables; a region is a country code, "-" and a subdivision code of one to three
// letters or digits ("gb-eng"), where the regions of the United States and Russia must
// be in the region-group table; an autonomous system is "as" and digits; an address is
// "[" an IPv4 or IPv6 address "]".
SuffixClass Classify(std::string_view suffix);

}  // namespace targeting
