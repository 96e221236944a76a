// The zone file reader: whole files through ReadZoneFile, with the returned error and
// the process log lines compared exactly.
#include "zones/reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "applog/log.h"
#include "dns/message.h"
#include "targeting/geo/location.h"
#include "zones/zone.h"

namespace zones {
namespace {

// WriteFile stamps this modification time on each file, because a zone without a serial takes its
// serial from the file time and the tests need a fixed number to compare with.
constexpr time_t kMtime = 1700000000;
// Logged for a parsed zone whose apex has no NS records, even when the zone then fails. Cases that
// are not about it add kApexNS to keep it out of their expected log.
const std::string kNoNS = "zone 'example.com': no NS records for the zone apex (label '')";
// Logged when a zone that loads has the default targeting and the provider pointer is null, which
// is what the fixture passes unless a test sets geo_.
const std::string kNoGeo = "zone 'example.com': no geo provider configured";

// The message part of each captured process log line.
std::vector<std::string> Messages(const std::string& log) {
  // Cuts each line after its first ": " only, so the log prefix goes while the colons inside the
  // message, as in "zone 'example.com': ttl -5 is negative", stay. A line without that separator
  // is kept whole.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // The last line may lack its newline; it then runs to the end of the text. When the text does
    // end in a newline, start reaches log.size() and no empty entry is added.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const size_t sep = line.find(": ");
    out.push_back(sep == std::string::npos ? line : line.substr(sep + 2));
    start = end + 1;
  }
  return out;
}

// The outcome of one read. The zone pointer is set even when err is, so a test checks err before
// it relies on what the zone holds.
struct Loaded {
  std::shared_ptr<Zone> zone;
  base::Error err;
  std::vector<std::string> log;
};

// Gives each test its own temporary directory and runs reads with the process log captured. Load
// writes the content to a file and passes its path to LoadPath, which calls ReadZoneFile.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zones_reader_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // LoadPath captures into a local string; ending the capture here as well keeps the logger from
    // holding a pointer to it if a read is left early.
    applog::CaptureForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // With the default name, each call replaces the file written before it, so a test that loads
  // several contents in a loop reads them all from the one path that Path() returns.
  std::string WriteFile(std::string_view content, const std::string& name = "example.com.json") {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream could still write after utimes and move the modification time off kMtime.
    std::ofstream(path, std::ios::binary) << content;
    // The first entry is the access time and the second the modification time.
    struct timeval times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimes(path.c_str(), times);
    return path;
  }

  // A max_labels of 0 sets no limit, while a positive value is the most labels the zone may hold.
  // The path need not exist, which lets a test provoke open and read failures.
  Loaded LoadPath(const std::string& path, size_t max_labels = 0) {
    Loaded out;
    std::string log;
    // The capture covers only the creation and the read of the zone. It must end before log goes
    // out of scope, since the logger writes through this pointer.
    applog::CaptureForTest(&log);
    out.zone = NewZone("example.com");
    out.err = out.zone->ReadZoneFile(path, max_labels, geo_);
    applog::CaptureForTest(nullptr);
    out.log = Messages(log);
    return out;
  }

  Loaded Load(std::string_view content) { return LoadPath(WriteFile(content)); }
  // Must stay equal to the path WriteFile builds from its default name, because the expected error
  // texts are put together from it.
  std::string Path() const { return dir_ + "/example.com.json"; }

  std::string dir_;
  // Not owned. A test that sets it keeps the provider alive in a local variable until its last
  // load is done.
  geo::Provider* geo_ = nullptr;  // the provider zones are read with
};

// One file and its full expected outcome. The name becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct FileCase {
  std::string name;
  std::string content;
  std::string error;  // without the "reading <path>: " prefix; empty: success
  // The whole log in order, also when the read fails; an empty list means that nothing may be
  // logged.
  std::vector<std::string> log;
};

// Joins the fixture's file and log handling with the parameter, so that each FileCase runs as a
// test of its own with a fresh directory.
class ReaderFileTest : public ReaderTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ReaderFileTest, Reads) {
  const FileCase& c = GetParam();
  const Loaded r = Load(c.content);
  if (c.error.empty()) {
    EXPECT_FALSE(r.err) << r.err.Message();
  } else {
    // The whole message is compared, so fatal problems that are joined by newlines must match in
    // both wording and order.
    EXPECT_EQ(r.err.Message(), "reading " + Path() + ": " + c.error);
  }
  EXPECT_EQ(r.log, c.log);
}

