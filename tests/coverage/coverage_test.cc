/*
 * Builds small zones from JSON text, runs the coverage check on them and compares which label,
 * NXDOMAIN or NODATA a client of each location code gets, and which warnings are drawn. Zones pass
 * through a file in a temporary directory, because the check works on a zone as read by the zone
 * reader. Small helpers then look up a name, a record type and a code in the returned report, or
 * flatten its warnings into codes or text. Separate tests cover label splitting, suffix
 * classification, spelling suggestions, grouping by continent and the JSON and text writers. The
 * tests keep no shared state, so they can run in whatever order.
 */
#include "coverage/coverage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "coverage/codes_text.h"
#include "coverage/report.h"
#include "coverage/variant.h"
#include "dns/message.h"
#include "zones/picker.h"

namespace coverage {
namespace {

// Owns one directory for the length of a scope. The files written into it are gone once the object
// is destroyed, so whatever reads them has to do so before that.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and not a constant. The finished path is read back from the same string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "coverage-test-XXXXXX").string();
    // ADD_FAILURE is used because the ASSERT macros return from the function, which a constructor
    // does not allow.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload taking an error_code reports a failed removal there instead of throwing, which
    // matters in a destructor, where an escaping exception would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Returns the full path, so that the result can be passed straight to a reader, as Load does.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string path = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A
    // reader that opens the returned path sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The zone as the directory manager hands it over: read from a file, health keys set up.
std::shared_ptr<zones::Zone> Load(const std::string& json) {
  // The directory lives until Load returns, so the zone file can be read only inside this
  // function. The returned zone has to hold what it needs in memory by then.
  TempDir dir;
  auto zone = zones::NewZone("example.com");
  const base::Error err = zone->ReadZoneFile(dir.Write("example.com.json", json));
  // A parse error is recorded but does not stop the test, so a mistake in a case's JSON shows up
  // here first and then usually in later checks too.
  EXPECT_FALSE(err) << err.Message();
  zones::setupHealthTests(*zone);
  return zone;
}

// A zone with the given targeting and labels (the apex gets its NS record).
std::shared_ptr<zones::Zone> ZoneOf(const std::string& targeting, const std::string& labels) {
  // The text is put together by plain concatenation, so `labels` must be a list of JSON members
  // without a comma at either end. With targeting "@ ip" and one label "www" the result has the
  // shape {"targeting": "@ ip", "data": {"": {...}, "www": {...}}}.
  std::string json = "{";
  // With an empty targeting the key is left out, and the zone keeps its default, which the
  // expected messages below show as '@ continent country'.
  if (!targeting.empty()) json += "\"targeting\": \"" + targeting + "\", ";
  json += "\"data\": {\"\": {\"ns\": [\"ns1.example.net.\"]}";
  if (!labels.empty()) json += ", " + labels;
  // The two braces close "data" and the outer object.
  return Load(json + "}}");
}

// Targets places of each size but neither "asn", "ip" nor "net". With it the report also lists
// region groups, which is where the 11 extra codes in the counts below come from.
constexpr const char* kAllPlaces = "@ continent country regiongroup region";

// The report's answer for `code`: the label, "NXDOMAIN" or "NODATA".
std::string AnswerFor(const NameReport& r, const TypeCoverage& t, std::string_view code) {
  // `t.outcomes` runs parallel to `r.codes`: entry i is the answer for code i. For that reason `t`
  // must be one of the types of `r`, and not of another name's report.
  for (size_t i = 0; i < r.codes.size(); ++i) {
    if (r.codes[i].name != code) continue;
    switch (t.outcomes[i].kind) {
      case Outcome::Kind::kAnswer:
        // The label pointer is followed only for an answer; in the other two cases there is no
        // label to name. The apex has an empty label, and ShownName turns a label into the form
        // the report prints.
        return std::string(ShownName(t.outcomes[i].label->Label));
      case Outcome::Kind::kNXDomain:
        return "NXDOMAIN";
      case Outcome::Kind::kNoData:
        return "NODATA";
    }
  }
  // This text equals none of the expected answers, so a code that the report does not list fails
  // the comparison instead of passing as NODATA.
  return "<no such code>";
}

// Keeps order and duplicates, so a comparison with an expected list also checks how many warnings
// there are and in which order they come.
std::vector<std::string> Codes(const std::vector<Warning>& ws) {
  std::vector<std::string> out;
  for (const Warning& w : ws) out.push_back(w.code);
  return out;
}

// Puts each warning on a line of its own as code, space, message. A search for "W4 no status file"
// thus checks the code and the wording together, and the whole text serves as failure output.
std::string Messages(const std::vector<Warning>& ws) {
  std::string out;
  for (const Warning& w : ws) out += w.code + " " + w.message + "\n";
  return out;
}

// The result points into `z.names`, so the report has to outlive it. Callers assert that it is not
// null before they use it.
const NameReport* FindName(const ZoneReport& z, std::string_view name) {
  for (const NameReport& r : z.names) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Null means that the name has no row for this record type. Like FindName, it returns a pointer
// into the report it was given.
const TypeCoverage* FindType(const NameReport& r, uint16_t type) {
  for (const TypeCoverage& t : r.types) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

TEST(Variant, Split) {
  const struct {
    std::string_view label, base, suffix;
  } cases[] = {
      {"www.europe", "www", "europe"},
      {"a.b.us-west", "a.b", "us-west"},
      {"europe", "", "europe"},
      {"", "", ""},
      {"net.[192.0.2.0]", "net", "[192.0.2.0]"},
      {"[2001:db8::1]", "", "[2001:db8::1]"},
  };
  // The label is streamed into both checks, since the line number is the same for each row of the
  // table.
  for (const auto& c : cases) {
    const SplitLabel s = Split(c.label);
    EXPECT_EQ(s.base, c.base) << c.label;
    EXPECT_EQ(s.suffix, c.suffix) << c.label;
  }
}

// Covers the order in which the kinds are told apart and the limits of each. A bare "as" is a
// country, while "as" with digits after it is an autonomous system, and "as64496x" is neither.
// "us-west" is a region group but "us-ca" a region, though both begin with a country code.
TEST(Variant, Classify) {
  const struct {
    std::string_view suffix;
    SuffixKind kind;
    // Filled only where the suffix names a real target in another spelling than the server uses:
    // "as064496" gives "as64496" because of the leading zero. It stays empty when the spelling
    // already matches and when the suffix is no target.
    std::string_view canonical;
  } cases[] = {
      {"europe", SuffixKind::kContinent, ""},
      {"south-america", SuffixKind::kContinent, ""},
      {"de", SuffixKind::kCountry, ""},
      {"eu", SuffixKind::kCountry, ""},
      {"as", SuffixKind::kCountry, ""},  // American Samoa, not an autonomous system
      {"zz", SuffixKind::kNone, ""},
      {"uk", SuffixKind::kNone, ""},
      {"us-west", SuffixKind::kRegionGroup, ""},
      {"ru-dfd", SuffixKind::kRegionGroup, ""},
      {"us-ca", SuffixKind::kRegion, ""},
      {"ru-mow", SuffixKind::kRegion, ""},
      {"gb-eng", SuffixKind::kRegion, ""},
      {"us-xx", SuffixKind::kNone, ""},  // the US regions are all tabled
      {"zz-abc", SuffixKind::kNone, ""},
      {"gb-engl", SuffixKind::kNone, ""},
      {"us-wset", SuffixKind::kNone, ""},
      {"as64496", SuffixKind::kASN, ""},
      {"as0", SuffixKind::kASN, ""},
      {"as064496", SuffixKind::kASN, "as64496"},
      {"as00", SuffixKind::kASN, "as0"},
      {"as64496x", SuffixKind::kNone, ""},
      {"[192.0.2.0]", SuffixKind::kIP, ""},
      {"[2001:db8::1]", SuffixKind::kIP, ""},
      {"[2001:0db8:0::1]", SuffixKind::kIP, "[2001:db8::1]"},
      {"[192.0.2]", SuffixKind::kNone, ""},
      {"[]", SuffixKind::kNone, ""},
  };
  for (const auto& c : cases) {
    const SuffixClass got = Classify(c.suffix);
    EXPECT_EQ(got.kind, c.kind) << c.suffix;
    EXPECT_EQ(got.canonical, c.canonical) << c.suffix;
  }
}

// The distance is cut off at a limit: a pair that lies further apart yields limit + 1, and not its
// true distance. "a" and "abcdef" are five insertions apart, but with limit 2 the result is 3.
// Callers can therefore only tell that the limit was passed.
TEST(Variant, EditDistanceAndNearestWord) {
  const struct {
    std::string_view a, b;
    int limit, want;
  } distances[] = {
      {"us-wset", "us-west", 2, 1},  // a swap of neighbours is one edit
      {"eruope", "europe", 2, 1},   {"europa", "europe", 2, 1},
      {"asia", "asia", 2, 0},       {"", "de", 5, 2},
      {"kitten", "sitting", 5, 3},  {"kitten", "sitting", 2, 3},  // past the limit: limit + 1
      {"a", "abcdef", 2, 3},
  };
  // The distance must not depend on the order of its arguments, so each pair is measured both ways
  // round.
  for (const auto& c : distances) {
    EXPECT_EQ(EditDistance(c.a, c.b, c.limit), c.want) << c.a << " " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a, c.limit), c.want) << c.b << " " << c.a;
  }
  // The limit is inclusive and belongs to the caller: "ru-dfx" finds "ru-dfd" at limit 1. An empty
  // `want` means that no word is near enough, as for "staging", which is an ordinary name and
  // should bring no suggestion.
  const struct {
    std::string_view text;
    int limit;
    std::string_view want;
  } nearest[] = {
      {"us-wset", 2, "us-west"}, {"eruope", 2, "europe"}, {"north-amrica", 2, "north-america"},
      {"ru-dfx", 1, "ru-dfd"},   {"us-cx", 1, "us-ca"},   {"staging", 2, ""},
      {"internal", 2, ""},
  };
  for (const auto& c : nearest) {
    const Nearest n = NearestWords(c.text, c.limit);
    // The list may be empty, so front() is called only after the test for that. Only the first
    // word is compared here.
    EXPECT_EQ(n.words.empty() ? "" : n.words.front(), c.want) << c.text;
  }
  // Equally near words all come, in table order.
  EXPECT_EQ(NearestWords("us-cx", 1).words,
            (std::vector<std::string_view>{"us-ca", "us-co", "us-tx", "us-ct"}));
}

// The case the coverage check exists for: variants for Europe and the US, a misspelt
// one, and no base label.
TEST(Check, VariantsWithoutBase) {
  const std::string labels =
      R"("www.europe": {"a": [["192.0.2.1"]]}, "www.us": {"a": [["192.0.2.2"]]},
         "www.us-wset": {"a": [["192.0.2.3"]]})";
  const auto zone = ZoneOf(kAllPlaces, labels);
  // Empty options mean no nets map names and no health directory, so only the zone's own labels
  // and targeting count.
  const ZoneReport z = Check(*zone, {});
  // An ASSERT, because the next line indexes the list. The misspelt label must not make a second
  // name: it belongs to "www" like its two real neighbours.
  ASSERT_EQ(z.names.size(), 1u);
  const NameReport& www = z.names[0];
  EXPECT_EQ(www.name, "www");
  // Without a base label there is nothing to fall back on, which is what turns the uncovered codes
  // below into NXDOMAIN.
  EXPECT_EQ(www.base, nullptr);
  ASSERT_EQ(www.types.size(), 1u);
  const TypeCoverage& a = www.types[0];
  EXPECT_EQ(a.type, dns::kTypeA);

