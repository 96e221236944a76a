// Wire codec: parsing (Unpack*), writing (Pack), the Message storage.
#include "dns/message.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "base/arena.h"

namespace dns {

// ---------------------------------------------------------------------------------------
// Message storage

struct Message::Chunk {
  Chunk* next;
  size_t size;  // bytes after this header
};

namespace {
// A chunk serves many small names; a rebuilt RDATA can take up to 64 KiB on its own.
constexpr size_t kChunkSize = 1024;
}  // namespace

Message::Message(std::pmr::memory_resource* mr)
    : question(mr),
      answer(mr),
      authority(mr),
      additional(mr),
      options(mr),
      mr_(mr),
      chunk_mr_(mr),
      // typeid, not dynamic_cast: this runs for every message of every query. A class
      // derived from monotonic_buffer_resource is not recognised, which only costs
      // FreeChunks its (no-op) deallocations.
      arena_(typeid(*mr) == typeid(base::Arena) ||
             typeid(*mr) == typeid(std::pmr::monotonic_buffer_resource)) {}

Message::~Message() { FreeChunks(); }

Message::Message(Message&& other) noexcept
    : header(other.header),
      edns(other.edns),
      question(std::move(other.question)),
      answer(std::move(other.answer)),
      authority(std::move(other.authority)),
      additional(std::move(other.additional)),
      options(std::move(other.options)),
      raw(other.raw),
      mr_(other.mr_),
      chunk_mr_(other.chunk_mr_),
      arena_(other.arena_),
      chunks_(other.chunks_),
      free_(other.free_),
      free_size_(other.free_size_) {
  other.chunks_ = nullptr;
  other.free_ = nullptr;
  other.free_size_ = 0;
}

Message& Message::operator=(Message&& other) noexcept {
  if (this == &other) return *this;
  // With different resources the sections are copied element-wise; their spans keep
  // pointing into the storage taken over here, which stays with the resource that made it.
  header = other.header;
  edns = other.edns;
  question = std::move(other.question);
  answer = std::move(other.answer);
  authority = std::move(other.authority);
  additional = std::move(other.additional);
  options = std::move(other.options);
  raw = other.raw;
  FreeChunks();
  chunk_mr_ = other.chunk_mr_;
  arena_ = other.arena_;
  chunks_ = other.chunks_;
  free_ = other.free_;
  free_size_ = other.free_size_;
  other.chunks_ = nullptr;
  other.free_ = nullptr;
  other.free_size_ = 0;
  return *this;
}

void Message::FreeChunks() {
  if (arena_) return;
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    chunk_mr_->deallocate(chunks_, sizeof(Chunk) + chunks_->size, alignof(Chunk));
    chunks_ = next;
  }
  free_ = nullptr;
  free_size_ = 0;
}

uint8_t* Message::Allocate(size_t n) {
  if (n == 0) n = 1;
  if (arena_) return static_cast<uint8_t*>(chunk_mr_->allocate(n, 1));
  if (n > free_size_) {
    size_t size = std::max(n, kChunkSize);
    void* p = chunk_mr_->allocate(sizeof(Chunk) + size, alignof(Chunk));
    Chunk* c = static_cast<Chunk*>(p);
    c->next = chunks_;
    c->size = size;
    chunks_ = c;
    free_ = reinterpret_cast<uint8_t*>(c + 1);
    free_size_ = size;
  }
  uint8_t* p = free_;
  free_ += n;
  free_size_ -= n;
  return p;
}

// ---------------------------------------------------------------------------------------
// Parsing

