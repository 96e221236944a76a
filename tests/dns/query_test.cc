// The listener's one reading of a request (dns::Query) against the full parse: what
// Unpack accepts it accepts with the same fields, what Unpack refuses it refuses with
// the same error; the question name's fast copy and lower-casing.
#include "dns/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace dns {
namespace {

// Builds DNS messages from hex text and checks how ReadQuery sorts and decodes them. Hex turns the
// shared header, question, OPT and TSIG pieces into wire bytes, and Read reduces the verdict to
// served or not. The first test takes its expected values from Unpack, so its table lists none,
// while the later tests carry their own. A Query points into the message it was read from, so
// those bytes must stay alive for as long as a check follows its pointers.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  // Spaces and newlines only group the digits for the reader. Any other character is kept and
  // reaches std::stoi, which throws when a pair does not start with a number.
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  // A last digit without a partner is dropped silently, so each hex string needs an even number of
  // digits to come out as written.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The listener's reading; false when the message is not served.
bool Read(const std::vector<uint8_t>& wire, Query& q) {
  // True says nothing about q.error: a message with a good question and broken records is served
  // with the error set, so the tests check the two separately.
  return ReadQuery(Bytes(wire), q) == QueryVerdict::kServe;
}

// Twelve bytes: the ID, the flags (only RD set), then the counts of questions, answers, authority
// and additional records. Whatever is appended starts at offset 12, which is why c00c in the cases
// points to the question name.
const std::string kHeader = "1234 0100 0001 0000 0000 0000";  // QD 1
const std::string kHeaderAr1 = "1234 0100 0001 0000 0000 0001";
// Placed after a header, the name covers offsets 12 to 28: "example" starts at 16, so c010 means
// example.com, and the root byte is at 28, so c01c means the root. The whole question takes 21
// bytes and records begin at 33. Changing this name moves all these pointers.
const std::string kWww = "03 777777 07 6578616d706c65 03 636f6d 00 0001 0001";
// Stops before the record's data length, so each use must append that length and then the options;
// "0000" closes an OPT record without options.
const std::string kOpt = "00 0029 1000 00008000";                 // payload 4096, DO
// Unlike kOpt this record is complete, with its length of 2 and its data, and nothing needs to be
// appended.
const std::string kTsig = "016b00 00fa 00ff 00000000 0002 abcd";  // key "k.", data unchecked

// Each message is read by both parsers and the results compared, so a new case needs only a name
// and its bytes. The question has to be one that ReadQuery serves, since the comparison starts
// with q.error, after the verdict.
TEST(Query, ReadsWhatUnpackReadsAndRefusesWhatItRefuses) {
  struct Case {
    const char* what;
    std::string hex;
  };
  // Options are written as code, length and data after the OPT data length. In the case of six
  // options that length is 002f, or 47 bytes: 11 + 4 + 5 + 12 + 4 + 11. A changed option needs its
  // own length and the OPT length changed with it, or the case tests a different fault.
  const Case cases[] = {
      {"plain", kHeader + kWww},
      {"trailing bytes", kHeader + kWww + "deadbeef"},
      {"mixed case", kHeader + "03 575757 07 4578616d706c65 03 434f4d 00 0001 0001"},
      {"OPT without options", kHeaderAr1 + kWww + kOpt + "0000"},
      {"payload below 512", kHeaderAr1 + kWww + "00 0029 0064 00000000 0000"},
      {"NSID, client subnet, COOKIE and an unknown option",
       kHeaderAr1 + kWww + kOpt + "0023 0003 0000 0008 0007 0001 1800 c00002" +
           "000a 0008 0102030405060708 fde9 0000"},
      {"client subnet /20 and /0, IPv6 /33",
       kHeaderAr1 + kWww + kOpt + "0022 0008 0007 0001 1400 510240 0008 0004 0002 0000" +
           "0008 0009 0002 2100 20010db880"},
      {"six options, client subnets first and past those kept",
       kHeaderAr1 + kWww + kOpt + "002f 0008 0007 0001 1800 c00002 0003 0000 fde9 0001 00" +
           "000a 0008 0102030405060708 0003 0000 0008 0007 0001 1800 c63364"},
      {"extended rcode and version 1", kHeaderAr1 + kWww + "00 0029 1000 01010000 0000"},
      {"OPT owner written as a pointer to the root",
       kHeaderAr1 + kWww + "c01c 0029 1000 00000000 0000"},
      {"records in every section",
       "1234 0100 0001 0001 0001 0002" + kWww + "c00c 0005 0001 0000003c 0002 c010" +
           "c010 0006 0001 0000003c 0018 c010 c010 00000001 00000002 00000003 00000004 00000005" +
           "c00c 000f 0001 0000003c 0004 000a c00c" + kOpt + "0000"},
      {"compressed question", "1234 0100 0001 0000 0000 0000 01 61 00 0001 0001"},
      {"COOKIE with server cookies of 8 and 32 bytes", kHeaderAr1 + kWww + kOpt + "0040 000a 0010" +
                                                           std::string(32, '1') + "000a 0028" +
                                                           std::string(80, '2')},
      {"TSIG last", "1234 0100 0001 0000 0000 0002" + kWww + kOpt + "0000" + kTsig},
      // Not accepted by Unpack.
      {"counts beyond the message", "1234 0100 0001 0005 0000 0000" + kWww},
      {"record cut short", "1234 0100 0001 0001 0000 0000" + kWww + "c00c 0001 0001 0000"},
      {"A of 5 bytes",
       "1234 0100 0001 0001 0000 0000" + kWww + "c00c 0001 0001 00000000 0005 0102030405"},
      {"CNAME past its data",
       "1234 0100 0001 0001 0000 0000" + kWww + "c00c 0005 0001 00000000 0002 0161"},
      {"TXT string past the data",
       "1234 0100 0001 0000 0001 0000" + kWww + "00 0010 0001 00000000 0002 05 61"},
      {"two OPT records", "1234 0100 0001 0000 0000 0002" + kWww + kOpt + "0000" + kOpt + "0000"},
      {"OPT in the authority section", "1234 0100 0001 0000 0001 0000" + kWww + kOpt + "0000"},
      {"OPT not owned by the root", kHeaderAr1 + kWww + "c00c 0029 1000 00000000 0000"},
      {"option header cut off", kHeaderAr1 + kWww + kOpt + "0002 0008 00"},
      {"option past the OPT data", kHeaderAr1 + kWww + kOpt + "0006 000a 0004 0102"},
      {"client subnet with bits past its /23",
       kHeaderAr1 + kWww + kOpt + "000b 0008 0007 0001 1700 510245"},
      {"client subnet family 3", kHeaderAr1 + kWww + kOpt + "0008 0008 0004 0003 0000"},
      {"client subnet address too long",
       kHeaderAr1 + kWww + kOpt + "000c 0008 0008 0001 1800 c0000200"},
      {"COOKIE of 7 bytes", kHeaderAr1 + kWww + kOpt + "000b 000a 0007 01020304050607"},
      {"COOKIE of 12 bytes", kHeaderAr1 + kWww + kOpt + "0010 000a 000c 0102030405060708 01020304"},
      {"COOKIE of 41 bytes", kHeaderAr1 + kWww + kOpt + "002d 000a 0029" + std::string(82, '3')},
      {"COOKIE of 0 bytes", kHeaderAr1 + kWww + kOpt + "0004 000a 0000"},
      {"TSIG before the OPT record",
       "1234 0100 0001 0000 0000 0002" + kWww + kTsig + kOpt + "0000"},
      {"TSIG in the answer section", "1234 0100 0001 0001 0000 0000" + kWww + kTsig},
      // The question reads by the listener's rule (a pointer before itself) but not by
      // Unpack's (a pointer must point before the run of labels it ends): "\002\000\000".
      {"pointer into its own run", "1234 0100 0001 0000 0000 0000 02 0000 c00d 0001 0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> wire = Hex(c.hex);
    // A new Query for each case keeps one message's results from hiding what the next one fails to
    // set; reuse has its own test below.
    Query q;
    ASSERT_TRUE(Read(wire, q));
    Message full;
    const base::Error want = Unpack(Bytes(wire), full);
    // An ASSERT, because the field checks below mean something only when both parsers agree on
    // whether the message is good.
    ASSERT_EQ(static_cast<bool>(q.error), static_cast<bool>(want))
        << fmt::format("{} / {}", q.error, want);
    // After a refusal only the error text and the emptied option list are compared, as the
    // remaining fields have no counterpart to rely on in a failed Unpack.
    if (want) {
      EXPECT_EQ(q.error.Message(), want.Message());
      EXPECT_TRUE(q.options.bytes().empty());
      continue;
    }
    // Compares addresses, not contents: the Query must refer to the caller's buffer instead of
    // holding a copy.
    EXPECT_EQ(q.raw.data(), wire.data());
    EXPECT_EQ(q.header.id, full.header.id);
    EXPECT_EQ(q.header.rd, full.header.rd);
    EXPECT_EQ(q.header.rcode, full.header.rcode);
    ASSERT_EQ(full.question.size(), 1u);
    EXPECT_TRUE(std::ranges::equal(q.question.name, full.question[0].name));
    EXPECT_EQ(q.question.qtype, full.question[0].qtype);
    EXPECT_EQ(q.question.qclass, full.question[0].qclass);
    // The label starts noted on the way, as a walk of the lower-cased name finds them.
    std::vector<uint8_t> starts;
    for (size_t off = 0; q.lower_name[off] != 0; off += 1u + q.lower_name[off]) {
      starts.push_back(static_cast<uint8_t>(off));
    }
    EXPECT_TRUE(std::ranges::equal(starts, std::span(q.label_starts.data(), q.label_count)));
    EXPECT_EQ(q.edns.udp_size, full.edns.udp_size);
    EXPECT_EQ(q.edns.version, full.edns.version);
    EXPECT_EQ(q.edns.flags, full.edns.flags);
    size_t i = 0;
    for (const EdnsOption& o : q.options) {
      // Stops before the index runs past Unpack's list when the Query yields too many options; the
      // check of i after the loop catches too few.
      ASSERT_LT(i, full.options.size());
      const EdnsOption& f = full.options[i++];
      EXPECT_EQ(o.code, f.code);
      // Both parsers must point at the same byte of the message, so equal contents at another
      // address would fail.
      EXPECT_EQ(o.data.data(), f.data.data());
      EXPECT_EQ(o.data.size(), f.data.size());
      EXPECT_EQ(o.subnet.family, f.subnet.family);
      EXPECT_EQ(o.subnet.source_prefix, f.subnet.source_prefix);
      EXPECT_EQ(o.subnet.scope_prefix, f.subnet.scope_prefix);
      EXPECT_EQ(o.subnet.address, f.subnet.address);
    }
    EXPECT_EQ(i, full.options.size());

    // The counts the answer takes instead of walking the options again.
    Query::OptionFacts want_facts;
    for (size_t j = 0; j < full.options.size(); ++j) {
      const EdnsOption& f = full.options[j];
      if (f.code == kOptionNSID) ++want_facts.nsids;
      if (f.code == kOptionClientSubnet) {
        ++want_facts.subnets;
        // A later client subnet replaces an earlier one, even when it lies past the kept options.
        // With subnets at 0 and 5, index 5 is expected if it is below Query::kReadOptions, and
        // otherwise -1, not 0.
        want_facts.last_subnet = j < Query::kReadOptions ? static_cast<int>(j) : -1;
      }
      if (f.code == kOptionClientSubnet || f.code == kOptionCookie) {
        // The 4 is the option's header, two bytes of code and two of length, so a client subnet
        // with 7 bytes of data counts as 11.
        want_facts.subnet_and_cookie_bytes += 4 + f.data.size();
      }
    }
    EXPECT_EQ(q.option_facts.subnets, want_facts.subnets);
    EXPECT_EQ(q.option_facts.last_subnet, want_facts.last_subnet);
    EXPECT_EQ(q.option_facts.nsids, want_facts.nsids);
    EXPECT_EQ(q.option_facts.subnet_and_cookie_bytes, want_facts.subnet_and_cookie_bytes);
    // A null result is let through here, since a message may have no client subnet; the index
    // itself was compared above.
    if (const EdnsOption* last = q.LastSubnet()) {
      EXPECT_EQ(last->code, kOptionClientSubnet);
    }
  }
}

// A worker reads every request into the same Query: nothing of the options of one
// request is left for the next.
TEST(Query, ReusedForTheNextRequestForgetsTheOptions) {
  // The OPT data is 001b, 27 bytes: an empty NSID of 4, a client subnet of 11 and a COOKIE of 12.
  // The NSID is left out of the byte count, which gives the 23 expected below.
  const std::vector<uint8_t> with_options =
      Hex(kHeaderAr1 + kWww + kOpt + "001b 0003 0000 0008 0007 0001 1800 c00002 000a 0008" +
          "0102030405060708");
  const std::vector<uint8_t> without = Hex(kHeader + kWww);
  // The COOKIE claims 4 bytes where 2 are left, so this message is served with an error. The reset
  // is thus checked on the failing path as well as on the good one.
  const std::vector<uint8_t> broken = Hex(kHeaderAr1 + kWww + kOpt + "0006 000a 0004 0102");
  Query q;
  ASSERT_TRUE(Read(with_options, q));
  EXPECT_EQ(q.option_facts.subnets, 1);
  EXPECT_EQ(q.option_facts.nsids, 1);
  EXPECT_EQ(q.option_facts.subnet_and_cookie_bytes, 23u);
  ASSERT_NE(q.LastSubnet(), nullptr);
  for (const std::vector<uint8_t>* next : {&without, &broken}) {
    ASSERT_TRUE(Read(*next, q));
    EXPECT_EQ(q.option_facts.subnets, 0);
    EXPECT_EQ(q.option_facts.nsids, 0);
    EXPECT_EQ(q.option_facts.subnet_and_cookie_bytes, 0u);
    EXPECT_EQ(q.LastSubnet(), nullptr);
    // Fills the Query again, so that the broken message too is read over leftover options and not
    // over the empty state the previous round left.
    ASSERT_TRUE(Read(with_options, q));
  }
}

TEST(ReadQuery, Verdicts) {
  struct Case {
    const char* what;
    std::string hex;
    QueryVerdict want;
  };
  // Headers: a query, a response, UPDATE, STATUS, no question, two questions, NOTIFY.
  const std::string query = "1234 0100 0001 0000 0000 0000";
  // The length byte 40 is 64, one more than a label may have, and 64 bytes do follow it, so the
  // refusal cannot come from a message that is too short.
  const std::string long_label = "40" + std::string(128, '6') + "00 0001 0001";
  std::string labels_127, labels_128;  // names of 255 and 257 bytes
  // Each round adds a label of one letter, two bytes with its length. 127 of them and the root
  // make 255 bytes, the longest name allowed; one more label makes 257.
  for (int i = 0; i < 127; ++i) labels_127 += "0161";
  labels_128 = labels_127 + "0161";
  // The third byte of each header decides most of these: its top bit marks a response and the next
  // four hold the opcode. 29 is opcode 5 and gets NOTIMP, while a9 is the same with the response
  // bit and is dropped, so the response check has to win over the opcode check.
  const Case cases[] = {
      {"empty", "", QueryVerdict::kDrop},
      {"127 labels", query + labels_127 + "00 0001 0001", QueryVerdict::kServe},
      {"128 labels", query + labels_128 + "00 0001 0001", QueryVerdict::kFormErr},
      {"shorter than a header", "0001 0000 0001 0000 0000 00", QueryVerdict::kDrop},
      {"response", "1234 8100 0001 0000 0000 0000" + kWww, QueryVerdict::kDrop},
      {"response with a bad opcode", "1234 a900 0001 0000 0000 0000" + kWww, QueryVerdict::kDrop},
      {"update", "1234 2900 0001 0000 0000 0000" + kWww, QueryVerdict::kNotImp},
      {"status", "1234 1100 0001 0000 0000 0000" + kWww, QueryVerdict::kNotImp},
      {"no question", "1234 0100 0000 0000 0000 0000", QueryVerdict::kFormErr},
      {"two questions", "1234 0100 0002 0000 0000 0000" + kWww + kWww, QueryVerdict::kFormErr},
      {"question cut short", query + "03 777777 00 0001", QueryVerdict::kFormErr},
      {"pointer loop", query + "c00c 0001 0001", QueryVerdict::kFormErr},
      {"label over 63 bytes", query + long_label, QueryVerdict::kFormErr},
      {"query", query + kWww, QueryVerdict::kServe},
      {"notify", "1234 2100 0001 0000 0000 0000" + kWww, QueryVerdict::kServe},
      {"records that do not parse are served", "1234 0100 0001 0000 0000 0001" + kWww + "00",
       QueryVerdict::kServe},
  };
  for (const Case& c : cases) {
    Query q;
    // The message is a temporary that is gone after this statement, so the check below reads only
    // a count and a size and does not follow q.raw.
    EXPECT_EQ(ReadQuery(Hex(c.hex), q), c.want) << c.what;
    if (c.want == QueryVerdict::kServe) {
      EXPECT_EQ(q.label_count, q.lower_name.size() == 255 ? 127 : 3) << c.what;
    }
  }
}

// A message that is not served (NOTIMP, FORMERR by the question count or an unreadable
// question) still tells its error reply the EDNS fields a lenient walk past its
// questions finds.
TEST(ReadQuery, EdnsOfMessagesNotServed) {
  struct Case {
    const char* what;
    std::string hex;
    QueryVerdict want;
    uint16_t udp_size;  // 0: no OPT record found
  };
  // The walk steps over records without judging them: the TSIG records in the answer and authority
  // sections do not stop it from reaching the OPT record. A pointer in a name is skipped as two
  // bytes and not followed, so the c00c loop does no harm. A payload size of 1 is reported as 512.
  const Case cases[] = {
      {"update", "1234 2900 0001 0000 0000 0001" + kWww + kOpt + "0000", QueryVerdict::kNotImp,
       4096},
      {"update with records before the OPT",
       "1234 2900 0001 0001 0001 0001" + kWww + kTsig + kTsig + kOpt + "0000",
       QueryVerdict::kNotImp, 4096},
      {"no question", "1234 0100 0000 0000 0000 0001" + kOpt + "0000", QueryVerdict::kFormErr,
       4096},
      {"two questions", "1234 0100 0002 0000 0000 0001" + kWww + kWww + kOpt + "0000",
       QueryVerdict::kFormErr, 4096},
      {"payload below 512", "1234 0100 0000 0000 0000 0001 00 0029 0001 00000000 0000",
       QueryVerdict::kFormErr, 512},
      {"no OPT record", "1234 0100 0000 0000 0000 0000", QueryVerdict::kFormErr, 0},
      {"a question name in a pointer loop, skipped",
       "1234 0100 0001 0000 0000 0001 c00c 0001 0001" + kOpt + "0000", QueryVerdict::kFormErr,
       4096},
      {"a question cut short", "1234 0100 0001 0000 0000 0001 03 7777", QueryVerdict::kFormErr, 0},
      {"OPT record cut short", "1234 0100 0000 0000 0000 0001 00 0029 10", QueryVerdict::kFormErr,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Query q;
    ASSERT_EQ(ReadQuery(Hex(c.hex), q), c.want);
    EXPECT_EQ(q.edns.udp_size, c.udp_size);
    // Only kOpt sets DO, and it also carries payload 4096, so the size tells whether the bit is
    // expected.
    EXPECT_EQ(q.edns.do_bit(), c.udp_size == 4096);
    EXPECT_TRUE(q.options.bytes().empty());
  }
}

TEST(Query, QuestionsThatDoNotRead) {
  const std::string long_label = "40" + std::string(128, '6') + "00 0001 0001";
  // A name of 256 bytes in wire form: three labels of 63, one of 62, the root.
  std::string too_long;
  for (int i = 0; i < 3; ++i) too_long += "3f" + std::string(126, '6');
  too_long += "3e" + std::string(124, '6') + "00 0001 0001";
  // The forward pointer c00e leads to offset 14, the zero byte that starts the type, and would
  // read as the root name if followed. Its direction alone is what makes it refused.
  const char* cases[][2] = {
      {"pointer to itself", "c00c 0001 0001"},      {"pointer forward", "c00e 0001 0001 00"},
      {"extended label type", "4161 00 0001 0001"}, {"type and class cut off", "0161 00 0001"},
      {"name without end", "03777777 03777777"},
  };
  // One Query takes all the refused messages and then a good one, so a failed reading must not
  // spoil the next.
  Query q;
  for (const auto& c : cases) {
    const std::vector<uint8_t> wire = Hex(kHeader + c[1]);
    EXPECT_FALSE(Read(wire, q)) << c[0];
  }
  EXPECT_FALSE(Read(Hex(kHeader + long_label), q));
  EXPECT_FALSE(Read(Hex(kHeader + too_long), q));
  // One byte shorter is the longest name there is.
  std::string longest;
  // Three labels take 64 bytes each, the last takes 62 and the root one: 192 + 62 + 1 = 255.
  for (int i = 0; i < 3; ++i) longest += "3f" + std::string(126, '6');
  longest += "3d" + std::string(122, '6') + "00 0001 0001";
  ASSERT_TRUE(Read(Hex(kHeader + longest), q));
  EXPECT_EQ(q.question.name.size(), 255u);
  // Eleven bytes, one short of a header, are dropped even though the Query still holds a good
  // question from the message before.
  EXPECT_EQ(ReadQuery(Hex("1234 0100 0001 0000 0000 00"), q), QueryVerdict::kDrop);
}

// A message whose records do not parse still tells the error reply its EDNS fields, as
// a lenient walk finds them: the payload size and DO of an OPT record behind a bad one.
TEST(Query, EdnsOfAMessageThatDoesNotParse) {
  Query q;
  // The A record has 5 bytes of data and stops the full parse, but its length still leads the
  // lenient walk to the OPT record. That record's COOKIE is empty, which is refused as well, and
  // its payload size and DO are reported all the same.
  const std::vector<uint8_t> bad_a_then_opt =
      Hex("1234 0100 0001 0000 0000 0002" + kWww + "c00c 0001 0001 00000000 0005 0102030405" +
          kOpt + "0004 000a 0000");
  ASSERT_TRUE(Read(bad_a_then_opt, q));
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.edns.udp_size, 4096);
  EXPECT_TRUE(q.edns.do_bit());
  EXPECT_TRUE(q.options.bytes().empty());

  // A bad client subnet: the OPT record's own fields.
  const std::vector<uint8_t> bad_subnet =
      Hex(kHeaderAr1 + kWww + "00 0029 0200 00000000 000b 0008 0007 0001 1700 510245");
  ASSERT_TRUE(Read(bad_subnet, q));
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.edns.udp_size, 512);
  EXPECT_FALSE(q.edns.do_bit());

  // Reading the next message forgets the error.
  ASSERT_TRUE(Read(Hex(kHeader + kWww), q));
  EXPECT_FALSE(q.error);
  // Without an OPT record the size is 0, so the 512 of the previous message must have been
  // cleared.
  EXPECT_EQ(q.edns.udp_size, 0);
}

TEST(Query, QuestionNameIsCopiedAndLowerCased) {
  const std::vector<uint8_t> wire =
      Hex(kHeaderAr1 + "03 575757 07 4578616d706c65 03 434f4d 00 001c 0001" + kOpt + "0000");
  Query q;
  ASSERT_TRUE(Read(wire, q));
  EXPECT_EQ(NameToText(q.question.name), "WWW.Example.COM.");
  EXPECT_EQ(NameToText(q.lower_name), "www.example.com.");
  EXPECT_EQ(q.question.qtype, kTypeAAAA);
  EXPECT_EQ(q.edns.udp_size, 4096);
  EXPECT_TRUE(q.edns.do_bit());

  // Only A to Z are lower-cased: not the bytes next to them, nor bytes above 127. Every
  // byte value, at every position of the 8-byte words the name is copied in.
  for (int first : {0, 128}) {
    for (size_t shift = 0; shift < 8; ++shift) {
      // The leading Q bytes push every value along by 0 to 7 places, which brings each one to all
      // eight positions within a word. Being capitals, they must come out lower-cased too.
      std::vector<uint8_t> content(shift, 'Q');
      for (int b = first; b < first + 128; ++b) content.push_back(static_cast<uint8_t>(b));
      std::vector<uint8_t> msg = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      // Splits the content into labels of at most 63 bytes: with a shift of 7 the 135 bytes become
      // labels of 63, 63 and 9.
      for (size_t i = 0; i < content.size(); i += 63) {
        const size_t len = std::min<size_t>(63, content.size() - i);
        msg.push_back(static_cast<uint8_t>(len));
        msg.insert(msg.end(), content.begin() + i, content.begin() + i + len);
      }
      msg.push_back(0);
      // Taken before the type and class are appended, so it holds exactly the name, from the end
      // of the 12-byte header to the root's zero.
      const std::vector<uint8_t> name(msg.begin() + 12, msg.end());
      std::vector<uint8_t> want = name;
      for (size_t i = 0; i < want.size(); i += 64) {  // labels start every 64 bytes
        // Starts at i + 1 to pass over the length byte. Lengths are at most 63 and 'A' is 65, so
        // lower-casing a whole name at once cannot change them either.
        for (size_t j = i + 1; j < std::min(want.size(), i + 64); ++j) {
          if (want[j] >= 'A' && want[j] <= 'Z') want[j] = static_cast<uint8_t>(want[j] + 32);
        }
      }
      msg.insert(msg.end(), {0, 1, 0, 1});
      ASSERT_TRUE(Read(msg, q)) << first << " " << shift;
      EXPECT_EQ(std::vector<uint8_t>(q.question.name.begin(), q.question.name.end()), name);
      EXPECT_EQ(std::vector<uint8_t>(q.lower_name.begin(), q.lower_name.end()), want)
          << first << " " << shift;
      EXPECT_EQ(q.question.qtype, kTypeA);
    }
  }

  // A compressed name is read through its pointers, lower-cased the same way: "A\000C"
  // and a pointer to the zero byte inside it.
  const std::vector<uint8_t> compressed =
      Hex("1234 0100 0001 0000 0000 0000 03 410043 c00e 0001 0001");
  ASSERT_TRUE(Read(compressed, q));
  EXPECT_TRUE(q.question_compressed);
  EXPECT_EQ(std::vector<uint8_t>(q.question.name.begin(), q.question.name.end()),
            (std::vector<uint8_t>{3, 'A', 0, 'C', 0}));
  EXPECT_EQ(std::vector<uint8_t>(q.lower_name.begin(), q.lower_name.end()),
            (std::vector<uint8_t>{3, 'a', 0, 'c', 0}));
  EXPECT_TRUE(q.error);  // the pointer ends its own run: Unpack refuses it
}

TEST(OptionList, FilterAndFaults) {
  const std::vector<uint8_t> data =
      Hex("0003 0000 000c 0001 ff 000a 0002 0102 0008 0004 0001 0000 0100 0000");
  std::vector<uint16_t> codes;
  const OptionList all{Bytes(data)};
  // Bit n of the mask selects option code n. Codes 3 and 256 have no bit here and are passed over,
  // while the others keep their order in the data.
  for (const EdnsOption& o : all.Filtered(1 << 12 | 1 << 10 | 1 << 8)) codes.push_back(o.code);
  EXPECT_EQ(codes, (std::vector<uint16_t>{12, 10, 8}));
  codes.clear();
  for (const EdnsOption& o : all) codes.push_back(o.code);
  EXPECT_EQ(codes, (std::vector<uint16_t>{3, 12, 10, 8, 256}));

  // The first options read already, the rest read from the data: one list.
  const EdnsOption first[] = {EdnsOption{3, {}, {}}, EdnsOption{12, Bytes(data).subspan(8, 1), {}}};
  const OptionList split(first, Bytes(data).subspan(9), Bytes(data));
  codes.clear();
  // Code 3 comes from the array and code 8 from the unread bytes, so the filter has to hold across
  // the join.
  for (const EdnsOption& o : split.Filtered(1 << 3 | 1 << 8)) codes.push_back(o.code);
  EXPECT_EQ(codes, (std::vector<uint16_t>{3, 8}));

  const std::vector<uint8_t> cut = Hex("0003 0000 000a 0004 01");
  const OptionList cut_list{Bytes(cut)};
  // A fault does not end the iteration at once: the iterator stops on the bad option, where Check
  // gives the error, and the next step reaches the end. A loop that never calls Check would not
  // notice the cut.
  OptionList::iterator it = cut_list.begin();
  EXPECT_FALSE(it.Check());
  ++it;
  ASSERT_NE(it, cut_list.end());
  EXPECT_EQ(it.Check().Message(), "EDNS option runs past the OPT data");
  ++it;
  EXPECT_EQ(it, cut_list.end());
}

}  // namespace
}  // namespace dns
