// Names in text and wire form, mnemonics, and the RDATA builders.
#include <algorithm>
#include <cstring>

#include "base/text_forms.h"
#include "dns/message.h"

namespace dns {

namespace {

// Pairs a type code with its text. TypeString searches the table of these by halving, so its
// entries must stay in ascending order of code.
struct Mnemonic {
  uint16_t code;
  const char* text;
};

// IANA's list, spelled as dig and the common libraries spell it.
constexpr Mnemonic kTypes[] = {
    {1, "A"},           {2, "NS"},         {3, "MD"},        {4, "MF"},       {5, "CNAME"},
    {6, "SOA"},         {7, "MB"},         {8, "MG"},        {9, "MR"},       {10, "NULL"},
    {11, "WKS"},        {12, "PTR"},       {13, "HINFO"},    {14, "MINFO"},   {15, "MX"},
    {16, "TXT"},        {17, "RP"},        {18, "AFSDB"},    {19, "X25"},     {20, "ISDN"},
    {21, "RT"},         {22, "NSAP"},      {23, "NSAP-PTR"}, {24, "SIG"},     {25, "KEY"},
    {26, "PX"},         {27, "GPOS"},      {28, "AAAA"},     {29, "LOC"},     {30, "NXT"},
    {31, "EID"},        {32, "NIMLOC"},    {33, "SRV"},      {34, "ATMA"},    {35, "NAPTR"},
    {36, "KX"},         {37, "CERT"},      {38, "A6"},       {39, "DNAME"},   {40, "SINK"},
    {41, "OPT"},        {42, "APL"},       {43, "DS"},       {44, "SSHFP"},   {45, "IPSECKEY"},
    {46, "RRSIG"},      {47, "NSEC"},      {48, "DNSKEY"},   {49, "DHCID"},   {50, "NSEC3"},
    {51, "NSEC3PARAM"}, {52, "TLSA"},      {53, "SMIMEA"},   {55, "HIP"},     {56, "NINFO"},
    {57, "RKEY"},       {58, "TALINK"},    {59, "CDS"},      {60, "CDNSKEY"}, {61, "OPENPGPKEY"},
    {62, "CSYNC"},      {63, "ZONEMD"},    {64, "SVCB"},     {65, "HTTPS"},   {99, "SPF"},
    {100, "UINFO"},     {101, "UID"},      {102, "GID"},     {103, "UNSPEC"}, {104, "NID"},
    {105, "L32"},       {106, "L64"},      {107, "LP"},      {108, "EUI48"},  {109, "EUI64"},
    {249, "TKEY"},      {250, "TSIG"},     {251, "IXFR"},    {252, "AXFR"},   {253, "MAILB"},
    {254, "MAILA"},     {255, "ANY"},      {256, "URI"},     {257, "CAA"},    {258, "AVC"},
    {259, "DOA"},       {260, "AMTRELAY"}, {32768, "TA"},    {32769, "DLV"},
};

// Indexed by the rcode itself, so a position is a meaning: the five nullptr entries hold places 11
// to 15 and keep BADVERS at 16.
constexpr const char* kRcodes[] = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
    "NXRRSET", "NOTAUTH", "NOTZONE",  nullptr,    nullptr,   nullptr,   nullptr,    nullptr,
    "BADVERS", "BADKEY",  "BADTIME",  "BADMODE",  "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE",
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string TypeString(uint16_t type) {
  // Finds the first entry whose code is not below `type`. For 54, which the table lacks, that is
  // the entry for 55, so the code is compared again and the result is "TYPE54".
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), type,
                             [](const Mnemonic& m, uint16_t t) { return m.code < t; });
  if (it != std::end(kTypes) && it->code == type) return it->text;
  return fmt::format("TYPE{}", type);
}

