// The zone model: defaults, labels, the type table, the SOA record, record views and the
// zone lock.
#include "zones/zone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "dns/message.h"
#include "zones/reader.h"
#include "zones/registration.h"

namespace zones {
namespace {

// Turns a text name into wire form for use as an expected value. A name that fails to parse marks
// the test failed but lets it run on: the empty vector returned avoids dereferencing a failed
// result.
std::vector<uint8_t> Wire(std::string_view name) {
  auto w = dns::NameFromText(name);
  EXPECT_TRUE(w.ok()) << name;
  return w.ok() ? *w : std::vector<uint8_t>{};
}

// Copies the viewed bytes into a vector of their own, so that both sides of an EXPECT_EQ are
// vectors, compared by content.
std::vector<uint8_t> Bytes(dns::Bytes b) { return {b.begin(), b.end()}; }

TEST(ZoneTest, NewZoneDefaults) {
  struct Case {
    std::string origin;
    int32_t label_count;
  };
  // A trailing dot adds no label, so "example.com" and "example.com." both count 2. The root
  // counts 0, yet an empty origin counts 1. The contact is plain concatenation with the origin as
  // given: "." yields "hostmaster..".
  for (const Case& c : std::vector<Case>{{"example.com", 2},
                                         {"example.com.", 2},
                                         {".", 0},
                                         {"", 1},
                                         {"a.b.c.d", 4},
                                         {"tarvosk", 1}}) {
    SCOPED_TRACE(c.origin);
    auto z = NewZone(c.origin);
    EXPECT_EQ(z->Origin, c.origin);
    EXPECT_EQ(z->LabelCount, c.label_count);
    EXPECT_EQ(z->Options.Contact, "hostmaster." + c.origin);
  }
  auto z = NewZone("example.com");
  EXPECT_EQ(z->Options.Ttl, 120);
  EXPECT_EQ(z->Options.MaxHosts, 2);
  EXPECT_EQ(z->Options.Serial, 0);
  EXPECT_EQ(z->Options.Targeting, 7u);
  EXPECT_FALSE(z->Options.Closest);
  EXPECT_FALSE(z->HasClosest);
  EXPECT_FALSE(z->Logging.has_value());
  EXPECT_TRUE(z->Labels.empty());
}

// A new label takes MaxHosts and Closest from the zone's options, so these are set before
// AddLabel. The TTL is not copied: it stays 0 although the zone's default is 120.
TEST(ZoneTest, AddLabelLowerCasesAndReplaces) {
  auto z = NewZone("Example.com");
  z->Options.MaxHosts = 4;
  z->Options.Closest = true;
  Label& www = z->AddLabel("WWW");
  EXPECT_EQ(www.Label, "www");
  EXPECT_EQ(www.MaxHosts, 4);
  EXPECT_TRUE(www.Closest);
  EXPECT_EQ(www.Ttl, 0);
  EXPECT_EQ(Bytes(www.Owner), Wire("www.Example.com."));
  ASSERT_EQ(z->FindLabel(std::string_view("www")), &www);

  // Gives the label an A record, so that replacing it below has something to drop.
  zoneReader reader(*z);
  reader.readRecords(Position{"www", "a", 0}, www, www.Owner, dns::kTypeA,
                     Json::parse(R"([["192.0.2.1"]])"));
  ASSERT_NE(www.Find(dns::kTypeA), nullptr);

  // Adding the name again builds a fresh label under the same key. Only the new reference is used
  // from here on, as the old one belonged to the replaced label.
  Label& again = z->AddLabel("www");
  EXPECT_EQ(z->Labels.size(), 1u);
  EXPECT_EQ(again.Find(dns::kTypeA), nullptr) << "the replaced label's records are gone";
  EXPECT_EQ(z->FindLabel("WWW"), nullptr) << "lookup keys are lower case";
}

// The expected record TTL is ten times the zone's, capped at 3600: 120 gives 1200, while 400 would
// give 4000 and is cut to 3600. Zero gives 600 and a negative TTL gives 0. Ten times 2147483647
// does not fit in 32 bits, and the cap must still hold there.
TEST(ZoneTest, AddSOA) {
  struct Case {
    std::string name;
    int32_t ttl;
    std::string contact;  // empty: the default
    std::vector<std::string> apex_ns;
    uint32_t soa_ttl;
    std::string mname, rname;
  };
  const std::vector<Case> cases = {
      {"default", 120, "", {}, 1200, "ns.example.com.", "hostmaster.example.com."},
      {"ttl_capped", 400, "dns.example.com.", {}, 3600, "ns.example.com.", "dns.example.com."},
      {"ttl_zero", 0, "", {}, 600, "ns.example.com.", "hostmaster.example.com."},
      {"ttl_negative_is_zero_on_the_wire",
       -5,
       "",
       {},
       0,
       "ns.example.com.",
       "hostmaster.example.com."},
      {"ttl_huge", 2147483647, "", {}, 3600, "ns.example.com.", "hostmaster.example.com."},
      {"apex_ns",
       120,
       "",
       {"ns1.example.net.", "ns2.example.net."},
       1200,
       "ns1.example.net.",
       "hostmaster.example.com."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto z = NewZone("example.com");
    z->Options.Ttl = c.ttl;
    z->Options.Serial = 4294967294u;  // above 2^31: written unchanged
    if (!c.contact.empty()) z->Options.Contact = c.contact;
    if (!c.apex_ns.empty()) {
      Label& apex = z->AddLabel("");
      zoneReader reader(*z);
      // The NS records have to be in place before AddSOA, which takes the SOA's primary server
      // name from the first of them and uses "ns." plus the origin when there are none.
      reader.readRecords(Position{"", "ns", 0}, apex, apex.Owner, dns::kTypeNS, Json(c.apex_ns));
    }
    z->AddSOA();
    const Label* apex = z->FindLabel("");
    ASSERT_NE(apex, nullptr) << "the apex is created when missing";
    const dns::RR soa = z->SoaRR();
    EXPECT_EQ(soa.type, dns::kTypeSOA);
    EXPECT_EQ(soa.rrclass, dns::kClassIN);
    EXPECT_EQ(soa.ttl, c.soa_ttl);
    EXPECT_EQ(Bytes(soa.name), Wire("example.com."));
    // The four numbers after the serial are the same in each case: the zone's TTL changes the TTL
    // of the record, not the timers inside it.
    EXPECT_EQ(Bytes(soa.rdata), dns::rdata::SOA(Wire(c.mname), Wire(c.rname), 4294967294u, 5400,
                                                5400, 1209600, 3600));
    EXPECT_EQ(apex->Find(dns::kTypeSOA)->front()->Weight, 0);
    // The SOA leaves no entry in the weight table at all, rather than an entry holding zero.
    EXPECT_EQ(apex->Weight.find(dns::kTypeSOA), nullptr);
  }
}

// The serial changes between the two calls, so finding 7 in a list of one shows that the second
// call replaced the record instead of keeping the old one or appending.
TEST(ZoneTest, AddSOATwiceKeepsOne) {
  auto z = NewZone("example.com");
  z->AddSOA();
  z->Options.Serial = 7;
  z->AddSOA();
  const Records* soa = z->FindLabel("")->Find(dns::kTypeSOA);
  ASSERT_NE(soa, nullptr);
  ASSERT_EQ(soa->size(), 1u);
  EXPECT_EQ(Bytes(z->SoaRR().rdata),
            dns::rdata::SOA(Wire("ns.example.com."), Wire("hostmaster.example.com."), 7, 5400, 5400,
                            1209600, 3600));
}

// Qualify must not double the dot of an origin that already ends in one, and an empty label yields
// the origin itself.
TEST(ZoneTest, RootAndDottedOrigins) {
  auto root = NewZone(".");
  root->AddSOA();
  EXPECT_EQ(Bytes(root->SoaRR().name), Wire("."));
  EXPECT_EQ(root->Qualify("www"), "www.");
  auto dotted = NewZone("example.com.");
  EXPECT_EQ(dotted->Qualify("www"), "www.example.com.");
  EXPECT_EQ(dotted->Qualify(""), "example.com.");
}

TEST(ZoneTest, RecordViewAndAnswerData) {
  auto z = NewZone("example.com");
  Label& web = z->AddLabel("web");
  zoneReader reader(*z);
  // Targets without a dot are completed with the origin, so "other" becomes "other.example.com.",
  // while "ns1.example.net" only gains its final dot. SPF, PTR and alias records have no answer
  // text and give an empty string.
  const struct {
    const char* key;
    const char* json;
    std::string answer;
  } cases[] = {
      {"a", R"([["192.0.2.1"]])", "192.0.2.1"},
      {"aaaa", R"([["2001:db8::1"]])", "2001:db8::1"},
      {"cname", R"("other")", "other.example.com."},
      {"ns", R"(["ns1.example.net"])", "ns1.example.net."},
      {"mx", R"([{"mx": "mail.example.com"}])", "mail.example.com."},
      {"srv", R"([{"target": "sip"}])", "sip.example.com."},
      {"txt", R"(["v=1 x"])", "v=1 x"},
      {"spf", R"(["v=spf1"])", ""},
      {"ptr", R"([["host.example."]])", ""},
      {"alias", R"("www")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const uint16_t type = RecordTypeForKey(c.key);
    reader.readRecords(Position{"web", c.key, 0}, web, web.Owner, type, Json::parse(c.json));
    const dns::RR rr = web.FirstRR(type);
    // The type a label files its records under may differ from the one in the RR, so the
    // expectation goes through WireType.
    EXPECT_EQ(rr.type, WireType(type));
    EXPECT_EQ(Bytes(rr.name), Wire("web.example.com."));
    EXPECT_EQ(web.Find(type)->front()->AnswerData(), c.answer);
  }
  // The reader collects problems across calls, so this one check covers all the cases above.
  EXPECT_TRUE(reader.problems.empty());
  const geo::IP ip = web.Find(dns::kTypeA)->front()->Address();
  EXPECT_TRUE(ip.valid && ip.is_v4);
  EXPECT_EQ(geo::ToString(ip), "192.0.2.1");
  EXPECT_EQ(geo::ToString(web.Find(dns::kTypeAAAA)->front()->Address()), "2001:db8::1");
  // A record that holds no address gives an invalid IP.
  EXPECT_FALSE(web.Find(dns::kTypeMX)->front()->Address().valid);
}

// Zero means that a key names no record type. "soa" is such a key: the SOA comes from AddSOA, not
// from zone data.
TEST(ZoneTest, RecordTypes) {
  EXPECT_EQ(RecordTypeForKey("a"), dns::kTypeA);
  EXPECT_EQ(RecordTypeForKey("alias"), kTypeAlias);
  EXPECT_EQ(RecordTypeForKey("spf"), 99);
  EXPECT_EQ(RecordTypeForKey("A"), 0) << "keys are matched exactly";
  EXPECT_EQ(RecordTypeForKey("soa"), 0);
  EXPECT_TRUE(IsDefaultWeightType(dns::kTypeCNAME));
  EXPECT_FALSE(IsDefaultWeightType(dns::kTypeMX));
}

// There is nothing to compare: the test passes if the calls, made through the interface, return
// normally, including the removal of a name that was never added.
TEST(ZoneTest, NilRegAcceptsAnything) {
  NilReg reg;
  RegistrationAPI& api = reg;
  api.Add("example.com", NewZone("example.com"), std::make_shared<ZoneStats>());
  api.Remove("example.com");
  api.Remove("never.added");
}

// The spans are read back only after all the stores, so an arena that moved or reused earlier
// bytes while growing would be caught. Each small block is filled with its own index, which fits a
// byte as it stays below 200.
TEST(ZoneTest, ByteArenaSpansStayValid) {
  ByteArena arena;
  std::vector<dns::Bytes> spans;
  std::vector<uint8_t> big(70000, 7);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> v(static_cast<size_t>(i % 50 + 1), static_cast<uint8_t>(i));
    spans.push_back(arena.Store(v));
    if (i == 100) spans.push_back(arena.Store(big));
  }
  // k runs one ahead of i once the big block is passed: that block sits at index 101, right after
  // the small block for i = 100, and the small block for i = 101 is at 102.
  size_t k = 0;
  for (int i = 0; i < 200; ++i, ++k) {
    ASSERT_EQ(spans[k].size(), static_cast<size_t>(i % 50 + 1));
    for (uint8_t b : spans[k]) ASSERT_EQ(b, static_cast<uint8_t>(i));
    if (i == 100) {
      ++k;
      ASSERT_EQ(Bytes(spans[k]), big);
    }
  }
}

}  // namespace
}  // namespace zones

// Types are answered from a bit per type modulo 64 and then the search: both must follow
// insertion and removal, also of types that share a bit (1, 65 and 65281; 63 and 255).
TEST(TypeMapTest, FindFollowsInsertAndErase) {
  const uint16_t types[] = {dns::kTypeA, dns::kTypeMF, dns::kTypeCNAME, dns::kTypeSPF,
                            63,          64,           dns::kTypeANY,   zones::kTypeAlias};
  zones::TypeMap<int> m;
  for (uint16_t t : types) {
    // When 255 is looked up here, 63 has already set their common bit, so the null result has to
    // come from the search.
    EXPECT_EQ(m.find(t), nullptr) << t;
    m[t] = t + 1000;
  }
  for (uint16_t t : types) {
    ASSERT_NE(m.find(t), nullptr) << t;
    EXPECT_EQ(*m.find(t), t + 1000);
  }
  EXPECT_EQ(m.find(dns::kTypeAAAA), nullptr);
  EXPECT_EQ(m.find(dns::kTypeTXT), nullptr);
  m.erase(dns::kTypeCNAME);
  m.erase(dns::kTypeSPF);
  // Erasing 63 must not clear its bit while 255 still relies on it, or the lookup of kTypeANY
  // below would fail.
  m.erase(63);
  EXPECT_EQ(m.find(dns::kTypeCNAME), nullptr);
  EXPECT_EQ(m.find(dns::kTypeSPF), nullptr);
  EXPECT_EQ(m.find(63), nullptr);
  EXPECT_NE(m.find(dns::kTypeMF), nullptr);
  EXPECT_NE(m.find(64), nullptr);
  EXPECT_NE(m.find(dns::kTypeANY), nullptr);  // shares 63's bit
  EXPECT_NE(m.find(zones::kTypeAlias), nullptr);
  EXPECT_EQ(m.size(), 5u);         // A, MF, 64, ANY, alias
  EXPECT_EQ(m.find(65), nullptr);  // A's bit, not A
  m[65] = 1065;
  // A still needs the bit that 65 leaves behind. With that bit set, the search alone must reject
  // 65 and also 65281, which is 1020 * 64 + 1 and was not inserted.
  m.erase(65);
  EXPECT_NE(m.find(dns::kTypeA), nullptr);
  EXPECT_EQ(m.find(65), nullptr);
  EXPECT_EQ(m.find(65281), nullptr);
  // A copy answers the same.
  const zones::TypeMap<int> copy = m;
  // A copy that took over the entries but not the bits would miss A here.
  EXPECT_NE(copy.find(dns::kTypeA), nullptr);
  EXPECT_EQ(copy.find(dns::kTypeCNAME), nullptr);
}