// A member to splice into "data" that gives the apex an NS record and so silences kNoNS.
const std::string kApexNS = R"("": {"ns": ["ns1.example.net."]})";
// One byte over the 63 that a DNS label may have.
const std::string kLabel64(64, 'x');
// Exactly at the label limit. Four of these take 4 * 64 = 256 bytes with their length bytes, so
// the name passes 255 although each label in it is legal.
const std::string kLabel63(63, 'y');

// The expected logs follow how far a read gets. Broken JSON stops it before any zone check, so the
// log is empty. A fatal problem in a member still lets the apex check log kNoNS but leaves out the
// provider check. A zone that loads goes through both. Fatal problems go into the error and the
// others into the log, and label problems come in sorted order: 'a' is reported before 'b'
// although the file has 'b' first.
INSTANTIATE_TEST_SUITE_P(
    Files, ReaderFileTest,
    ::testing::Values(
        FileCase{"empty_object", "{}", "", {kNoNS, kNoGeo}},
        FileCase{"top_level_null", "null", "", {kNoNS, kNoGeo}},
        FileCase{"extra_object",
                 "{} {}",
                 "",
                 {"zone 'example.com': extra data after the zone's JSON object", kNoNS, kNoGeo}},
        FileCase{"extra_garbage",
                 "{}\n x",
                 "",
                 {"zone 'example.com': extra data after the zone's JSON object", kNoNS, kNoGeo}},
        FileCase{"trailing_white_space", "{} \n\t\r\n", "", {kNoNS, kNoGeo}},
        FileCase{"empty_file", "", "parsing JSON: empty input: no JSON value", {}},
        FileCase{"array", "[]", "parsing JSON: expected a JSON object, got array", {}},
        FileCase{"string", "\"x\" {}", "parsing JSON: expected a JSON object, got string", {}},
        FileCase{"cut_short",
                 "{\"ttl\": ",
                 "parsing JSON: syntax error while parsing value - unexpected end of input; "
                 "expected '[', '{', or a literal",
                 {}},
        FileCase{"zone_ttl_negative",
                 R"({"ttl": -5, "data": {)" + kApexNS + "}}",
                 "",
                 {"zone 'example.com': ttl -5 is negative", kNoGeo}},
        FileCase{"zone_ttl_text",
                 R"({"ttl": "x"})",
                 "ttl: can't convert \"x\" to integer: not a decimal integer",
                 {kNoNS}},
        FileCase{
            "zone_max_hosts_negative", R"({"max_hosts": -1})", "max_hosts -1 is negative", {kNoNS}},
        FileCase{"contact_not_text",
                 R"({"contact": 5})",
                 "contact: expected string, got number",
                 {kNoNS}},
        FileCase{"contact_bad_name",
                 R"({"contact": "a..b"})",
                 "contact is not a valid DNS name: empty label in name \"a..b.\"",
                 {kNoNS}},
        FileCase{"targeting_unknown",
                 R"({"targeting": "country bogus"})",
                 "parsing targeting 'country bogus': unknown targeting option 'bogus'",
                 {kNoNS}},
        FileCase{"targeting_empty",
                 R"({"targeting": ""})",
                 "parsing targeting '': unknown targeting option ''",
                 {kNoNS}},
        FileCase{"targeting_two_unknown",
                 R"({"targeting": "x @ y"})",
                 "parsing targeting 'x @ y': unknown targeting option 'x'\n"
                 "parsing targeting 'x @ y': unknown targeting option 'y'",
                 {kNoNS}},
        FileCase{"closest_text",
                 R"({"closest": "yes"})",
                 "closest: expected boolean, got string",
                 {kNoNS}},
        FileCase{"logging_unknown_member",
                 R"({"logging": {"stathat": 1, "foo": 1}})",
                 "",
                 {"zone 'example.com': logging: unknown logger option 'foo'", kNoNS, kNoGeo}},
        FileCase{
            "logging_null", R"({"logging": null})", "logging: expected object, got null", {kNoNS}},
        FileCase{"logging_bad_value",
                 R"({"logging": {"stathat": [1]}})",
                 "logging: stathat: can't convert [1] (array) to bool",
                 {kNoNS}},
        FileCase{
            "data_not_object", R"({"data": "x"})", "data: expected object, got string", {kNoNS}},
        FileCase{"label_null",
                 R"({"data": {"web": null}})",
                 "label 'web': expected object, got null",
                 {kNoNS}},
        FileCase{"label_unknown_member",
                 R"({"data": {"web": {"A": ["192.0.2.1"]}, )" + kApexNS + "}}",
                 "",
                 {"zone 'example.com': label 'web': unsupported record type 'A'", kNoGeo}},
        FileCase{"label_ttl_negative",
                 R"({"data": {"web": {"ttl": -5}, )" + kApexNS + "}}",
                 "",
                 {"zone 'example.com': label 'web': ttl: -5 is negative", kNoGeo}},
        FileCase{"label_ttl_text",
                 R"({"data": {"web": {"ttl": true}}})",
                 "label 'web': ttl: can't convert true (boolean) to integer",
                 {kNoNS}},
        FileCase{"label_max_hosts_negative",
                 R"({"data": {"web": {"max_hosts": -1}}})",
                 "label 'web': max_hosts: -1 is negative",
                 {kNoNS}},
        FileCase{"label_closest_text",
                 R"({"data": {"web": {"closest": 1}}})",
                 "label 'web': closest: expected boolean, got number",
                 {kNoNS}},
        FileCase{"record_null_is_nothing",
                 R"({"data": {"web": {"a": null}, )" + kApexNS + "}}",
                 "",
                 {kNoGeo}},
        FileCase{"health_text",
                 R"({"data": {"web": {"health": "x"}, )" + kApexNS + "}}",
                 "",
                 {"zone 'example.com': label 'web': health: expected object, got string", kNoGeo}},
        FileCase{"health_without_name",
                 R"({"data": {"web": {"health": {}}, )" + kApexNS + "}}",
                 "",
                 {"zone 'example.com': label 'web': health: could not setup reference to health "
                  "check: name or type required",
                  kNoGeo}},
        FileCase{"health_bad_name",
                 R"({"data": {"web": {"health": {"name": true}}}})",
                 "label 'web': health: could not setup reference to health check: name: can't "
                 "convert true (boolean) to string",
                 {kNoNS}},
        FileCase{"fatal_problems_joined_warnings_logged",
                 R"({"max_hosts": -1, "ttl": -1, "data": {"b": {"a": ["x"]}, "a": 5}})",
                 "max_hosts -1 is negative\n"
                 "label 'a': expected object, got number\n"
                 "label 'b': a record 1: expected array or object, got string",
                 {"zone 'example.com': ttl -1 is negative", kNoNS}},
        // Names that cannot be DNS names are fatal.
        FileCase{"label_too_long",
                 R"({"data": {")" + kLabel64 + R"(": {}}})",
                 "label '" + kLabel64 +
                     "': owner name is not a valid DNS name: label longer than 63 bytes in name "
                     "\"" +
                     kLabel64 + ".example.com.\"",
                 {kNoNS}},
        FileCase{"owner_too_long",
                 R"({"data": {")" + kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + kLabel63 +
                     R"(": {}}})",
                 "label '" + kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + kLabel63 +
                     "': owner name is not a valid DNS name: name \"" + kLabel63 + "." + kLabel63 +
                     "." + kLabel63 + "." + kLabel63 + ".example.com.\" longer than 255 bytes",
                 {kNoNS}},
        FileCase{"empty_label_inside_name",
                 R"({"data": {"a..b": {}}})",
                 "label 'a..b': owner name is not a valid DNS name: empty label in name "
                 "\"a..b.example.com.\"",
                 {kNoNS}},
        FileCase{"number_overflow",
                 R"({"ttl": 1e400})",
                 "parsing JSON: number overflow parsing '1e400' at line 1, column 13 (offset 13):\n"
                 "    1: {\"ttl\": 1e400\n"
                 "                   ^\n",
                 {}},
        FileCase{
            "huge_numbers_clamp", R"({"ttl": 1e300, "data": {)" + kApexNS + "}}", "", {kNoGeo}}),
    [](const ::testing::TestParamInfo<FileCase>& p) { return p.param.name; });