  const std::map<std::string, std::string> want = {
      {"europe", "www.europe"}, {"gb", "www.europe"}, {"ru", "www.europe"},
      {"ru-dfd", "www.europe"}, {"us", "www.us"},     {"us-west", "www.us"},
      {"us-east", "www.us"},    {"jp", "NXDOMAIN"},   {"asia", "NXDOMAIN"},
      {"ca", "NXDOMAIN"},       {"mx", "NXDOMAIN"},   {"north-america", "NXDOMAIN"},
      {"aq", "NXDOMAIN"},       {"br", "NXDOMAIN"},   {"au", "NXDOMAIN"},
      {"za", "NXDOMAIN"},
  };
  for (const auto& [code, label] : want) EXPECT_EQ(AnswerFor(www, a, code), label) << code;
  // Every continent and country, and the region groups the zone targets.
  EXPECT_EQ(www.codes.size(), 7u + 254u + 11u);

  // W1 comes before W2, and the two messages are indexed below, so the list is asserted first.
  ASSERT_EQ(Codes(a.warnings), (std::vector<std::string>{"W1", "W2"}));
  // The long message is checked in pieces. A continent that is missed entirely is given as
  // "(all)", while north-america is given by its exception, since only "us" is covered there.
  const std::string& w1 = a.warnings[0].message;
  for (const char* part :
       {"'www' has variants but no base label", "NXDOMAIN for africa (all)", "antarctica (all)",
        "asia (all)", "oceania (all)", "south-america (all)", "north-america: all but us"}) {
    EXPECT_NE(w1.find(part), std::string::npos) << part << "\n" << w1;
  }
  // Europe is covered in full, so it must not appear among the uncovered places.
  EXPECT_EQ(w1.find("europe:"), std::string::npos) << w1;
  EXPECT_EQ(a.warnings[1].message,
            "label 'www.us-wset' is never used as a variant of 'www': 'us-wset' is no target "
            "(did you mean 'us-west'?)");

