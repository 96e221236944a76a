#include "zones/zone.h"

#include <cassert>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "targeting/nets.h"
#include "targeting/variant.h"

namespace zones {

namespace {

bool IsRootOrigin(std::string_view origin) { return origin.empty() || origin == "."; }

// The root name in wire form.
constexpr uint8_t kRootName[1] = {0};

// SOA timers.
constexpr uint32_t kSoaRefresh = 5400;
constexpr uint32_t kSoaRetry = 5400;
constexpr uint32_t kSoaExpire = 1209600;
constexpr uint32_t kSoaMinimum = 3600;
// The SOA TTL is ten times the zone TTL, at most an hour; 600 when that comes to 0.
constexpr int64_t kSoaTtlFactor = 10;
constexpr int64_t kSoaTtlMax = 3600;
constexpr int64_t kSoaTtlZero = 600;

}  // namespace

std::string_view Record::AnswerData() const {
  switch (type) {
    case dns::kTypeA:
    case dns::kTypeAAAA:
    case dns::kTypeCNAME:
    case dns::kTypeNS:
    case dns::kTypeMX:
    case dns::kTypeSRV:
    case dns::kTypeTXT:
      return Text;
    default:
      return {};
  }
}

geo::IP Record::Address() const {
  if (type != dns::kTypeA && type != dns::kTypeAAAA) return {};
  const geo::IP ip = geo::IPFromBytes(rdata);
  // An A record holds IPv4 and an AAAA record IPv6; anything else is no address.
  return ip.valid && ip.is_v4 == (type == dns::kTypeA) ? ip : geo::IP{};
}

dns::RR Label::FirstRR(uint16_t type) const {
  const zones::Records* r = Find(type);
  assert(r != nullptr && "FirstRR of a type the label does not hold");
  if (r == nullptr) return dns::RR{};
  return r->front()->RR();
}

uint16_t RecordTypeForKey(std::string_view key) {
  for (const auto& rt : recordTypes) {
    if (rt.key == key) return rt.type;
  }
  return 0;
}

bool IsDefaultWeightType(uint16_t type) {
  return std::find(defaultWeightTypes.begin(), defaultWeightTypes.end(), type) !=
         defaultWeightTypes.end();
}

dns::Bytes ByteArena::Store(dns::Bytes bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > left_) {
    const size_t n = std::max(kChunk, bytes.size());
    chunks_.push_back(std::make_unique<uint8_t[]>(n));
    next_ = chunks_.back().get();
    left_ = n;
  }
  uint8_t* p = next_;
  std::memcpy(p, bytes.data(), bytes.size());
  next_ += bytes.size();
  left_ -= bytes.size();
  used_ += bytes.size();
  return dns::Bytes(p, bytes.size());
}

Zone::Zone(std::string origin) : Origin(std::move(origin)) {
  // Every "." counts except one in the last position; "." itself has no labels.
  if (Origin == ".") {
    LabelCount = 0;
  } else {
    LabelCount = 1 + static_cast<int32_t>(std::count(Origin.begin(), Origin.end(), '.'));
    if (!Origin.empty() && Origin.back() == '.') --LabelCount;
  }
  Options.Contact = "hostmaster." + Origin;
}

std::shared_ptr<Zone> NewZone(std::string_view origin) {
  return std::make_shared<Zone>(std::string(origin));
}

std::string Zone::Qualify(std::string_view relative) const {
  std::string out(relative);
  if (IsRootOrigin(Origin)) {
    if (out.empty() || out.back() != '.') out += '.';
    return out;
  }
  if (!out.empty()) out += '.';
  out += Origin;
  if (out.back() != '.') out += '.';
  return out;
}

Label& Zone::AddLabel(std::string_view name) {
  zones::Label l;
  l.Label = base::AsciiLower(name);
  l.MaxHosts = Options.MaxHosts;
  l.Closest = Options.Closest;
  // A name that cannot be encoded gets the root as owner; the reader reports it.
  auto wire = dns::NameFromText(Qualify(l.Label));
  l.Owner = wire.ok() ? StoreBytes(*wire) : dns::WireName(kRootName);
  std::string key = l.Label;
  return Labels.insert_or_assign(std::move(key), std::move(l)).first->second;
}