// The smallest zone that loads: everything checked here comes from defaults and from the file's
// modification time.
TEST_F(ReaderTest, EmptyZoneGetsSOAWithFileTime) {
  const Loaded r = Load("{}");
  ASSERT_FALSE(r.err);
  // The file names no label, so the one counted is the apex that the reader makes to hold the SOA.
  EXPECT_EQ(r.zone->Labels.size(), 1u);
  const Label* apex = r.zone->FindLabel("");
  ASSERT_NE(apex, nullptr);
  EXPECT_EQ(apex->Records.size(), 1u);
  // Comparing the wire bytes checks both default names, the serial and the four timers at once.
  EXPECT_EQ(std::vector<uint8_t>(r.zone->SoaRR().rdata.begin(), r.zone->SoaRR().rdata.end()),
            dns::rdata::SOA(*dns::NameFromText("ns.example.com."),
                            *dns::NameFromText("hostmaster.example.com."), kMtime, 5400, 5400,
                            1209600, 3600));
  EXPECT_EQ(r.zone->Options.Serial, kMtime);
}

// Serials are served as written over the whole unsigned 32-bit range; anything else
// fails the zone with the field and the value (it was once clamped to 2147483647 or
// wrapped round, -1 becoming 4294967295).
TEST_F(ReaderTest, Serial) {
  struct Case {
    std::string json;
    uint32_t want;      // when `error` is empty
    std::string error;  // the whole message after "reading <path>: "
  };
  // Numbers and decimal text are both accepted, and 2024121401.0 passes because its value is
  // whole. The values 2147483648 and 4294967295 lie above the signed 32-bit range, and 4294967296
  // is the first one too large. Refused text keeps its quotes in the message, which tells "-1"
  // from -1.
  const Case cases[] = {
      {"2024121401", 2024121401, ""},
      {R"("2024121401")", 2024121401, ""},
      {"0", 0, ""},
      {"2147483648", 2147483648u, ""},
      {"4294967295", 4294967295u, ""},
      {R"("4294967295")", 4294967295u, ""},
      {"2024121401.0", 2024121401, ""},
      {"4294967296", 0, "serial: 4294967296 is not an integer from 0 to 4294967295"},
      {R"("4294967296")", 0, R"(serial: "4294967296" is not an integer from 0 to 4294967295)"},
      {"-1", 0, "serial: -1 is not an integer from 0 to 4294967295"},
      {R"("-1")", 0, R"(serial: "-1" is not an integer from 0 to 4294967295)"},
      {"1.5", 0, "serial: 1.5 is not an integer from 0 to 4294967295"},
      {"-1e300", 0, "serial: -1e+300 is not an integer from 0 to 4294967295"},
      {R"("+5")", 0, R"(serial: "+5" is not an integer from 0 to 4294967295)"},
      {R"("")", 0, R"(serial: "" is not an integer from 0 to 4294967295)"},
      {"true", 0, "serial: true is not an integer from 0 to 4294967295"},
      {"null", 0, "serial: <nil> is not an integer from 0 to 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Loaded r = Load(R"({"serial": )" + c.json + "}");
    if (c.error.empty()) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.zone->Options.Serial, c.want);
    } else {
      // The message is compared only once an error is known to exist; a serial that is wrongly
      // accepted ends the test here.
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Message(), "reading " + Path() + ": " + c.error);
    }
  }
}