  // Neither a region group nor a region is a variant anywhere.
  EXPECT_EQ(Codes(z.warnings), (std::vector<std::string>{"W3", "W3"}));
  // The zone-wide warnings follow the order of the words in the targeting, so 'regiongroup' comes
  // before 'region'.
  EXPECT_NE(z.warnings[0].message.find("'regiongroup'"), std::string::npos);
  EXPECT_NE(z.warnings[1].message.find("'region'"), std::string::npos);

  // With a base label the uncovered clients fall through to it, and W1 is gone.
  const auto with_base = ZoneOf(kAllPlaces, labels + R"(, "www": {"a": [["192.0.2.9"]]})");
  // The same three variants are checked again, now with "www" itself present.
  const ZoneReport fixed = Check(*with_base, {});
  ASSERT_EQ(fixed.names.size(), 1u);
  const NameReport& www2 = fixed.names[0];
  ASSERT_EQ(www2.types.size(), 1u);
  // The table from above is reused: the codes that had a variant keep it, and those that had
  // NXDOMAIN now get "www".
  for (const auto& [code, label] : want) {
    EXPECT_EQ(AnswerFor(www2, www2.types[0], code), label == "NXDOMAIN" ? "www" : label) << code;
  }
  // The misspelt label is still never used, so W2 stays although each client now has an answer.
  EXPECT_EQ(Codes(www2.types[0].warnings), std::vector<std::string>{"W2"});
}

// What each kind of zone answers, and which warnings it draws.
TEST(Check, Cases) {
  const struct {
    const char* name;
    // An empty string selects the zone's default targeting.
    std::string targeting;
    std::string labels;
    // An empty string stands for the apex, whose variants are one-part labels such as "europe".
    std::string report_name;  // the name whose rows are checked
    uint16_t type;
    // Only the listed codes are looked up; the rest of the report is not compared.
    std::map<std::string, std::string> answers;  // code -> label, NXDOMAIN or NODATA
    // Compared as a whole list, so an unexpected warning fails the row too, and an empty list
    // demands that there is none.
    std::vector<std::string> warnings;           // of that name and type
    // When it is empty, no text is looked for.
    std::string message_part;                    // in one of those warnings
  } cases[] = {
      {"no @: the base label never answers, the rest is NODATA",
       "continent country",
       R"("www": {"a": [["192.0.2.9"]]}, "www.europe": {"a": [["192.0.2.1"]]})",
       "www",
       dns::kTypeA,
       {{"gb", "www.europe"}, {"jp", "NODATA"}},
       {"W1"},
       "targeting has no '@'"},
      {"a base label without the type: NODATA",
       "",
       R"("www": {"txt": ["x"]}, "www.europe": {"aaaa": [["2001:db8::1"]]})",
       "www",
       dns::kTypeAAAA,
       {{"gb", "www.europe"}, {"jp", "NODATA"}, {"us", "NODATA"}},
       {"W1"},
       "the base label 'www' has no AAAA records"},
      {"a variant without the type falls through to the base",
       "",
       R"("www": {"a": [["192.0.2.9"]], "aaaa": [["2001:db8::9"]]},
          "www.europe": {"aaaa": [["2001:db8::1"]]}, "www.de": {"a": [["192.0.2.2"]]})",
       "www",
       dns::kTypeAAAA,
       {{"de", "www.europe"}, {"gb", "www.europe"}, {"us", "www"}},
       {},
       ""},
      {"country before continent",
       "",
       R"("www": {"a": [["192.0.2.9"]]}, "www.europe": {"a": [["192.0.2.1"]]},
          "www.de": {"a": [["192.0.2.2"]]})",
       "www",
       dns::kTypeA,
       {{"de", "www.de"}, {"fr", "www.europe"}, {"europe", "www.europe"}, {"us", "www"}},
       {},
       ""},
      {"a region the zone targets, with its region group and country",
       "@ country regiongroup region",
       R"("www": {"a": [["192.0.2.9"]]}, "www.us-ca": {"a": [["192.0.2.1"]]},
          "www.us-west": {"a": [["192.0.2.2"]]}, "www.us": {"a": [["192.0.2.3"]]})",
       "www",
       dns::kTypeA,
       {{"us-ca", "www.us-ca"},
        {"us-west", "www.us-west"},
        {"us-east", "www.us"},
        {"us", "www.us"},
        {"north-america", "www"}},
       {},
       ""},
      {"a region the zone does not target",
       "@ country",
       R"("www": {"a": [["192.0.2.9"]]}, "www.us-ca": {"a": [["192.0.2.1"]]})",
       "www",
       dns::kTypeA,
       {{"us-ca", "www"}, {"us", "www"}},
       {"W2"},
       "'us-ca' is a region and the zone's targeting '@ country' has no 'region'"},
      {"an autonomous system the zone does not target",
       "",
       R"("www": {"a": [["192.0.2.9"]]}, "www.as64496": {"a": [["192.0.2.1"]]})",
       "www",
       dns::kTypeA,
       {{"us", "www"}},
       {"W2"},
       "'as64496' is an autonomous system and the zone's targeting '@ continent country' "
       "has no 'asn'"},
      {"an address the server never writes so",
       "@ ip",
       R"("www": {"a": [["192.0.2.9"]]}, "www.[2001:0db8::1]": {"a": [["192.0.2.1"]]})",
       "www",
       dns::kTypeA,
       {{"us", "www"}},
       {"W2"},
       "the server writes it '[2001:db8::1]'"},
      {"an alias variant answers with its target",
       "",
       R"("www": {"a": [["192.0.2.9"]]}, "www.europe": {"alias": "eu-pool"},
          "eu-pool": {"a": [["192.0.2.1"]]})",
       "www",
       dns::kTypeA,
       {{"gb", "eu-pool"}, {"us", "www"}},
       {},
       ""},
      {"a CNAME variant",
       "",
       R"("www": {"cname": "a.example.net."}, "www.asia": {"cname": "b.example.net."})",
       "www",
       dns::kTypeCNAME,
       {{"jp", "www.asia"}, {"de", "www"}},
       {},
       ""},
      {"weighted records with max_hosts 0 give nothing",
       "",
       R"("www": {"a": [["192.0.2.9"]]},
          "www.europe": {"max_hosts": 0, "a": [["192.0.2.1", 5]]})",
       "www",
       dns::kTypeA,
       {{"gb", "www"}},
       {},
       ""},
      {"variants of the apex",
       "",
       R"("europe": {"a": [["192.0.2.1"]]}, "www.asia": {"a": [["192.0.2.2"]]})",
       "",
       dns::kTypeA,
       {{"gb", "europe"}, {"jp", "NODATA"}},
       {"W1"},
       "the base label '@' has no A records"},
      {"a short near miss beside real variants",
       "",
       R"("www": {"a": [["192.0.2.9"]]}, "www.de": {"a": [["192.0.2.1"]]},
          "www.dee": {"a": [["192.0.2.2"]]})",
       "www",
       dns::kTypeA,
       {{"de", "www.de"}},
       {"W2"},
       "'dee' is no target (did you mean 'de' or 'ee'?)"},
      {"a two-letter near miss has many neighbours",
       "",
       R"("www": {"a": [["192.0.2.9"]]}, "www.de": {"a": [["192.0.2.1"]]},
          "www.dx": {"a": [["192.0.2.2"]]})",
       "www",
       dns::kTypeA,
       {{"de", "www.de"}},
       {"W2"},
       "'dx' is no target (did you mean 'dj', 'dz', 'ax', 'de', 'dk', 'fx' or 5 others?)"},
      {"uk is not the United Kingdom's code",
       "",
       R"("www": {"a": [["192.0.2.9"]]}, "www.us": {"a": [["192.0.2.1"]]},
          "www.uk": {"a": [["192.0.2.2"]]})",
       "www",
       dns::kTypeA,
       {{"gb", "www"}},
       {"W2"},
       "'uk' is no target (did you mean 'gb'?)"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure inside the loop, including those from the helpers' own
    // checks.
    SCOPED_TRACE(c.name);
    const auto zone = ZoneOf(c.targeting, c.labels);
    const ZoneReport z = Check(*zone, {});
    const NameReport* r = FindName(z, c.report_name);
    // A failed ASSERT leaves the whole test and not just this row, so the rows after it are not
    // run. It is needed because the pointer is followed on the next line.
    ASSERT_NE(r, nullptr);
    const TypeCoverage* t = FindType(*r, c.type);
    ASSERT_NE(t, nullptr);
    // A name can have rows for several record types, and the same code may get different labels in
    // each. The lookup therefore takes the type found above along with the name.
    for (const auto& [code, label] : c.answers) EXPECT_EQ(AnswerFor(*r, *t, code), label) << code;
    EXPECT_EQ(Codes(t->warnings), c.warnings) << Messages(t->warnings);
    if (!c.message_part.empty()) {
      EXPECT_NE(Messages(t->warnings).find(c.message_part), std::string::npos)
          << Messages(t->warnings);
    }
  }
}

