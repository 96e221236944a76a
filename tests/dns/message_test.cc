/*
 * Tests how DNS names, record data and whole messages are turned into wire bytes and back.
 * Expected bytes are written as hex text, and helpers turn that text and dotted names into byte
 * vectors. Messages are packed, checked at fixed offsets and mostly unpacked again, so the two
 * directions check each other; malformed input is also given to the listener's query reader, which
 * has to agree with Unpack. The global allocation functions are replaced for the whole program,
 * but allocations are counted only while one test switches the counter on.
 */
#include "dns/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dns/query.h"

// Counts heap allocations while `g_counting` is set, to prove the query path allocates
// nothing when the message lives in an arena.
namespace {
// Atomic because operator new can be called from whichever thread happens to allocate.
std::atomic<bool> g_counting{false};
// It is not reset on its own, so a test has to set it to zero before it starts counting.
std::atomic<int> g_allocations{0};
}  // namespace

// The replacements below pair malloc with free; g++ 12 at -O2 cannot see that through the
// inlined new/delete expressions and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (g_counting) ++g_allocations;
  // malloc(0) may return null, which would look like a failure here, while operator new must
  // return a valid pointer even for size 0. Hence the request for at least one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The library's new[] and delete[] forward to these functions, so array allocations are counted
// and freed here as well.
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this form when it knows the size. It has to be replaced along with the
// other, so that memory from malloc goes back to free either way.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace dns {
namespace {

// On bad text the failure is recorded and the root name is returned, so the caller carries on with
// a well-formed name. The vector owns the bytes, and a message that refers to them needs it to
// stay alive.
std::vector<uint8_t> N(std::string_view text) {
  auto r = NameFromText(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  return r.ok() ? *r : std::vector<uint8_t>{0};
}

// Blanks and newlines are dropped before the digits are paired, so spacing in the test data is
// free: "0161 00" and "01 61 00" both give the three bytes 01 61 00.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  // The bound i + 1 keeps substr on full pairs. A single digit left at the end yields no byte.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    // stoi throws on a pair that does not start with a hex digit, so a typing error of that kind
    // in the test data ends the test.
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// In text, \DDD is a byte in decimal and a backslash before another character takes that character
// as it is. Going back, only what needs an escape gets one: "\065\032x" becomes the bytes 41 20 78
// and then "A\032x.", as A is printable and the blank is not left bare.
TEST(Names, FromTextAndBack) {
  struct Case {
    // `back` differs from `text` where the input is not in the normal form: the final dot is
    // added, and needless escapes go away. Letter case is kept.
    std::string text, wire_hex, back;
  } cases[] = {
      {"", "00", "."},
      {".", "00", "."},
      {"com", "03636f6d00", "com."},
      {"www.Example.com.", "03777777074578616d706c6503636f6d00", "www.Example.com."},
      {"a\\.b.c", "03612e620163 00", "a\\.b.c."},
      {"\\065\\032x", "034120 7800", "A\\032x."},
      {"\\\\", "015c00", "\\\\."},
      {"\\200\\127\\009", "03c87f0900", "\\200\\127\\009."},
  };
  for (const auto& c : cases) {
    auto r = NameFromText(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, Hex(c.wire_hex)) << c.text;
    EXPECT_EQ(NameToText(*r), c.back) << c.text;
  }
}

TEST(Names, LongestTextFitsItsBound) {
  // The longest wire name with every byte escaped as \DDD.
  std::vector<uint8_t> wire;
  // Three labels take 64 bytes each with their length byte and the last takes 62; with the root
  // byte that makes 255.
  for (size_t len : {63, 63, 63, 61}) {
    wire.push_back(static_cast<uint8_t>(len));
    wire.insert(wire.end(), len, 0xFF);
  }
  wire.push_back(0);
  ASSERT_EQ(wire.size(), kMaxNameLength);
  // Each of the 250 label bytes becomes four characters and each label adds a dot, so the text is
  // 1004 characters long.
  std::string want;
  for (size_t len : {63, 63, 63, 61}) {
    for (size_t i = 0; i < len; ++i) want += "\\255";
    want += '.';
  }
  // The length returned by FormatName marks the end of the text, so the string view below is built
  // from it and not from a terminator.
  char text[kMaxNameText];
  ASSERT_EQ(FormatName(wire, text), want.size());
  EXPECT_EQ(std::string_view(text, want.size()), want);
  EXPECT_EQ(NameToText(wire), want);
}

TEST(Names, FromTextErrors) {
  std::string label63(63, 'a'), label64(64, 'a');
  // 4 labels of 63 = 256 bytes with the root: one too many.
  std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63;
  // 3 * 64 + 62 + 1 = 255 bytes on the wire, exactly the limit, so this one must be accepted.
  std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  EXPECT_TRUE(NameFromText(label63 + ".com").ok());
  EXPECT_EQ(NameFromText(longest)->size(), 255u);
  // `error` is only a part of the message. A final dot is fine, but a second one, like a dot at
  // the start, leaves an empty label, which would read as the end of the name on the wire.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"a..b", "empty label in name \"a..b\""},
      {".com", "empty label in name \".com\""},
      {"com..", "empty label in name \"com..\""},
      {label64 + ".com", "label longer than 63 bytes in name"},
      {too_long, "longer than 255 bytes"},
      {"a\\", "ends in a backslash"},
      {"a\\256", "bad \\DDD escape"},
      {"a\\12", "bad \\DDD escape"},
  };
  for (const auto& c : cases) {
    auto r = NameFromText(c.text);
    // An ASSERT, since error() is read on the next line.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

TEST(Names, Helpers) {
  // The root's empty label is not counted, so "." has 0 labels.
  EXPECT_EQ(NameLabelCount(N("WWW.Example.COM")), 3u);
  EXPECT_EQ(NameLabelCount(N(".")), 0u);
}

// Mnemonics and the TYPEn form are read without regard to letter case. The number must lie between
// 1 and 65535; one leading zero is accepted, but a very long run of digits is refused even though
// its value would be 65. Trailing characters, a blank included, make the text invalid.
TEST(Mnemonics, TypeFromText) {
  struct Case {
    const char* text;
    std::optional<uint16_t> type;
  };
  const Case cases[] = {
      {"A", kTypeA},           {"aaaa", kTypeAAAA},
      {"Nsap-Ptr", 23},        {"TYPE65", 65},
      {"type65535", 65535},    {"TYPE054", 54},
      {"TYPE0", std::nullopt}, {"TYPE65536", std::nullopt},
      {"TYPE", std::nullopt},  {"TYPE1x", std::nullopt},
      {"", std::nullopt},      {"AA", std::nullopt},
      {"A ", std::nullopt},    {"TYPE00000000000000000065", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeFromString(c.text), c.type) << c.text;
}

// Numbers without a mnemonic in the table are written as TYPEn or RCODEn, so each value has some
// text. Response codes above 15, such as 16, are possible because EDNS extends the four bits of
// the header.
TEST(Mnemonics, TypeAndRcode) {
  EXPECT_EQ(TypeString(kTypeA), "A");
  EXPECT_EQ(TypeString(kTypeMF), "MF");
  EXPECT_EQ(TypeString(3), "MD");
  EXPECT_EQ(TypeString(kTypeAAAA), "AAAA");
  EXPECT_EQ(TypeString(kTypeSPF), "SPF");
  EXPECT_EQ(TypeString(kTypeANY), "ANY");
  EXPECT_EQ(TypeString(257), "CAA");
  EXPECT_EQ(TypeString(65), "HTTPS");
  EXPECT_EQ(TypeString(54), "TYPE54");
  EXPECT_EQ(TypeString(65280), "TYPE65280");
  EXPECT_EQ(RcodeString(0), "NOERROR");
  EXPECT_EQ(RcodeString(3), "NXDOMAIN");
  EXPECT_EQ(RcodeString(10), "NOTZONE");
  EXPECT_EQ(RcodeString(16), "BADVERS");
  EXPECT_EQ(RcodeString(11), "RCODE11");
  EXPECT_EQ(RcodeString(4000), "RCODE4000");
}

TEST(Rdata, TxtSplitsLongStrings) {
  std::string s300(300, 'x');
  // A character string holds at most 255 bytes after its length byte, so the 300 bytes are split
  // into 255 and 45. The string of exactly 255 must stay in one piece.
  auto v = rdata::TXT({"ab", s300, std::string(255, 'y'), ""});
  // "ab" | 255 + 45 | 255 | empty
  ASSERT_EQ(v.size(), 3u + 256u + 46u + 256u + 1u);
  // The checks below step from one length byte to the next: offsets 0, 3, 259 and 305, and the
  // final byte for the empty string.
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v[3], 255);
  EXPECT_EQ(v[3 + 256], 45);
  EXPECT_EQ(v[3 + 256 + 46], 255);
  EXPECT_EQ(v.back(), 0);
  // A TXT record needs at least one character string, so an empty list gives a single empty one.
  EXPECT_EQ(rdata::TXT({}), std::vector<uint8_t>{0});
}

// Numbers are written with the high byte first. The MX preference 10 therefore stands in the
// second byte, and the SRV port 443 is 1 * 256 + 187 in bytes 4 and 5, after priority and weight.
TEST(Rdata, Builders) {
  auto host = N("mail.example.com");
  EXPECT_EQ(rdata::A({192, 0, 2, 1}), (std::vector<uint8_t>{192, 0, 2, 1}));
  auto mx = rdata::MX(10, host);
  EXPECT_EQ(mx.size(), 2 + host.size());
  EXPECT_EQ(mx[1], 10);
  auto srv = rdata::SRV(1, 2, 443, host);
  EXPECT_EQ(srv[4] * 256 + srv[5], 443);
  auto soa = rdata::SOA(host, N("hostmaster.example.com"), 2024010101, 7200, 3600, 1209600, 300);
  // The two names are followed by five numbers of 32 bits, which are the 20 bytes.
  EXPECT_EQ(soa.size(), host.size() + N("hostmaster.example.com").size() + 20);
}

// A query for www.example.com A with an OPT record: udp 4096, DO, a client subnet
// 192.0.2.0/24, an NSID request and a cookie.
const char* kQuery =
    "1234 0100 0001 0000 0000 0001"
    "03777777 076578616d706c65 03636f6d 00 0001 0001"
    "00 0029 1000 00008000 0020"
    "0008 0007 0001 1800 c00002"
    "0003 0000"
    "000a 0008 0102030405060708"
    "fde9 0001 ff";

// The OPT record reuses its fixed fields: the class 1000 hex is the payload size 4096, and the bit
// 8000 hex in the TTL is the DO flag.
TEST(Unpack, QueryWithEdns) {
  auto wire = Hex(kQuery);
  Message m;
  ASSERT_FALSE(Unpack(wire, m));
  EXPECT_EQ(m.header.id, 0x1234);
  EXPECT_TRUE(m.header.rd);
  EXPECT_FALSE(m.header.qr);
  ASSERT_EQ(m.question.size(), 1u);
  EXPECT_EQ(NameToText(m.question[0].name), "www.example.com.");
  EXPECT_EQ(m.question[0].qtype, kTypeA);
  EXPECT_EQ(m.edns.udp_size, 4096);
  EXPECT_TRUE(m.edns.do_bit());
  // The header counts one additional record, but it is the OPT record, which is moved to `m.edns`
  // and `m.options` and not kept in the list.
  EXPECT_TRUE(m.additional.empty());
  // Options keep the order in which they were received, which the indexes below rely on.
  ASSERT_EQ(m.options.size(), 4u);
  EXPECT_EQ(m.options[0].code, kOptionClientSubnet);
  // A client subnet is taken apart into its fields: 0001 is the family, 18 hex the source prefix
  // of 24, and c00002 the three address bytes that such a prefix needs.
  EXPECT_EQ(m.options[0].subnet.family, 1);
  EXPECT_EQ(m.options[0].subnet.source_prefix, 24);
  EXPECT_EQ(m.options[0].subnet.address[2], 2);
  EXPECT_EQ(m.options[1].code, kOptionNSID);
  EXPECT_TRUE(m.options[1].data.empty());
  EXPECT_EQ(m.options[2].code, kOptionCookie);
  EXPECT_EQ(m.options[2].data.size(), 8u);
  // An option with a code that has no special handling is kept with its raw bytes.
  EXPECT_EQ(m.options[3].code, 0xfde9);
  EXPECT_EQ(m.options[3].data[0], 0xff);
}

// A response with compressed owner names and names inside RDATA (CNAME, MX, SOA, SRV).
TEST(Unpack, DecompressesRdataNames) {
  auto wire =
      Hex("0001 8400 0001 0005 0000 0000"
          "03777777 076578616d706c65 03636f6d 00 0001 0001"   // @12, example.com @16
          "c00c 0005 0001 0000012c 0006 036d6978 c010"        // CNAME mix.example.com
          "c00c 000f 0001 0000012c 0004 000a c00c"            // MX 10 www.example.com
          "c00c 0021 0001 0000012c 0008 0001 0002 0035 c010"  // SRV 1 2 53 example.com
          "c00c 0010 0001 0000012c 0004 03 616263"            // TXT "abc"
          "c010 0006 0001 0000012c 001d c00c 04686f7374c010"  // SOA at example.com
          "00000001 00000002 00000003 00000004 00000005");
  Message m;
  auto err = Unpack(wire, m);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(m.answer.size(), 5u);
  // The data must hold the name in full: 17 bytes, where the message had 6. A pointer left in it
  // would mean nothing outside the message.
  EXPECT_EQ(m.answer[0].rdata.size(), N("mix.example.com").size());
  // The text form is used to check the other records, since it shows the numbers and the expanded
  // names together. The TTL 12c hex reads as 300.
  std::string text = ToText(m);
  EXPECT_NE(text.find("www.example.com.\t300\tIN\tCNAME\tmix.example.com."), std::string::npos)
      << text;
  EXPECT_NE(text.find("IN\tMX\t10 www.example.com."), std::string::npos) << text;
  EXPECT_NE(text.find("IN\tSRV\t1 2 53 example.com."), std::string::npos) << text;
  EXPECT_NE(text.find("IN\tTXT\t\"abc\""), std::string::npos) << text;
  EXPECT_NE(text.find("example.com.\t300\tIN\tSOA\twww.example.com. host.example.com. 1 2 3 4 5"),
            std::string::npos)
      << text;
}

// A reply in the shape query resolution builds: the question as received, answers owned by
// the question name, the zone's SOA in authority.
struct ReplyFixture {
  // Names in a filled message refer to these buffers, so the fixture has to outlive the messages
  // that it fills. Question and answers share the one buffer for `qname`.
  std::vector<uint8_t> qname = N("WWW.Example.com");
  std::vector<uint8_t> zone = N("example.com");
  std::vector<uint8_t> a1 = rdata::A({192, 0, 2, 1}), a2 = rdata::A({192, 0, 2, 2});
  std::vector<uint8_t> soa =
      rdata::SOA(N("ns1.example.com"), N("hostmaster.example.com"), 1, 2, 3, 4, 5);

  // Appends to the sections, so it is meant for a fresh message. The EDNS fields are left alone,
  // so without further changes the reply has no OPT record.
  void Fill(Message& m) {
    m.header.id = 7;
    m.header.qr = m.header.aa = m.header.rd = true;
    m.question.push_back({qname, kTypeA, kClassIN});
    m.answer.push_back({qname, kTypeA, kClassIN, 300, a1});
    m.answer.push_back({qname, kTypeA, kClassIN, 300, a2});
    m.authority.push_back({zone, kTypeSOA, kClassIN, 3600, soa});
  }
};

// In the size checked below, each A answer takes a pointer of 2 bytes, 10 bytes of fixed fields
// and 4 of address. The names inside the SOA data are not compressed, so that data counts with its
// full size.
TEST(Pack, CompressesAndRoundTrips) {
  ReplyFixture f;
  Message m;
  f.Fill(m);
  std::array<uint8_t, 512> buf;
  auto n = Pack(m, buf, buf.size());
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // For this name it is 17, so the first answer starts at 12 + 17 + 4 = 33; the 4 are the
  // question's type and class.
  size_t qlen = f.qname.size();
  // The first answer's owner is a pointer to the question name at offset 12.
  EXPECT_EQ(buf[12 + qlen + 4], 0xC0);
  // The second byte of the pointer is the offset itself, here just past the 12 bytes of the
  // header.
  EXPECT_EQ(buf[12 + qlen + 5], 12);
  // Letter case is kept exactly: the SOA owner "example.com" is not folded onto
  // "Example.com"; only its "com" becomes a pointer.
  EXPECT_EQ(*n, 12 + qlen + 4 + 2 * (2 + 10 + 4) + (8 + 2 + 10 + f.soa.size()));
  EXPECT_EQ(buf[5], 1);   // QDCOUNT
  EXPECT_EQ(buf[7], 2);   // ANCOUNT
  EXPECT_EQ(buf[9], 1);   // NSCOUNT
  EXPECT_EQ(buf[11], 0);  // no OPT
  Message back;
  // Only the first *n bytes are message; the rest of the buffer was never set.
  ASSERT_FALSE(Unpack(std::span<const uint8_t>(buf.data(), *n), back));
  EXPECT_TRUE(back.header.qr && back.header.aa && back.header.rd && !back.header.tc);
  ASSERT_EQ(back.answer.size(), 2u);
  EXPECT_EQ(NameToText(back.answer[1].name), "WWW.Example.com.");
  EXPECT_EQ(std::vector<uint8_t>(back.answer[1].rdata.begin(), back.answer[1].rdata.end()), f.a2);
  EXPECT_EQ(std::vector<uint8_t>(back.authority[0].rdata.begin(), back.authority[0].rdata.end()),
            f.soa);
  // Comparing the text forms covers the fields that are not checked one by one above.
  EXPECT_EQ(ToText(back), ToText(m));
}

TEST(Pack, SuffixCompression) {
  Message m;
  auto q = N("a.example.com"), other = N("b.example.com");
  m.question.push_back({q, kTypeA, kClassIN});
  auto a = rdata::A({1, 2, 3, 4});
  m.answer.push_back({other, kTypeA, kClassIN, 1, a});
  std::array<uint8_t, 512> buf;
  auto n = Pack(m, buf, buf.size());
  ASSERT_TRUE(n.ok());
  // The question name has 15 bytes, so the answer starts at offset 31: a length byte 1, the letter
  // b and then the pointer.
  size_t at = 12 + q.size() + 4;
  // "b" then a pointer to "example.com" at offset 14.
  EXPECT_EQ(buf[at], 1);
  EXPECT_EQ(buf[at + 2], 0xC0);
  // Offset 14 is 12 plus the two bytes of the label "a".
  EXPECT_EQ(buf[at + 3], 14);
}

// Answers owned by the question's own storage take a shorter way through the packer;
// the same message with the owner names in other storage takes the general one. Both
// must give the same bytes, the truncated case and the root name included.
TEST(Pack, AnswersOwnedByTheQuestionGiveTheGeneralBytes) {
  struct Case {
    const char* what;
    const char* qname;
    // 0 means a reply without EDNS, to which no option is added either.
    uint16_t udp_size;
    int answers;
    size_t limit;
  };
  const Case cases[] = {
      {"two A", "WWW.Example.com", 0, 2, 512},
      {"with OPT", "www.example.com", 1232, 3, 1232},
      {"no answer", "www.example.com", 1232, 0, 1232},
      {"root", ".", 4096, 2, 4096},
      {"truncated", "t.example.com", 1232, 10, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = N(c.qname);
    auto copy = q;  // same bytes, other storage
    auto txt = rdata::TXT({std::string(100, 'x')});
    Message simple, general;
    // Both messages are filled by the same code, so the storage of the owner names is the only
    // thing in which they differ.
    for (Message* m : {&simple, &general}) {
      m->header.id = 0x1234;
      m->header.qr = m->header.aa = true;
      m->edns.udp_size = c.udp_size;
      m->question.push_back({q, kTypeTXT, kClassIN});
      for (int i = 0; i < c.answers; ++i) {
        // WireName refers to the vector's bytes and does not take its own copy, which is what
        // makes `q` and `copy` tell the two ways apart. The TTL grows with each record, so answers
        // in a different order would give different bytes.
        m->answer.push_back({m == &simple ? WireName(q) : WireName(copy), kTypeTXT, kClassIN,
                             static_cast<uint32_t>(60 + i), txt});
      }
    }
    if (c.udp_size != 0) {
      EdnsOption subnet;
      subnet.code = kOptionClientSubnet;
      subnet.subnet = {1, 24, 16, {81, 2, 69}};
      simple.options.push_back(subnet);
      general.options.push_back(subnet);
    }
    std::array<uint8_t, 4096> a{}, b{};
    auto na = Pack(simple, a, c.limit);
    auto nb = Pack(general, b, c.limit);
    ASSERT_TRUE(na.ok() && nb.ok());
    // The lengths must agree before the bytes are compared, as only the first *na bytes of each
    // buffer are looked at.
    ASSERT_EQ(*na, *nb);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), *na));
    Message back;
    ASSERT_FALSE(Unpack(std::span<const uint8_t>(a.data(), *na), back));
    // Ten answers of 113 bytes do not fit into 512 bytes; in the other rows everything fits, so TC
    // must stay clear.
    EXPECT_EQ(back.header.tc, std::string_view(c.what) == "truncated");
  }
}

// An OPT record is written as soon as one of the EDNS fields, an option or a response code above
// 15 needs it, and left out otherwise. If it is needed but no payload size is set, 512 is written.
TEST(Pack, OptRule) {
  struct Case {
    const char* what;
    // `rcode` is the full 12-bit value. Its low four bits go into the header and the rest into the
    // OPT record: for 16 the header holds 0 and the extended byte 1.
    uint16_t udp_size, flags, rcode;
    uint8_t version;
    bool option, want_opt;
    uint16_t want_class;
  } cases[] = {
      {"no EDNS", 0, 0, 0, 0, false, false, 0},
      // A request's OPT record of 512 or less is answered with one (RFC 6891 section 7).
      {"udp 512 only", 512, 0, 0, 0, false, true, 512},
      {"udp 1232", 1232, 0, 0, 0, false, true, 1232},
      {"DO set", 512, Edns::kDO, 0, 0, false, true, 512},
      {"other flag, no size", 0, 0x0001, 0, 0, false, true, 512},
      {"BADVERS", 0, 0, kRcodeBadVers, 0, false, true, 512},
      {"version 1", 1024, 0, 0, 1, false, true, 1024},
      {"an option", 512, 0, 0, 0, true, true, 512},
  };
  for (const auto& c : cases) {
    Message m;
    m.header.qr = true;
    m.header.rcode = c.rcode;
    m.edns.udp_size = c.udp_size;
    m.edns.flags = c.flags;
    m.edns.version = c.version;
    // Declared outside the condition below, because the option refers to these bytes until the
    // message is packed.
    uint8_t cookie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (c.option) m.options.push_back({kOptionCookie, cookie, {}});
    std::array<uint8_t, 512> buf;
    auto n = Pack(m, buf, buf.size());
    ASSERT_TRUE(n.ok()) << c.what;
    // The low byte of the count of additional records, which holds the OPT record and nothing else
    // here.
    EXPECT_EQ(buf[11], c.want_opt ? 1 : 0) << c.what;
    EXPECT_EQ(buf[3] & 0x0F, c.rcode & 0x0F) << c.what;
    // Without a question, records or OPT, the message is the bare header, and the offsets below
    // would point past its end.
    if (!c.want_opt) {
      EXPECT_EQ(*n, kHeaderLength) << c.what;
      continue;
    }
    EXPECT_EQ(buf[12], 0) << c.what;                             // root owner
    EXPECT_EQ(buf[15] * 256 + buf[16], c.want_class) << c.what;  // payload size
    EXPECT_EQ(buf[17], c.rcode >> 4) << c.what;                  // extended rcode
    EXPECT_EQ(buf[18], c.version) << c.what;
    EXPECT_EQ(buf[19] * 256 + buf[20], c.flags) << c.what;
    Message back;
    ASSERT_FALSE(Unpack(std::span<const uint8_t>(buf.data(), *n), back)) << c.what;
    // Unpack joins the two parts of the response code again, so the caller sees 16 and not 0.
    EXPECT_EQ(back.header.rcode, c.rcode) << c.what;
    EXPECT_EQ(back.edns.flags, c.flags) << c.what;
    EXPECT_EQ(back.options.size(), c.option ? 1u : 0u) << c.what;
  }
}

TEST(Pack, ClientSubnetCutToSourcePrefix) {
  struct Case {
    uint16_t family;
    uint8_t source, scope;
    std::array<uint8_t, 16> address;
    std::string want_hex;  // the option as written
  } cases[] = {
      {1, 24, 16, {192, 0, 2, 99}, "0008 0007 0001 18 10 c00002"},
      {1, 20, 0, {198, 51, 100, 255}, "0008 0007 0001 14 00 c633 60"},
      {1, 0, 0, {1, 2, 3, 4}, "0008 0004 0001 00 00"},
      {1, 32, 32, {1, 2, 3, 4}, "0008 0008 0001 20 20 01020304"},
      {2, 56, 48, {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5}, "0008 000b 0002 38 30 20010db8010203"},
  };
  for (const auto& c : cases) {
    Message m;
    m.edns.udp_size = 1232;
    EdnsOption o;
    o.code = kOptionClientSubnet;
    o.subnet = {c.family, c.source, c.scope, c.address};
    m.options.push_back(o);
    std::array<uint8_t, 512> buf;
    auto n = Pack(m, buf, buf.size());
    ASSERT_TRUE(n.ok());
    auto want = Hex(c.want_hex);
    // The 11 bytes are the fixed part of the OPT record: root owner 1, type 2, class 2, TTL 4 and
    // data length 2.
    ASSERT_EQ(*n, kHeaderLength + 11 + want.size());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + kHeaderLength + 11, buf.begin() + *n), want)
        << c.want_hex;
    Message back;
    // Reading the option back also proves that no bits are set past the prefix, as Unpack refuses
    // such an address.
    ASSERT_FALSE(Unpack(std::span<const uint8_t>(buf.data(), *n), back)) << c.want_hex;
    EXPECT_EQ(back.options[0].subnet.source_prefix, c.source);
    EXPECT_EQ(back.options[0].subnet.scope_prefix, c.scope);
  }
}