namespace {

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void ReadHeaderFields(const uint8_t* p, Header& h, Counts& c) {
  h.id = Get16(p);
  uint8_t b2 = p[2], b3 = p[3];
  h.qr = (b2 & 0x80) != 0;
  h.opcode = (b2 >> 3) & 0x0F;
  h.aa = (b2 & 0x04) != 0;
  h.tc = (b2 & 0x02) != 0;
  h.rd = (b2 & 0x01) != 0;
  h.ra = (b3 & 0x80) != 0;
  h.z = (b3 & 0x40) != 0;
  h.ad = (b3 & 0x20) != 0;
  h.cd = (b3 & 0x10) != 0;
  h.rcode = b3 & 0x0F;
  c.qd = Get16(p + 4);
  c.an = Get16(p + 6);
  c.ns = Get16(p + 8);
  c.ar = Get16(p + 10);
}

// Reads the name at `off` (following compression pointers) into `out`, which holds 255
// bytes; `off` moves past the name as it sits in the message.
base::Error ReadName(Bytes wire, size_t& off, uint8_t* out, size_t& out_len, bool& compressed) {
  size_t pos = off;
  // Start of the run of labels being read; a pointer must point strictly before it, so
  // every jump goes backwards and reading ends after at most len(wire) jumps.
  size_t run_start = off;
  bool jumped = false;
  size_t n = 0;
  compressed = false;
  for (;;) {
    if (pos >= wire.size()) return base::Error::New("name runs past the end of the message");
    uint8_t len = wire[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= wire.size()) {
        return base::Error::New("compression pointer runs past the end of the message");
      }
      size_t target = static_cast<size_t>(Get16(&wire[pos]) & 0x3FFF);
      if (target >= run_start) return base::Error::New("compression pointer does not point back");
      if (!jumped) off = pos + 2;
      jumped = true;
      compressed = true;
      pos = target;
      run_start = target;
      continue;
    }
    if ((len & 0xC0) != 0) return base::Errorf("unsupported label type 0x{:02x}", len & 0xC0);
    if (n + 1 + len > kMaxNameLength) return base::Error::New("name longer than 255 bytes");
    if (pos + 1 + len > wire.size())
      return base::Error::New("label runs past the end of the message");
    std::memcpy(out + n, &wire[pos], 1 + len);
    n += 1 + len;
    pos += 1 + len;
    if (len == 0) break;
  }
  if (!jumped) off = pos;
  out_len = n;
  return {};
}

// Reads a name at `off` into message storage (or a view of `wire` when uncompressed).
base::Error ReadNameInto(Bytes wire, size_t& off, Message& msg, WireName& name) {
  // Most names arrive uncompressed: they are checked where they lie and viewed, with no
  // copy. Anything else (a pointer, a bad label) takes the full path below, which also
  // gives the error.
  {
    size_t pos = off;
    for (;;) {
      if (pos >= wire.size()) break;
      const uint8_t len = wire[pos];
      if ((len & 0xC0) != 0 || pos - off + 1 + len > kMaxNameLength || pos + 1 + len > wire.size())
        break;
      pos += 1u + len;
      if (len == 0) {
        name = wire.subspan(off, pos - off);
        off = pos;
        return {};
      }
    }
  }
  uint8_t buf[kMaxNameLength];
  size_t start = off, len = 0;
  bool compressed = false;
  if (auto err = ReadName(wire, off, buf, len, compressed)) return err;
  if (!compressed) {
    name = wire.subspan(start, len);
    return {};
  }
  uint8_t* p = msg.Allocate(len);
  std::memcpy(p, buf, len);
  name = WireName(p, len);
  return {};
}

// Builds RDATA from fixed fields and names found in the received RDATA.
// `shape` lists the parts in order: 'N' a name, a digit d a run of d fixed bytes.
base::Error RebuildRdata(Bytes wire, size_t off, size_t rdlen, std::string_view shape, Message& msg,
                         Bytes& rdata) {
  size_t end = off + rdlen;
  uint8_t buf[2 * kMaxNameLength + 20];
  size_t n = 0;
  size_t pos = off;
  for (char c : shape) {
    if (c == 'N') {
      size_t len = 0;
      bool compressed = false;
      if (auto err = ReadName(wire, pos, buf + n, len, compressed)) return err;
      n += len;
      if (pos > end) return base::Error::New("name runs past the record data");
    } else {
      size_t k = static_cast<size_t>(c - '0');
      if (pos + k > end) return base::Error::New("record data too short");
      std::memcpy(buf + n, &wire[pos], k);
      n += k;
      pos += k;
    }
  }
  if (pos != end) return base::Error::New("record data longer than its fields");
  uint8_t* p = msg.Allocate(n);
  std::memcpy(p, buf, n);
  rdata = Bytes(p, n);
  return {};
}