// Which labels count as names with variants at all.
TEST(Check, WhatIsAName) {
  const struct {
    const char* name;
    std::string labels;
    // The expected names in report order. An empty string in the list is the apex, and an empty
    // list means that nothing in the zone has variants.
    std::vector<std::string> names;
  } cases[] = {
      {"parents made for variants are no variants of the apex",
       R"("www": {"a": [["192.0.2.9"]]}, "www.europe": {"a": [["192.0.2.1"]]})",
       {"www"}},
      {"a plain sub-domain is no variant", R"("www.staging": {"a": [["192.0.2.1"]]})", {}},
      {"a long near miss is reported alone", R"("www.eruope": {"a": [["192.0.2.1"]]})", {"www"}},
      {"a short word next to no variant is a name of its own",
       R"("api.dev": {"a": [["192.0.2.1"]]})",
       {}},
      {"short one-part labels are names, not near misses of the apex",
       R"("europe": {"a": [["192.0.2.1"]]}, "dev": {"a": [["192.0.2.2"]]})",
       {""}},
      {"the parents made for a deeper label are no variants",
       R"("x.www.europe": {"a": [["192.0.2.1"]]})",
       {"x.www"}},
  };
  for (const auto& c : cases) {
    // All rows use the default targeting, so only the labels differ between them.
    const auto zone = ZoneOf("", c.labels);
    const ZoneReport z = Check(*zone, {});
    std::vector<std::string> names;
    for (const NameReport& r : z.names) names.emplace_back(r.name);
    EXPECT_EQ(names, c.names) << c.name;
  }
}

