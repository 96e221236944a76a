#include "server/mux.h"

#include <bitset>
#include <string>
#include <unordered_map>

#include "base/hash.h"
#include "base/strings.h"
#include "server/answer.h"
#include "server/edns/edns.h"
#include "server/encode.h"
#include "server/resolve.h"
#include "server/rrl.h"

namespace server {

namespace {

using NameHash = base::StringHash;

// Canonical text name to lower-case wire form; empty on error.
std::string CanonicalToWire(std::string_view name) {
  std::string wire;
  if (name == ".") return std::string(1, '\0');
  if (name.empty() || name.back() != '.') return {};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    size_t len = dot - start;
    if (len == 0 || len > dns::kMaxLabelLength) return {};
    wire.push_back(static_cast<char>(len));
    wire.append(name.substr(start, len));
    start = dot + 1;
  }
  wire.push_back('\0');
  if (wire.size() > dns::kMaxNameLength) return {};
  return wire;
}

std::string_view AsView(dns::WireName n) {
  return {reinterpret_cast<const char*>(n.data()), n.size()};
}

}  // namespace

struct ServeMux::Table {
  std::unordered_map<std::string, std::shared_ptr<Handler>, NameHash, std::equal_to<>> zones;
  // The wire lengths of the registered names: a suffix of another length is not looked
  // up (a server holds zones of a few lengths, and most queries name something below
  // their zone).
  std::bitset<dns::kMaxNameLength + 1> lengths;

  void IndexLengths() {
    lengths.reset();
    for (const auto& [name, handler] : zones) lengths.set(name.size());
  }
};

std::string CanonicalZoneName(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  base::AsciiLowerInPlace(out);
  return out;
}

bool IsCanonicalName(std::string_view name) {
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || c == '\\') return false;
  }
  return !CanonicalToWire(name).empty();
}

ServeMux::ServeMux() : table_(std::make_shared<const Table>()) {}

ServeMux::~ServeMux() = default;

base::Error ServeMux::Handle(std::string_view name, std::shared_ptr<Handler> handler) {
  if (!IsCanonicalName(name)) {
    return base::Errorf("dns: zone name {} is not in canonical form", name);
  }
  if (!handler) return base::Errorf("dns: nil handler for {}", name);
  std::string wire = CanonicalToWire(name);
  std::lock_guard lock(write_mu_);
  auto next = std::make_shared<Table>(*table_.Load());
  next->zones[wire] = std::move(handler);
  next->IndexLengths();
  table_.Publish(std::move(next));
  return {};
}

void ServeMux::HandleRemove(std::string_view name) {
  std::string wire = CanonicalToWire(name);
  if (wire.empty()) return;
  std::lock_guard lock(write_mu_);
  const std::shared_ptr<const Table> current = table_.Load();
  if (!current->zones.contains(wire)) return;
  auto next = std::make_shared<Table>(*current);
  next->zones.erase(wire);
  next->IndexLengths();
  table_.Publish(std::move(next));
}

namespace {

// The handler of the longest registered suffix of `lower_name` in `t` (see Match); null:
// none.
Handler* matchIn(const ServeMux::Table& t, dns::WireName lower_name, uint16_t qtype) {
  if (t.zones.empty()) return nullptr;
  std::string_view name = AsView(lower_name);
  Handler* exact_ds = nullptr;
  size_t off = 0;
  for (;;) {
    const size_t suffix = name.size() - off;
    if (suffix <= dns::kMaxNameLength && t.lengths[suffix]) {
      auto it = t.zones.find(name.substr(off));
      if (it != t.zones.end()) {
        // The parent side answers for DS at a zone cut: prefer an enclosing zone.
        if (qtype != dns::kTypeDS || off != 0) return it->second.get();
        exact_ds = it->second.get();
      }
    }
    auto len = static_cast<uint8_t>(name[off]);
    if (len == 0) break;
    off += 1 + len;
    if (off >= name.size()) break;
  }
  return exact_ds;
}

}  // namespace

// Flattened: the walk and the table's look-ups inlined into the one call every query
// makes (Route shares them and would otherwise keep them out of line).
[[gnu::flatten]] Handler* ServeMux::Match(dns::WireName lower_name, uint16_t qtype,
                                          uint16_t qclass) const {
  if (qclass != dns::kClassIN || lower_name.empty()) return nullptr;
  return matchIn(*table_.Current(), lower_name, qtype);
}

std::shared_ptr<Handler> ServeMux::Route(dns::WireName lower_name, uint16_t qtype,
                                         uint16_t qclass) const {
  if (qclass != dns::kClassIN || lower_name.empty()) return nullptr;
  std::shared_ptr<const Table> t = table_.Load();
  Handler* h = matchIn(*t, lower_name, qtype);
  // Shares the table's ownership, which keeps the handler.
  return h != nullptr ? std::shared_ptr<Handler>(std::move(t), h) : nullptr;
}

void ServeMux::ServeDNS(ResponseWriter& w, const Request& req) {
  const dns::Query& q = req.query;
  Handler* h = Match(q.lower_name, q.question.qtype, q.question.qclass);
  if (h == nullptr) {
    // Over UDP, REFUSED replies are rate limited by the source network alone.
    RateLimited limited = RateLimited::kNo;
    if (limiter_ != nullptr && req.remote->Network() == "udp") {
      limited = limiter_->Check(RRLKey{ReplyClass::kRefused, req.remote->IP(), {}, 0});
    }
    if (limited != RateLimited::kDrop) WriteRefused(w, req, limited);
    return;
  }
  h->ServeDNS(w, req);
}

void WriteRefused(ResponseWriter& w, const Request& req, RateLimited limited) {
  Answer a(req.query);
  // The multiplexer knows no instance identity: an NSID option comes back empty.
  ErrorReply(req.query, dns::kRcodeRefused, {}, a);
  a.rate_limited = limited;
  (void)WriteAnswer(w, a, req.query);
}

}  // namespace server
