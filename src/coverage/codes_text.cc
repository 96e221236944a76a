/*
 * Turns a selection of codes into one line of text grouped by continent. The layout must be built
 * first: its slot and country vectors run parallel to the code list, so one index serves codes,
 * layout and outcomes alike. GroupByContinent then marks and counts in one pass over the codes and
 * writes in a second over the continents, where the counts choose the wording.
 */
#include "coverage/codes_text.h"

namespace coverage {

namespace {

// Appends the names of the codes of continent `slot` for which want(i) holds.
template <typename Want>
void appendNames(std::string& out, std::span<const Code> codes, const CodeLayout& layout,
                 uint8_t slot, Want want) {
  bool first = true;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (layout.slot[i] != slot || !want(i)) continue;
    if (!first) out += ' ';
    first = false;
    out += codes[i].name;
  }
}

bool isMember(const Code& c) {
  return c.kind == Code::Kind::kContinent || c.kind == Code::Kind::kCountry;
}

}  // namespace

bool SameOutcome(const Outcome& a, const Outcome& b) {
  // Labels are compared by address, and only for answers; for the other kinds the pointer is
  // ignored.
  return a.kind == b.kind && (a.kind != Outcome::Kind::kAnswer || a.label == b.label);
}

void CodeLayout::Append(std::span<const Code> codes, size_t from) {
  for (size_t i = from; i < codes.size(); ++i) {
    const Code& c = codes[i];
    if (c.kind == Code::Kind::kContinent) continents.push_back(c.name);
    uint8_t s = kNoSlot;
    // Only continents appended so far are searched, so a code listed ahead of its continent gets
    // kNoSlot. The bound on k keeps a real slot from equalling that marker.
    for (size_t k = 0; k < continents.size() && k < kNoSlot; ++k) {
      if (continents[k] == c.continent) s = static_cast<uint8_t>(k);
    }
    slot.push_back(s);
    int32_t country_index = -1;
    if (!isMember(c)) {
      // Starts at 0 rather than `from`, so a region appended in a later call still finds a country
      // laid out earlier. The country must precede the region, or the index stays -1.
      for (size_t k = 0; k < i; ++k) {
        if (codes[k].kind == Code::Kind::kCountry && codes[k].name == c.country) {
          country_index = static_cast<int32_t>(k);
          break;
        }
      }
    }
    country.push_back(country_index);
  }
}

CodeLayout LayoutOf(std::span<const Code> codes) {
  CodeLayout l;
  l.Append(codes, 0);
  return l;
}

std::string GroupByContinent(std::span<const Code> codes, const CodeLayout& layout,
                             std::span<const Outcome> outcomes,
                             const std::function<bool(size_t)>& pick) {
  const size_t n_slots = layout.continents.size();
  // Per code: picked, and for a region group or region also listed on its own.
  std::vector<char> picked(codes.size()), extra(codes.size());
  std::vector<size_t> members(n_slots), n_picked(n_slots), n_extra(n_slots);
  for (size_t i = 0; i < codes.size(); ++i) {
    const uint8_t s = layout.slot[i];
    // A code without a slot is left out of the text, and `pick` is not called for it.
    if (s == CodeLayout::kNoSlot) continue;
    picked[i] = pick(i) ? 1 : 0;
    if (isMember(codes[i])) {
      ++members[s];
      n_picked[s] += picked[i];
      continue;
    }
    const int32_t country = layout.country[i];
    // With no known country there is no outcome to compare with, so a picked code is then listed
    // on its own.
    extra[i] = picked[i] &&
               (country < 0 || !SameOutcome(outcomes[static_cast<size_t>(country)], outcomes[i]));
    n_extra[s] += extra[i];
  }

  std::string out;
  for (size_t k = 0; k < n_slots; ++k) {
    if (n_picked[k] == 0 && n_extra[k] == 0) continue;
    const auto s = static_cast<uint8_t>(k);
    const auto in = [&](size_t i) { return isMember(codes[i]) && picked[i]; };
    const auto out_of = [&](size_t i) { return isMember(codes[i]) && !picked[i]; };
    const auto alone = [&](size_t i) { return extra[i] != 0; };
    if (!out.empty()) out += "; ";
    out += layout.continents[k];
    // Only region groups or regions are left to name here. Without this branch a continent with no
    // members would compare 0 == 0 below and read "(all)".
    if (n_picked[k] == 0) {
      out += ": ";
      appendNames(out, codes, layout, s, alone);
      continue;
    }
    if (n_picked[k] == members[k]) {
      out += " (all)";
    } else if (n_picked[k] * 2 > members[k]) {
      // Names the shorter side: 3 picked of 5 gives 6 > 5 and lists the 2 left out, while 2 of 4
      // gives 4 > 4, which fails, and lists the 2 picked.
      out += ": all but ";
      appendNames(out, codes, layout, s, out_of);
    } else {
      out += ": ";
      appendNames(out, codes, layout, s, in);
    }
    if (n_extra[k] > 0) {
      out += ", and ";
      appendNames(out, codes, layout, s, alone);
    }
  }
  return out;
}

}  // namespace coverage
