// DNS messages in memory and on the wire (RFC 1035, EDNS(0) per RFC 6891,
// client subnet per RFC 7871). No I/O here.
//
// Memory: a Message keeps its sections in std::pmr vectors and its names and
// option payloads as spans. Unpack() decompresses names into storage taken from
// the message's memory resource, so a server worker can give each message a
// monotonic arena that is reset after every query: parsing a request and
// building a typical reply then performs no heap allocation. Spans may also
// point at longer-lived storage (a zone's records), which is how answers are
// assembled by reference, without copying record data.
//
// Names are kept in uncompressed wire form (length-prefixed labels ending in the
// root label), with their letter case as received. RDATA is kept uncompressed:
// names inside RDATA are expanded when parsing, and are written uncompressed.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace dns {

using Bytes = std::span<const uint8_t>;
// A name in uncompressed wire form; at most 255 bytes.
using WireName = std::span<const uint8_t>;

constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kHeaderLength = 12;
constexpr size_t kMinUdpSize = 512;
constexpr size_t kMaxTcpMessage = 65535;

// Record types.
enum : uint16_t {
  kTypeA = 1,
  kTypeNS = 2,
  kTypeMF = 4,
  kTypeCNAME = 5,
  kTypeSOA = 6,
  kTypePTR = 12,
  kTypeMX = 15,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
  kTypeOPT = 41,
  kTypeDS = 43,
  kTypeSPF = 99,
  // Types that only a question names (QTYPEs) and meta types (RFC 6895 section 3.1).
  kTypeTKEY = 249,
  kTypeTSIG = 250,
  kTypeIXFR = 251,
  kTypeAXFR = 252,
  kTypeMAILB = 253,
  kTypeMAILA = 254,
  kTypeANY = 255,
};

enum : uint16_t { kClassIN = 1 };

enum : uint8_t {
  kOpcodeQuery = 0,
  kOpcodeIQuery = 1,
  kOpcodeStatus = 2,
  kOpcodeNotify = 4,
  kOpcodeUpdate = 5
};

enum : uint16_t {
  kRcodeNoError = 0,
  kRcodeFormErr = 1,
  kRcodeServFail = 2,
  kRcodeNXDomain = 3,
  kRcodeNotImp = 4,
  kRcodeRefused = 5,
  kRcodeBadVers = 16,
};

// EDNS option codes.
enum : uint16_t { kOptionNSID = 3, kOptionClientSubnet = 8, kOptionCookie = 10 };

// Whether a COOKIE option of `n` bytes is well formed (RFC 7873 section 4): a client
// cookie of 8 bytes alone, or followed by a server cookie of 8 to 32 bytes.
constexpr bool CookieLengthValid(size_t n) { return n == 8 || (n >= 16 && n <= 40); }

// The 16-bit big-endian value at `p`.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// "A", "AAAA", ... or "TYPE%d".
std::string TypeString(uint16_t type);
// "NOERROR", "NXDOMAIN", ... or "RCODE%d".
std::string RcodeString(uint16_t rcode);
// The type of a mnemonic ("A", "aaaa", any letter case) or of "TYPE%d"; none for
// anything else (0 and numbers above 65535 among them).
std::optional<uint16_t> TypeFromString(std::string_view text);

struct Header {
  uint16_t id = 0;
  uint8_t opcode = 0;
  bool qr = false, aa = false, tc = false, rd = false, ra = false, z = false, ad = false,
       cd = false;
  // Up to 12 bits; the upper 8 travel in the OPT record (above 15: extended, 16 BADVERS).
  uint16_t rcode = 0;
};

// The EDNS fields that travel in the OPT record.
struct Edns {
  // Advertised UDP payload size; 0 means the message has no OPT record.
  uint16_t udp_size = 0;
  uint8_t version = 0;
  // The 16 flag bits of the OPT TTL field; bit 15 (0x8000) is DO.
  uint16_t flags = 0;