// The later value replaces the earlier one whole and is not merged with it: "web" stood only in
// the first "data" object, so it is gone.
TEST_F(ReaderTest, RepeatedMemberCountsWithLastOccurrence) {
  const Loaded r = Load(R"({"ttl": 5, "data": {"web": {"a": [["192.0.2.1"]]}}, "ttl": 7,
                            "data": {"www": {}}})");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.zone->Options.Ttl, 7);
  EXPECT_EQ(r.zone->FindLabel("web"), nullptr);
  EXPECT_NE(r.zone->FindLabel("www"), nullptr);
}

// "data" stands before the defaults on purpose. A label can take max_hosts and closest from the
// zone only if these are applied after the whole object has been read.
TEST_F(ReaderTest, ZoneDefaultsApplyWhereverTheyStand) {
  const Loaded r = Load(R"({"data": {"web": {}}, "max_hosts": 5, "closest": true})");
  ASSERT_FALSE(r.err);
  const Label* web = r.zone->FindLabel("web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->MaxHosts, 5);
  EXPECT_TRUE(web->Closest);
  EXPECT_TRUE(r.zone->HasClosest);
}

// Labels are handled in byte order and not in file order. Capital letters sort before small ones,
// so "WWW" goes in first and "www" then replaces it, with a warning rather than an error.
TEST_F(ReaderTest, LabelsDifferingOnlyInCase) {
  const Loaded r = Load(R"({"data": {"www": {"a": [["192.0.2.2"]]}, "WWW": {"a": [["192.0.2.1"]]},
                            "": {"ns": ["ns."]}}})");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "zone 'example.com': label 'www': replaces another label that differs only "
                       "in case",
                       kNoGeo}));
  const Label* www = r.zone->FindLabel("www");
  ASSERT_NE(www, nullptr);
  EXPECT_EQ(www->Find(dns::kTypeA)->front()->Text, "192.0.2.2") << "www sorts after WWW";
}