std::optional<uint16_t> TypeFromString(std::string_view text) {
  // The copy is cut at 16 characters, longer than any mnemonic or "TYPE65535", so a huge input
  // costs no more. A text that was cut is refused below.
  std::string upper(text.substr(0, 16));
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (text.size() > upper.size()) return std::nullopt;
  for (const Mnemonic& m : kTypes) {
    if (upper == m.text) return m.code;
  }
  // The start is capped at the text's size because substr throws when it lies past the end, as it
  // would for "ZZ".
  const std::string_view digits = std::string_view(upper).substr(std::min<size_t>(4, upper.size()));
  // At most five digits keep `n` at 99999 or less, so the sum below cannot overflow before the
  // range check.
  if (!upper.starts_with("TYPE") || digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

std::string RcodeString(uint16_t rcode) {
  if (rcode < std::size(kRcodes) && kRcodes[rcode] != nullptr) return kRcodes[rcode];
  return fmt::format("RCODE{}", rcode);
}

base::Result<std::vector<uint8_t>> NameFromText(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() + 2);
  // The root is handled apart: "." would fail as an empty label, and empty text would come out as
  // two zero bytes instead of one.
  if (text == "." || text.empty()) {
    out.push_back(0);
    return out;
  }
  size_t label_at = 0;  // index of the current label's length byte
  out.push_back(0);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      size_t len = out.size() - label_at - 1;
      if (len == 0) return base::Errorf("empty label in name {}", base::Quote(text));
      // Stopping here opens no further label, so "a." and "a" give the same bytes; the root label
      // is added after the loop.
      if (i + 1 == text.size()) break;  // the final dot
      label_at = out.size();
      out.push_back(0);
      continue;
    }
    uint8_t b = static_cast<uint8_t>(c);
    // An escaped character is consumed here and never reaches the dot test, so "a\.b" is one label
    // of three bytes.
    if (c == '\\') {
      if (i + 1 >= text.size())
        return base::Errorf("name {} ends in a backslash", base::Quote(text));
      if (IsDigit(text[i + 1])) {
        // All three digits must lie inside the text. "\046" gives the byte 46, a dot that does not
        // end the label.
        if (i + 3 >= text.size() || !IsDigit(text[i + 2]) || !IsDigit(text[i + 3])) {
          return base::Errorf("bad \\DDD escape in name {}", base::Quote(text));
        }
        int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return base::Errorf("bad \\DDD escape in name {}", base::Quote(text));
        b = static_cast<uint8_t>(v);
        i += 3;
      } else {
        b = static_cast<uint8_t>(text[i + 1]);
        i += 1;
      }
    }
    out.push_back(b);
    size_t len = out.size() - label_at - 1;
    if (len > kMaxLabelLength) {
      return base::Errorf("label longer than 63 bytes in name {}", base::Quote(text));
    }
    // Written after every byte, so the length is right wherever the label ends. The check above
    // keeps it at 63 or less.
    out[label_at] = static_cast<uint8_t>(len);
    // The 1 counts the root byte still to come, so `out` may hold at most 254 bytes here.
    if (out.size() + 1 > kMaxNameLength) {
      return base::Errorf("name {} longer than 255 bytes", base::Quote(text));
    }
  }
  out.push_back(0);
  return out;
}