  static constexpr uint16_t kDO = 0x8000;
  bool do_bit() const { return (flags & kDO) != 0; }
  void set_do(bool on) { flags = on ? (flags | kDO) : (flags & ~kDO); }
};

struct Question {
  WireName name;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
};

// RFC 7871 client subnet.
struct ClientSubnet {
  uint16_t family = 0;  // 1 IPv4, 2 IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  std::array<uint8_t, 16> address{};  // IPv4 in the first 4 bytes; bits past source_prefix are 0
};

struct EdnsOption {
  uint16_t code = 0;
  // The payload as received or as set. For client subnet (code 8) the packer
  // writes `subnet` instead (the address cut to the source prefix length).
  Bytes data;
  ClientSubnet subnet;
};

// The EDNS options of an OPT record, in wire order. A client-subnet option (code 8)
// comes with `subnet` filled from its fields (which Unpack has checked when the data
// comes from a parsed message). The list is a view: of options read already (a
// dns::Query keeps the first few it read) and of the OPT data after them, read as the
// list is walked. A list may pass over every option whose code is not in a set of codes
// below 64 (Filtered). Walking it allocates nothing.
class OptionList {
 public:
  struct sentinel {};

  class iterator {
   public:
    iterator(std::span<const EdnsOption> read, Bytes rest, uint64_t codes)
        : read_(read), rest_(rest), codes_(codes) {
      Skip();
    }
    const EdnsOption& operator*() const { return in_read_ ? read_[i_] : opt_; }
    const EdnsOption* operator->() const { return &**this; }
    iterator& operator++() {
      if (in_read_) {
        ++i_;
        Skip();
      } else {
        pos_ = Next(pos_);
        Find();
      }
      return *this;
    }
    bool operator==(sentinel) const { return !in_read_ && pos_ >= rest_.size(); }
    // Why the current option does not read as Unpack reads it (its length, for a client
    // subnet its fields, for a COOKIE its length); none for every option of a message
    // that parsed. After
    // an option whose length does not fit comes the end.
    base::Error Check() const;
    // Where the current option starts in the data after the options read already.
    size_t offset() const { return pos_; }

   private:
    bool Keep(uint16_t code) const { return codes_ == 0 || (code < 64 && (codes_ >> code & 1)); }
    // To the next read option that is kept, else to the first kept one of the data.
    void Skip() {
      for (; i_ < read_.size(); ++i_) {
        if (Keep(read_[i_].code)) {
          in_read_ = true;
          return;
        }
      }
      in_read_ = false;
      if (!rest_.empty()) Find();
    }
    void Find();                   // from pos_ to the next kept option of the data, read
    size_t Next(size_t at) const;  // the option after the one at `at` (or the end)

    std::span<const EdnsOption> read_;
    Bytes rest_;
    uint64_t codes_;
    size_t i_ = 0;
    size_t pos_ = 0;
    bool in_read_ = false;
    // The current option when it comes from the data; left unset (and not initialised
    // when the iterator is made) while the options read already are walked.
    union {
      EdnsOption opt_;
    };
  };

  OptionList() = default;
  explicit OptionList(Bytes data) : rest_(data), data_(data) {}
  // `read`: the first options of `data`, read already; `rest`: the data after them.
  OptionList(std::span<const EdnsOption> read, Bytes rest, Bytes data)
      : read_(read), rest_(rest), data_(data) {}
  iterator begin() const { return iterator(read_, rest_, codes_); }
  sentinel end() const { return {}; }
  // Calls f(option) for each option, in order: the same walk as begin() to end(), with
  // the options read already visited by a plain loop (the walk of every query).
  template <typename F>
  void ForEach(F&& f) const {
    for (const EdnsOption& o : read_) {
      if (codes_ == 0 || (o.code < 64 && (codes_ >> o.code & 1))) f(o);
    }
    if (rest_.empty()) return;
    for (iterator it({}, rest_, codes_); it != sentinel{}; ++it) f(*it);
  }
  // The same options but those whose code is below 64 with its bit set in `codes`.
  OptionList Filtered(uint64_t codes) const {
    OptionList l = *this;
    l.codes_ = codes;
    return l;
  }
  // The OPT record's data, every option included.
  Bytes bytes() const { return data_; }
  // No option at all (a filtered list may still pass over all it holds).
  bool empty() const { return data_.empty(); }