// A label with dots brings its missing parents into being as empty labels, so that b.c and c exist
// as names without records.
TEST_F(ReaderTest, ParentLabels) {
  const Loaded r = Load(R"({"data": {"a.b.c": {"a": [["192.0.2.1"]]}}})");
  ASSERT_FALSE(r.err);
  for (const char* name : {"b.c", "c"}) {
    const Label* l = r.zone->FindLabel(name);
    ASSERT_NE(l, nullptr) << name;
    EXPECT_TRUE(l->Records.empty());
    // No max_hosts is given anywhere, so 2 is the default, and parents made by the reader get it
    // too.
    EXPECT_EQ(l->MaxHosts, 2);
  }
  // The four are a.b.c, b.c, c and the apex.
  EXPECT_EQ(r.zone->Labels.size(), 4u);  // with the apex made for the SOA
}

// Which names answer differently by client: those with a variant label whose suffix is a
// target the zone's targeting produces.
TEST_F(ReaderTest, VariantsOfNames) {
  // The targeting leaves out regions and addresses, so labels with such suffixes must not count as
  // variants even though they are well formed.
  const Loaded r = Load(R"({"targeting": "@ country continent asn",
    "data": {"www": {"a": [["192.0.2.1"]]}, "www.europe": {"a": [["192.0.2.2"]]},
             "www.de": {"a": [["192.0.2.3"]]}, "only.as64496": {"a": [["192.0.2.4"]]},
             "a.b.us-west": {"a": [["192.0.2.5"]]}, "x.[192.0.2.1]": {"a": [["192.0.2.6"]]},
             "old.as064496": {"a": [["192.0.2.7"]]}, "static": {"a": [["192.0.2.8"]]},
             "sub.static": {"a": [["192.0.2.9"]]}, "jp": {"a": [["192.0.2.10"]]}}})");
  ASSERT_FALSE(r.err);
  // The wanted value is a set of option bits: www has both a .de and a .europe label, so it
  // carries the country bit and the continent bit.
  const struct {
    std::string_view name;
    targeting::TargetOptions want;
  } cases[] = {
      {"www", targeting::kTargetCountry | targeting::kTargetContinent},
      {"only", targeting::kTargetASN},  // a name that exists only as a variant
      {"a.b", 0},                       // region groups are not targeted here
      {"x", 0},                         // nor addresses
      {"old", 0},                       // never written so by the provider
      {"static", 0},                    // "sub" is no target
      {"", targeting::kTargetCountry},  // "jp" is a variant of the apex
      {"a", 0},                         // "a.b" was made as an empty parent only
      {"nosuch", 0},
  };
  for (const auto& c : cases) {
    // Tested for equality, so one bit too many fails just as a missing one does.
    EXPECT_EQ(r.zone->VariantsOf(c.name), c.want) << c.name;
  }
}

// Three levels decide a record's TTL: the label's own ttl, then the zone's, then a default that
// depends on the record type.
TEST_F(ReaderTest, DefaultTTLs) {
  struct Case {
    std::string apex;
    uint32_t ns_ttl, a_ttl;
  };
  // Without any ttl, NS gets 86400 and A gets 120. A label ttl of 300 overrides both, while a
  // negative one is dropped, so the third case ends up like the first.
  for (const Case& c : std::vector<Case>{
           {R"({"ns": ["ns1.example.net."], "a": [["192.0.2.1"]]})", 86400, 120},
           {R"({"ttl": 300, "ns": ["ns1.example.net."], "a": [["192.0.2.1"]]})", 300, 300},
           {R"({"ttl": -1, "ns": ["ns1.example.net."], "a": [["192.0.2.1"]]})", 86400, 120}}) {
    SCOPED_TRACE(c.apex);
    const Loaded r = Load(R"({"data": {"": )" + c.apex + "}}");
    ASSERT_FALSE(r.err);
    const Label* apex = r.zone->FindLabel("");
    EXPECT_EQ(apex->FirstRR(dns::kTypeNS).ttl, c.ns_ttl);
    EXPECT_EQ(apex->FirstRR(dns::kTypeA).ttl, c.a_ttl);
  }
  const Loaded z = Load(R"({"ttl": 60, "data": {"web": {"mx": [{"mx": "m."}]}}})");
  EXPECT_EQ(z.zone->FindLabel("web")->FirstRR(dns::kTypeMX).ttl, 60u);
  // A negative zone ttl behaves differently from a negative label ttl: the record gets 0 and not
  // the default of 120.
  const Loaded neg = Load(R"({"ttl": -60, "data": {"web": {"txt": "x"}}})");
  EXPECT_EQ(neg.zone->FindLabel("web")->FirstRR(dns::kTypeTXT).ttl, 0u);
}