namespace {
// Writes one label's text at `out` and returns the end; special bytes escaped as dig does.
char* PutLabelText(char* out, const uint8_t* p, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = p[i];
    switch (c) {
      case '.':
      case '\\':
      case '"':
      case '(':
      case ')':
      case ';':
      case '@':
      case '$':
        *out++ = '\\';
        *out++ = static_cast<char>(c);
        break;
      default:
        // Covers control bytes, the space and everything above '~'. There are always three digits,
        // so a digit that follows cannot be taken for part of the escape: a space (32) becomes
        // "\032".
        if (c < 0x21 || c > 0x7E) {
          *out++ = '\\';
          *out++ = static_cast<char>('0' + c / 100);
          *out++ = static_cast<char>('0' + c / 10 % 10);
          *out++ = static_cast<char>('0' + c % 10);
        } else {
          *out++ = static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

// Each label is followed by a dot, which takes the place of its length byte in the text. No
// terminating NUL is written; the returned length is the only mark of the end.
size_t FormatName(WireName name, char* out) {
  // A wire name is at most 255 bytes, so the text fits kMaxNameText even when a
  // malformed length byte would run past the end: the loop stops at the end of `name`.
  char* const start = out;
  const size_t limit = std::min(name.size(), kMaxNameLength);
  size_t pos = 0;
  while (pos < limit && name[pos] != 0) {
    const size_t len = name[pos];
    // A label that would run past the end is left out whole, and the labels before it are kept.
    // The bytes {3, 'w', 'w'} therefore give ".".
    if (pos + 1 + len > limit) break;
    out = PutLabelText(out, name.data() + pos + 1, len);
    *out++ = '.';
    pos += 1 + len;
  }
  if (out == start) *out++ = '.';
  return static_cast<size_t>(out - start);
}

std::string NameToText(WireName name) {
  char buf[kMaxNameText];
  return std::string(buf, FormatName(name, buf));
}

// Steps from length byte to length byte until the root or the end of the span, without reading
// label contents. An empty span gives 0, as the root does.
size_t NameLabelCount(WireName name) {
  size_t n = 0, pos = 0;
  while (pos < name.size() && name[pos] != 0) {
    pos += 1u + name[pos];
    ++n;
  }
  return n;
}

namespace rdata {

namespace {
// The longest character string: its length is one byte.
constexpr size_t kMaxCharString = 255;

// Appends the high byte first, the order Get16 reads: 300 (0x012C) becomes 01 2C.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, static_cast<uint16_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}
}  // namespace

std::vector<uint8_t> A(const std::array<uint8_t, 4>& addr) { return {addr.begin(), addr.end()}; }

std::vector<uint8_t> AAAA(const std::array<uint8_t, 16>& addr) {
  return {addr.begin(), addr.end()};
}

// Copies the bytes as they are, so `target` must already be a complete name with its root label.
std::vector<uint8_t> Name(WireName target) { return {target.begin(), target.end()}; }

std::vector<uint8_t> MX(uint16_t preference, WireName host) {
  std::vector<uint8_t> v;
  v.reserve(2 + host.size());
  Put16(v, preference);
  v.insert(v.end(), host.begin(), host.end());
  return v;
}

// Field order is fixed by the wire format: both names, then five 32-bit numbers, which are the 20
// bytes reserved.
std::vector<uint8_t> SOA(WireName mname, WireName rname, uint32_t serial, uint32_t refresh,
                         uint32_t retry, uint32_t expire, uint32_t minimum) {
  std::vector<uint8_t> v;
  v.reserve(mname.size() + rname.size() + 20);
  v.insert(v.end(), mname.begin(), mname.end());
  v.insert(v.end(), rname.begin(), rname.end());
  for (uint32_t x : {serial, refresh, retry, expire, minimum}) Put32(v, x);
  return v;
}

size_t TXTSize(std::span<const std::string_view> strings) {
  size_t total = 0;
  for (std::string_view s : strings) {
    // Rounds up, since each piece costs one length byte: 255 bytes make one piece, 256 make two.
    // The formula gives 0 for an empty string, which still needs its length byte.
    const size_t pieces = s.empty() ? 1 : (s.size() + kMaxCharString - 1) / kMaxCharString;
    total += pieces + s.size();
  }
  return total;
}

// Must split exactly as TXTSize counts, because nothing here checks the room at `out`. A string of
// 300 bytes is written as 1 + 255 and 1 + 45, the 302 bytes TXTSize gives.
void WriteTXT(std::span<const std::string_view> strings, uint8_t* out) {
  for (std::string_view s : strings) {
    // The test comes last so that an empty string still writes its zero length byte.
    do {
      const size_t n = std::min(s.size(), kMaxCharString);
      *out++ = static_cast<uint8_t>(n);
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (n != 0) std::memcpy(out, s.data(), n);
      out += n;
      s.remove_prefix(n);
    } while (!s.empty());
  }
}

std::vector<uint8_t> TXT(const std::vector<std::string>& strings) {
  // TXTSize gives 0 for no strings, which would leave the RDATA empty; the single zero is one
  // empty character string.
  if (strings.empty()) return {0};
  std::vector<std::string_view> views(strings.begin(), strings.end());
  std::vector<uint8_t> v(TXTSize(views));
  WriteTXT(views, v.data());
  return v;
}

// The three numbers take the 6 bytes reserved ahead of the target, in the order the wire format
// sets.
std::vector<uint8_t> SRV(uint16_t priority, uint16_t weight, uint16_t port, WireName target) {
  std::vector<uint8_t> v;
  v.reserve(6 + target.size());
  Put16(v, priority);
  Put16(v, weight);
  Put16(v, port);
  v.insert(v.end(), target.begin(), target.end());
  return v;
}

}  // namespace rdata

}  // namespace dns
