#include "server/request.h"

#include <cstring>

namespace server {

namespace {

constexpr uint16_t kFlagQR = 0x8000;
constexpr uint16_t kFlagAA = 0x0400;
constexpr uint16_t kFlagTC = 0x0200;
constexpr uint16_t kFlagRD = 0x0100;
constexpr uint16_t kFlagRA = 0x0080;
constexpr uint16_t kFlagZ = 0x0040;
constexpr uint16_t kFlagAD = 0x0020;
constexpr uint16_t kFlagCD = 0x0010;

// A compression loop or a chain this long is not a name.
constexpr int kMaxPointerHops = 64;

using dns::Get16;

// Copies `n` bytes from `src` to `name` and, lower-cased, to `lower`, eight at a time.
// `src` has at least `avail` readable bytes (avail >= n); both outputs take writes up to
// the next multiple of 8 past n. The label length bytes go through the lowering too:
// they are at most 63 and so never in 'A'..'Z'.
void CopyLowered(const uint8_t* src, size_t n, size_t avail, uint8_t* name, uint8_t* lower) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = 0;
    if (avail - i >= 8) {
      std::memcpy(&x, src + i, 8);
    } else {  // the message ends within this word
      uint8_t last[8] = {};
      for (size_t j = 0; j < avail - i; ++j) last[j] = src[i + j];
      std::memcpy(&x, last, 8);
    }
    std::memcpy(name + i, &x, 8);
    // Per byte: 0x80 where the byte is 'A'..'Z' (its top bit clear, its low seven bits
    // at least 'A' and at most 'Z'), moved down to 0x20 and or-ed in.
    const uint64_t low7 = x & ~kHigh;
    const uint64_t ge_a = low7 + kOnes * (0x80 - 'A');
    const uint64_t gt_z = low7 + kOnes * (0x7F - 'Z');
    const uint64_t upper = ge_a & ~gt_z & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(lower + i, &x, 8);
  }
}

// Reads the name at `off`, writing it (case kept) to `name` and lower-cased to `lower`
// (each of Request::kNameBufBytes). Returns the offset right after the name where it is
// written in the message (after the first compression pointer), or 0 when the name is
// malformed.
size_t ReadName(dns::Bytes wire, size_t off, uint8_t* name, uint8_t* lower, size_t& name_len) {
  // The usual name, written out without compression: its extent is found label by
  // label, then it is copied and lower-cased a word at a time. Anything else takes the
  // loop below.
  {
    size_t pos = off;
    while (pos < wire.size() && wire[pos] != 0 && (wire[pos] & 0xC0) == 0) {
      pos += 1u + wire[pos];
    }
    const size_t n = pos + 1 - off;
    if (pos < wire.size() && wire[pos] == 0 && n <= dns::kMaxNameLength) {
      CopyLowered(wire.data() + off, n, wire.size() - off, name, lower);
      name_len = n;
      return pos + 1;
    }
  }
  size_t end = 0;
  size_t n = 0;
  int hops = 0;
  for (;;) {
    if (off >= wire.size()) return 0;
    uint8_t len = wire[off];
    if (len == 0) {
      if (n + 1 > dns::kMaxNameLength) return 0;
      name[n] = 0;
      lower[n] = 0;
      ++n;
      if (end == 0) end = off + 1;
      name_len = n;
      return end;
    }
    if ((len & 0xC0) == 0xC0) {
      if (off + 1 >= wire.size()) return 0;
      size_t target = static_cast<size_t>((len & 0x3F) << 8 | wire[off + 1]);
      if (end == 0) end = off + 2;
      // Pointers go backwards only, so a chain always ends.
      if (target >= off || ++hops > kMaxPointerHops) return 0;
      off = target;
      continue;
    }
    if ((len & 0xC0) != 0) return 0;  // extended label types are not names
    if (off + 1 + len > wire.size() || n + 1 + len + 1 > dns::kMaxNameLength) return 0;
    name[n] = len;
    lower[n] = len;
    ++n;
    for (size_t i = 0; i < len; ++i) {
      uint8_t c = wire[off + 1 + i];
      name[n] = c;
      lower[n] = (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c | 0x20) : c;
      ++n;
    }
    off += 1 + len;
  }
}

// Skips the name at `off`; returns the offset after it, or 0 when malformed.
size_t SkipName(dns::Bytes wire, size_t off) {
  for (;;) {
    if (off >= wire.size()) return 0;
    uint8_t len = wire[off];
    if (len == 0) return off + 1;
    if ((len & 0xC0) == 0xC0) return off + 2 <= wire.size() ? off + 2 : 0;
    if ((len & 0xC0) != 0) return 0;
    off += 1 + len;
  }
}

