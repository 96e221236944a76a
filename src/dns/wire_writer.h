// The pieces every writer of DNS messages uses: a bounds-checked byte writer, the
// table that compresses owner names, and the OPT record's layout. Pack (for a
// dns::Message) and the server's answer encoder both write with them, so the two give
// the same bytes for the same reply. No allocation anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "dns/message.h"

namespace dns {

// Writes into a buffer of `cap` bytes; every Put fails, writing nothing, when the bytes
// do not fit.
class WireWriter {
 public:
  WireWriter(uint8_t* p, size_t cap) : p_(p), cap_(cap) {}
  size_t size() const { return n_; }
  size_t cap() const { return cap_; }
  void set_cap(size_t cap) { cap_ = cap; }
  // Moves the end of what is written to `n` (taking back what lies past it).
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
// a reply has a handful of distinct owner names; when it is full, later names are
// written uncompressed.
class NameCompressor {
 public:
  // Writes `name`, pointing at the longest suffix that was written before. False when
  // it does not fit (or is not a wire name).
  bool WriteName(WireWriter& w, WireName name);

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

  void Add(size_t offset, WireName suffix);
  int Find(const WireWriter& w, WireName suffix) const;

  std::array<Entry, kEntries> entries_;  // the first n_ are set
  size_t n_ = 0;
};

// The length of an OPT record with no options: owner, type, class, TTL, RDLENGTH.
inline constexpr size_t kOptHeaderLength = 11;

// The bytes an option's payload takes: for client subnet (code 8) the family, the two
// prefix lengths and the address cut to the source prefix; otherwise `data`.
inline size_t OptionLength(const EdnsOption& o) {
  if (o.code == kOptionClientSubnet) return 4u + (o.subnet.source_prefix + 7u) / 8u;
  return o.data.size();
}

// Writes the OPT record's fixed part at `p`: root owner, type 41, the payload size (512
// when `udp_size` is 0), the TTL field (extended rcode = `rcode` >> 4, `version`,
// `flags`) and `rdlength`. Returns the end.
inline uint8_t* WriteOptHeader(uint8_t* p, uint16_t udp_size, uint16_t rcode, uint8_t version,
                               uint16_t flags, uint16_t rdlength) {
  const uint16_t size = udp_size == 0 ? static_cast<uint16_t>(kMinUdpSize) : udp_size;
  p[0] = 0;
  p[1] = 0;
  p[2] = kTypeOPT;
  p[3] = static_cast<uint8_t>(size >> 8);
  p[4] = static_cast<uint8_t>(size);
  p[5] = static_cast<uint8_t>(rcode >> 4);  // the extended rcode
  p[6] = version;
  p[7] = static_cast<uint8_t>(flags >> 8);
  p[8] = static_cast<uint8_t>(flags);
  p[9] = static_cast<uint8_t>(rdlength >> 8);
  p[10] = static_cast<uint8_t>(rdlength);
  return p + kOptHeaderLength;
}

// Writes an option's code and payload length at `p`.
inline uint8_t* WriteOptionHeader(uint8_t* p, uint16_t code, size_t len) {
  p[0] = static_cast<uint8_t>(code >> 8);
  p[1] = static_cast<uint8_t>(code);
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  return p + 4;
}

// Writes one option with `payload` at `p` (payload.size() + 4 bytes). Returns the end.
inline uint8_t* WriteOption(uint8_t* p, uint16_t code, Bytes payload) {
  p = WriteOptionHeader(p, code, payload.size());
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return p + payload.size();
}

uint8_t* WriteClientSubnetSlowly(uint8_t* p, const ClientSubnet& s);

// Writes a client-subnet option at `p` (OptionLength + 4 bytes): family, the two prefix
// lengths and the address cut to the source prefix. Returns the end.
inline uint8_t* WriteClientSubnet(uint8_t* p, const ClientSubnet& s) {
  const size_t octets = (s.source_prefix + 7u) / 8u;
  p = WriteOptionHeader(p, kOptionClientSubnet, 4 + octets);
  p[0] = static_cast<uint8_t>(s.family >> 8);
  p[1] = static_cast<uint8_t>(s.family);
  p[2] = s.source_prefix;
  p[3] = s.scope_prefix;
  p += 4;
  if (s.source_prefix > (s.family == 1 ? 32 : 128)) return WriteClientSubnetSlowly(p, s);
  for (size_t i = 0; i < octets; ++i) p[i] = s.address[i];
  if (s.source_prefix % 8 != 0)
    p[octets - 1] &= static_cast<uint8_t>(0xFF00 >> (s.source_prefix % 8));
  return p + octets;
}

}  // namespace dns