// When no record of a type in the label has a weight, each gets 1, which makes the sum 3 for
// "plain". One explicit weight turns this off for the whole list.
TEST_F(ReaderTest, DefaultWeights) {
  const Loaded r = Load(R"({"data": {
      "plain": {"a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"]], "mx": [{"mx": "m."}]},
      "mixed": {"a": [["192.0.2.1"], ["192.0.2.2", 5], ["192.0.2.3"]]},
      "alias": {"cname": "x"}}})");
  ASSERT_FALSE(r.err);
  const Label* plain = r.zone->FindLabel("plain");
  EXPECT_EQ(*plain->Weight.find(dns::kTypeA), 3);
  for (const Record* rec : *plain->Find(dns::kTypeA)) EXPECT_EQ(rec->Weight, 1);
  EXPECT_EQ(plain->Weight.find(dns::kTypeMX), nullptr) << "MX is no default-weight type";
  EXPECT_EQ(plain->Find(dns::kTypeMX)->front()->Weight, 0);

  const Label* mixed = r.zone->FindLabel("mixed");
  EXPECT_EQ(*mixed->Weight.find(dns::kTypeA), 5);
  // The records are ordered by falling weight, so the one with 5 comes first although it was
  // written second. The two without a weight stay at 0, which leaves the sum at 0 + 5 + 0 = 5.
  const Records& a = *mixed->Find(dns::kTypeA);
  EXPECT_EQ(a[0]->Weight, 5);
  EXPECT_EQ(a[1]->Weight, 0);
  EXPECT_EQ(a[2]->Weight, 0);
  // CNAME gets default weights as A does, also when it is given as plain text.
  EXPECT_EQ(*r.zone->FindLabel("alias")->Weight.find(dns::kTypeCNAME), 1);
}

// When both members are present, the name is what the reference goes by and not the type.
TEST_F(ReaderTest, HealthReference) {
  const Loaded r = Load(R"({"data": {"web": {"health": {"type": "monitor", "name": "edge"}}}})");
  ASSERT_FALSE(r.err);
  const Label* web = r.zone->FindLabel("web");
  ASSERT_NE(web->Test, nullptr);
  EXPECT_EQ(web->Test->String(), "edge");
}

TEST_F(ReaderTest, LoggingStatHat) {
  const Loaded r = Load(R"({"logging": {"stathat": false, "stathat_api": "key"}})");
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.zone->Logging.has_value());
  // StatHat comes out true here although "stathat" is false, with an API key given beside it.
  EXPECT_TRUE(r.zone->Logging->StatHat);
  EXPECT_EQ(r.zone->Logging->StatHatAPI, "key");
  // Without a "logging" member the optional stays empty, which is distinct from holding options
  // that are all off.
  EXPECT_FALSE(Load("{}").zone->Logging.has_value());
}

// The offset counts the bytes read up to the bad literal: 2 for the first line, 12 for the second
// and 11 within the third make 25. The excerpt starts one line before the error.
TEST_F(ReaderTest, SyntaxErrorShowsTheLines) {
  const Loaded r = Load("{\n  \"ttl\": 5,\n  \"data\": x\n}\n");
  EXPECT_EQ(r.err.Message(),
            "reading " + Path() +
                ": parsing JSON: syntax error while parsing value - invalid literal; last read: "
                "'\"data\": x' at line 3, column 11 (offset 25):\n"
                "    2:   \"ttl\": 5,\n"
                "    3:   \"data\": x\n"
                "                 ^\n");
}

