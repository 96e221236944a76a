// What a label's last part says about it: which kind of target suffix it is (continent,
// country, region group, region, autonomous system, address), and, for a part that is
// no target, the nearest word that is.
//
// Label lookup appends a client's targets to the query's label, so the label
// "www.europe" answers "www" for clients in Europe: "www" is its base name and "europe"
// its suffix. These functions only read the compile-time country tables; they are safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "targeting/targeting.h"
#include "targeting/variant.h"

namespace coverage {

using targeting::Classify;
using targeting::OptionOf;
using targeting::Split;
using targeting::SplitLabel;
using targeting::SuffixClass;
using targeting::SuffixKind;

// The targeting word of `kind` ("continent", ...; empty for kNone).
std::string_view WordOf(SuffixKind kind);
// What a suffix of `kind` is, with its article: "a continent", "an autonomous system".
std::string_view NounOf(SuffixKind kind);

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of
// two neighbouring characters each count 1. Stops counting past `limit` and then returns
// limit + 1.
int EditDistance(std::string_view a, std::string_view b, int limit);

struct Nearest {
  // The words at the smallest distance, in table order; empty when none is within the
  // limit.
  std::vector<std::string_view> words;
  int distance = 0;
};
// The target words (continents, region groups, countries, the regions of the
// region-group table) nearest to `text`, within `limit` edits.
Nearest NearestWords(std::string_view text, int limit);

}  // namespace coverage
