// Record values: every shape of every record type, with the problem list compared
// exactly as the reader holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/message.h"
#include "zones/reader.h"
#include "zones/zone.h"

namespace zones {
namespace {

// Encodes a domain name for use as expected record data. A name that won't encode is reported as a
// test failure quoting the text. The check is EXPECT because the ASSERT macros return void and
// can't be used in a function that returns a value.
std::vector<uint8_t> Wire(std::string_view name) {
  auto w = dns::NameFromText(name);
  EXPECT_TRUE(w.ok()) << name;
  // The fallback keeps a failed result from being dereferenced.
  return w.ok() ? *w : std::vector<uint8_t>{};
}

// A problem as "F: message" (fatal) or "W: message" (warning).
std::vector<std::string> Problems(const zoneReader& r) {
  std::vector<std::string> out;
  // Problems stay in the order the reader added them, so comparing with a case's list checks order
  // as well as wording. A rejected record might give "F: label 'web': a record 1: empty array".
  for (const auto& p : r.problems) out.push_back((p.fatal ? "F: " : "W: ") + p.err.Message());
  return out;
}

struct Expect {
  std::string text;
  int32_t weight;
  std::vector<uint8_t> rdata;  // empty: not checked
};

// One input and everything it should leave behind. Cases are brace-initialised by position, so a
// new field belongs at the end with a default, as untouched has; anywhere else it would shift the
// values of the existing cases.
struct Case {
  // Becomes part of the generated test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  std::string name;
  // The key the value would have in the zone file. It selects the record type and also appears in
  // the expected messages.
  std::string key;
  std::string json;  // the value of the key, as JSON
  // A fatal problem drops its record, while a warning keeps it. In bad_record_among_good the
  // second entry is fatal, yet the first and third are still stored.
  std::vector<std::string> problems;
  std::vector<Expect> records;
  bool untouched = false;  // the label's list of the type is left as it was (none)
};

std::vector<uint8_t> A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The call must stay qualified, since a bare A would name this function instead of the builder
  // in dns::rdata.
  return dns::rdata::A({a, b, c, d});
}

// Carries only the parameter. Each case builds its own zone and reader, so no problems, records or
// weights leak from one case to the next.
class RecordsTest : public ::testing::TestWithParam<Case> {};

TEST_P(RecordsTest, Reads) {
  const Case& c = GetParam();
  auto zone = NewZone("example.com");
  zoneReader reader(*zone);
  Label& label = zone->AddLabel("web");
  const uint16_t type = RecordTypeForKey(c.key);
  // Zero means the key names no record type. Stopping here makes a mistyped key in a case fail by
  // name and not through later mismatches.
  ASSERT_NE(type, 0) << c.key;
  // Index 0 stands for the value as a whole. The reader numbers entries from 1 itself, which is
  // why a bad entry is reported as "a record 1" but a value that is no list at all as just "a".
  reader.readRecords(Position{"web", c.key, 0}, label, label.Owner, type, Json::parse(c.json));

  EXPECT_EQ(Problems(reader), c.problems);
  const Records* recs = label.Records.find(type);
  // Only a value that can't be read as a list, such as the number 5 for "a", leaves no list
  // behind. A list whose entries were all rejected is still stored, empty, and takes the path
  // below.
  if (c.untouched) {
    EXPECT_EQ(recs, nullptr);
    return;
  }
  ASSERT_NE(recs, nullptr) << "the list is stored even when empty";
  // Must be ASSERT, like the null check before it: the loop indexes both lists by the same i, and
  // a shorter stored list would be read past its end.
  ASSERT_EQ(recs->size(), c.records.size());
  // Can't overflow for the present cases. In total_weight_limit the first record already weighs
  // 2147483647, so the second, with weight 1, is rejected and never reaches this sum.
  int32_t total = 0;
  for (size_t i = 0; i < c.records.size(); ++i) {
    const Record& r = *(*recs)[i];
    // Adds the record's index to any failure in this pass, since the checks themselves don't say
    // which record they looked at.
    SCOPED_TRACE(i);
    EXPECT_EQ(r.Text, c.records[i].text);
    // A missing or null weight counts as 0, the text "7" as 7, and 2.9 is cut to 2. For srv,
    // "weight" is not read at all: a value of 9 leaves both this weight and the one inside the
    // record data at 0.
    EXPECT_EQ(r.Weight, c.records[i].weight);
    // The list is filed under the type of the key, but the record carries the type used on the
    // wire, so the two are compared through WireType and not directly.
    EXPECT_EQ(r.type, WireType(type));
    EXPECT_EQ(r.ttl, 0u) << "TTLs are filled when the whole zone is read";
    // The four-iterator form also compares lengths, so an owner that is merely a prefix of the
    // label's doesn't pass.
    EXPECT_TRUE(std::equal(r.owner.begin(), r.owner.end(), label.Owner.begin(), label.Owner.end()));
    if (!c.records[i].rdata.empty()) {
      // Out-of-range MX preferences are visible here, as they are stored with their low 16 bits
      // after the warning: 70000 becomes 70000 - 65536 = 4464, and -1 becomes 65535.
      EXPECT_EQ(std::vector<uint8_t>(r.rdata.begin(), r.rdata.end()), c.records[i].rdata);
    }
    total += r.Weight;
  }
  // The label's running total must match the stored records alone, so a rejected record may not
  // add to it. A type with no entry counts as 0, which lets unweighted lists pass whether or not a
  // zero was stored.
  const int32_t* weight = label.Weight.find(type);
  EXPECT_EQ(weight != nullptr ? *weight : 0, total);
}

// One byte more than the 63 a DNS label may have, for the case where the target can't be encoded.
const std::string kLong(64, 'x');

// Two groups of cases rest on less obvious facts. In the names form, entries are read in key
// order: ns_names_form lists ns2 first, yet ns1 is record 1 and the warning names record 2. The
// TXT limit depends on length bytes, one per started 255 bytes: 65279 bytes need 256 of them and
// make exactly 65535, while 65280 also need 256 and make 65536, one too many. Likewise 70000 bytes
// need 275, giving 70275.
INSTANTIATE_TEST_SUITE_P(
    Values, RecordsTest,
    ::testing::Values(
        // A and AAAA.
        Case{"weighted_heaviest_first", "a", R"([["192.0.2.2"], ["192.0.2.1", 10]])", {},
             {{"192.0.2.1", 10, A(192, 0, 2, 1)}, {"192.0.2.2", 0, A(192, 0, 2, 2)}}},
        Case{"unweighted_keep_file_order", "a", R"([["192.0.2.2"], ["192.0.2.1"]])", {},
             {{"192.0.2.2", 0, {}}, {"192.0.2.1", 0, {}}}},
        Case{"a_text_is_not_a_record", "a", R"(["192.0.2.1"])",
             {"F: label 'web': a record 1: expected array or object, got string"}, {}},
        Case{"a_names_form", "a", R"({"ip": "192.0.2.1"})",
             {"F: label 'web': a record 1: expected array or object, got object entry"}, {}},
        Case{"a_object", "a", R"([{"ip": "192.0.2.1", "weight": 3, "health": "h"}])", {},
             {{"192.0.2.1", 3, {}}}},
        Case{"a_type_key_for_ip", "a", R"([{"a": "192.0.2.1"}])", {}, {{"192.0.2.1", 0, {}}}},
        Case{"a_empty_ip_uses_type_key", "a", R"([{"ip": "", "a": "192.0.2.9"}])", {},
             {{"192.0.2.9", 0, {}}}},
        Case{"a_missing_address", "a", R"([{"weight": 5}])",
             {"F: label 'web': a record 1: missing 'a'"}, {}},
        Case{"a_ip_not_text", "a", R"([{"ip": 5}])",
             {"F: label 'web': a record 1: ip: expected string, got number"}, {}},
        Case{"a_health_not_text", "a", R"([{"ip": "192.0.2.1", "health": true}])",
             {"F: label 'web': a record 1: health: can't convert true (boolean) to string"}, {}},
        Case{"aaaa_holding_ipv4", "aaaa", R"([["192.0.2.1"]])",
             {"F: label 'web': aaaa record 1: bad AAAA record \"192.0.2.1\" (not IPv6)"}, {}},
        Case{"a_holding_mapped_ipv6", "a", R"([["::ffff:192.0.2.1"]])",
             {"F: label 'web': a record 1: bad A record \"::ffff:192.0.2.1\" (not IPv4)"}, {}},
        Case{"aaaa_mapped_is_ipv6", "aaaa", R"([["::FFFF:192.0.2.1"]])", {},
             {{"::ffff:192.0.2.1", 0, {}}}},
        Case{"aaaa", "aaaa", R"([["2001:DB8::1", 2]])", {},
             {{"2001:db8::1", 2,
               dns::rdata::AAAA({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}}},
        Case{"ipv4_too_short", "a", R"([["192.0.2"]])",
             {"F: label 'web': a record 1: bad A record \"192.0.2\": IPv4 address too short"},
             {}},
        Case{"ipv4_leading_zero", "a", R"([["192.0.02.1"]])",
             {"F: label 'web': a record 1: bad A record \"192.0.02.1\": leading zero in an IPv4 "
              "field"},
             {}},
        Case{"ipv4_bad_char", "a", R"([["192.0.2.1x"]])",
             {"F: label 'web': a record 1: bad A record \"192.0.2.1x\": unexpected character at "
              "\"x\""},
             {}},
        Case{"not_an_address", "aaaa", R"([["www"]])",
             {"F: label 'web': aaaa record 1: bad AAAA record \"www\": not an IP address"},
             {}},
        Case{"bad_ipv6", "aaaa", R"([["2001:db8::1::2"]])",
             {"F: label 'web': aaaa record 1: bad AAAA record \"2001:db8::1::2\": not a valid "
              "IPv6 address"},
             {}},
        Case{"weight_boolean_ignored", "a", R"([["192.0.2.1", true]])",
             {"W: label 'web': a record 1: weight must be a number, got boolean; it is ignored"},
             {{"192.0.2.1", 0, {}}}},
        Case{"weight_as_text", "a", R"([["192.0.2.1", "7"]])", {}, {{"192.0.2.1", 7, {}}}},
        Case{"weight_bad_text", "a", R"([["192.0.2.1", "x"]])",
             {"F: label 'web': a record 1: weight: can't convert \"x\" to integer: not a decimal "
              "integer"},
             {}},
        Case{"three_elements", "a", R"([["192.0.2.1", 1, 2]])",
             {"W: label 'web': a record 1: only the first two array elements are used"},
             {{"192.0.2.1", 1, {}}}},
        Case{"empty_array", "a", R"([[]])", {"F: label 'web': a record 1: empty array"}, {}},
        Case{"first_element_not_text", "a", R"([[1, 2]])",
             {"F: label 'web': a record 1: expected string as the first element, got number"}, {}},
        Case{"negative_weight", "a", R"([{"ip": "192.0.2.1", "weight": -1}])",
             {"F: label 'web': a record 1: weight -1 is negative"}, {}},
        Case{"fractional_weight", "a", R"([{"ip": "192.0.2.1", "weight": 2.9}])", {},
             {{"192.0.2.1", 2, {}}}},
        Case{"total_weight_limit", "a", R"([["192.0.2.1", 2147483647], ["192.0.2.2", 1]])",
             {"F: label 'web': a record 2: total weight exceeds 2147483647"},
             {{"192.0.2.1", 2147483647, {}}}},
        Case{"bad_record_among_good", "a", R"([["192.0.2.1"], "x", ["192.0.2.3"]])",
             {"F: label 'web': a record 2: expected array or object, got string"},
             {{"192.0.2.1", 0, {}}, {"192.0.2.3", 0, {}}}},
        Case{"not_a_list", "a", "5", {"F: label 'web': a: expected array, got number"}, {}, true},
        Case{"names_value_not_text", "a", R"({"x": 5, "y": [1]})",
             {"F: label 'web': a: value for 'x' must be a string or null, got number",
              "F: label 'web': a: value for 'y' must be a string or null, got array"},
             {}},

        // PTR.
        Case{"ptr_text", "ptr", R"("host.example.")",
             {"W: label 'web': ptr record 1: expected array or object, got string; the record "
              "has no target"},
             {{"", 0, dns::rdata::Name(Wire("."))}}},
        Case{"ptr_array", "ptr", R"([["host.example"]])", {},
             {{"host.example", 0, dns::rdata::Name(Wire("host.example."))}}},
        Case{"ptr_object_needs_key", "ptr", R"([{"ip": "192.0.2.1"}])",
             {"F: label 'web': ptr record 1: missing 'ptr'"}, {}},
        Case{"ptr_without_target", "ptr", R"([{"ptr": ""}])",
             {"W: label 'web': ptr record 1: PTR record without a target"}, {{"", 0, {}}}},

        // NS.
        Case{"ns_dot_appended", "ns", R"(["ns1.example.net", "ns2.example.net."])", {},
             {{"ns1.example.net.", 0, dns::rdata::Name(Wire("ns1.example.net."))},
              {"ns2.example.net.", 0, {}}}},
        Case{"ns_names_form", "ns", R"({"ns2.example.net.": "x", "ns1.example.net.": null})",
             {"W: label 'web': ns record 2: values in the NS names syntax are not supported; 'x' "
              "for 'ns2.example.net.' is ignored"},
             {{"ns1.example.net.", 0, {}}, {"ns2.example.net.", 0, {}}}},
        Case{"ns_empty", "ns", R"([""])", {"W: label 'web': ns record 1: NS record without a target"},
             {{".", 0, dns::rdata::Name(Wire("."))}}},
        Case{"ns_object", "ns", R"([{"ns": "x"}])",
             {"F: label 'web': ns record 1: unrecognized NS format: expected string, got object"},
             {}},
        Case{"ns_array_form", "ns", R"([["ns1.example.net."]])",
             {"F: label 'web': ns record 1: unrecognized NS format: expected string, got array"},
             {}},

        // alias.
        Case{"alias", "alias", R"("www")", {},
             {{"www", 0, dns::rdata::Name(Wire("www.example.com."))}}},
        Case{"alias_not_text", "alias", R"([5])",
             {"F: label 'web': alias record 1: expected string, got number"}, {}},
        Case{"alias_names_form", "alias", R"({"www": null})",
             {"F: label 'web': alias record 1: expected string, got object entry"}, {}},

        // CNAME.
        Case{"cname_relative", "cname", R"("www")", {},
             {{"www.example.com.", 0, dns::rdata::Name(Wire("www.example.com."))}}},
        Case{"cname_absolute", "cname", R"(["web.example.org."])", {},
             {{"web.example.org.", 0, {}}}},
        Case{"cname_object", "cname", R"([{"cname": "a", "weight": 3, "health": "h"}])", {},
             {{"a.example.com.", 3, {}}}},
        Case{"cname_weighted_array", "cname", R"([["b.example.org.", 4]])", {},
             {{"b.example.org.", 4, {}}}},
        // An empty target names the zone apex.
        Case{"cname_without_target", "cname", R"([{"weight": 3}])",
             {"W: label 'web': cname record 1: CNAME record without a target"},
             {{"example.com.", 3, dns::rdata::Name(Wire("example.com."))}}},
        Case{"cname_number", "cname", R"([5])",
             {"W: label 'web': cname record 1: expected string, array or object, got number; the "
              "record has no target"},
             {{"example.com.", 0, {}}}},
        Case{"cname_target_too_long_label", "cname", "[\"" + kLong + ".example.org.\"]",
             {"F: label 'web': cname record 1: target is not a valid DNS name: label longer than "
              "63 bytes in name \"" + kLong + ".example.org.\""},
             {}},

        // MX.
        Case{"mx", "mx", R"([{"mx": "mail", "preference": 10}])", {},
             {{"mail.", 0, dns::rdata::MX(10, Wire("mail."))}}},
        Case{"mx_preference_range", "mx", R"([{"mx": "mail.", "preference": 70000}])",
             {"W: label 'web': mx record 1: preference 70000 is out of range (0-65535)"},
             {{"mail.", 0, dns::rdata::MX(4464, Wire("mail."))}}},
        Case{"mx_preference_fraction", "mx", R"([{"mx": "mail.", "preference": 10.5}])",
             {"W: label 'web': mx record 1: preference 10.5 is not an integer"},
             {{"mail.", 0, dns::rdata::MX(10, Wire("mail."))}}},
        Case{"weight_beyond_32_bits", "a", R"([["192.0.2.1", "4294967296"]])",
             {"F: label 'web': a record 1: weight: can't convert \"4294967296\" to integer: out of "
              "the 32-bit range"},
             {}},
        Case{"mx_preference_negative", "mx", R"([{"mx": "mail.", "preference": -1}])",
             {"W: label 'web': mx record 1: preference -1 is out of range (0-65535)"},
             {{"mail.", 0, dns::rdata::MX(65535, Wire("mail."))}}},
        Case{"mx_preference_text", "mx", R"([{"mx": "mail.", "preference": "x"}])",
             {"F: label 'web': mx record 1: preference: can't convert \"x\" to integer: not a "
              "decimal integer"},
             {}},
        Case{"mx_weight", "mx", R"([{"mx": "a.", "weight": null}, {"mx": "b.", "weight": "2"}])",
             {}, {{"b.", 2, {}}, {"a.", 0, {}}}},
        Case{"mx_missing_host", "mx", R"([{"preference": 1}])",
             {"F: label 'web': mx record 1: missing 'mx'"}, {}},
        Case{"mx_text", "mx", R"(["mail."])",
             {"F: label 'web': mx record 1: expected object, got string"}, {}},

        // TXT and SPF.
        Case{"txt", "txt", R"("hello world")", {},
             {{"hello world", 0, dns::rdata::TXT({"hello world"})}}},
        Case{"txt_object", "txt", R"([{"txt": "x", "weight": 2}])", {}, {{"x", 2, {}}}},
        Case{"txt_empty", "txt", R"([""])", {"F: label 'web': txt record 1: zero length TXT record"},
             {}},
        Case{"txt_number", "txt", R"([5])", {"F: label 'web': txt record 1: zero length TXT record"},
             {}},
        Case{"txt_names_form", "txt", R"({"x": "y"})",
             {"F: label 'web': txt record 1: zero length TXT record"}, {}},
        Case{"txt_object_not_text", "txt", R"([{"txt": 5}])",
             {"F: label 'web': txt record 1: txt: expected string, got number"}, {}},
        Case{"spf", "spf", R"([{"spf": "v=spf1 -all"}])", {}, {{"v=spf1 -all", 0, {}}}},
        // Record data is at most 65,535 bytes: a text of n bytes takes n plus one length
        // byte per 255. Longer data loaded once and the name was never answered.
        Case{"txt_longest", "txt", "\"" + std::string(65279, 'x') + "\"", {},
             {{std::string(65279, 'x'), 0, {}}}},
        Case{"txt_over_record_size", "txt", "\"" + std::string(65280, 'x') + "\"",
             {"F: label 'web': txt record 1: TXT record data of 65536 bytes is over the 65535 "
              "bytes a record can carry"},
             {}},
        Case{"spf_over_record_size", "spf", "[{\"spf\": \"" + std::string(70000, 'x') + "\"}]",
             {"F: label 'web': spf record 1: SPF record data of 70275 bytes is over the 65535 "
              "bytes a record can carry"},
             {}},
        Case{"spf_missing", "spf", R"([{"txt": "v=spf1"}])",
             {"F: label 'web': spf record 1: zero length SPF record"}, {}},
        Case{"txt_long_split", "txt", "\"" + std::string(300, 'a') + "\"", {},
             {{std::string(300, 'a'), 0,
               [] {
                 // Builds the expected data by hand so that the split is checked independently of
                 // dns::rdata::TXT. The 300 bytes become strings of 255 and 45, each led by its
                 // length byte, 302 bytes in all.
                 std::vector<uint8_t> w;
                 w.push_back(255);
                 w.insert(w.end(), 255, 'a');
                 w.push_back(45);
                 w.insert(w.end(), 45, 'a');
                 return w;
               }()}}},

        // SRV.
        Case{"srv", "srv", R"([{"target": "sip", "port": 5060, "priority": 10, "srv_weight": 5}])",
             {}, {{"sip.example.com.", 0, dns::rdata::SRV(10, 5, 5060, Wire("sip.example.com."))}}},
        Case{"srv_weight_not_record_weight", "srv",
             R"([{"target": "sip.example.org.", "weight": 9}])", {},
             {{"sip.example.org.", 0, dns::rdata::SRV(0, 0, 0, Wire("sip.example.org."))}}},
        Case{"srv_missing_target", "srv", R"([{"port": 1}])",
             {"F: label 'web': srv record 1: missing 'target'"}, {}},
        Case{"srv_bad_port_stops", "srv", R"([{"target": "a.", "srv_weight": 70000, "port": true}])",
             {"W: label 'web': srv record 1: srv_weight 70000 is out of range (0-65535)",
              "F: label 'web': srv record 1: port: can't convert true (boolean) to integer"},
             {}}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// Uses plain TEST, so it doesn't derive from the fixture class above. The parameterised runs are
// registered under "Values/RecordsTest", which keeps the two suites apart.
TEST(RecordsTest, HealthKeyOfObjectForms) {
  auto zone = NewZone("example.com");
  zoneReader reader(*zone);
  Label& label = zone->AddLabel("web");
  // The second record's health is a number on purpose: numbers are turned into text, whereas a
  // boolean is a fatal problem, as a_health_not_text shows.
  reader.readRecords(Position{"web", "a", 0}, label, label.Owner, dns::kTypeA,
                     Json::parse(R"([{"ip": "192.0.2.1", "health": "edge/a"},
                                     {"ip": "192.0.2.2", "health": 5}])"));
  // The same reader and label are used again. Problems from both calls gather in one list, and
  // each type gets its own list of records.
  reader.readRecords(Position{"web", "txt", 0}, label, label.Owner, dns::kTypeTXT,
                     Json::parse(R"([{"txt": "x", "health": "edge/t"}])"));
  // The streamed message is evaluated only when the check fails, which is when problems[0] exists.
  ASSERT_TRUE(reader.problems.empty()) << reader.problems[0].err.Message();
  // Neither record has a weight, so file order is kept and a[0] and a[1] match the input above.
  const Records& a = *label.Records.find(dns::kTypeA);
  EXPECT_EQ(a[0]->Test, "edge/a");
  EXPECT_EQ(a[1]->Test, "5");
  EXPECT_EQ((*label.Records.find(dns::kTypeTXT))[0]->Test, "edge/t");
}

TEST(RecordsTest, Conversions) {
  // Returns the description of the problem, or an empty string for an acceptable TTL. Zero is
  // accepted.
  EXPECT_EQ(ttlProblem(-5), "-5 is negative");
  EXPECT_EQ(ttlProblem(0), "");
  // These conversions check the JSON type strictly: 1 is not taken as true, null is not taken as
  // empty text, and an array is not taken as an object.
  EXPECT_EQ(asBool(Json(1)).error().Message(), "expected boolean, got number");
  EXPECT_EQ(asString(Json()).error().Message(), "expected string, got null");
  EXPECT_EQ(asObject(Json::array()).error().Message(), "expected object, got array");

  const Json obj = Json::parse(R"({"a": "x", "n": 5, "z": null})");
  // A missing key is named inside the message, while a value of the wrong type gets the key as a
  // prefix. Callers can add their position in front of either.
  EXPECT_EQ(stringField(obj, "b").error().Message(), "missing 'b'");
  EXPECT_EQ(stringField(obj, "n").error().Message(), "n: expected string, got number");
  EXPECT_EQ(*stringField(obj, "a"), "x");

  // A value that none of the inputs hold, so any unwanted write to dst shows up.
  int32_t dst = 42;
  // An absent key is no error and leaves dst as it was, so callers can preset a default before
  // calling.
  EXPECT_FALSE(setField(dst, obj, "missing", typeutil::Int));
  EXPECT_EQ(dst, 42);
  // A key that is present with null differs from an absent one: the conversion is attempted and
  // fails.
  EXPECT_EQ(setField(dst, obj, "z", typeutil::Int).Message(),
            "z: can't convert <nil> (null) to integer");
  EXPECT_EQ(dst, 42) << "a failed conversion leaves the destination alone";
  // The success case runs after the failures because it is the one that overwrites the 42 they
  // rely on.
  EXPECT_FALSE(setField(dst, obj, "n", typeutil::Int));
  EXPECT_EQ(dst, 5);

  // The conversion's error stays retrievable as the cause.
  const base::Error err = setField(dst, obj, "a", typeutil::Int);
  // Stops here if no error came back, since the next check is about that error's cause.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Cause());
}

TEST(RecordsTest, Positions) {
  // The number is printed as given, so callers must pass it counted from 1; 0 leaves out the
  // "record" part.
  EXPECT_EQ((Position{"web", "a", 2}).String(), "label 'web': a record 2");
  EXPECT_EQ((Position{"web", "ttl", 0}).String(), "label 'web': ttl");
  // An empty key drops the part after the label, colon included, but an empty label still prints
  // its quotes.
  EXPECT_EQ((Position{"", "", 0}).String(), "label ''");
}

}  // namespace
}  // namespace zones