TEST_F(ReaderTest, BadTextIsASyntaxError) {
  // In the second entry the backslash is doubled, so the file holds the JSON escape and not raw
  // bytes. The other two put the bad byte into the file itself.
  const std::vector<std::string> bad = {
      "{\"data\": {\"web\": {\"txt\": [\"\xff\"]}}}",     // not UTF-8
      "{\"data\": {\"web\": {\"txt\": [\"\\ud800\"]}}}",  // lone surrogate
      "{\"data\": {\"w\x01\": {}}}",                      // control character
  };
  for (const auto& content : bad) {
    const Loaded r = Load(content);
    // A match at position 0 means that the message starts with this text. What follows it differs
    // from case to case and is left unchecked.
    EXPECT_EQ(r.err.Message().rfind("reading " + Path() + ": parsing JSON: syntax error", 0), 0u)
        << r.err.Message();
  }
}

// The 101st bracket is the first one too deep, so the error stands at offset 101 and the excerpt
// shows just the 101 bytes read, not the whole line of 100000.
TEST_F(ReaderTest, DeepNestingIsBounded) {
  const Loaded r = Load(std::string(100000, '['));
  const std::string want = "reading " + Path() +
                           ": parsing JSON: nesting deeper than 100 levels at line 1, column 101 "
                           "(offset 101):\n    1: " +
                           std::string(101, '[') + "\n";
  // Only the start of the message is compared, which leaves the caret line out.
  EXPECT_EQ(r.err.Message().substr(0, want.size()), want);
  // The brackets are balanced here, so depth is the only thing wrong, and the limit is shown to
  // hold inside a record value as well.
  const Loaded inside = Load("{\"data\": {\"web\": {\"a\": " + std::string(5000, '[') +
                             std::string(5000, ']') + "}}}");
  EXPECT_NE(inside.err.Message().find("nesting deeper than 100 levels"), std::string::npos);
}

// [Zones] MaxLabels: the labels are counted as the parser meets them (a label given twice
// counts once) and parsing stops at the one past the limit, so what follows it is never
// read (here: text that does not parse).
TEST_F(ReaderTest, LabelLimitStopsTheParse) {
  // The limit in this text must match the 3 passed to LoadPath below.
  const std::string refused =
      "reading " + Path() + ": data: more than the 3 labels a zone may hold ([Zones] MaxLabels)";
  struct Case {
    std::string name, content;
    std::string err;  // empty: loads
  };
  // The apex counts as a label too, so this text fills a limit of 3 exactly.
  const std::string three = R"("": {"ns": ["ns."]}, "a": {}, "b": {})";
  // In other_objects_uncounted the four members of "logging" would pass the limit if the count
  // took in objects other than "data". In rest_never_read a parser that went on after "c" would
  // report a syntax error instead of the refusal.
  for (const Case& c : std::vector<Case>{
           {"at_the_limit", "{\"data\": {" + three + "}}", ""},
           {"repeated_label", "{\"data\": {" + three + R"(, "a": {"a": [["192.0.2.1"]]}}})", ""},
           {"other_objects_uncounted",
            R"({"logging": {"p": 1, "q": 2, "r": 3, "s": 4}, "data": {)" + three + "}}", ""},
           {"one_over", "{\"data\": {" + three + R"(, "c": {}}})", refused},
           {"rest_never_read", "{\"data\": {" + three + R"(, "c": {}, "d": {]]]] not json)",
            refused},
       }) {
    SCOPED_TRACE(c.name);
    const Loaded r = LoadPath(WriteFile(c.content), 3);
    EXPECT_EQ(r.err.Message(), c.err);
    if (c.err.empty()) {
      // The repeated "a" adds nothing, and since the file gives the apex itself, the reader adds
      // no label for the SOA.
      EXPECT_EQ(r.zone->Labels.size(), 3u);
    }
  }
}

// A missing file fails on open, and its message has no "reading" prefix. A directory can be opened
// but not read, so its error does carry the prefix.
TEST_F(ReaderTest, OpenAndReadFailures) {
  const Loaded missing = LoadPath(dir_ + "/nosuch.json");
  EXPECT_EQ(missing.err.Message(), "open " + dir_ + "/nosuch.json: no such file or directory");
  EXPECT_TRUE(missing.log.empty());
  const Loaded directory = LoadPath(dir_);
  EXPECT_EQ(directory.err.Message(), "reading " + dir_ + ": read " + dir_ + ": is a directory");
}