base::Error CheckCharacterStrings(Bytes rdata) {
  size_t pos = 0;
  while (pos < rdata.size()) {
    pos += 1 + rdata[pos];
    if (pos > rdata.size()) return base::Error::New("character string runs past the record data");
  }
  return {};
}

base::Error ReadRdata(Bytes wire, size_t off, RR& rr, size_t rdlen, Message& msg) {
  Bytes raw = wire.subspan(off, rdlen);
  switch (rr.type) {
    case kTypeA:
      if (rdlen != 4) return base::Errorf("A record data of {} bytes", rdlen);
      break;
    case kTypeAAAA:
      if (rdlen != 16) return base::Errorf("AAAA record data of {} bytes", rdlen);
      break;
    case kTypeNS:
    case kTypeMF:
    case kTypeCNAME:
    case kTypePTR:
      return RebuildRdata(wire, off, rdlen, "N", msg, rr.rdata);
    case kTypeMX:
      return RebuildRdata(wire, off, rdlen, "2N", msg, rr.rdata);
    case kTypeSRV:
      return RebuildRdata(wire, off, rdlen, "6N", msg, rr.rdata);
    case kTypeSOA:
      return RebuildRdata(wire, off, rdlen,
                          "NN88"
                          "4",
                          msg, rr.rdata);
    case kTypeTXT:
    case kTypeSPF:
      if (auto err = CheckCharacterStrings(raw)) return err;
      break;
    default:
      break;
  }
  rr.rdata = raw;
  return {};
}

}  // namespace

base::Error UnpackClientSubnet(Bytes data, ClientSubnet& s) {
  if (data.size() < 4) return base::Error::New("client subnet option shorter than 4 bytes");
  s.family = Get16(data.data());
  s.source_prefix = data[2];
  s.scope_prefix = data[3];
  size_t bits;
  if (s.family == 1) {
    bits = 32;
  } else if (s.family == 2) {
    bits = 128;
  } else {
    return base::Errorf("client subnet family {} unknown", s.family);
  }
  if (s.source_prefix > bits || s.scope_prefix > bits) {
    return base::Error::New("client subnet prefix longer than the address");
  }
  size_t octets = (s.source_prefix + 7u) / 8u;
  if (data.size() - 4 != octets) {
    return base::Errorf("client subnet address of {} bytes for a /{} prefix", data.size() - 4,
                        s.source_prefix);
  }
  s.address = {};
  std::memcpy(s.address.data(), data.data() + 4, octets);
  if (s.source_prefix % 8 != 0) {
    uint8_t mask = static_cast<uint8_t>(0xFF >> (s.source_prefix % 8));
    if ((s.address[octets - 1] & mask) != 0) {
      return base::Error::New("client subnet address has bits set past the source prefix");
    }
  }
  return {};
}

namespace {

base::Error ReadOpt(const RR& rr, Message& msg) {
  if (msg.edns.udp_size != 0) return base::Error::New("more than one OPT record");
  if (rr.name.size() != 1) return base::Error::New("OPT record not owned by the root");
  // Payload sizes below 512 count as 512 (RFC 6891 section 6.2.3).
  msg.edns.udp_size = std::max<uint16_t>(rr.rrclass, kMinUdpSize);
  msg.header.rcode = static_cast<uint16_t>(((rr.ttl >> 24) << 4) | (msg.header.rcode & 0x0F));
  msg.edns.version = static_cast<uint8_t>(rr.ttl >> 16);
  msg.edns.flags = static_cast<uint16_t>(rr.ttl);
  Bytes d = rr.rdata;
  size_t pos = 0;
  while (pos < d.size()) {
    if (pos + 4 > d.size()) return base::Error::New("EDNS option header runs past the OPT data");
    EdnsOption opt;
    opt.code = Get16(&d[pos]);
    size_t len = Get16(&d[pos + 2]);
    pos += 4;
    if (pos + len > d.size()) return base::Error::New("EDNS option runs past the OPT data");
    opt.data = d.subspan(pos, len);
    pos += len;
    if (opt.code == kOptionClientSubnet) {
      if (auto err = UnpackClientSubnet(opt.data, opt.subnet)) return err;
    }
    msg.options.push_back(opt);
  }
  return {};
}

base::Error ReadRR(Bytes wire, size_t& off, Message& msg, RR& rr) {
  if (auto err = ReadNameInto(wire, off, msg, rr.name)) return err;
  if (off + 10 > wire.size())
    return base::Error::New("record header runs past the end of the message");
  rr.type = Get16(&wire[off]);
  rr.rrclass = Get16(&wire[off + 2]);
  rr.ttl = Get32(&wire[off + 4]);
  size_t rdlen = Get16(&wire[off + 8]);
  off += 10;
  if (off + rdlen > wire.size())
    return base::Error::New("record data runs past the end of the message");
  if (auto err = ReadRdata(wire, off, rr, rdlen, msg)) return err;
  off += rdlen;
  return {};
}

base::Error ReadSection(Bytes wire, size_t& off, uint16_t count, std::pmr::vector<RR>& out,
                        Message& msg, const char* section, bool additional) {
  for (uint16_t i = 0; i < count; ++i) {
    RR rr;
    if (auto err = ReadRR(wire, off, msg, rr)) {
      return base::Wrapf(err, "{} record {}: {}", section, i + 1, err.Message());
    }
    if (rr.type == kTypeOPT) {
      if (!additional) return base::Errorf("OPT record in the {} section", section);
      if (auto err = ReadOpt(rr, msg)) return err;
      continue;
    }
    out.push_back(rr);
  }
  return {};
}

}  // namespace

