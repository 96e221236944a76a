#include "server/encode.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dns/wire_writer.h"

namespace server {

namespace {

// An option of the request as the reply carries it: NSID with the instance's payload,
// client subnet with the answer's scope.
dns::EdnsOption Carried(dns::EdnsOption o, const edns::Reply& r) {
  if (o.code == dns::kOptionNSID) {
    o.data = dns::Bytes(reinterpret_cast<const uint8_t*>(r.nsid.data()), r.nsid.size());
  } else if (o.code == dns::kOptionClientSubnet && r.subnet_scope >= 0) {
    o.subnet.scope_prefix = static_cast<uint8_t>(r.subnet_scope);
  }
  return o;
}

uint8_t* Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

// Copies `n` bytes; the usual lengths (an address, a name) without a call.
void copyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n > 16) {  // four words, the last two overlapping the first
    uint64_t w[4];
    std::memcpy(&w[0], src, 8);
    std::memcpy(&w[1], src + 8, 8);
    std::memcpy(&w[2], src + n - 16, 8);
    std::memcpy(&w[3], src + n - 8, 8);
    std::memcpy(dst, &w[0], 8);
    std::memcpy(dst + 8, &w[1], 8);
    std::memcpy(dst + n - 16, &w[2], 8);
    std::memcpy(dst + n - 8, &w[3], 8);
  } else if (n >= 8) {  // two words that may overlap
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// A record of the zone owned by the question name, written as a pointer to the question
// (or as the root label when the question is the root); kCap: its TTL at most `ttl_cap`.
// The caller checked the room.
template <bool kCap>
uint8_t* PutRecord(uint8_t* p, bool root_owner, const zones::Record& r, uint32_t ttl_cap) {
  if (root_owner) {
    *p++ = 0;
  } else {
    p[0] = 0xC0;
    p[1] = dns::kHeaderLength;
    p += 2;
  }
  // Type, class IN, TTL and RDLENGTH: one 8-byte and one 2-byte store, big-endian.
  const size_t len = r.rdata.size();
  const uint32_t ttl = kCap ? std::min(r.ttl, ttl_cap) : r.ttl;
  uint64_t fixed = uint64_t{r.type} << 48 | uint64_t{dns::kClassIN} << 32 | ttl;
  if constexpr (std::endian::native == std::endian::little) fixed = __builtin_bswap64(fixed);
  std::memcpy(p, &fixed, 8);
  p[8] = static_cast<uint8_t>(len >> 8);
  p[9] = static_cast<uint8_t>(len);
  copyBytes(p + 10, r.rdata.data(), len);
  return p + 10 + len;
}

// The records of the usual answer from offset `n` of `p` on, each owned by the question
// name, while they fit in `room`: counts them in `an`, sets `tc` at the first that does
// not fit and returns the new end. kCap: TTLs at most `ttl_cap` (a degraded answer's;
// the usual answer writes the zone's TTLs).
template <bool kCap>
size_t PutRecords(std::span<const zones::Record* const> records, uint8_t* p, size_t n, size_t room,
                  bool root_owner, uint32_t ttl_cap, uint16_t& an, bool& tc) {
  const size_t owner_len = root_owner ? 1 : 2;
  for (const zones::Record* rec : records) {
    const size_t need = owner_len + 10 + rec->rdata.size();
    if (rec->rdata.size() > 0xFFFF || room - n < need) {
      tc = true;
      break;
    }
    PutRecord<kCap>(p + n, root_owner, *rec, ttl_cap);
    n += need;
    ++an;
  }
  return n;
}

bool PutRR(dns::WireWriter& w, dns::NameCompressor& comp, const dns::RR& rr) {
  if (rr.rdata.size() > 0xFFFF) return false;
  return comp.WriteName(w, rr.name) && w.Put16(rr.type) && w.Put16(rr.rrclass) && w.Put32(rr.ttl) &&
         w.Put16(static_cast<uint16_t>(rr.rdata.size())) && w.PutBytes(rr.rdata);
}

// The sections of a reply with a record that has an owner of its own, through the
// compression table, cut to whole records when they do not fit in `room`. Returns the
// end, or 0 when the question does not fit.
size_t PutSectionsCompressed(const Answer& a, const dns::Query& q, uint8_t* out, size_t room,
                             uint16_t& an, uint16_t& ns, bool& tc) {
  dns::WireWriter w(out, room);
  w.Reset(dns::kHeaderLength);
  dns::NameCompressor comp;
  const dns::WireName qname = q.question.name;
  if (!comp.WriteName(w, qname) || !w.Put16(q.question.qtype) || !w.Put16(q.question.qclass)) {
    return 0;
  }
  auto put = [&](const dns::RR& rr, uint16_t& count) {
    const size_t before = w.size(), mark = comp.Mark();
    if (!PutRR(w, comp, rr)) {
      w.Reset(before);
      comp.Restore(mark);
      tc = true;
      return false;
    }
    ++count;
    return true;
  };
  for (const zones::Record* r : a.records) {
    const uint32_t ttl = std::min(r->ttl, a.ttl_cap);
    if (!put(dns::RR{qname, r->type, dns::kClassIN, ttl, r->rdata}, an)) return w.size();
  }
  if (a.extra && !put(*a.extra, an)) return w.size();
  if (a.authority) put(*a.authority, ns);
  return w.size();
}

}  // namespace

Encoded Encode(const Answer& a, const dns::Query& q, std::span<uint8_t> out) {
  const edns::Reply& r = a.reply;
  const size_t cap = std::min(out.size(), dns::kMaxTcpMessage);
  // The OPT record, its length with the carried options; each option and the record's
  // data must fit their 16-bit lengths.
  const bool opt = r.HasOpt();
  const size_t opt_data = r.carried_bytes + r.carried_nsid * (4 + r.nsid.size());
  const size_t opt_len = opt ? dns::kOptHeaderLength + opt_data : 0;
  const bool opt_fits = opt_data <= 0xFFFF && (r.carried_nsid == 0 || r.nsid.size() <= 0xFFFF);
  if (cap < dns::kHeaderLength + opt_len) return {0, "message buffer too small"};
  // Room for the OPT record is kept aside while the sections are written.
  const size_t room = cap - opt_len;
  uint8_t* const p = out.data();
  size_t n = dns::kHeaderLength;
  uint16_t an = 0, ns = 0;
  // A slipped reply (rate limiting) is the header, the question and the OPT record, with TC.
  const bool slipped = a.rate_limited == RateLimited::kSlip;
  bool tc = slipped;
  if (r.question && !slipped && (a.extra || a.authority)) {
    n = PutSectionsCompressed(a, q, p, room, an, ns, tc);
    if (n == 0) return {0, "question does not fit in the message"};
  } else if (r.question) {
    // The usual answer: each record's owner is the question name, written as a pointer
    // to it (the root name as itself), so no compression table is needed.
    const dns::WireName qname = q.question.name;
    if (room - n < qname.size() + 4) return {0, "question does not fit in the message"};
    copyBytes(p + n, qname.data(), qname.size());
    uint8_t* at = Put16(p + n + qname.size(), q.question.qtype);
    at = Put16(at, q.question.qclass);
    n += qname.size() + 4;
    const bool root_owner = qname.size() == 1;
    const auto records = slipped ? std::span<const zones::Record* const>() : a.records;
    n = a.ttl_cap == kNoTtlCap
            ? PutRecords<false>(records, p, n, room, root_owner, a.ttl_cap, an, tc)
            : PutRecords<true>(records, p, n, room, root_owner, a.ttl_cap, an, tc);
  }
  if (opt) {
    if (!opt_fits) return {0, "OPT record does not fit in the message"};
    uint8_t* at = dns::WriteOptHeader(p + n, r.udp_size, r.rcode, 0, r.flags,
                                      static_cast<uint16_t>(opt_len - dns::kOptHeaderLength));
    // The request's options were read as Unpack reads them: a client subnet's payload is
    // already its family, prefixes and address cut to the source prefix, so it goes back
    // as it came but for the scope.
    if (r.carry_options) {
      edns::SupportedOptions(q.options).ForEach([&at, &r](const dns::EdnsOption& o) {
        if (o.code == dns::kOptionNSID) {
          at = dns::WriteOptionHeader(at, o.code, r.nsid.size());
          copyBytes(at, reinterpret_cast<const uint8_t*>(r.nsid.data()), r.nsid.size());
          at += r.nsid.size();
          return;
        }
        at = dns::WriteOptionHeader(at, o.code, o.data.size());
        copyBytes(at, o.data.data(), o.data.size());
        if (o.code == dns::kOptionClientSubnet && r.subnet_scope >= 0) {
          at[3] = static_cast<uint8_t>(r.subnet_scope);
        }
        at += o.data.size();
      });
    }
    n += opt_len;
  }
  p[0] = static_cast<uint8_t>(r.id >> 8);
  p[1] = static_cast<uint8_t>(r.id);
  p[2] = static_cast<uint8_t>(0x80 | ((r.opcode & 0x0F) << 3) | (r.aa ? 0x04 : 0) |
                              (tc ? 0x02 : 0) | (r.rd ? 0x01 : 0));
  p[3] = static_cast<uint8_t>((r.cd ? 0x10 : 0) | (r.rcode & 0x0F));
  Put16(p + 4, r.question ? 1 : 0);
  Put16(p + 6, an);
  Put16(p + 8, ns);
  Put16(p + 10, opt ? 1 : 0);
  return {n, nullptr};
}

void AnswerMessage(const Answer& a, const dns::Query& q, dns::Message& out) {
  const edns::Reply& r = a.reply;
  out.header = dns::Header{};
  out.header.id = r.id;
  out.header.opcode = r.opcode;
  out.header.qr = true;
  out.header.aa = r.aa;
  out.header.rd = r.rd;
  out.header.cd = r.cd;
  out.header.rcode = r.rcode;
  const bool slipped = a.rate_limited == RateLimited::kSlip;
  out.header.tc = slipped;
  out.edns = dns::Edns{};
  out.edns.udp_size = r.udp_size;
  out.edns.flags = r.flags;
  out.question.clear();
  out.answer.clear();
  out.authority.clear();
  out.additional.clear();
  out.options.clear();
  out.raw = {};
  if (r.question) out.question.push_back(q.question);
  if (!slipped) {
    for (const zones::Record* rec : a.records) {
      out.answer.push_back(dns::RR{q.question.name, rec->type, dns::kClassIN,
                                   std::min(rec->ttl, a.ttl_cap), rec->rdata});
    }
    if (a.extra) out.answer.push_back(*a.extra);
    if (a.authority) out.authority.push_back(*a.authority);
  }
  if (!r.carry_options) return;
  for (const dns::EdnsOption& o : edns::SupportedOptions(q.options)) {
    out.options.push_back(Carried(o, r));
  }
}

}  // namespace server