// A provider that knows one location and answers availability as told.
class FakeProvider : public geo::Provider {
 public:
  // Tests change these between loads. They steer only the Has functions, and GetLocation answers
  // the same whatever they say.
  bool asn = true, country = true, location = true;
  geo::ASNResult GetASN(const geo::IP&) override { return {}; }
  geo::CountryResult GetCountry(const geo::IP&) override { return {}; }
  base::Result<geo::Location> GetLocation(const geo::IP& ip) override {
    // Any other address gets an error, which lets one label cover both a lookup that works and one
    // that fails.
    if (geo::ToString(ip) == "192.0.2.1") {
      geo::Location l;
      l.Country = "de";
      l.Latitude = 52.5;
      l.Longitude = 13.4;
      return l;
    }
    return base::Error::New("not found");
  }
  bool HasASN() override { return asn; }
  bool HasCountry() override { return country; }
  bool HasLocation() override { return location; }
};

TEST_F(ReaderTest, GeoChecks) {
  auto provider = std::make_shared<FakeProvider>();
  // The local shared_ptr keeps the provider alive for all the loads; geo_ is just a view of it.
  geo_ = provider.get();
  // Gives the apex its NS record, so that the expected logs hold provider warnings and nothing
  // else.
  const std::string ns = R"("": {"ns": ["ns."]})";
  struct Case {
    std::string name;
    bool asn, country, location;
    std::string top;
    std::vector<std::string> log;
  };
  const std::string loc =
      "zone 'example.com': requested location/city targeting but geo provider isn't available: "
      "no database loaded";
  const std::string cty =
      "zone 'example.com': requested country targeting but geo provider isn't available: "
      "no database loaded";
  const std::string asn =
      "zone 'example.com': requested ASN targeting but geo provider isn't available: "
      "no database loaded";
  // Each case pairs what the provider has with what the zone asks for. With no targeting given,
  // country data is needed; "closest" needs locations even if the targeting does not; "ip" needs
  // no database. In region_without_city both country and location are missing, yet only the
  // location warning is logged.
  for (const Case& c : std::vector<Case>{
           {"all_there", true, true, true, R"("targeting": "@ country asn region")", {}},
           {"default_without_country", true, false, true, "", {cty}},
           {"region_without_city",
            true,
            false,
            false,
            R"("targeting": "region country asn")",
            {loc}},
           {"closest_without_city",
            true,
            true,
            false,
            R"("targeting": "@", "closest": true)",
            {loc}},
           {"asn_missing", false, true, true, R"("targeting": "asn")", {asn}},
           {"no_targeting", false, false, false, R"("targeting": "ip")", {}},
       }) {
    SCOPED_TRACE(c.name);
    provider->asn = c.asn;
    provider->country = c.country;
    provider->location = c.location;
    // The comma is added only when there is a member before "data", as JSON allows no leading
    // comma.
    const Loaded r = Load("{" + c.top + (c.top.empty() ? "" : ", ") + R"("data": {)" + ns + "}}");
    // A missing database is a warning: the zone must still load.
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.log, c.log);
  }
}

TEST_F(ReaderTest, ClosestLabelsGetLocations) {
  FakeProvider provider;
  // The provider is declared before the load and outlives it, as the fixture does not own it.
  geo_ = &provider;
  // "far" has the same first address as "near" but no "closest", so a difference in Loc between
  // them comes from that setting and not from the provider.
  const Loaded r = Load(R"({"data": {
      "near": {"closest": true, "a": [["192.0.2.1"], ["192.0.2.2"]], "aaaa": [["2001:db8::1"]]},
      "far": {"a": [["192.0.2.1"]]}}})");
  ASSERT_FALSE(r.err);
  const Records& a = *r.zone->FindLabel("near")->Find(dns::kTypeA);
  // Stops the test before the next line would follow a null pointer.
  ASSERT_NE(a[0]->Loc, nullptr);
  EXPECT_EQ(a[0]->Loc->Country, "de");
  EXPECT_EQ(a[1]->Loc, nullptr) << "a failed lookup leaves no location";
  // The provider has no location for this address either, so the lookup error leaves Loc null
  // without failing the zone.
  EXPECT_EQ(r.zone->FindLabel("near")->Find(dns::kTypeAAAA)->front()->Loc, nullptr);
  EXPECT_EQ(r.zone->FindLabel("far")->Find(dns::kTypeA)->front()->Loc, nullptr)
      << "only closest labels get locations";
}

}  // namespace
}  // namespace zones