const Label* Zone::FindLabel(std::string_view name) const {
  auto it = Labels.find(name);
  return it == Labels.end() ? nullptr : &it->second;
}

Label* Zone::FindLabel(std::string_view name) {
  auto it = Labels.find(name);
  return it == Labels.end() ? nullptr : &it->second;
}

Record& Zone::NewRecord(Record&& r) { return records_.emplace_back(std::move(r)); }

void Zone::AddSOA() {
  Label* apex = FindLabel("");
  if (apex == nullptr) apex = &AddLabel("");

  std::string primary;
  if (const zones::Records* ns = apex->Find(dns::kTypeNS)) {
    primary = ns->front()->Text;
  } else {
    primary = Qualify("ns");
  }
  if (primary.empty() || primary.back() != '.') primary += '.';

  std::string mailbox = Options.Contact;
  if (mailbox.empty() || mailbox.back() != '.') mailbox += '.';

  int64_t ttl = std::min<int64_t>(kSoaTtlFactor * Options.Ttl, kSoaTtlMax);
  if (ttl == 0) ttl = kSoaTtlZero;
  // A negative zone TTL is accepted with a warning; on the wire it counts as 0.
  if (ttl < 0) ttl = 0;

  // Names that cannot be encoded were reported by the reader as fatal problems; the
  // SOA is still made (with the root name) so that the zone stays consistent.
  auto mname = dns::NameFromText(primary);
  auto rname = dns::NameFromText(mailbox);
  const dns::WireName root(kRootName);
  const auto rdata = dns::rdata::SOA(mname.ok() ? dns::WireName(*mname) : root,
                                     rname.ok() ? dns::WireName(*rname) : root, Options.Serial,
                                     kSoaRefresh, kSoaRetry, kSoaExpire, kSoaMinimum);
  Record r;
  r.owner = apex->Owner;
  r.type = dns::kTypeSOA;
  r.ttl = static_cast<uint32_t>(ttl);
  r.rdata = StoreBytes(rdata);
  apex->Records[dns::kTypeSOA] = zones::Records{&NewRecord(std::move(r))};
}

dns::RR Zone::SoaRR() const {
  const Label* apex = FindLabel("");
  assert(apex != nullptr && "SoaRR before AddSOA");
  if (apex == nullptr) return dns::RR{};
  return apex->FirstRR(dns::kTypeSOA);
}

targeting::TargetOptions Zone::VariantsOf(std::string_view name) const {
  if (variants_.empty()) return 0;
  const auto it = variants_.find(name);
  return it == variants_.end() ? 0 : it->second;
}

void Zone::IndexVariants() {
  variants_.clear();
  for (const auto& [name, label] : Labels) {
    // A label without records (a parent the reader made for "x.europe") answers nothing.
    if (label.Records.empty()) continue;
    const targeting::SplitLabel split = targeting::Split(name);
    if (split.suffix.empty()) continue;
    const targeting::SuffixClass c = targeting::Classify(split.suffix);
    // A suffix written otherwise than targets are ("as064496") never matches one.
    if (!c.canonical.empty()) continue;
    targeting::TargetOptions option = targeting::OptionOf(c.kind) & Options.Targeting;
    // Any other suffix a nets map may name is a variant by net where the zone targets by
    // it: the map is read apart from the zone and changes under it.
    if (c.kind == targeting::SuffixKind::kNone && (Options.Targeting & targeting::kTargetNet) &&
        targeting::IsNetName(split.suffix)) {
      option = targeting::kTargetNet;
    }
    if (option == 0) continue;
    variants_[std::string(split.base)] |= option;
  }
  for (auto& [name, label] : Labels) {
    const auto it = variants_.find(name);
    label.Variants = it == variants_.end() ? 0 : it->second;
  }
}

}  // namespace zones
