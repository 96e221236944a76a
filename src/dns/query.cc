#include "dns/query.h"

#include <algorithm>
#include <cstring>

namespace dns {

namespace {

// A compression loop or a chain this long is not a name.
constexpr int kMaxPointerHops = 64;
// An OPT record without its data: a one-byte owner, type, class, TTL, RDLENGTH.
constexpr size_t kOptHeaderBytes = 11;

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
// (each of Query::kNameBufBytes). Returns the offset right after the name where it is
// written in the message (after the first compression pointer), or 0 when the name is
// malformed.
size_t ReadName(Bytes wire, size_t off, uint8_t* name, uint8_t* lower, size_t& name_len,
                bool& compressed, uint8_t* starts, uint8_t& labels) {
  compressed = false;
  labels = 0;
  // The usual name, written out without compression: its extent is found label by
  // label, then it is copied and lower-cased a word at a time. Anything else takes the
  // loop below.
  {
    size_t pos = off;
    while (pos < wire.size() && wire[pos] != 0 && (wire[pos] & 0xC0) == 0 &&
           pos - off < kMaxNameLength) {
      starts[labels++] = static_cast<uint8_t>(pos - off);
      pos += 1u + wire[pos];
    }
    const size_t n = pos + 1 - off;
    if (pos < wire.size() && wire[pos] == 0 && n <= kMaxNameLength) {
      CopyLowered(wire.data() + off, n, wire.size() - off, name, lower);
      name_len = n;
      return pos + 1;
    }
  }
  labels = 0;
  size_t end = 0;
  size_t n = 0;
  int hops = 0;
  for (;;) {
    if (off >= wire.size()) return 0;
    uint8_t len = wire[off];
    if (len == 0) {
      if (n + 1 > kMaxNameLength) return 0;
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
      compressed = true;
      // Pointers go backwards only, so a chain always ends.
      if (target >= off || ++hops > kMaxPointerHops) return 0;
      off = target;
      continue;
    }
    if ((len & 0xC0) != 0) return 0;  // extended label types are not names
    if (off + 1 + len > wire.size() || n + 1 + len + 1 > kMaxNameLength) return 0;
    starts[labels++] = static_cast<uint8_t>(n);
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
size_t SkipName(Bytes wire, size_t off) {
  for (;;) {
    if (off >= wire.size()) return 0;
    uint8_t len = wire[off];
    if (len == 0) return off + 1;
    if ((len & 0xC0) == 0xC0) return off + 2 <= wire.size() ? off + 2 : 0;
    if ((len & 0xC0) != 0) return 0;
    off += 1 + len;
  }
}

// The EDNS fields of a message whose records do not parse: the first OPT record of the
// additional section whose owner is written as the one-byte root name, found by
// skipping names and record data without checking them.
void FindEdnsLeniently(Bytes wire, size_t off, const Counts& counts, Edns& edns) {
  const size_t total = static_cast<size_t>(counts.an) + counts.ns + counts.ar;
  const size_t first_additional = static_cast<size_t>(counts.an) + counts.ns;
  for (size_t i = 0; i < total; ++i) {
    const size_t name_start = off;
    off = SkipName(wire, off);
    if (off == 0 || off + 10 > wire.size()) return;
    const uint8_t* p = wire.data() + off;
    const uint16_t type = Get16(p);
    const uint16_t rdlen = Get16(p + 8);
    if (i >= first_additional && type == kTypeOPT && wire[name_start] == 0) {
      // RFC 6891: an OPT record advertising less than 512 means 512.
      edns.udp_size = std::max<uint16_t>(Get16(p + 2), kMinUdpSize);
      edns.version = p[5];  // the TTL field: extended rcode, version, flags
      edns.flags = Get16(p + 6);
      return;
    }
    off += 10 + rdlen;
    if (off > wire.size()) return;
  }
}

// Makes `data` (an OPT record's data) the query's options, reading the first ones into
// q.read_options. False, leaving the options unset, when an option does not read as
// Unpack reads it.
bool ReadOptions(Query& q, Bytes data) {
  size_t n = 0;
  size_t rest = data.size();
  size_t pos = 0;
  Query::OptionFacts facts;
  ClientSubnet spare;  // the fields of a client subnet past the options kept, to check them
  while (pos < data.size()) {
    if (data.size() - pos < 4) return false;
    const size_t len = Get16(&data[pos + 2]);
    if (data.size() - pos - 4 < len) return false;
    const uint16_t code = Get16(&data[pos]);
    const Bytes payload = data.subspan(pos + 4, len);
    const bool kept = n < q.read_options.size();
    if (!kept && rest == data.size()) rest = pos;
    ClientSubnet* subnet = &spare;
    if (kept) {
      EdnsOption& o = q.read_options[n];
      o.code = code;
      o.data = payload;
      subnet = &o.subnet;
    }
    switch (code) {
      case kOptionClientSubnet:
        if (UnpackClientSubnet(payload, *subnet)) return false;
        ++facts.subnets;
        facts.last_subnet = kept ? static_cast<int>(n) : -1;
        facts.subnet_and_cookie_bytes += 4 + len;
        break;
      case kOptionCookie:
        if (!CookieLengthValid(len)) return false;
        facts.subnet_and_cookie_bytes += 4 + len;
        break;
      case kOptionNSID:
        ++facts.nsids;
        break;
      default:
        break;
    }
    if (kept) ++n;
    pos += 4 + len;
  }
  q.options =
      OptionList(std::span<const EdnsOption>(q.read_options.data(), n), data.subspan(rest), data);
  q.option_facts = facts;
  return true;
}

// The usual records after the question: nothing but an OPT record in the additional
// section, owned by the root name written as one byte, whose options all read. Reads it
// into `q` and returns true; false, leaving `q` alone, for anything else (which the
// general check then reads, to the same result or to its error).
bool ReadUsualOpt(Query& q) {
  const Counts& c = q.counts;
  if (c.an != 0 || c.ns != 0 || c.ar != 1) return false;
  const Bytes wire = q.raw;
  const size_t off = q.question_end;
  if (wire.size() - off < kOptHeaderBytes || wire[off] != 0 || Get16(&wire[off + 1]) != kTypeOPT) {
    return false;
  }
  const uint8_t* p = wire.data() + off;
  const size_t rdlen = Get16(p + 9);
  if (wire.size() - off - kOptHeaderBytes < rdlen) return false;
  if (!ReadOptions(q, wire.subspan(off + kOptHeaderBytes, rdlen))) return false;
  // RFC 6891: an OPT record advertising less than 512 means 512.
  q.edns.udp_size = std::max<uint16_t>(Get16(p + 3), kMinUdpSize);
  q.header.rcode = static_cast<uint16_t>((p[5] << 4) | (q.header.rcode & 0x0F));
  q.edns.version = p[6];
  q.edns.flags = Get16(p + 7);
  return true;
}

bool ReadQueryHeader(Bytes wire, Query& q) {
  // Only what the later stages may leave unset is reset here; they set the rest.
  q.raw = wire;
  q.edns = Edns{};
  q.options = OptionList();
  q.option_facts = Query::OptionFacts{};
  if (q.error) q.error = base::Error();
  if (wire.size() < kHeaderLength) {
    q.header = Header{};
    q.counts = Counts{};
    return false;
  }
  ReadHeader(wire.data(), q.header, q.counts);
  return true;
}

bool ReadQueryQuestion(Query& q) {
  const Bytes wire = q.raw;
  q.question = Question{};
  q.lower_name = {};
  q.question_end = 0;
  size_t name_len = 0;
  const size_t off = ReadName(wire, kHeaderLength, q.name_buf.data(), q.lower_buf.data(), name_len,
                              q.question_compressed, q.label_starts.data(), q.label_count);
  if (off == 0 || off + 4 > wire.size()) {
    q.label_count = 0;
    return false;
  }
  q.question.name = WireName(q.name_buf.data(), name_len);
  q.question.qtype = Get16(wire.data() + off);
  q.question.qclass = Get16(wire.data() + off + 2);
  q.lower_name = WireName(q.lower_buf.data(), name_len);
  q.question_end = off + 4;
  return true;
}

void ReadQueryRecords(Query& q) {
  const Bytes wire = q.raw;
  const Counts& c = q.counts;
  if (c.an == 0 && c.ns == 0 && c.ar == 0 && !q.question_compressed) return;  // nothing more
  // In Unpack's order: the counts, then the question (whose name Unpack reads by a
  // stricter rule than stage 2 when it is compressed), then the records.
  if (LeastMessageSize(c) > wire.size()) {
    q.error = base::Error::New("section counts exceed the message");
  } else if (q.question_compressed) {
    if (auto err = CheckName(wire, kHeaderLength)) {
      q.error = base::Wrapf(err, "question 1: {}", err.Message());
    }
  }
  if (!q.error && (c.an != 0 || c.ns != 0 || c.ar != 0) && !ReadUsualOpt(q)) {
    Bytes options;
    q.error = CheckRecords(wire, q.question_end, c, q.header, q.edns, options);
    if (!q.error) (void)ReadOptions(q, options);  // they read: CheckRecords checked them
  }
  if (q.error) {
    q.header.rcode &= 0x0F;  // no extended bits from an OPT record that did not count
    q.edns = Edns{};
    q.options = OptionList();
    q.option_facts = Query::OptionFacts{};
    if (c.ar != 0) FindEdnsLeniently(wire, q.question_end, c, q.edns);
  }
}

// The EDNS fields of a message that is not served (so that its error reply carries an
// OPT record): the questions skipped, then the first OPT record found leniently.
QueryVerdict WithEdnsFound(Query& q, QueryVerdict v) {
  const Bytes wire = q.raw;
  size_t off = kHeaderLength;
  for (uint16_t i = 0; i < q.counts.qd; ++i) {
    off = SkipName(wire, off);
    if (off == 0 || off + 4 > wire.size()) return v;
    off += 4;
  }
  if (q.counts.ar != 0) FindEdnsLeniently(wire, off, q.counts, q.edns);
  return v;
}

}  // namespace

QueryVerdict ReadQuery(Bytes wire, Query& q) {
  if (!ReadQueryHeader(wire, q) || q.header.qr) return QueryVerdict::kDrop;
  if (q.header.opcode != kOpcodeQuery && q.header.opcode != kOpcodeNotify) {
    return WithEdnsFound(q, QueryVerdict::kNotImp);
  }
  if (q.counts.qd != 1 || !ReadQueryQuestion(q)) return WithEdnsFound(q, QueryVerdict::kFormErr);
  ReadQueryRecords(q);
  return QueryVerdict::kServe;
}

}  // namespace dns
