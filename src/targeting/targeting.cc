#include "targeting/targeting.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "applog/rate_limit.h"
#include "targeting/nets.h"

namespace targeting {

namespace {
struct Word {
  TargetOptions bit;
  std::string_view word;
};
constexpr std::array<Word, 8> kWords = {{
    {kTargetGlobal, "@"},
    {kTargetContinent, "continent"},
    {kTargetCountry, "country"},
    {kTargetRegionGroup, "regiongroup"},
    {kTargetRegion, "region"},
    {kTargetASN, "asn"},
    {kTargetIP, "ip"},
    {kTargetNet, "net"},
}};

// The number of an autonomous system target ("as64496"); 0 for anything else.
int64_t ASNNumber(std::string_view text) {
  if (text.size() < 3 || text.size() > 12 || !text.starts_with("as")) return 0;
  int64_t n = 0;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The database network of `ip` that a lookup ended in, `bits` long (counted in the IPv4
// part for an IPv4 address, also when mapped): "214.78.120.0/22".
std::string networkText(const geo::IP& ip, int bits) {
  const geo::IP a = ip.Is4In6() ? ip.Unmap() : ip;
  return fmt::format("{}/{}", geo::ToString(a.Masked(bits)), bits);
}

// The place texts that are known, joined by blanks; "not found" when none is.
std::string placeText(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out.empty() ? "not found" : out;
}

// Appends the provider's targets (ASN, region, region group, country, continent) and sets
// the netmask and location. kTrace: notes each lookup in `lookups` (compiled out of the
// instance queries run).
template <bool kTrace>
void getGeoTargets(TargetOptions t, const geo::IP& ip, bool closest, geo::Provider& provider,
                   TargetList& out, std::vector<Lookup>* lookups) {
  if (t & kTargetASN) {
    const geo::ASNResult asn = provider.GetASN(ip);
    if constexpr (kTrace) {
      lookups->push_back({"asn", networkText(ip, asn.network_bits),
                          asn.err ? "error: " + asn.err.Message() : placeText({asn.asn})});
    }
    if (asn.err) LOGF_LIMITED("GetASN error: {}", asn.err);
    if (!asn.asn.empty()) out.Append(asn.asn);
    out.asn = ASNNumber(asn.asn);
    out.network_bits = std::max(out.network_bits, asn.network_bits);
  }

  std::string_view region, region_group, country, continent;
  const bool location = NeedsLocation(t, closest);
  // The provider's answer is built right here, not moved into an empty result.
  const geo::CountryResult cr =
      !location && NeedsCountry(t) ? provider.GetCountry(ip) : geo::CountryResult{};
  if (location) {
    base::Result<geo::Location> loc = provider.GetLocation(ip);
    if constexpr (kTrace) {
      if (!loc.ok()) {
        lookups->push_back({"city", "", "error: " + loc.error().Message()});
      } else {
        const geo::Location& l = *loc;
        std::string where;
        if (!l.Country.empty()) where = fmt::format("({:.3f},{:.3f})", l.Latitude, l.Longitude);
        lookups->push_back({"city", networkText(ip, l.network_bits),
                            placeText({l.Region, l.RegionGroup, l.Country, l.Continent, where})});
      }
    }
    // Without a location none of the place targets is produced, even when a country
    // database could have answered.
    if (!loc.ok()) return;
    out.location = std::move(loc).value();
    const geo::Location& l = *out.location;
    out.network_bits = std::max(out.network_bits, l.network_bits);
    region = l.Region;
    region_group = l.RegionGroup;
    country = l.Country;
    continent = l.Continent;
  } else if (NeedsCountry(t)) {
    if constexpr (kTrace) {
      lookups->push_back(
          {"country", networkText(ip, cr.network_bits), placeText({cr.country, cr.continent})});
    }
    country = cr.country;
    continent = cr.continent;
    out.netmask = cr.netmask;
    out.network_bits = std::max(out.network_bits, cr.network_bits);
  }

  // The targets in AppendPlaceTargets' order; a place text that became a target is
  // kept as that target's view, the others are copied into the list's storage.
  out.region = out.AppendOrKeep((t & kTargetRegion) != 0, region);
  if ((t & kTargetRegionGroup) && !region_group.empty()) out.Append(region_group);
  out.country = out.AppendOrKeep((t & kTargetCountry) != 0, country);
  out.continent = out.AppendOrKeep((t & kTargetContinent) != 0, continent);
}

// Appends the nets map's name for `ip` and notes its scope. With `lookups`, notes the
// lookup: the entry's network and name, or the entry-free network and "not found".
void appendNet(const geo::IP& ip, const NetsMap& nets, TargetList& out,
               std::vector<Lookup>* lookups) {
  const NetMatch m = nets.Lookup(ip);
  out.net_scope = m.scope;
  if (!m.name.empty()) out.net = out.AppendOrKeep(true, m.name);
  if (lookups != nullptr) {
    // networkText counts a mapped address's bits in its IPv4 part.
    const int shift = ip.Is4In6() ? 96 : 0;
    lookups->push_back({"nets", networkText(ip, (m.name.empty() ? m.scope : m.prefix) - shift),
                        m.name.empty() ? std::string("not found") : std::string(m.name)});
  }
}

// The last target of every list.
void appendGlobal(TargetOptions t, TargetList& out) {
  if (t & kTargetGlobal) out.AppendGlobal();
}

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

TargetList& TargetList::operator=(const TargetList& other) {
  if (this == &other) return *this;
  n_ = other.n_;
  used_ = other.used_;
  std::memcpy(storage_, other.storage_, used_);
  // A view into the other list's storage points into ours; any other (the constant "@")
  // stays as it is, and an empty one is empty.
  const auto from = reinterpret_cast<uintptr_t>(other.storage_);
  auto remap = [&](std::string_view v) {
    const auto at = reinterpret_cast<uintptr_t>(v.data());
    if (v.empty()) return std::string_view();
    if (at < from || at - from >= kStorageBytes) return v;
    return std::string_view(storage_ + (at - from), v.size());
  };
  for (size_t i = 0; i < n_; ++i) items_[i] = remap(other.items_[i]);
  country = remap(other.country);
  continent = remap(other.continent);
  region = remap(other.region);
  net = remap(other.net);
  asn = other.asn;
  net_scope = other.net_scope;
  netmask = other.netmask;
  network_bits = other.network_bits;
  location = other.location;
  return *this;
}

bool TargetList::AppendGlobal() {
  if (n_ == kMaxTargets) return false;
  items_[n_++] = "@";
  return true;
}

bool TargetList::Append(std::string_view text) {
  if (n_ == kMaxTargets || text.size() > kStorageBytes - used_) return false;
  std::memcpy(storage_ + used_, text.data(), text.size());
  items_[n_++] = std::string_view(storage_ + used_, text.size());
  used_ += text.size();
  return true;
}

std::string_view TargetList::keep(std::string_view text) {
  if (text.empty() || text.size() > kStorageBytes - used_) return {};
  std::memcpy(storage_ + used_, text.data(), text.size());
  const std::string_view kept(storage_ + used_, text.size());
  used_ += text.size();
  return kept;
}

std::string_view TargetList::AppendOrKeep(bool target, std::string_view text) {
  if (text.empty()) return {};
  if (target && Append(text)) return items_[n_ - 1];
  return keep(text);
}

bool TargetList::AppendBracketed(const geo::IP& ip) {
  char buf[geo::kMaxIPText + 2];
  buf[0] = '[';
  const size_t n = geo::FormatIP(ip, buf + 1);
  buf[n + 1] = ']';
  return Append(std::string_view(buf, n + 2));
}

std::string TargetList::Join(std::string_view sep) const {
  std::string out;
  for (size_t i = 0; i < n_; ++i) {
    if (i > 0) out += sep;
    out += items_[i];
  }
  return out;
}

TargetList GetTargets(TargetOptions t, const geo::IP& ip, bool closest, geo::Provider* provider,
                      const NetsMap* nets) {
  TargetList out;
  GetTargets(t, ip, closest, provider, out, nullptr, nets);
  return out;
}

void GetTargets(TargetOptions t, const geo::IP& ip, bool closest, geo::Provider* provider,
                TargetList& out, std::vector<Lookup>* lookups, const NetsMap* nets) {
  out.Clear();
  if (t & kTargetIP) {
    out.AppendBracketed(ip);
    if (ip.Is4() || ip.Is4In6()) {
      // The /24 network; a plain IPv4 address that is its own network gives one target.
      const geo::IP network = ip.Unmap().Masked(24);
      if (!(network == ip)) out.AppendBracketed(network);
    } else {
      // The /48 network, even when it is the address itself.
      out.AppendBracketed(ip.Masked(48));
    }
  }
  if ((t & kTargetNet) && nets != nullptr) appendNet(ip, *nets, out, lookups);
  if (provider != nullptr && lookups != nullptr) {
    getGeoTargets<true>(t, ip, closest, *provider, out, lookups);
  } else if (provider != nullptr) {
    getGeoTargets<false>(t, ip, closest, *provider, out, nullptr);
  }
  appendGlobal(t, out);
}

void AppendPlaceTargets(TargetOptions t, const Place& place, TargetList& out) {
  if ((t & kTargetRegion) && !place.region.empty()) out.Append(place.region);
  if ((t & kTargetRegionGroup) && !place.region_group.empty()) out.Append(place.region_group);
  if ((t & kTargetCountry) && !place.country.empty()) out.Append(place.country);
  if ((t & kTargetContinent) && !place.continent.empty()) out.Append(place.continent);
}

TargetList GetPlaceTargets(TargetOptions t, const Place& place) {
  TargetList out;
  AppendPlaceTargets(t, place, out);
  appendGlobal(t, out);
  return out;
}

}  // namespace targeting