base::Error UnpackHeader(Bytes wire, Header& header, Counts& counts) {
  if (wire.size() < kHeaderLength) return base::Error::New("message shorter than its header");
  ReadHeaderFields(wire.data(), header, counts);
  return {};
}

base::Error UnpackQuestion(Bytes wire, Question& question,
                           std::array<uint8_t, kMaxNameLength>& name_buf) {
  Header h;
  Counts c;
  if (auto err = UnpackHeader(wire, h, c)) return err;
  if (c.qd == 0) return base::Error::New("no question");
  size_t off = kHeaderLength, len = 0;
  bool compressed = false;
  if (auto err = ReadName(wire, off, name_buf.data(), len, compressed)) return err;
  if (off + 4 > wire.size()) return base::Error::New("question runs past the end of the message");
  question.name = WireName(name_buf.data(), len);
  question.qtype = Get16(&wire[off]);
  question.qclass = Get16(&wire[off + 2]);
  return {};
}

base::Error Unpack(Bytes wire, Message& out) {
  out.question.clear();
  out.answer.clear();
  out.authority.clear();
  out.additional.clear();
  out.options.clear();
  out.edns = Edns{};
  out.header = Header{};
  out.raw = wire;
  Counts c;
  if (auto err = UnpackHeader(wire, out.header, c)) return err;
  size_t off = kHeaderLength;
  // Every question takes at least 5 bytes and every record 11: a count that cannot fit
  // is refused before any work (or memory) is spent on it.
  size_t least = size_t{c.qd} * 5 + (size_t{c.an} + c.ns + c.ar) * 11;
  if (least > wire.size() - off) return base::Error::New("section counts exceed the message");
  out.question.reserve(c.qd);
  for (uint16_t i = 0; i < c.qd; ++i) {
    Question q;
    if (auto err = ReadNameInto(wire, off, out, q.name)) {
      return base::Wrapf(err, "question {}: {}", i + 1, err.Message());
    }
    if (off + 4 > wire.size()) return base::Error::New("question runs past the end of the message");
    q.qtype = Get16(&wire[off]);
    q.qclass = Get16(&wire[off + 2]);
    off += 4;
    out.question.push_back(q);
  }
  return UnpackRecords(wire, off, c, out);
}