 private:
  std::span<const EdnsOption> read_;
  Bytes rest_;
  Bytes data_;
  uint64_t codes_ = 0;  // 0: every option
};

struct RR {
  WireName name;
  uint16_t type = 0;
  uint16_t rrclass = kClassIN;
  uint32_t ttl = 0;
  Bytes rdata;  // uncompressed
};

class Message {
 public:
  explicit Message(std::pmr::memory_resource* mr = std::pmr::get_default_resource());
  ~Message();
  // Spans may point into storage this message owns, so a message moves but is not copied
  // (copy the sections instead: their records are views).
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  Header header;
  Edns edns;
  std::pmr::vector<Question> question;
  std::pmr::vector<RR> answer;
  std::pmr::vector<RR> authority;
  std::pmr::vector<RR> additional;  // without the OPT record
  std::pmr::vector<EdnsOption> options;
  Bytes raw;  // the received bytes, when parsed from the wire

  std::pmr::memory_resource* resource() const { return mr_; }

  // `n` bytes of storage that live as long as the message (or its arena), for names and
  // RDATA built while the message is assembled. Memory from a base::Arena or a
  // std::pmr::monotonic_buffer_resource is left to the arena; from any other resource
  // it is returned when the message is destroyed.
  uint8_t* Allocate(size_t n);

 private:
  struct Chunk;
  void FreeChunks();

  std::pmr::memory_resource* mr_;
  std::pmr::memory_resource* chunk_mr_;  // where the storage comes from (mr_ unless moved in)
  bool arena_ = false;                   // chunk_mr_ is a monotonic arena: nothing to give back
  Chunk* chunks_ = nullptr;              // newest first
  uint8_t* free_ = nullptr;              // bump pointer inside the newest chunk
  size_t free_size_ = 0;
};

// Parses a whole message into `out` (whose sections are cleared first). On error `out` is
// left in an unspecified state. Names that were compressed and RDATA that holds names are
// rebuilt in the message's storage; other names, RDATA and option payloads refer to
// `wire`, which must therefore outlive the message. Bytes after the last counted record
// are ignored (as most servers do); a count that promises more than the bytes hold is an
// error. Rules enforced: compression pointers must point strictly before the label run
// they end (so they cannot loop), names at most 255 bytes, labels at most 63, known RDATA
// of the right shape, at most one OPT record, in the additional section, owned by the
// root; client-subnet options per RFC 7871 (family 1 or 2, prefixes within the family,
// exactly ceil(source/8) address octets, no bits set past the source prefix).
// An OPT payload size below 512 is read as 512 (RFC 6891), so udp_size stays non-zero
// whenever an OPT record was present.
base::Error Unpack(Bytes wire, Message& out);

// The section counts of a message.
struct Counts {
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
};

