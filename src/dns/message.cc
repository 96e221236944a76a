// Wire codec: parsing (Unpack*), writing (Pack), the Message storage.
#include "dns/message.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "base/arena.h"
#include "dns/wire_writer.h"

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
// With no message a compressed name is only checked: `name` then has the name's length
// but not its bytes (an OPT record's owner is told by its length alone).
base::Error ReadNameInto(Bytes wire, size_t& off, Message* msg, WireName& name) {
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
  if (msg == nullptr) {
    static constexpr uint8_t kNotKept[kMaxNameLength] = {};
    name = WireName(kNotKept, len);
    return {};
  }
  uint8_t* p = msg->Allocate(len);
  std::memcpy(p, buf, len);
  name = WireName(p, len);
  return {};
}

// Builds RDATA from fixed fields and names found in the received RDATA.
// `shape` lists the parts in order: 'N' a name, a digit d a run of d fixed bytes.
// With no message the RDATA is only checked.
base::Error RebuildRdata(Bytes wire, size_t off, size_t rdlen, std::string_view shape, Message* msg,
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
  if (msg == nullptr) return {};
  uint8_t* p = msg->Allocate(n);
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

base::Error ReadRdata(Bytes wire, size_t off, RR& rr, size_t rdlen, Message* msg) {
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
  std::memcpy(s.address.data(), data.data() + 4, octets);  // at most 16: checked above
  if (s.source_prefix % 8 != 0) {
    uint8_t mask = static_cast<uint8_t>(0xFF >> (s.source_prefix % 8));
    if ((s.address[octets - 1] & mask) != 0) {
      return base::Error::New("client subnet address has bits set past the source prefix");
    }
  }
  return {};
}

size_t OptionList::iterator::Next(size_t at) const {
  if (rest_.size() - at < 4) return rest_.size();
  const size_t len = Get16(&rest_[at + 2]);
  if (rest_.size() - at - 4 < len) return rest_.size();
  return at + 4 + len;
}

void OptionList::iterator::Find() {
  // An option whose length does not fit is given (Check says so); after it, the end.
  while (pos_ < rest_.size() && rest_.size() - pos_ >= 4 && !Keep(Get16(&rest_[pos_]))) {
    pos_ = Next(pos_);
  }
  if (pos_ >= rest_.size()) return;
  EdnsOption& o = opt_;
  o = EdnsOption{};
  if (rest_.size() - pos_ < 4) return;
  o.code = Get16(&rest_[pos_]);
  const size_t len = std::min<size_t>(Get16(&rest_[pos_ + 2]), rest_.size() - pos_ - 4);
  o.data = rest_.subspan(pos_ + 4, len);
  if (o.code == kOptionClientSubnet && len >= 4) {
    // The fields as they stand; whether they make a valid option is Check's to say.
    ClientSubnet& sub = o.subnet;
    sub.family = Get16(o.data.data());
    sub.source_prefix = o.data[2];
    sub.scope_prefix = o.data[3];
    for (size_t k = 0; k < len - 4 && k < sub.address.size(); ++k) sub.address[k] = o.data[4 + k];
  }
}

base::Error OptionList::iterator::Check() const {
  if (!in_read_) {
    if (rest_.size() - pos_ < 4) {
      return base::Error::New("EDNS option header runs past the OPT data");
    }
    if (rest_.size() - pos_ - 4 < Get16(&rest_[pos_ + 2])) {
      return base::Error::New("EDNS option runs past the OPT data");
    }
  }
  const EdnsOption& o = **this;
  if (o.code == kOptionClientSubnet) {
    ClientSubnet sub;
    return UnpackClientSubnet(o.data, sub);
  }
  if (o.code == kOptionCookie && !CookieLengthValid(o.data.size())) {
    return base::Errorf("COOKIE option of {} bytes", o.data.size());
  }
  return {};
}

namespace {

// Where the records after the question go: into a message, or, with none, nowhere (they
// are only checked). The OPT record's fields land in `header`, `edns` and `options`.
struct RecordSink {
  Message* msg;
  Header& header;
  Edns& edns;
  Bytes& options;
};

base::Error ReadOpt(const RR& rr, RecordSink& sink) {
  if (sink.edns.udp_size != 0) return base::Error::New("more than one OPT record");
  if (rr.name.size() != 1) return base::Error::New("OPT record not owned by the root");
  // Payload sizes below 512 count as 512 (RFC 6891 section 6.2.3).
  sink.edns.udp_size = std::max<uint16_t>(rr.rrclass, kMinUdpSize);
  sink.header.rcode = static_cast<uint16_t>(((rr.ttl >> 24) << 4) | (sink.header.rcode & 0x0F));
  sink.edns.version = static_cast<uint8_t>(rr.ttl >> 16);
  sink.edns.flags = static_cast<uint16_t>(rr.ttl);
  sink.options = rr.rdata;
  for (OptionList::iterator it({}, rr.rdata, 0); it != OptionList::sentinel{}; ++it) {
    if (auto err = it.Check()) return err;
    if (sink.msg != nullptr) sink.msg->options.push_back(*it);
  }
  return {};
}

base::Error ReadRR(Bytes wire, size_t& off, Message* msg, RR& rr) {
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

base::Error ReadSection(Bytes wire, size_t& off, uint16_t count, std::pmr::vector<RR>* out,
                        RecordSink& sink, const char* section, bool additional) {
  for (uint16_t i = 0; i < count; ++i) {
    RR rr;
    if (auto err = ReadRR(wire, off, sink.msg, rr)) {
      return base::Wrapf(err, "{} record {}: {}", section, i + 1, err.Message());
    }
    // A TSIG record signs everything before it, so it must be the last record (RFC 8945).
    if (rr.type == kTypeTSIG && !(additional && i + 1 == count)) {
      return base::Errorf("{} record {}: TSIG record not the last record", section, i + 1);
    }
    if (rr.type == kTypeOPT) {
      if (!additional) return base::Errorf("OPT record in the {} section", section);
      if (auto err = ReadOpt(rr, sink)) return err;
      continue;
    }
    if (out != nullptr) out->push_back(rr);
  }
  return {};
}

base::Error ReadRecords(Bytes wire, size_t off, const Counts& c, std::pmr::vector<RR>* answer,
                        std::pmr::vector<RR>* authority, std::pmr::vector<RR>* additional,
                        RecordSink& sink) {
  if (off > wire.size() || (size_t{c.an} + c.ns + c.ar) * 11 > wire.size() - off)
    return base::Error::New("section counts exceed the message");
  if (auto err = ReadSection(wire, off, c.an, answer, sink, "answer", false)) return err;
  if (auto err = ReadSection(wire, off, c.ns, authority, sink, "authority", false)) return err;
  if (auto err = ReadSection(wire, off, c.ar, additional, sink, "additional", true)) return err;
  return {};
}

}  // namespace

base::Error CheckName(Bytes wire, size_t off) {
  uint8_t buf[kMaxNameLength];
  size_t len = 0;
  bool compressed = false;
  return ReadName(wire, off, buf, len, compressed);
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
  if (wire.size() < kHeaderLength) return base::Error::New("message shorter than its header");
  Counts c;
  ReadHeader(wire.data(), out.header, c);
  size_t off = kHeaderLength;
  // Every question takes at least 5 bytes and every record 11: a count that cannot fit
  // is refused before any work (or memory) is spent on it.
  if (LeastMessageSize(c) > wire.size()) {
    return base::Error::New("section counts exceed the message");
  }
  out.question.reserve(c.qd);
  for (uint16_t i = 0; i < c.qd; ++i) {
    Question q;
    if (auto err = ReadNameInto(wire, off, &out, q.name)) {
      return base::Wrapf(err, "question {}: {}", i + 1, err.Message());
    }
    if (off + 4 > wire.size()) return base::Error::New("question runs past the end of the message");
    q.qtype = Get16(&wire[off]);
    q.qclass = Get16(&wire[off + 2]);
    off += 4;
    out.question.push_back(q);
  }
  out.answer.reserve(c.an);
  out.authority.reserve(c.ns);
  // Not the additional section: its usual only record is an OPT, which is not kept there.
  Bytes options;
  RecordSink sink{&out, out.header, out.edns, options};
  return ReadRecords(wire, off, c, &out.answer, &out.authority, &out.additional, sink);
}

base::Error CheckRecords(Bytes wire, size_t off, const Counts& c, Header& header, Edns& edns,
                         Bytes& options) {
  RecordSink sink{nullptr, header, edns, options};
  return ReadRecords(wire, off, c, nullptr, nullptr, nullptr, sink);
}

// ---------------------------------------------------------------------------------------
// Writing

bool NameCompressor::WriteName(WireWriter& w, WireName name) {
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

void NameCompressor::Add(size_t offset, WireName suffix) {
  if (n_ < kEntries && offset < 0x4000)
    entries_[n_++] = {static_cast<uint16_t>(offset), static_cast<uint16_t>(suffix.size()),
                      suffix.data()};
}

namespace {

// Compares the (possibly compressed) name written at `at` with `name`, byte for byte.
bool WrittenNameEquals(const WireWriter& w, size_t at, WireName name) {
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

}  // namespace

int NameCompressor::Find(const WireWriter& w, WireName suffix) const {
  for (size_t i = 0; i < n_; ++i) {
    if (entries_[i].length == suffix.size() &&
        (entries_[i].source == suffix.data() || WrittenNameEquals(w, entries_[i].offset, suffix))) {
      return entries_[i].offset;
    }
  }
  return -1;
}

uint8_t* WriteClientSubnetSlowly(uint8_t* p, const ClientSubnet& s) {
  const size_t bits = s.family == 1 ? 32 : 128;
  const size_t source = std::min<size_t>(s.source_prefix, bits);
  const size_t octets = (s.source_prefix + 7u) / 8u;
  for (size_t i = 0; i < octets; ++i) {
    uint8_t b = i < s.address.size() ? s.address[i] : 0;
    const size_t keep = source > i * 8 ? source - i * 8 : 0;  // prefix bits in this octet
    if (keep < 8) b &= static_cast<uint8_t>(0xFF00 >> keep);
    *p++ = b;
  }
  return p;
}

namespace {

size_t OptLength(const Message& msg) {
  size_t n = kOptHeaderLength;
  for (const auto& o : msg.options) n += 4 + OptionLength(o);
  return n;
}

bool WriteRR(WireWriter& w, NameCompressor& comp, const RR& rr) {
  if (rr.rdata.size() > 0xFFFF) return false;
  return comp.WriteName(w, rr.name) && w.Put16(rr.type) && w.Put16(rr.rrclass) && w.Put32(rr.ttl) &&
         w.Put16(static_cast<uint16_t>(rr.rdata.size())) && w.PutBytes(rr.rdata);
}

}  // namespace

bool HasOpt(const Message& msg) {
  return msg.edns.udp_size != 0 || msg.edns.flags != 0 || msg.header.rcode > 15 ||
         msg.edns.version != 0 || !msg.options.empty();
}

base::Result<size_t> Pack(const Message& msg, std::span<uint8_t> out, size_t limit) {
  size_t cap = std::min({limit, out.size(), kMaxTcpMessage});
  WireWriter w(out.data(), cap);
  const Header& h = msg.header;
  bool opt = HasOpt(msg);
  size_t opt_len = opt ? OptLength(msg) : 0;
  if (!w.Has(kHeaderLength + opt_len)) return base::Error::New("message buffer too small");
  uint16_t counts[3] = {0, 0, 0};
  bool tc = h.tc;
  w.Reset(kHeaderLength);
  // Room for the OPT record is kept aside while the sections are written.
  w.set_cap(cap - opt_len);
  NameCompressor comp;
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
  if (opt) {
    // The record's data and each option must fit their 16-bit lengths.
    bool fits = opt_len - kOptHeaderLength <= 0xFFFF && w.Has(opt_len);
    for (const auto& o : msg.options) fits = fits && OptionLength(o) <= 0xFFFF;
    if (!fits) return base::Error::New("OPT record does not fit in the message");
    uint8_t* p = WriteOptHeader(w.at(w.size()), msg.edns.udp_size, h.rcode, msg.edns.version,
                                msg.edns.flags, static_cast<uint16_t>(opt_len - kOptHeaderLength));
    for (const auto& o : msg.options) {
      p = o.code == kOptionClientSubnet ? WriteClientSubnet(p, o.subnet)
                                        : WriteOption(p, o.code, o.data);
    }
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
