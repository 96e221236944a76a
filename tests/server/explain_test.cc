// The question of an explanation from its texts (the command line's and /explain's
// parameters): what each accepts, its defaults, and a one-line reason for what it refuses.
#include "server/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

TEST(ParseExplainRequest, AcceptsAndDefaults) {
  // The arguments are name, type, client, resolver and seed, and an empty one takes its default.
  // The default resolver is a loopback address, which the diagnostics rule permits.
  auto r = ParseExplainRequest("WWW.Example.com", "", "", "", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(dns::NameToText(r->name), "WWW.Example.com.");
  EXPECT_EQ(r->qtype, dns::kTypeA);
  EXPECT_FALSE(r->subnet.has_value());
  EXPECT_EQ(geo::ToString(r->resolver), "127.0.0.1");
  EXPECT_FALSE(r->seed.has_value());

  struct Case {
    const char* type;
    const char* client;
    const char* resolver;
    const char* seed;
    uint16_t qtype;
    const char* subnet;  // address/bits, "" for none
    const char* peer;
    uint64_t seed_value;
  };
  const Case cases[] = {
      {"aaaa", "", "", "", dns::kTypeAAAA, "", "127.0.0.1", 0},
      {"TYPE65", "214.78.120.5", "", "", 65, "214.78.120.5/32", "127.0.0.1", 0},
      {"txt", "214.78.120.5/22", "192.0.2.1", "7", dns::kTypeTXT, "214.78.120.0/22", "192.0.2.1",
       7},
      {"A", "2001:db8::1", "::1", "18446744073709551615", dns::kTypeA, "2001:db8::1/128", "::1",
       18446744073709551615u},
      {"A", "2001:db8:ff::1/0", "", "0", dns::kTypeA, "::/0", "127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.client);
    auto got = ParseExplainRequest("www.example.com", c.type, c.client, c.resolver, c.seed);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->qtype, c.qtype);
    EXPECT_EQ(
        got->subnet ? geo::ToString(*got->subnet) + "/" + std::to_string(got->subnet_bits) : "",
        c.subnet);
    EXPECT_EQ(geo::ToString(got->resolver), c.peer);
    // A missing seed reads as 0 here, so rows without one list 0.
    EXPECT_EQ(got->seed.value_or(0), c.seed_value);
  }
}

TEST(ParseExplainRequest, RefusesWithOneLine) {
  const std::string long_name(2000, 'a');
  struct Case {
    std::string name, type, client, resolver, seed;
    const char* reason;  // the start of the message
  };
  // Numbers are refused just past their range: type 65536 does not fit 16 bits, /33 is too long
  // for IPv4, and the last seed but one is 2^64. Trailing characters are refused too, as in "2x"
  // and "7 ".
  const std::vector<Case> cases = {
      {"", "", "", "", "", "missing name"},
      {long_name, "", "", "", "", "bad name: longer than"},
      {std::string(70, 'a') + ".example.com", "", "", "", "", "bad name"},
      {"a..b", "", "", "", "", "bad name"},
      {"www", "BOGUS", "", "", "", "bad type \"BOGUS\""},
      {"www", "TYPE0", "", "", "", "bad type"},
      {"www", "TYPE65536", "", "", "", "bad type"},
      {"www", "", "1.2.3", "", "", "bad client \"1.2.3\""},
      {"www", "", "1.2.3.4/33", "", "", "bad client"},
      {"www", "", "1.2.3.4/", "", "", "bad client"},
      {"www", "", "1.2.3.4/-1", "", "", "bad client"},
      {"www", "", "1.2.3.4/2x", "", "", "bad client"},
      {"www", "", "\n<script>" + long_name, "", "", "bad client \"\\n<script>"},
      {"www", "", "", "localhost", "", "bad resolver"},
      {"www", "", "", "", "-1", "bad seed"},
      {"www", "", "", "", "18446744073709551616", "bad seed"},
      {"www", "", "", "", "7 ", "bad seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto got = ParseExplainRequest(c.name, c.type, c.client, c.resolver, c.seed);
    ASSERT_FALSE(got.ok());
    const std::string msg = got.error().Message();
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind(c.reason, 0), 0u) << msg;
    // Messages quote the refused text, so a newline in it must come out escaped and 2000 letters
    // must be cut short to stay under 300 bytes.
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    EXPECT_LT(msg.size(), 300u) << msg;
  }
}

}  // namespace
}  // namespace server