// When space runs out, records are left out whole and from the end, while room for the OPT record
// is kept. TC is set only if an answer was lost.
TEST(Pack, TruncatesWholeRecordsAndKeepsOpt) {
  Message m;
  auto q = N("t.example.com");
  m.question.push_back({q, kTypeTXT, kClassIN});
  auto txt = rdata::TXT({std::string(100, 'x')});
  for (int i = 0; i < 10; ++i) m.answer.push_back({q, kTypeTXT, kClassIN, 60, txt});
  auto glue = rdata::A({1, 2, 3, 4});
  m.additional.push_back({q, kTypeA, kClassIN, 60, glue});
  m.edns.udp_size = 1232;
  // Far larger than the first limit, so it is the limit of 512 and not the buffer that cuts the
  // message.
  std::array<uint8_t, 4096> buf;
  // Each answer takes 2 + 10 + 101 = 113 bytes; the question 19 + 4, the OPT 11.
  auto n = Pack(m, buf, 512);
  ASSERT_TRUE(n.ok());
  EXPECT_LE(*n, 512u);
  Message back;
  ASSERT_FALSE(Unpack(std::span<const uint8_t>(buf.data(), *n), back));
  EXPECT_TRUE(back.header.tc);
  // The division rounds down to 4 answers: a fifth that fits only in part is not written.
  EXPECT_EQ(back.answer.size(), (512u - 12 - 19 - 4 - 11) / 113);
  // Once an answer has been left out, the additional record is not used to fill the space that
  // remains, though its 16 bytes are small.
  EXPECT_TRUE(back.additional.empty());
  EXPECT_EQ(back.edns.udp_size, 1232);  // the OPT record stays

  // Everything fits over TCP.
  n = Pack(m, buf, kMaxTcpMessage);
  ASSERT_TRUE(n.ok());
  // `back` still holds the four answers from before. Unpack starts afresh, so the count below is
  // 10 and not 14.
  ASSERT_FALSE(Unpack(std::span<const uint8_t>(buf.data(), *n), back));
  EXPECT_FALSE(back.header.tc);
  EXPECT_EQ(back.answer.size(), 10u);
  EXPECT_EQ(back.additional.size(), 1u);

  // Only the additional record left out: no TC (RFC 2181 section 9).
  size_t all = *n;
  // One byte less than the whole message needs, so just the last record before the OPT has to go.
  n = Pack(m, buf, all - 1);
  ASSERT_TRUE(n.ok());
  ASSERT_FALSE(Unpack(std::span<const uint8_t>(buf.data(), *n), back));
  EXPECT_FALSE(back.header.tc);
  EXPECT_EQ(back.answer.size(), 10u);
  EXPECT_TRUE(back.additional.empty());

  // Not even the header and the question fit.
  EXPECT_FALSE(Pack(m, std::span<uint8_t>(buf.data(), 20), 512).ok());
}