// A variant whose records are none of A, AAAA and CNAME still has its W2 reported.
TEST(Check, UnreachableVariantWithoutAddressRecords) {
  // The name gets no row per type, as its only records are TXT, so the warning has no type to hang
  // on. It is kept on the name itself.
  const auto zone = ZoneOf("", R"("www.eruope": {"txt": ["x"]})");
  const ZoneReport z = Check(*zone, {});
  ASSERT_EQ(z.names.size(), 1u);
  // The empty type list and the warning on the name go together: with a type present, W2 is
  // expected in that type's list, as in the tests above.
  EXPECT_TRUE(z.names[0].types.empty());
  EXPECT_EQ(Codes(z.names[0].warnings), std::vector<std::string>{"W2"});
}

// W3 concerns a targeting word that the zone states itself and that none of its labels makes use
// of. The default targeting draws no warning, and a label that can never be reached does not count
// as use: the oddly written address leaves "ip" unused.
TEST(Check, UnusedTargetingKinds) {
  const struct {
    const char* name;
    std::string targeting;
    std::string labels;
    std::vector<std::string> unused;  // the words W3 names, in order
  } cases[] = {
      {"default targeting and no variant: not chosen, not reported", "", "", {}},
      {"a chosen kind without variants", "@ asn", "", {"asn"}},
      {"continent and country unused beside a region group",
       "@ continent country regiongroup",
       R"("www": {"a": [["192.0.2.9"]]}, "www.us-west": {"a": [["192.0.2.1"]]})",
       {"continent", "country"}},
      {"every kind used",
       "@ continent country asn ip",
       R"("www": {"a": [["192.0.2.9"]]}, "www.europe": {"a": [["192.0.2.1"]]},
          "www.de": {"a": [["192.0.2.2"]]}, "www.as64496": {"a": [["192.0.2.3"]]},
          "www.[192.0.2.0]": {"a": [["192.0.2.4"]]})",
       {}},
      {"an unreachable variant uses nothing",
       "@ ip",
       R"("www": {"a": [["192.0.2.9"]]}, "www.[2001:0db8::1]": {"a": [["192.0.2.4"]]})",
       {"ip"}},
  };
  for (const auto& c : cases) {
    const auto zone = ZoneOf(c.targeting, c.labels);
    const ZoneReport z = Check(*zone, {});
    std::vector<std::string> unused;
    for (const Warning& w : z.warnings) {
      EXPECT_EQ(w.code, "W3") << c.name;
      // Cuts the word out of the message. The 5 is the length of "has '", so for "has 'asn' but"
      // `open` stands on the "a", the closing quote lies 3 further on, and the result is "asn".
      const size_t open = w.message.find("has '") + 5;
      unused.push_back(w.message.substr(open, w.message.find('\'', open) - open));
    }
    // Both the words and their order are compared, so 'continent' has to be reported before
    // 'country'.
    EXPECT_EQ(unused, c.unused) << c.name;
  }
}