base::Error UnpackRecords(Bytes wire, size_t off, const Counts& c, Message& out) {
  if (off > wire.size() || (size_t{c.an} + c.ns + c.ar) * 11 > wire.size() - off)
    return base::Error::New("section counts exceed the message");
  out.answer.reserve(c.an);
  out.authority.reserve(c.ns);
  // Not the additional section: its usual only record is an OPT, which is not kept there.
  if (auto err = ReadSection(wire, off, c.an, out.answer, out, "answer", false)) return err;
  if (auto err = ReadSection(wire, off, c.ns, out.authority, out, "authority", false)) return err;
  if (auto err = ReadSection(wire, off, c.ar, out.additional, out, "additional", true)) return err;
  return {};
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

class Writer {
 public:
  Writer(uint8_t* p, size_t cap) : p_(p), cap_(cap) {}
  size_t size() const { return n_; }
  size_t cap() const { return cap_; }
  void set_cap(size_t cap) { cap_ = cap; }
  void Reset(size_t n) { n_ = n; }
  bool Has(size_t k) const { return cap_ - n_ >= k; }
  bool Put8(uint8_t v) {
    if (!Has(1)) return false;
    p_[n_++] = v;
    return true;
  }
  bool Put16(uint16_t v) {
    if (!Has(2)) return false;
    p_[n_++] = static_cast<uint8_t>(v >> 8);
    p_[n_++] = static_cast<uint8_t>(v);
    return true;
  }
  bool Put32(uint32_t v) {
    return Put16(static_cast<uint16_t>(v >> 16)) && Put16(static_cast<uint16_t>(v));
  }
  bool PutBytes(Bytes b) {
    if (!Has(b.size())) return false;
    if (!b.empty()) std::memcpy(p_ + n_, b.data(), b.size());
    n_ += b.size();
    return true;
  }
  void Set16(size_t at, uint16_t v) {
    p_[at] = static_cast<uint8_t>(v >> 8);
    p_[at + 1] = static_cast<uint8_t>(v);
  }
  const uint8_t* data() const { return p_; }
  uint8_t* at(size_t off) { return p_ + off; }

 private:
  uint8_t* p_;
  size_t cap_;
  size_t n_ = 0;
};

// Offsets of names (and their suffixes) already written, for compression. A fixed table:
// a typical reply has a handful of distinct owner names; when it is full, later names are
// written uncompressed.
class Compressor {
 public:
  // Writes `name`, pointing at the longest suffix that was written before.
  bool WriteName(Writer& w, WireName name) {
    // The labels before the longest suffix written already go out in one copy; each of
    // their suffixes becomes a pointer target.
    const size_t start = w.size();
    size_t pos = 0;
    int at = -1;
    while (pos < name.size() && name[pos] != 0) {
      WireName suffix = name.subspan(pos);
      if (at = Find(w, suffix); at >= 0) break;
      uint8_t len = name[pos];
      if (pos + 1u + len > name.size()) return false;  // not a valid wire name
      Add(start + pos, suffix);
      pos += 1u + len;
    }
    if (!w.PutBytes(name.first(pos))) return false;
    if (at >= 0) return w.Put16(static_cast<uint16_t>(0xC000 | at));
    return w.Put8(0);
  }

  // Forgets the names written after a mark, when the record holding them is taken back.
  size_t Mark() const { return n_; }
  void Restore(size_t mark) { n_ = mark; }

 private:
  struct Entry {
    uint16_t offset;
    uint16_t length;  // uncompressed length of the name from there
    // Where the name written there came from: a later name that is the very same bytes
    // (answers owned by the question name, which refer to the question's storage)
    // matches without a comparison.
    const uint8_t* source;
  };
  static constexpr size_t kEntries = 48;

  void Add(size_t offset, WireName suffix) {
    if (n_ < kEntries && offset < 0x4000)
      entries_[n_++] = {static_cast<uint16_t>(offset), static_cast<uint16_t>(suffix.size()),
                        suffix.data()};
  }

  // Compares the (possibly compressed) name written at `at` with `name`, byte for byte.
  static bool Equal(const Writer& w, size_t at, WireName name) {
    const uint8_t* p = w.data();
    size_t i = 0;
    for (;;) {
      uint8_t len = p[at];
      if ((len & 0xC0) == 0xC0) {
        at = static_cast<size_t>(Get16(p + at) & 0x3FFF);
        continue;
      }
      if (i >= name.size() || name[i] != len) return false;
      if (len == 0) return true;
      if (i + 1 + len > name.size() || std::memcmp(p + at + 1, name.data() + i + 1, len) != 0)
        return false;
      i += 1u + len;
      at += 1u + len;
    }
  }

  int Find(const Writer& w, WireName suffix) const {
    for (size_t i = 0; i < n_; ++i) {
      if (entries_[i].length == suffix.size() &&
          (entries_[i].source == suffix.data() || Equal(w, entries_[i].offset, suffix))) {
        return entries_[i].offset;
      }
    }
    return -1;
  }

  std::array<Entry, kEntries> entries_;  // the first n_ are set
  size_t n_ = 0;
};

size_t OptionLength(const EdnsOption& o) {
  if (o.code == kOptionClientSubnet) return 4u + (o.subnet.source_prefix + 7u) / 8u;
  return o.data.size();
}

size_t OptLength(const Message& msg) {
  size_t n = 11;
  for (const auto& o : msg.options) n += 4 + OptionLength(o);
  return n;
}

// Writes the OPT record, whose length (`opt_len`, from OptLength) the caller checked
// and kept room for: stores without a bounds check per byte.
void WriteOptInto(uint8_t* p, const Message& msg, size_t opt_len) {
  const auto put16 = [&p](uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
  };
  const uint16_t size =
      msg.edns.udp_size == 0 ? static_cast<uint16_t>(kMinUdpSize) : msg.edns.udp_size;
  const uint32_t ttl = (uint32_t{static_cast<uint8_t>(msg.header.rcode >> 4)} << 24) |
                       (uint32_t{msg.edns.version} << 16) | msg.edns.flags;
  *p++ = 0;
  put16(kTypeOPT);
  put16(size);
  put16(static_cast<uint16_t>(ttl >> 16));
  put16(static_cast<uint16_t>(ttl));
  put16(static_cast<uint16_t>(opt_len - 11));
  for (const auto& o : msg.options) {
    const size_t len = OptionLength(o);
    put16(o.code);
    put16(static_cast<uint16_t>(len));
    if (o.code == kOptionClientSubnet) {
      const ClientSubnet& s = o.subnet;
      const size_t bits = s.family == 1 ? 32 : 128;
      const size_t source = std::min<size_t>(s.source_prefix, bits);
      put16(s.family);
      *p++ = s.source_prefix;
      *p++ = s.scope_prefix;
      const size_t octets = (s.source_prefix + 7u) / 8u;
      for (size_t i = 0; i < octets; ++i) {
        uint8_t b = i < s.address.size() ? s.address[i] : 0;
        const size_t keep = source > i * 8 ? source - i * 8 : 0;  // prefix bits in this octet
        if (keep < 8) b &= static_cast<uint8_t>(0xFF00 >> keep);
        *p++ = b;
      }
    } else if (!o.data.empty()) {
      std::memcpy(p, o.data.data(), o.data.size());
      p += o.data.size();
    }
  }
}

bool WriteRR(Writer& w, Compressor& comp, const RR& rr) {
  if (rr.rdata.size() > 0xFFFF) return false;
  return comp.WriteName(w, rr.name) && w.Put16(rr.type) && w.Put16(rr.rrclass) && w.Put32(rr.ttl) &&
         w.Put16(static_cast<uint16_t>(rr.rdata.size())) && w.PutBytes(rr.rdata);
}

}  // namespace