// Finds the OPT record among the records after the question; fills `edns` from it.
void FindEdns(dns::Bytes wire, size_t off, const dns::Counts& counts, dns::Edns& edns) {
  size_t total = static_cast<size_t>(counts.an) + counts.ns + counts.ar;
  size_t first_additional = static_cast<size_t>(counts.an) + counts.ns;
  for (size_t i = 0; i < total; ++i) {
    size_t name_start = off;
    off = SkipName(wire, off);
    if (off == 0 || off + 10 > wire.size()) return;
    const uint8_t* p = wire.data() + off;
    uint16_t type = Get16(p);
    uint16_t rdlen = Get16(p + 8);
    if (i >= first_additional && type == dns::kTypeOPT && wire[name_start] == 0) {
      edns.udp_size = Get16(p + 2);
      // The TTL field: extended rcode, version, flags.
      edns.version = p[5];
      edns.flags = Get16(p + 6);
      // RFC 6891: an OPT record advertising less than 512 means 512.
      if (edns.udp_size < dns::kMinUdpSize) edns.udp_size = dns::kMinUdpSize;
      return;
    }
    off += 10 + rdlen;
    if (off > wire.size()) return;
  }
}

}  // namespace

Verdict ParseRequest(dns::Bytes wire, Request& req) {
  req.raw = wire;
  req.edns = dns::Edns{};
  if (wire.size() < dns::kHeaderLength) return Verdict::kDrop;
  const uint8_t* p = wire.data();
  uint16_t flags = Get16(p + 2);
  dns::Header& h = req.header;
  h.id = Get16(p);
  h.qr = (flags & kFlagQR) != 0;
  h.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  h.aa = (flags & kFlagAA) != 0;
  h.tc = (flags & kFlagTC) != 0;
  h.rd = (flags & kFlagRD) != 0;
  h.ra = (flags & kFlagRA) != 0;
  h.z = (flags & kFlagZ) != 0;
  h.ad = (flags & kFlagAD) != 0;
  h.cd = (flags & kFlagCD) != 0;
  h.rcode = flags & 0xF;
  req.counts.qd = Get16(p + 4);
  req.counts.an = Get16(p + 6);
  req.counts.ns = Get16(p + 8);
  req.counts.ar = Get16(p + 10);
  req.question = dns::Question{};
  req.lower_name = {};
  if (h.qr) return Verdict::kDrop;
  if (h.opcode != dns::kOpcodeQuery && h.opcode != dns::kOpcodeNotify) return Verdict::kNotImp;
  if (req.counts.qd != 1) return Verdict::kFormErr;
  size_t name_len = 0;
  size_t off =
      ReadName(wire, dns::kHeaderLength, req.name_buf.data(), req.lower_buf.data(), name_len);
  if (off == 0 || off + 4 > wire.size()) return Verdict::kFormErr;
  req.question.name = dns::WireName(req.name_buf.data(), name_len);
  req.question.qtype = Get16(p + off);
  req.question.qclass = Get16(p + off + 2);
  req.lower_name = dns::WireName(req.lower_buf.data(), name_len);
  if (req.counts.ar != 0) FindEdns(wire, off + 4, req.counts, req.edns);
  return Verdict::kServe;
}

void MakeHeaderReply(const dns::Header& request, uint16_t rcode, dns::Message& reply) {
  reply.header = dns::Header{};
  reply.header.id = request.id;
  reply.header.opcode = request.opcode;
  reply.header.qr = true;
  if (request.opcode == dns::kOpcodeQuery) {
    reply.header.rd = request.rd;
    reply.header.cd = request.cd;
  }
  reply.header.rcode = rcode;
}

void MakeReply(const Request& req, uint16_t rcode, dns::Message& reply) {
  MakeHeaderReply(req.header, rcode, reply);
  if (req.header.opcode == dns::kOpcodeQuery) reply.edns.set_do(req.edns.do_bit());
  reply.question.assign(1, req.question);
}

void ServeMessage(dns::Bytes wire, Request& req, base::Arena& arena, ResponseWriter& w,
                  Handler& handler) {
  req.arena = &arena;
  Verdict v = ParseRequest(wire, req);
  switch (v) {
    case Verdict::kDrop:
      return;
    case Verdict::kFormErr:
    case Verdict::kNotImp: {
      dns::Message reply(&arena);
      MakeHeaderReply(req.header, v == Verdict::kFormErr ? dns::kRcodeFormErr : dns::kRcodeNotImp,
                      reply);
      (void)w.WriteMsg(reply);
      break;
    }
    case Verdict::kServe:
      handler.ServeDNS(w, req);
      break;
  }
  arena.Reset();
}

}  // namespace server
