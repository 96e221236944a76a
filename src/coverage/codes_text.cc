#include "coverage/codes_text.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace coverage {

namespace {

void appendNames(std::string& out, std::span<const Code> codes, const std::vector<size_t>& which) {
  for (size_t k = 0; k < which.size(); ++k) {
    if (k > 0) out += ' ';
    out += codes[which[k]].name;
  }
}

}  // namespace

bool SameOutcome(const Outcome& a, const Outcome& b) {
  return a.kind == b.kind && (a.kind != Outcome::Kind::kAnswer || a.label == b.label);
}

std::string GroupByContinent(std::span<const Code> codes, std::span<const Outcome> outcomes,
                             const std::function<bool(size_t)>& pick) {
  std::unordered_map<std::string_view, size_t> country_index;
  std::vector<std::string_view> continents;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i].kind == Code::Kind::kCountry) country_index.emplace(codes[i].name, i);
    if (codes[i].kind == Code::Kind::kContinent) continents.push_back(codes[i].name);
  }

  std::string out;
  for (const std::string_view continent : continents) {
    std::vector<size_t> members, picked, unpicked, extra;
    for (size_t i = 0; i < codes.size(); ++i) {
      const Code& c = codes[i];
      if (c.continent != continent) continue;
      if (c.kind == Code::Kind::kContinent || c.kind == Code::Kind::kCountry) {
        members.push_back(i);
        (pick(i) ? picked : unpicked).push_back(i);
        continue;
      }
      if (!pick(i)) continue;
      const auto country = country_index.find(c.country);
      if (country == country_index.end() || !SameOutcome(outcomes[country->second], outcomes[i])) {
        extra.push_back(i);
      }
    }
    if (picked.empty() && extra.empty()) continue;

    if (!out.empty()) out += "; ";
    out += continent;
    if (picked.empty()) {
      out += ": ";
      appendNames(out, codes, extra);
      continue;
    }
    if (unpicked.empty()) {
      out += " (all)";
    } else if (picked.size() * 2 > members.size()) {
      out += ": all but ";
      appendNames(out, codes, unpicked);
    } else {
      out += ": ";
      appendNames(out, codes, picked);
    }
    if (!extra.empty()) {
      out += ", and ";
      appendNames(out, codes, extra);
    }
  }
  return out;
}

}  // namespace coverage