// Variants by nets map name: a suffix the map names is a variant of kind "net" (no
// misspelling); W5 lists the map's names a name with such variants lacks; W2 when the
// zone does not target by "net"; W3 when it does and no label uses it.
TEST(Check, NetsMapNames) {
  Options with_map;
  // The map's names are given directly, so no map file has to be read. The same options serve all
  // three zones of this test.
  with_map.net_names = {"ams", "fra", "lhr", "sin"};
  const auto zone = ZoneOf("net continent @",
                           R"("www": {"a": [["192.0.2.9"]]}, "www.fra": {"a": [["192.0.2.1"]]},
                              "www.ams": {"a": [["192.0.2.2"]]},
                              "www.europe": {"a": [["192.0.2.3"]]},
                              "api": {"a": [["192.0.2.9"]]}, "api.europe": {"a": [["192.0.2.3"]]})");
  const ZoneReport z = Check(*zone, with_map);
  // "net" and "continent" are both used by some label, so neither draws W3.
  EXPECT_TRUE(z.warnings.empty()) << Messages(z.warnings);
  const NameReport* www = FindName(z, "www");
  ASSERT_NE(www, nullptr);
  // front() on an empty list is undefined, so the list is asserted first.
  ASSERT_FALSE(www->types.empty());
  // Comparing the whole text proves that W5 is the only warning. Two of the four names, "fra" and
  // "ams", have a label, and the message lists the other two.
  EXPECT_EQ(Messages(www->types.front().warnings),
            "W5 'www' has no variant for 2 of the nets map's 4 names: 'lhr', 'sin'; their "
            "clients get the geography chain\n");
  // A name without any variant by map name answers the map's clients from geography.
  const NameReport* api = FindName(z, "api");
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->types.front().warnings.empty()) << Messages(api->types.front().warnings);

  // Without "net" in the targeting the map's names are unreachable variants.
  const auto plain = ZoneOf("continent @", R"("www": {"a": [["192.0.2.9"]]},
                                              "www.fra": {"a": [["192.0.2.1"]]})");
  // The options still carry the map, so "fra" is recognised as one of its names and is not
  // reported as a misspelling.
  const ZoneReport p = Check(*plain, with_map);
  const NameReport* pw = FindName(p, "www");
  ASSERT_NE(pw, nullptr);
  EXPECT_NE(Messages(pw->types.front().warnings)
                .find("'fra' is a nets map name and the zone's targeting '@ continent' has no "
                      "'net'"),
            std::string::npos)
      << Messages(pw->types.front().warnings);

  // "net" in the targeting and no label by a map name: W3.
  const auto unused = ZoneOf("net continent @", R"("www": {"a": [["192.0.2.9"]]},
                                                   "www.europe": {"a": [["192.0.2.1"]]})");
  const ZoneReport u = Check(*unused, with_map);
  // The list is asserted because the next check reads its first message.
  ASSERT_EQ(Codes(u.warnings), std::vector<std::string>{"W3"});
  EXPECT_NE(u.warnings[0].message.find("has 'net' but no label is a variant for a nets map name"),
            std::string::npos);
}