// Reads the 12-byte header at `p` (which must hold 12 bytes).
inline void ReadHeader(const uint8_t* p, Header& h, Counts& c) {
  h.id = Get16(p);
  const uint8_t b2 = p[2], b3 = p[3];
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

// The fewest bytes a message with these counts takes: its header, 5 bytes per question
// and 11 per record. Unpack refuses a message shorter than that before reading on.
inline size_t LeastMessageSize(const Counts& c) {
  return kHeaderLength + size_t{c.qd} * 5 + (size_t{c.an} + c.ns + c.ar) * 11;
}

// Checks the name at `off` as Unpack reads names (compression pointers must point
// before the run of labels they end; at most 255 bytes).
base::Error CheckName(Bytes wire, size_t off);

// The records after the questions, from `off` (`c.an`, `c.ns`, `c.ar` of them), checked
// as Unpack checks them and kept nowhere: the same error, or none where Unpack gives
// none. The OPT record's fields go to `edns` (its extended rcode into the upper bits of
// `header.rcode`) and its data to `options`; without an OPT record they are unchanged.
// Allocates only to report an error.
base::Error CheckRecords(Bytes wire, size_t off, const Counts& c, Header& header, Edns& edns,
                         Bytes& options);

// The payload of a client-subnet option (code 8), checked as Unpack checks it.
base::Error UnpackClientSubnet(Bytes data, ClientSubnet& s);

// Writes the message into `out`, compressing owner names. `limit` is the largest
// message allowed (a UDP client's payload size, at least 512; 65535 for TCP): when the
// message is larger, whole records are left out from the end and TC is set.
// An OPT record is written when udp_size is not 0 (the request carried one), or any EDNS
// flag is set, or the rcode is above 15, or the version is not 0, or options are present
// (HasOpt); it then carries the upper 8 bits of the rcode and, when udp_size is 0, the
// payload size 512.
// The message is fitted into min(limit, out.size()): records that do not fit are left out
// whole, from the end (additional, then authority, then answer), the OPT record is kept;
// TC is set when an answer or authority record was left out (dropping only additional
// records does not set TC, RFC 2181 section 9). Owner names and the question are compressed
// against earlier names with the same bytes (letter case is kept exactly); RDATA is
// written as stored. Errors: the header, question and OPT record alone do not fit.
// Allocation-free. Returns the number of bytes written.
base::Result<size_t> Pack(const Message& msg, std::span<uint8_t> out, size_t limit);

// True when Pack writes an OPT record for the message.
bool HasOpt(const Message& msg);

// Multi-line presentation text, dig-like (for the verbose log; allocates).
std::string ToText(const Message& msg);
// One record as ToText writes it, without the line end: owner, TTL, class, type and
// data separated by tabs ("www.example.com.\t300\tIN\tA\t192.0.2.1").
std::string RRText(const RR& rr);

// Names.
// "www.example.com." (or without the final dot) to wire form. Errors: empty label
// inside the name, label over 63 bytes, name over 255 bytes. "" and "." are the root.
// Escapes as in zone files: "\." is a dot inside a label, "\X" the character X, "\DDD"
// the byte with decimal value DDD (at most 255).
base::Result<std::vector<uint8_t>> NameFromText(std::string_view text);
// Wire form to text with a final dot ("." for the root); special bytes escaped as dig does.
std::string NameToText(WireName name);
// The longest text of a name: every byte of it escaped as "\DDD".
constexpr size_t kMaxNameText = 4 * kMaxNameLength;
// NameToText into `out` (which must hold kMaxNameText bytes); returns the length.
size_t FormatName(WireName name, char* out);
// Number of labels, not counting the root.
size_t NameLabelCount(WireName name);

// RDATA builders (uncompressed wire form) for records kept by zones.
namespace rdata {
std::vector<uint8_t> A(const std::array<uint8_t, 4>& addr);
std::vector<uint8_t> AAAA(const std::array<uint8_t, 16>& addr);
std::vector<uint8_t> Name(WireName target);  // CNAME, NS, PTR, MF
std::vector<uint8_t> MX(uint16_t preference, WireName host);
std::vector<uint8_t> SOA(WireName mname, WireName rname, uint32_t serial, uint32_t refresh,
                         uint32_t retry, uint32_t expire, uint32_t minimum);
// One TXT/SPF record from text strings; a string longer than 255 bytes is split into
// several character strings of at most 255 bytes. No strings give one empty string.
std::vector<uint8_t> TXT(const std::vector<std::string>& strings);
// The bytes the character strings of `strings` take, split as TXT splits them (an
// empty string is one empty character string; no strings take no bytes).
size_t TXTSize(std::span<const std::string_view> strings);
// Writes those character strings at `out`, which holds TXTSize(strings) bytes.
void WriteTXT(std::span<const std::string_view> strings, uint8_t* out);
std::vector<uint8_t> SRV(uint16_t priority, uint16_t weight, uint16_t port, WireName target);
}  // namespace rdata

}  // namespace dns