bool HasOpt(const Message& msg) {
  return msg.edns.udp_size > kMinUdpSize || msg.edns.flags != 0 || msg.header.rcode > 15 ||
         msg.edns.version != 0 || !msg.options.empty();
}

// The usual reply: one question and answers owned by the question's own storage, nothing
// in the other sections, all of it fitting. Its owner names are all pointers to the
// question name, so it is written without the compression table, with the same bytes
// the general path gives. Returns 0 when the message is not of that shape or does not
// fit; the general path then writes it (and cuts it).
size_t PackSimple(const Message& msg, Writer& w, size_t opt_len) {
  if (msg.question.size() != 1 || !msg.authority.empty() || !msg.additional.empty()) return 0;
  const Question& q = msg.question.front();
  const WireName qname = q.name;
  if (qname.empty() || qname.size() > kMaxNameLength) return 0;
  size_t pos = 0;
  while (pos < qname.size() && qname[pos] != 0) pos += 1u + qname[pos];
  if (pos != qname.size() - 1) return 0;  // not a wire name: the general path says so
  // The root name is written as itself (one byte), any other as a pointer to the question.
  const size_t owner_len = qname.size() == 1 ? 1 : 2;
  size_t need = kHeaderLength + qname.size() + 4 + opt_len;
  for (const RR& rr : msg.answer) {
    if (rr.name.data() != qname.data() || rr.name.size() != qname.size()) return 0;
    need += owner_len + 10 + rr.rdata.size();
  }
  if (need > w.cap()) return 0;
  uint8_t* p = w.at(kHeaderLength);
  std::memcpy(p, qname.data(), qname.size());
  p += qname.size();
  const auto put16 = [&p](uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
  };
  put16(q.qtype);
  put16(q.qclass);
  for (const RR& rr : msg.answer) {
    if (owner_len == 1) {
      *p++ = 0;
    } else {
      put16(static_cast<uint16_t>(0xC000 | kHeaderLength));
    }
    put16(rr.type);
    put16(rr.rrclass);
    put16(static_cast<uint16_t>(rr.ttl >> 16));
    put16(static_cast<uint16_t>(rr.ttl));
    put16(static_cast<uint16_t>(rr.rdata.size()));
    if (!rr.rdata.empty()) std::memcpy(p, rr.rdata.data(), rr.rdata.size());
    p += rr.rdata.size();
  }
  w.Reset(need - opt_len);
  return need;
}