TEST(Check, HealthKeys) {
  TempDir health;
  health.Write("edge.json", R"({"192.0.2.1": 2, "192.0.2.2": 1})");
  health.Write("broken.json", "not json");
  // A file with a leading dot and a file without the .json ending are not taken as status files.
  // Keys that name them are reported just like a key whose file does not exist.
  health.Write(".hidden.json", R"({"192.0.2.5": 2})");
  health.Write("other.txt", R"({"192.0.2.6": 2})");
  // In most labels the key is made from the health name of the label and each address. The last
  // one gives a key on the record itself, and as it has no slash it names no file.
  const auto zone = ZoneOf("@", R"(
      "www": {"health": {"name": "edge"}, "a": [["192.0.2.1"], ["192.0.2.2"], ["192.0.2.3"]]},
      "api": {"health": {"name": "nosuch"}, "a": [["192.0.2.4"]]},
      "bad": {"health": {"name": "broken"}, "a": [["192.0.2.4"]]},
      "hid": {"health": {"name": ".hidden"}, "a": [["192.0.2.5"]]},
      "txt": {"health": {"name": "other"}, "a": [["192.0.2.6"]]},
      "rec": {"a": [{"ip": "192.0.2.7", "health": "noslash"}]})");

  // The first option is the health directory; the second is the list of nets map names, which is
  // empty here.
  const ZoneReport z = Check(*zone, {health.path(), {}});
  // The parts are looked up in the joined text, so this test does not depend on the order of the
  // warnings.
  const std::string all = Messages(z.warnings);
  for (const std::string& part : std::vector<std::string>{
           "W4 health key 'noslash' (label rec) names no status file",
           "W4 health key 'edge/192.0.2.3' (label www): status file 'edge.json' has no service "
           "'192.0.2.3'",
           "W4 status file 'broken.json' in '" + health.path() + "' does not load",
           "W4 no status file 'nosuch' in the health directory",
           "W4 no status file '.hidden'",
           "W4 no status file 'other'",
       }) {
    EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;
  }
  // Listed services, healthy or not, are fine.
  EXPECT_EQ(all.find("'edge/192.0.2.1'"), std::string::npos) << all;
  EXPECT_EQ(all.find("'edge/192.0.2.2'"), std::string::npos) << all;
  // One warning for each of the six parts above and no more, which catches a key that is reported
  // twice.
  EXPECT_EQ(z.warnings.size(), 6u) << all;

  // Without a health directory nothing is checked; without one that can be read, once.
  EXPECT_TRUE(Check(*zone, {}).warnings.empty());
  // With an unreadable directory a warning for each key would only repeat the same cause, so a
  // single one is expected.
  const ZoneReport gone = Check(*zone, {health.path() + "/nosuch", {}});
  ASSERT_EQ(gone.warnings.size(), 1u);
  EXPECT_NE(gone.warnings[0].message.find("cannot be read"), std::string::npos);
}

TEST(CodesText, GroupByContinent) {
  // Two continents with a handful of countries, and a region group and a region of "us".
  const std::vector<Code> codes = {
      {"europe", Code::Kind::kContinent, "", "europe"},
      {"north-america", Code::Kind::kContinent, "", "north-america"},
      {"de", Code::Kind::kCountry, "de", "europe"},
      {"fr", Code::Kind::kCountry, "fr", "europe"},
      {"gb", Code::Kind::kCountry, "gb", "europe"},
      {"ca", Code::Kind::kCountry, "ca", "north-america"},
      {"us", Code::Kind::kCountry, "us", "north-america"},
      {"mx", Code::Kind::kCountry, "mx", "north-america"},
      {"us-west", Code::Kind::kRegionGroup, "us", "north-america"},
      {"us-ca", Code::Kind::kRegion, "us", "north-america"},
  };
  const CodeLayout layout = LayoutOf(codes);
  // Continents come in the order in which they appear in `codes`.
  EXPECT_EQ(layout.continents, (std::vector<std::string_view>{"europe", "north-america"}));
  // For each code, the index of its continent in `layout.continents`: 0 is europe and 1 is
  // north-america. It must have one entry per code.
  EXPECT_EQ(layout.slot, (std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 1, 1, 1, 1}));
  // For a region group or region, the index of its country in `codes`; here both point to "us" at
  // index 6. Continents and countries have no such parent and hold -1.
  EXPECT_EQ(layout.country, (std::vector<int32_t>{-1, -1, -1, -1, -1, -1, -1, -1, 6, 6}));
  zones::Label a, b;
  // Both labels are default-made and alike in content, so A and B count as different only because
  // they point to different labels.
  const Outcome A{Outcome::Kind::kAnswer, &a}, B{Outcome::Kind::kAnswer, &b};
  const Outcome NX{Outcome::Kind::kNXDomain, nullptr};
  // In the second row B is picked. In north-america only "us" is not B, giving "all but us".
  // "us-west" has the same outcome as "us" and is left out, while "us-ca" is B again and so is
  // named after the "and".
  const struct {
    const char* name;
    // One outcome per code, in the order of `codes` above.
    std::vector<Outcome> outcomes;
    Outcome pick;
    std::string want;
  } cases[] = {
      {"a whole continent, a list",
       {A, NX, A, A, A, NX, A, NX, A, A},
       A,
       "europe (all); north-america: us"},
      {"all but, with the regions that differ from their country",
       {B, B, B, B, B, B, A, B, A, B},
       B,
       "europe (all); north-america: all but us, and us-ca"},
      {"only a region group", {NX, NX, NX, NX, NX, NX, NX, NX, A, NX}, A, "north-america: us-west"},
      {"nothing", {NX, NX, NX, NX, NX, NX, NX, NX, NX, NX}, A, ""},
  };
  // The grouping takes a predicate on the code's index, and here it selects the codes whose
  // outcome equals the picked one.
  for (const auto& c : cases) {
    EXPECT_EQ(GroupByContinent(codes, layout, c.outcomes,
                               [&](size_t i) { return SameOutcome(c.outcomes[i], c.pick); }),
              c.want)
        << c.name;
  }
}