TEST(Arena, ParsingAndPackingAllocateNothing) {
  // Query bytes and fixture are made before counting starts, since their vectors do use the heap.
  auto wire = Hex(kQuery);
  ReplyFixture f;
  // Static storage, so the arena itself needs neither the heap nor 16 KB of stack.
  alignas(16) static uint8_t arena_buf[16384];
  std::array<uint8_t, 1232> out;
  g_allocations = 0;
  g_counting = true;
  {
    // The null resource behind the arena throws when asked for memory. If the buffer ran out, the
    // test would fail instead of quietly going on with the heap.
    std::pmr::monotonic_buffer_resource arena(arena_buf, sizeof arena_buf,
                                              std::pmr::null_memory_resource());
    // Set up on this line for the first time, with the counter already on, so building a Query is
    // part of what is measured.
    static Query q;
    // Results are collected in `ok` and asserted later, because a test macro may allocate memory
    // of its own and spoil the count.
    bool ok = ReadQuery(wire, q) == QueryVerdict::kServe && !q.error;
    Message req(&arena);
    ok = ok && !Unpack(wire, req);
    Message reply(&arena);
    f.Fill(reply);
    reply.header.id = req.header.id;
    reply.edns.udp_size = req.edns.udp_size;
    // The request's options go into the reply as they are, so the lists of both messages grow
    // inside the arena.
    for (const auto& o : req.options) reply.options.push_back(o);
    auto n = Pack(reply, out, reply.edns.udp_size);
    ok = ok && n.ok();
    // Counting stops before the first test macro. It also stays off for the tests that follow,
    // even if the ASSERT leaves the function.
    g_counting = false;
    ASSERT_TRUE(ok);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
}

TEST(Unpack, MalformedInputsAreErrors) {
  // Headers with QD=1 and the given AN and AR counts; "q" is a root question for A.
  const std::string hq = "0001 0000 0001 0000 0000 0000";
  // One answer record is announced.
  const std::string han = "0001 0000 0001 0001 0000 0000";
  // One additional record is announced, for the cases with an OPT record.
  const std::string har = "0001 0000 0001 0000 0000 0001";
  const std::string har2 = "0001 0000 0001 0000 0000 0002";
  const std::string q = "00 0001 0001";
  // Ends just before the data length, which each case adds. In opt + "0006 000a 0004 0102" there
  // are 6 bytes of data, in which option 10 claims 4 bytes but only 2 are left.
  const std::string opt = "00 0029 1000 00000000";
  struct Case {
    const char* what;
    std::string hex;
    // A part of the message, enough to tell that the input was refused for the intended reason and
    // not for another one.
    const char* error;
  } cases[] = {
      {"short header", "0001 0000 00", "shorter than its header"},
      {"truncated name", hq + "05 77777777", "past the end"},
      {"label past the end", hq + "3f 61 00 0001 0001", "past the end"},
      {"name without end", hq + "03777777 03777777", "past the end"},
      {"pointer to itself", hq + "c00c 0001 0001", "does not point back"},
      {"loop through a label", hq + "0161 c00c 0001 0001", "does not point back"},
      {"pointer forward", hq + "c00e 0001 0001 00", "does not point back"},
      {"pointer cut off", hq + "0161 0162 c0", "past the end"},
      {"extended label type", hq + "4161 00 0001 0001", "label type"},
      {"question cut off", hq + "0161 00 0001", "past the end"},
      // From here on the question is fine.
      {"counts beyond the message", "0001 0000 0001 0005 0000 0000" + q, "counts exceed"},
      {"record header cut off", han + q + "0161 0162 0163 00 0001 0001 0000", "past the end"},
      {"rdlength past the end", han + q + "00 0001 0001 00000000 0010 01020304", "past the end"},
      {"A of 5 bytes", han + q + "00 0001 0001 00000000 0005 0102030405", "A record data"},
      {"CNAME with a trailing byte", han + q + "00 0005 0001 00000000 0002 00 00",
       "longer than its fields"},
      {"MX too short", han + q + "00 000f 0001 00000000 0001 00", "too short"},
      {"TXT string past the data", han + q + "00 0010 0001 00000000 0002 05 61",
       "character string"},
      {"two OPT records", har2 + q + opt + "0000" + opt + "0000", "more than one OPT"},
      {"OPT not owned by the root", har + q + "0161 00 0029 1000 00000000 0000",
       "owned by the root"},
      {"OPT in the answer section", han + q + opt + "0000", "OPT record in the answer"},
      {"option header cut off", har + q + opt + "0002 0008 00", "option header"},
      {"option past the OPT data", har + q + opt + "0006 000a 0004 0102", "option runs past"},
      {"ECS too short", har + q + opt + "0007 0008 0003 000118", "shorter than 4"},
      {"ECS family 3", har + q + opt + "0008 0008 0004 0003 0000", "family 3"},
      {"ECS v4 source 33", har + q + opt + "000d 0008 0009 0001 2100 0102030405", "prefix longer"},
      {"ECS v6 scope 129", har + q + opt + "0008 0008 0004 0002 0081", "prefix longer"},
      {"ECS address too long", har + q + opt + "000c 0008 0008 0001 1800 c0000200",
       "address of 4 bytes"},
      {"ECS address too short", har + q + opt + "000a 0008 0006 0001 1800 c000",
       "address of 2 bytes"},
      {"ECS bits past the prefix", har + q + opt + "000b 0008 0007 0001 1700 c00003",
       "bits set past"},
  };
  // The order of the rows matters: the checks below treat the first ten as bad headers or
  // questions and the others as messages whose question can be read.
  for (const auto& c : cases) {
    auto wire = Hex(c.hex);
    Message m;
    base::Error err = Unpack(wire, m);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.what << ": " << err.Message();
    // The listener's reading refuses the same bad questions, and keeps Unpack's error
    // for a message whose question reads.
    Query query;
    const QueryVerdict v = ReadQuery(wire, query);
    // Without a full header there is no reliable ID to answer to, so the query is dropped with no
    // reply.
    if (wire.size() < kHeaderLength) {
      EXPECT_EQ(v, QueryVerdict::kDrop) << c.what;
      continue;
    }
    // The pointer difference is the row's index. Rows 0 to 9 give a format error, except the short
    // header handled above; from 10 on the query is served with its error set. A row added before
    // the dividing comment means changing the 10 here and in the next line.
    EXPECT_EQ(v, &c - cases >= 10 ? QueryVerdict::kServe : QueryVerdict::kFormErr) << c.what;
    if (&c - cases < 10) continue;
    ASSERT_TRUE(query.error) << c.what;
    // The same text as from Unpack, so an error reads alike whichever function found it.
    EXPECT_EQ(query.error.Message(), err.Message()) << c.what;
  }
}

TEST(Unpack, NameOver255BytesThroughPointers) {
  // Four labels of 63 at offset 12 as the question, then an answer owned by "x" + pointer:
  // 2 + 4 * 64 + 1 = 259 bytes.
  std::string label = "3f" + std::string(126, '6') + "";
  std::string hex = "0001 0000 0001 0001 0000 0000";
  std::string name;
  for (int i = 0; i < 3; ++i) name += label;
  // 3d hex is 61, a label just short enough for the name to end exactly at the limit.
  name += "3d" + std::string(122, '6') + "00";  // 3 * 64 + 62 + 1 = 255 bytes: the limit
  hex += name + "0001 0001";
  // The owner is a bare pointer to the question name, so the limit applies to the expanded name of
  // 255 bytes and not to the two bytes in the message.
  auto ok = Hex(hex + "c00c 0001 0001 00000000 0004 01020304");
  Message m;
  auto err = Unpack(ok, m);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(m.answer[0].name.size(), 255u);
  // One more label "x" in front of the same pointer takes the expanded name over the limit, though
  // few bytes were added to the message.
  auto bad = Hex(hex + "0178 c00c 0001 0001 00000000 0004 01020304");
  err = Unpack(bad, m);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("longer than 255"), std::string::npos) << err.Message();
}

TEST(Unpack, TrailingBytesAreIgnored) {
  // The header announces one question and nothing else, so the four bytes after it belong to no
  // record. They must not cause an error.
  auto wire = Hex("0001 0000 0001 0000 0000 0000 00 0001 0001 deadbeef");
  Message m;
  EXPECT_FALSE(Unpack(wire, m));
  EXPECT_EQ(m.question.size(), 1u);
}

TEST(Unpack, SmallPayloadSizeReadAsMinimum) {
  // The class field of the OPT record, which holds the payload size, is 0 here. Sizes below 512
  // are to be read as 512, so a reply limit taken from it is never smaller than that.
  auto wire = Hex("0001 0000 0001 0000 0000 0001 00 0001 0001 00 0029 0000 00000000 0000");
  Message m;
  ASSERT_FALSE(Unpack(wire, m));
  EXPECT_EQ(m.edns.udp_size, 512);
}

}  // namespace
}  // namespace dns
