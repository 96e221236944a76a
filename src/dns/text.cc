// Presentation text of messages and records (dig-like), for the verbose log and tests.
#include <arpa/inet.h>

#include <cstring>

#include "dns/message.h"

namespace dns {

namespace {

// A value with no case here keeps its number, so 7 gives "OPCODE7"; ClassString does the same for
// classes.
std::string OpcodeString(uint8_t opcode) {
  switch (opcode) {
    case kOpcodeQuery:
      return "QUERY";
    case kOpcodeIQuery:
      return "IQUERY";
    case kOpcodeStatus:
      return "STATUS";
    case kOpcodeNotify:
      return "NOTIFY";
    case kOpcodeUpdate:
      return "UPDATE";
    default:
      return fmt::format("OPCODE{}", opcode);
  }
}

std::string ClassString(uint16_t c) {
  switch (c) {
    case 1:
      return "IN";
    case 2:
      return "CS";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 254:
      return "NONE";
    case 255:
      return "ANY";
    default:
      return fmt::format("CLASS{}", c);
  }
}

// Gives two lower-case digits per byte, zero-padded, so the text is twice the input's length and
// byte boundaries stay readable.
std::string Hex(Bytes b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// `af` decides how many bytes inet_ntop reads from `p`, 4 or 16; no length is passed, so the
// caller must have that many. The buffer size fits the longest text of either family.
std::string Address(int af, const uint8_t* p) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(af, p, buf, sizeof buf) == nullptr) return "?";
  return buf;
}

// Reads fields out of stored RDATA; any field that does not fit makes ok() false.
class Cursor {
 public:
  explicit Cursor(Bytes b) : b_(b) {}
  bool ok() const { return ok_; }
  // Checked along with ok() at the end of RdataText, so that bytes left over after the last field
  // count as a mismatch too.
  bool done() const { return pos_ == b_.size(); }
  // Reads `n` bytes in network order, at most 4 to fit the result: 01 02 gives (1 << 8) | 2 = 258.
  // Failure sticks: after one short read each later one returns 0 without moving, so callers may
  // read a whole record and check ok() once.
  uint32_t Get(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) {
      ok_ = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  // Walks the labels to find where the name ends, then hands the whole span, root byte included,
  // to NameToText. Stored names must be uncompressed: a pointer's first byte is 0xC0 or more,
  // which is over the label limit and fails.
  std::string Name() {
    size_t start = pos_;
    while (ok_) {
      if (pos_ >= b_.size()) {
        ok_ = false;
        break;
      }
      uint8_t len = b_[pos_];
      if (len > kMaxLabelLength || pos_ + 1 + len > b_.size()) {
        ok_ = false;
        break;
      }
      // Moves before the test for the root label, so that its zero byte is part of the span and
      // the next field starts after it.
      pos_ += 1u + len;
      if (len == 0) break;
    }
    if (!ok_) return {};
    return NameToText(b_.subspan(start, pos_ - start));
  }
  // One <character-string>, quoted, with '"' and '\' escaped and other unprintable
  // bytes as \DDD.
  std::string String() {
    size_t len = Get(1);
    if (!ok_ || b_.size() - pos_ < len) {
      ok_ = false;
      return {};
    }
    std::string s = "\"";
    for (size_t i = 0; i < len; ++i) {
      uint8_t c = b_[pos_++];
      if (c == '"' || c == '\\') {
        s.push_back('\\');
        s.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c > 0x7E) {
        // Always three decimal digits, so a digit that follows in the text is not taken as part of
        // the escape: byte 7 then '1' gives \0071.
        s += fmt::format("\\{:03d}", c);
      } else {
        s.push_back(static_cast<char>(c));
      }
    }
    s.push_back('"');
    return s;
  }

 private:
  Bytes b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The generic form for unknown RDATA: a byte count, then hex, so 01 02 gives "\# 2 0102". Empty
// data has no hex part, hence no trailing space.
std::string Unknown(Bytes rdata) {
  if (rdata.empty()) return "\\# 0";
  return fmt::format("\\# {} {}", rdata.size(), Hex(rdata));
}

// Formats the types known here field by field through one Cursor. When the data does not match the
// type's layout, the partial text is dropped and the whole RDATA is shown by Unknown instead.
std::string RdataText(uint16_t type, Bytes rdata) {
  Cursor c(rdata);
  std::string s;
  switch (type) {
    case kTypeA:
      if (rdata.size() != 4) return Unknown(rdata);
      return Address(AF_INET, rdata.data());
    case kTypeAAAA:
      if (rdata.size() != 16) return Unknown(rdata);
      return Address(AF_INET6, rdata.data());
    case kTypeNS:
    case kTypeMF:
    case kTypeCNAME:
    case kTypePTR:
      s = c.Name();
      break;
    case kTypeMX: {
      // Read in its own statement because the order in which function arguments are evaluated is
      // unspecified, and both reads move the same cursor. SRV and SOA read their fields ahead for
      // the same reason.
      uint32_t pref = c.Get(2);
      s = fmt::format("{} {}", pref, c.Name());
      break;
    }
    case kTypeSRV: {
      uint32_t prio = c.Get(2), weight = c.Get(2), port = c.Get(2);
      s = fmt::format("{} {} {} {}", prio, weight, port, c.Name());
      break;
    }
    case kTypeSOA: {
      std::string mname = c.Name();
      std::string rname = c.Name();
      s = fmt::format("{} {}", mname, rname);
      // The five 32-bit numbers: serial, refresh, retry, expire and minimum.
      for (int i = 0; i < 5; ++i) s += fmt::format(" {}", c.Get(4));
      break;
    }
    case kTypeTXT:
    case kTypeSPF:
      // Ends on any input, since String() either consumes at least the length byte or clears ok().
      // Empty RDATA skips the loop and gives empty text, not the generic form.
      while (c.ok() && !c.done()) {
        if (!s.empty()) s.push_back(' ');
        s += c.String();
      }
      break;
    default:
      return Unknown(rdata);
  }
  if (!c.ok() || !c.done()) return Unknown(rdata);
  return s;
}

void AppendRR(std::string& out, const RR& rr) {
  out += RRText(rr);
  out += '\n';
}

// Gives address/source prefix/scope prefix. The address is printed as stored, not masked to the
// prefix; a family other than 1 or 2 is shown by number with its bytes in hex.
std::string SubnetText(const ClientSubnet& s) {
  std::string addr;
  if (s.family == 1) {
    addr = Address(AF_INET, s.address.data());
  } else if (s.family == 2) {
    addr = Address(AF_INET6, s.address.data());
  } else {
    addr = fmt::format("family{}:{}", s.family, Hex(s.address));
  }
  return fmt::format("{}/{}/{}", addr, s.source_prefix, s.scope_prefix);
}

std::string Printable(Bytes b) {
  std::string s;
  for (uint8_t c : b) s.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.');
  return s;
}

}  // namespace

// One record as tab-separated fields with no line end; AppendRR adds that.
std::string RRText(const RR& rr) {
  return fmt::format("{}\t{}\t{}\t{}\t{}", NameToText(rr.name), rr.ttl, ClassString(rr.rrclass),
                     TypeString(rr.type), RdataText(rr.type, rr.rdata));
}

// Builds the text top down: header line, flags and counts, the OPT part when there is one, the
// question, then the record sections that are not empty.
std::string ToText(const Message& msg) {
  const Header& h = msg.header;
  bool opt = msg.edns.udp_size != 0 || HasOpt(msg);
  std::string out =
      fmt::format(";; opcode: {}, status: {}, id: {}\n;; flags:", OpcodeString(h.opcode),
                  RcodeString(h.rcode), h.id);
  const std::pair<bool, const char*> flags[] = {{h.qr, "qr"}, {h.aa, "aa"}, {h.tc, "tc"},
                                                {h.rd, "rd"}, {h.ra, "ra"}, {h.z, "z"},
                                                {h.ad, "ad"}, {h.cd, "cd"}};
  for (const auto& [on, name] : flags) {
    if (on) out += fmt::format(" {}", name);
  }
  // The OPT record is shown from msg.edns, apart from msg.additional, so it is added to the count
  // here.
  out +=
      fmt::format("; QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n", msg.question.size(),
                  msg.answer.size(), msg.authority.size(), msg.additional.size() + (opt ? 1 : 0));
  if (opt) {
    out += fmt::format("\n;; OPT PSEUDOSECTION:\n; EDNS: version {}; flags:", msg.edns.version);
    if (msg.edns.do_bit()) out += " do";
    // Flag bits other than DO, printed only when some are set: flags 0x8001 give " do" and then
    // "MBZ: 0x0001".
    uint16_t mbz = msg.edns.flags & static_cast<uint16_t>(~Edns::kDO);
    if (mbz != 0) out += fmt::format("; MBZ: 0x{:04x}", mbz);
    out += fmt::format("; udp: {}\n",
                       msg.edns.udp_size == 0 ? kMinUdpSize : size_t{msg.edns.udp_size});
    for (const EdnsOption& o : msg.options) {
      switch (o.code) {
        case kOptionClientSubnet:
          out += fmt::format("; SUBNET: {}\n", SubnetText(o.subnet));
          break;
        case kOptionNSID:
          out += fmt::format("; NSID: {} (\"{}\")\n", Hex(o.data), Printable(o.data));
          break;
        case kOptionCookie:
          out += fmt::format("; COOKIE: {}\n", Hex(o.data));
          break;
        default:
          out += fmt::format("; OPT={}: {}\n", o.code, Hex(o.data));
      }
    }
  }
  out += "\n;; QUESTION SECTION:\n";
  for (const Question& q : msg.question) {
    out += fmt::format(";{}\t{}\t{}\n", NameToText(q.name), ClassString(q.qclass),
                       TypeString(q.qtype));
  }
  const std::pair<const char*, const std::pmr::vector<RR>*> sections[] = {
      {"ANSWER", &msg.answer}, {"AUTHORITY", &msg.authority}, {"ADDITIONAL", &msg.additional}};
  for (const auto& [title, rrs] : sections) {
    if (rrs->empty()) continue;
    out += fmt::format("\n;; {} SECTION:\n", title);
    for (const RR& rr : *rrs) AppendRR(out, rr);
  }
  return out;
}

}  // namespace dns