TEST(Report, JSONAndText) {
  // Chosen to give each shape of report entry: "www" has A for both variants but AAAA for one, and
  // "api" has a misspelt variant without address records, so it gets an entry without a type.
  const auto zone = ZoneOf(kAllPlaces, R"("www.europe": {"a": [["192.0.2.1"]]},
      "www.us": {"a": [["192.0.2.2"]], "aaaa": [["2001:db8::2"]]},
      "www.us-wset": {"a": [["192.0.2.3"]]}, "api.eruope": {"txt": ["x"]})");

  std::ostringstream json_out;
  ReportWriter json(json_out, Format::kJSON);
  // The return value is the number of warnings in this zone, summed over the zone, its names and
  // their types.
  EXPECT_EQ(json.WriteZone("example.com", *zone, {}), 2u + 2u + 1u + 1u);  // W3 W3, W1 W2, W1, W2
  // The array is complete only after Finish, so the text can be parsed only from here on.
  json.Finish();
  const nlohmann::json doc = nlohmann::json::parse(json_out.str());
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 4u) << doc.dump(1);
  // The zone-wide object first, then the names in order, a type each.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"", ""}, {"api", ""}, {"www", "A"}, {"www", "AAAA"}};
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(doc[i]["zone"], "example.com");
    EXPECT_EQ(doc[i]["name"], objects[i].first);
    EXPECT_EQ(doc[i]["type"], objects[i].second);
    // The keys must be there even when they hold nothing, so a reader of the JSON need not test
    // for them.
    for (const char* key : {"answers", "nxdomain", "nodata", "warnings"}) {
      EXPECT_TRUE(doc[i].contains(key)) << key;
    }
  }
  EXPECT_EQ(doc[0]["warnings"].size(), 2u);
  EXPECT_EQ(doc[0]["warnings"][0]["code"], "W3");
  const nlohmann::json& a = doc[2];
  EXPECT_EQ(a["answers"]["gb"], "www.europe");
  EXPECT_EQ(a["answers"]["us"], "www.us");
  // A code without an answer is listed under "nxdomain" or "nodata" and is not given an empty
  // answer.
  EXPECT_FALSE(a["answers"].contains("jp"));
  const auto& nx = a["nxdomain"];
  EXPECT_NE(std::find(nx.begin(), nx.end(), "jp"), nx.end());
  EXPECT_EQ(std::find(nx.begin(), nx.end(), "gb"), nx.end());
  // Together the three parts account for all 272 codes: 7 continents, 254 countries and 11 region
  // groups.
  EXPECT_EQ(a["answers"].size() + nx.size() + a["nodata"].size(), 7u + 254u + 11u);
  EXPECT_EQ(a["warnings"][0]["code"], "W1");
  EXPECT_EQ(a["warnings"][1]["code"], "W2");
  // AAAA: only www.us holds it; Europe gets NXDOMAIN (no base), like Asia.
  EXPECT_EQ(doc[3]["answers"].size(), 1u + 3u);  // us and the three US region groups
  // The writer's own total equals the count returned above, as it has written one zone.
  EXPECT_EQ(json.warnings(), 6u);

  // The same zone goes through a second writer, since the format is fixed when a writer is made.
  std::ostringstream text_out;
  ReportWriter text(text_out, Format::kText);
  text.WriteZone("example.com", *zone, {});
  text.Finish();
  const std::string t = text_out.str();
  // Most pieces start with their indentation, and each ends with a newline, so trailing text after
  // the expected end would be noticed.
  for (const char* line : {
           "zone example.com (targeting '@ continent country regiongroup region')\n",
           "  www A\n",
           "    www.europe: europe (all)\n",
           "    www.us: north-america: us\n",
           "    NXDOMAIN: africa (all); antarctica (all); asia (all); north-america: all but us; "
           "oceania (all); south-america (all)\n",
           "  api (no A, AAAA or CNAME records)\n",
           "1 zone, 2 names with variants, 6 warnings\n",
       }) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  }

  // No zone at all: an empty array.
  std::ostringstream empty_out;
  ReportWriter empty(empty_out, Format::kJSON);
  empty.Finish();
  EXPECT_TRUE(nlohmann::json::parse(empty_out.str()).empty());
}

}  // namespace
}  // namespace coverage