base::Result<size_t> Pack(const Message& msg, std::span<uint8_t> out, size_t limit) {
  size_t cap = std::min({limit, out.size(), kMaxTcpMessage});
  Writer w(out.data(), cap);
  const Header& h = msg.header;
  bool opt = HasOpt(msg);
  size_t opt_len = opt ? OptLength(msg) : 0;
  if (!w.Has(kHeaderLength + opt_len)) return base::Error::New("message buffer too small");
  uint16_t counts[3] = {0, 0, 0};
  bool tc = h.tc;
  if (PackSimple(msg, w, opt_len) != 0) {
    counts[0] = static_cast<uint16_t>(msg.answer.size());
  } else {
    w.Reset(kHeaderLength);
    // Room for the OPT record is kept aside while the sections are written.
    w.set_cap(cap - opt_len);
    Compressor comp;
    for (const auto& q : msg.question) {
      if (!comp.WriteName(w, q.name) || !w.Put16(q.qtype) || !w.Put16(q.qclass)) {
        return base::Error::New("question does not fit in the message");
      }
    }
    const std::pmr::vector<RR>* sections[3] = {&msg.answer, &msg.authority, &msg.additional};
    bool full = false;
    for (int s = 0; s < 3 && !full; ++s) {
      for (const RR& rr : *sections[s]) {
        size_t before = w.size(), mark = comp.Mark();
        if (!WriteRR(w, comp, rr)) {
          w.Reset(before);
          comp.Restore(mark);
          full = true;
          if (s < 2) tc = true;
          break;
        }
        ++counts[s];
      }
    }
    w.set_cap(cap);
  }
  if (opt) {
    // The record's data and each option must fit their 16-bit lengths.
    bool fits = opt_len - 11 <= 0xFFFF && w.Has(opt_len);
    for (const auto& o : msg.options) fits = fits && OptionLength(o) <= 0xFFFF;
    if (!fits) return base::Error::New("OPT record does not fit in the message");
    WriteOptInto(w.at(w.size()), msg, opt_len);
    w.Reset(w.size() + opt_len);
  }
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(h.id >> 8);
  p[1] = static_cast<uint8_t>(h.id);
  p[2] = static_cast<uint8_t>((h.qr ? 0x80 : 0) | ((h.opcode & 0x0F) << 3) | (h.aa ? 0x04 : 0) |
                              (tc ? 0x02 : 0) | (h.rd ? 0x01 : 0));
  p[3] = static_cast<uint8_t>((h.ra ? 0x80 : 0) | (h.z ? 0x40 : 0) | (h.ad ? 0x20 : 0) |
                              (h.cd ? 0x10 : 0) | (h.rcode & 0x0F));
  w.Set16(4, static_cast<uint16_t>(msg.question.size()));
  w.Set16(6, counts[0]);
  w.Set16(8, counts[1]);
  w.Set16(10, static_cast<uint16_t>(counts[2] + (opt ? 1 : 0)));
  return w.size();
}

}  // namespace dns
