// The status page, its JSON and the fleet metrics, from a real zone directory over a
// temporary folder: what each shows of loaded, refused and withdrawn zones and of the
// statistics rings, and that outside text never becomes markup.
#include "status/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <prometheus/text_serializer.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "applog/log.h"
#include "health/health.h"
#include "zones/directory.h"

namespace status {
namespace {

using std::chrono::system_clock;

// Replacement works byte by byte on malformed input: the three bytes of a surrogate give three
// U+FFFD, and a sequence cut after two bytes gives two. A well-formed character that is not
// allowed, such as the two-byte C1 control, gives one. Tab and newline are the control characters
// that pass through unchanged.
TEST(StatusText, EscapeHTML) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case passes an explicit length of 5, since a std::string built from the bare literal
  // would end at "nul" and test nothing.
  const std::vector<Case> cases = {
      {"www", "www"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b\"c'd", "a&amp;b&quot;c&#39;d"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // é and an emoji stay
      {"tab\tline\n", "tab\tline\n"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},  // control characters
      {"bell\x07\x7F", "bell\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC2\x85", "\xEF\xBF\xBD"},                              // a C1 control
      {"\xFF<", "\xEF\xBF\xBD&lt;"},                             // not UTF-8
      {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '<'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeHTML(c.in), c.want) << c.in;
}

TEST(StatusText, TimesAndDurations) {
  EXPECT_EQ(RFC3339(system_clock::time_point(std::chrono::seconds(1700000000))),
            "2023-11-14T22:13:20Z");
  struct Case {
    int64_t seconds;
    std::string want;
  };
  // The result carries at most the two largest units and cuts the rest: 7629 s is 2 h 7 min with 9
  // s dropped. A second unit of zero is left out, so 86400 + 59 s is "1 d", its hours being 0 and
  // its minutes and seconds never shown. Negative input counts as zero.
  for (const Case& c : std::vector<Case>{{-5, "0 s"},
                                         {0, "0 s"},
                                         {42, "42 s"},
                                         {60, "1 min"},
                                         {303, "5 min 3 s"},
                                         {3600 * 2 + 7 * 60 + 9, "2 h 7 min"},
                                         {86400 * 3 + 4 * 3600, "3 d 4 h"},
                                         {86400 + 59, "1 d"}}) {
    EXPECT_EQ(HumanDuration(c.seconds), c.want) << c.seconds;
  }
}

// Computes the digest apart from the status code, in the form a Content-Security-Policy hash
// source takes: the raw SHA-256 bytes in padded base64, not hex.
std::string Sha256Base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns each 3 bytes into 4 characters, so the 32-byte digest needs 44, and
  // EVP_EncodeBlock adds a NUL: 45 bytes of the 64.
  unsigned char out[64];
  // The returned length leaves the NUL out, so the string gets exactly the 44 characters.
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Gives each test its own temporary folder and log. A test writes zone files, calls Start() once
// they are in place, then looks through Zone(), Take() or Metrics(). Start() has to come before
// those three, which all use zd_. Members are destroyed in reverse order, so zd_ goes before reg_,
// and both outlive TearDown().
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/status_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The capture holds a pointer to a member of this fixture, so TearDown() has to detach it
    // before log_ is destroyed.
    applog::CaptureForTest(&log_);
    info_.ID = "edge-1";
    // The second group is markup on purpose: the page must show it escaped, and the JSON must
    // carry it unchanged.
    info_.Groups = {"eu", "<b>"};
    info_.Version = "v1.2.3";
    info_.Started = system_clock::time_point(std::chrono::seconds(1700000000));
  }
  void TearDown() override {
    applog::CaptureForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Writes a zone file with modification time 1700000000 + t.
  void Write(const std::string& name, const std::string& content, time_t t) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, flushed and closed at the end of this statement. Were it still
    // open below, a late flush would replace the modification time being set.
    std::ofstream(path, std::ios::trunc) << content;
    // Tests pass a larger t for each rewrite of a file, so its modification time differs from the
    // last one even when both writes fall within the same clock tick. The zero nanoseconds keep
    // the ages exact.
    const timespec times[2] = {{1700000000 + t, 0}, {1700000000 + t, 0}};
    // A failed ASSERT in a helper leaves only the helper; the calling test is marked failed but
    // runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void Start() {
    auto r = zones::NewZoneDirectory(dir_, reg_);
    zd_ = std::move(r.directory);
  }
  // The reference points into the snapshot held by statuses_, and the next call replaces that
  // snapshot. A caller that needs a value across calls has to copy it, as the metrics test does
  // with its digests.
  const zones::ZoneStatus& Zone(std::string_view name) {
    statuses_ = zd_->Status();
    for (const zones::ZoneStatus& z : *statuses_)
      if (z.name == name) return z;
    // Static, so that a reference to it can be returned after the failure is recorded.
    static const zones::ZoneStatus none;
    ADD_FAILURE() << "no zone " << name;
    return none;
  }
  // The clock is fixed at 3725 s after info_.Started, which makes the uptime an exact number to
  // compare.
  Facts Take() {
    return Collect(Sources(zd_.get()), info_,
                   system_clock::time_point(std::chrono::seconds(1700003725)));
  }
  // Collects anew on each call and returns the Prometheus text format, so the tests match what a
  // scraper would read.
  std::string Metrics() {
    prometheus::TextSerializer s;
    return s.Serialize(MetricFamilies(Sources(zd_.get())));
  }

  std::string dir_;
  std::string log_;
  zones::NilReg reg_;
  std::unique_ptr<zones::ZoneDirectory> zd_;
  // Keeps the last snapshot alive for the reference that Zone() returned.
  std::shared_ptr<const zones::ZoneStatusList> statuses_;
  monitor::ServerInfo info_;
};

constexpr const char* kZone = R"({"serial": 2024061501, "data": {"": {"ns": ["ns1.example.net."]},
    "www": {"a": [["192.0.2.1"]]}}})";

TEST_F(StatusTest, PageShowsZonesTopListsAndEscapesOutsideText) {
  Write("example.com.json", kZone, 1);
  // A lone brace is not complete JSON, so this zone is refused from the start and never has a
  // version to serve.
  Write("broken.example.json", "{", 1);
  Start();
  const zones::ZoneStatus& z = Zone("example.com");
  // The status is const, but its stats are reached through a pointer to the rings that Collect
  // reads, so what is added here shows in the next Take().
  for (int i = 0; i < 5; ++i) z.stats->labels.Add("<script>alert(1)</script>");
  for (int i = 0; i < 3; ++i) z.stats->labels.Add("www");
  z.stats->labels.Add("");
  // The ring now holds 21 queries: 5, 3, one for the apex and 12 single ones. The top ten are the
  // first two labels and eight of the thirteen that tie at 1, so 5 + 3 + 8 = 16 and 5 are left for
  // "Others".
  for (int i = 0; i < 12; ++i) z.stats->labels.Add("l" + std::to_string(i));  // past the top 10
  z.stats->clients.Add("192.0.2.55");

  const Facts f = Take();
  EXPECT_EQ(f.uptime_seconds, 3725);
  ASSERT_EQ(f.top.size(), 1u);  // only zones that serve have rings
  // The extra entry is the "Others" row, which follows the ten named ones.
  ASSERT_EQ(f.top[0].labels.size(), kTopEntries + 1);
  // The facts hold the label as it was queried; escaping is left to RenderHTML, so that the JSON
  // can carry the plain text.
  EXPECT_EQ(f.top[0].labels[0].text, "<script>alert(1)</script>");
  EXPECT_EQ(f.top[0].labels[0].count, 5);
  EXPECT_EQ(f.top[0].labels[1].text, "www");
  EXPECT_EQ(f.top[0].labels.back().text, "Others");
  EXPECT_EQ(f.top[0].labels.back().count, 5);  // 21 queries less the top ten's 16

  const std::string page = RenderHTML(f);
  // Outside text is text: no element comes of a query label or an identity.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // This and the check above work only as long as the page's own markup has no b or script
  // element.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("eu, &lt;b&gt;"), std::string::npos);
  // 3725 s is 1 h 2 min 5 s, and the seconds fall off as the third unit.
  EXPECT_NE(page.find("1 h 2 min"), std::string::npos);  // uptime
  EXPECT_NE(page.find("2024061501"), std::string::npos);
  // The short digest, and the full one in its title.
  EXPECT_NE(page.find(">" + z.sha256.substr(0, 12) + "</code>"), std::string::npos);
  EXPECT_NE(page.find("title=\"" + z.sha256 + "\""), std::string::npos);
  // The quotes around the zone name are escaped too, so the error text could stand in an attribute
  // as well as between tags.
  EXPECT_NE(page.find("error reading zone &#39;broken.example&#39;"), std::string::npos);
  EXPECT_NE(page.find("@ (apex)"), std::string::npos);
  EXPECT_NE(page.find("192.0.2.55"), std::string::npos);

  // The policy allows the page's stylesheet by its digest, and nothing else.
  const size_t open = page.find("<style>") + 7;
  // A browser hashes exactly the bytes between the tags, white space included. The range therefore
  // starts past the 7 characters of the opening tag and stops right before the closing one.
  const size_t close = page.find("</style>");
  ASSERT_LT(open, close);
  // The last three directives do not fall back to default-src, so 'none' has to be written out for
  // each of them.
  EXPECT_EQ(ContentSecurityPolicy(),
            "default-src 'none'; style-src 'sha256-" +
                Sha256Base64(std::string_view(page).substr(open, close - open)) +
                "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

TEST_F(StatusTest, JSONCarriesTheSameFacts) {
  Write("example.com.json", kZone, 1);
  Write("broken.example.json", "{", 1);
  Start();
  const zones::ZoneStatus& z = Zone("example.com");
  z.stats->labels.Add("www");
  // By default dump() in nlohmann::json throws on invalid UTF-8, so a single odd query could
  // otherwise cost the whole document.
  z.stats->labels.Add("\xFF\xFE");  // not UTF-8: replaced, not thrown
  z.stats->clients.Add("192.0.2.55");

  // parse() throws on malformed output, so this also checks that the text is valid JSON.
  const nlohmann::json doc = nlohmann::json::parse(RenderJSON(Take()));
  EXPECT_EQ(doc["id"], "edge-1");
  EXPECT_EQ(doc["groups"], nlohmann::json({"eu", "<b>"}));
  EXPECT_EQ(doc["version"], "v1.2.3");
  EXPECT_EQ(doc["uptime_seconds"], 3725);
  ASSERT_EQ(doc["zones"].size(), 2u);
  // The zones come in name order here, the refused one first.
  const nlohmann::json& broken = doc["zones"][0];
  EXPECT_EQ(broken["name"], "broken.example");
  // A zone that never loaded has null here, which a reader can tell from a real serial of 0.
  EXPECT_TRUE(broken["serial"].is_null());
  EXPECT_TRUE(broken["sha256"].is_null());
  // rfind with position 0 tests for a prefix. The parser's own message follows it and is left
  // unchecked, as its wording is the library's.
  EXPECT_EQ(broken["error"].get<std::string>().rfind("error reading zone 'broken.example': ", 0),
            0u);
  EXPECT_EQ(broken["load_errors"], 1);
  const nlohmann::json& ok = doc["zones"][1];
  EXPECT_EQ(ok["name"], "example.com");
  EXPECT_EQ(ok["serial"], 2024061501u);
  // The digest is that of the file's bytes, so an operator can compare it with a checksum of the
  // file on disk.
  EXPECT_EQ(ok["sha256"], zones::sha256File(dir_ + "/example.com.json"));
  EXPECT_EQ(ok["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(ok["loaded_at"], RFC3339(z.loaded_at));
  EXPECT_EQ(ok["labels"], 2);
  EXPECT_EQ(ok["records"], 3);
  EXPECT_TRUE(ok["error"].is_null());
  // Without a provider this is still an array, not null.
  EXPECT_TRUE(doc["geoip"].is_array());

  const nlohmann::json& top = doc["top"]["example.com"];
  EXPECT_EQ(top["labels"].size(), 2u);
  // Both labels were added once and tie, so only the count is checked, not which of them comes
  // first.
  EXPECT_EQ(top["labels"][0][1], 1);
  EXPECT_EQ(top["clients"], nlohmann::json::parse(R"([["192.0.2.55", 1]])"));
  // The document is const, where operator[] needs the key to exist; contains() may ask for an
  // absent one.
  EXPECT_FALSE(doc["top"].contains("broken.example"));
}

// What a fleet dashboard compares: one info series per zone with the digest that serves,
// load errors that count while the old digest stays, and no series for a withdrawn zone.
TEST_F(StatusTest, MetricsFollowTheServingVersion) {
  Write("example.com.json", kZone, 1);
  Start();
  const std::string first = Zone("example.com").sha256;
  std::string m = Metrics();
  // The digest travels as a label and the value is a constant 1, so a new version shows as a new
  // series and not as a changed value.
  EXPECT_NE(m.find("waypost_zone_info{zone=\"example.com\",sha256=\"" + first + "\"} 1"),
            std::string::npos)
      << m;
  // The serial has to print with all ten digits; a rounded or exponent form would make 2024061501
  // and 2024061502 look the same.
  EXPECT_NE(m.find("waypost_zone_serial{zone=\"example.com\"} 2024061501"), std::string::npos) << m;
  // The counter is there at 0 before anything fails, so the first error shows as an increase.
  EXPECT_NE(m.find("waypost_zone_load_errors_total{zone=\"example.com\"} 0"), std::string::npos);
  // The value is the real time of the load, so only the presence of the series is checked.
  EXPECT_NE(m.find("waypost_zone_loaded_timestamp_seconds{zone=\"example.com\"} "),
            std::string::npos);
  EXPECT_NE(m.find("# TYPE waypost_zone_load_errors_total counter"), std::string::npos);

  // A new version: the old digest's series is gone.
  Write("example.com.json", R"({"serial": 2024061502, "data": {}})", 2);
  // Reload() yields something true when there was an error, so false is the good outcome here.
  ASSERT_FALSE(zd_->Reload());
  const std::string second = Zone("example.com").sha256;
  ASSERT_NE(second, first);
  m = Metrics();
  // Looks for the old digest in the whole output, so it may not linger in any family.
  EXPECT_EQ(m.find(first), std::string::npos) << m;
  EXPECT_NE(m.find("sha256=\"" + second + "\"} 1"), std::string::npos) << m;
  EXPECT_NE(m.find("waypost_zone_serial{zone=\"example.com\"} 2024061502"), std::string::npos);

  // A refused file counts, and the version serving stays.
  Write("example.com.json", "{", 3);
  ASSERT_TRUE(zd_->Reload());
  m = Metrics();
  EXPECT_NE(m.find("waypost_zone_load_errors_total{zone=\"example.com\"} 1"), std::string::npos);
  EXPECT_NE(m.find("sha256=\"" + second + "\"} 1"), std::string::npos) << m;

  // Withdrawn: every series of the zone goes.
  std::filesystem::remove(dir_ + "/example.com.json");
  // A removed file is a withdrawal, not an error, so the reload succeeds.
  ASSERT_FALSE(zd_->Reload());
  m = Metrics();
  EXPECT_EQ(m.find("example.com"), std::string::npos) << m;
}

TEST(StatusGeoIP, DatabasesOnThePageInTheJSONAndTheMetrics) {
  char tmpl[] = "/tmp/status_geoip.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // The test database is stored under the name without "-Test".
  std::filesystem::copy_file(
      std::filesystem::path(WAYPOST_TEST_DATA) / "geoip/GeoLite2-City-Test.mmdb",
      dir / "GeoLite2-City.mmdb");
  std::string log;
  applog::CaptureForTest(&log);
  geoip2::NewResult r = geoip2::New(dir.string());
  // Detached as soon as the load is done, because the capture points at a local string.
  applog::CaptureForTest(nullptr);
  ASSERT_TRUE(r.provider);
  Sources sources;
  sources.geoip = r.provider;
  monitor::ServerInfo info;
  const Facts f = Collect(sources, info, system_clock::now());

  const std::string page = RenderHTML(f);
  // The closing tag ties the match to the end of a table cell; the file name goes on with ".mmdb"
  // and cannot satisfy it.
  EXPECT_NE(page.find("GeoLite2-City</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("2026-02-04T22:49:29Z"), std::string::npos);  // the build time
  const nlohmann::json doc = nlohmann::json::parse(RenderJSON(f));
  ASSERT_EQ(doc["geoip"].size(), 1u);
  EXPECT_EQ(doc["geoip"][0]["file"], (dir / "GeoLite2-City.mmdb").string());
  EXPECT_EQ(doc["geoip"][0]["type"], "GeoLite2-City");
  // The same instant as the page's build time above, here in seconds since the epoch, as in the
  // metric below.
  EXPECT_EQ(doc["geoip"][0]["build_epoch"], 1770245369);
  prometheus::TextSerializer s;
  EXPECT_NE(s.Serialize(MetricFamilies(sources))
                .find("waypost_geoip_build_timestamp_seconds{database=\"city\"} 1770245369"),
            std::string::npos);
  r.provider.reset();
  std::filesystem::remove_all(dir);
}

// The nets map: its file, size, age and last failed read on the page (escaped: the error
// quotes the file's text), in the JSON and in the metrics.
TEST(StatusNets, MapOnThePageInTheJSONAndTheMetrics) {
  char tmpl[] = "/tmp/status_nets.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string path = (dir / "nets.txt").string();
  std::ofstream(path) << "203.0.113.0/24 fra\n2001:db8::/32 ams\n";
  std::string log;
  applog::CaptureForTest(&log);
  auto nets = std::make_shared<targeting::Nets>(path, 10);
  // As with Reload(), a true result means an error.
  ASSERT_FALSE(nets->Check());
  std::ofstream(dir / "nets.new") << "192.0.2.0/24 <b>x\n";
  // The new content is complete before it takes over the path, since a rename replaces the file in
  // one step and a reader never meets a half-written map.
  std::filesystem::rename(dir / "nets.new", path);
  ASSERT_TRUE(nets->Check());
  applog::CaptureForTest(nullptr);

  Sources sources;
  sources.nets = nets;
  monitor::ServerInfo info;
  // Moving the clock 5 s ahead gives the map a visible age without sleeping. The bound of 4 below
  // leaves a second for rounding.
  const Facts f = Collect(sources, info, system_clock::now() + std::chrono::seconds(5));
  const std::string page = RenderHTML(f);
  EXPECT_NE(page.find("<h2>Nets map</h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;b&gt;x"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>x"), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(RenderJSON(f));
  EXPECT_EQ(doc["nets"]["file"], path);
  // Still the two entries of the first file: the refused one holds a single line and has replaced
  // nothing.
  EXPECT_EQ(doc["nets"]["entries"], 2);
  EXPECT_EQ(doc["nets"]["errors"], 1);
  EXPECT_GE(doc["nets"]["age_seconds"], 4);
  // The error names the file, the line and the rejected text, and the JSON carries that text
  // unescaped.
  EXPECT_NE(doc["nets"]["error"].get<std::string>().find("nets.txt:1: name '<b>x'"),
            std::string::npos);
  prometheus::TextSerializer s;
  const std::string metrics = s.Serialize(MetricFamilies(sources));
  EXPECT_NE(metrics.find("waypost_nets_entries 2"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("waypost_nets_load_errors_total 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("waypost_nets_loaded_timestamp_seconds "), std::string::npos);
  // No map configured: nothing on the page, null in the JSON.
  const Facts none = Collect(Sources(), info, system_clock::now());
  EXPECT_EQ(RenderHTML(none).find("Nets map"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::parse(RenderJSON(none))["nets"].is_null());
  std::filesystem::remove_all(dir);
}

// The health files as the directory reader publishes them: each file's age, whether it is
// stale, its services counted by status, its failed reads and its parse error, on the
// page (escaped: file names and errors are outside text) and in the JSON alike.
TEST_F(StatusTest, HealthFilesOnThePageAndInTheJSON) {
  // With t = -3600 the file is 3725 + 3600 = 7325 s old, just past the two-hour limit of 7200. By
  // the counts expected below, 2 is healthy, 1 unhealthy, 0 unknown, and 7 is kept as a value of
  // its own.
  Write("edge.json", R"({"a": 2, "b": 2, "c": 1, "d": 0, "e": 7})", -3600);
  // Both the file name and the service name are markup, and the status is a string where an
  // integer is needed, so the file is refused.
  Write("pool<i>.json", R"({"<script>x</script>": "up"})", -60);
  health::StatusRegistry registry;
  // The same instant serves the staleness check and Collect, so neither depends on the real clock.
  const system_clock::time_point now(std::chrono::seconds(1700003725));
  // Two hours: edge.json (2 h 2 min old) is stale, pool<i>.json is not.
  const health::Freshness freshness{std::chrono::hours(2), now};
  // The reload reports an error because of the one refused file, yet edge.json is published all
  // the same.
  ASSERT_TRUE(health::reloadDirectory(registry, dir_, {}, freshness));
  Sources sources;
  sources.health = &registry;
  const Facts f = Collect(sources, info_, now);

  // This type sorts object keys, so the order of the service counts is checked further down on a
  // parse into ordered_json.
  const nlohmann::json doc = nlohmann::json::parse(RenderJSON(f));
  EXPECT_TRUE(doc["health_error"].is_null());
  ASSERT_EQ(doc["health"].size(), 2u);
  const nlohmann::json& edge = doc["health"][0];
  EXPECT_EQ(edge["file"], "edge.json");
  EXPECT_EQ(edge["age_seconds"], 3725 + 3600);
  EXPECT_EQ(edge["modified"], "2023-11-14T21:13:20Z");
  // The three statuses always, then any other value in the file.
  EXPECT_EQ(nlohmann::ordered_json::parse(RenderJSON(f))["health"][0]["services"].dump(),
            R"({"healthy":2,"unhealthy":1,"unknown":1,"status=7":1})");
  EXPECT_TRUE(edge["error"].is_null());
  // Staleness is separate from errors: the file was read without fault, and its counts are still
  // those written in it.
  EXPECT_EQ(edge["stale"], true);
  EXPECT_EQ(edge["errors"], 0);
  const nlohmann::json& pool = doc["health"][1];
  EXPECT_EQ(pool["stale"], false);
  EXPECT_EQ(pool["errors"], 1);
  EXPECT_EQ(pool["file"], "pool<i>.json");
  EXPECT_EQ(pool["age_seconds"], 3725 + 60);
  // Nothing was ever loaded from this file, so the three counts are there as zeros. Their names
  // are already in alphabetical order, so the sorted dump matches.
  EXPECT_EQ(pool["services"].dump(), R"({"healthy":0,"unhealthy":0,"unknown":0})");
  EXPECT_EQ(pool["error"],
            R"(service "<script>x</script>": status "up" is not an integer (string))");

  const std::string page = RenderHTML(f);
  // The section is cut out so that the matches below cannot come from another table. The position
  // has to be checked first, as substr throws when it starts at npos.
  const size_t section = page.find("<section id=\"health\">");
  ASSERT_NE(section, std::string::npos);
  const std::string health = page.substr(section, page.find("</section>", section) - section);
  EXPECT_NE(health.find("2 files, <span class=\"tag bad\">1 refused</span>"), std::string::npos)
      << health;
  // edge.json's row: stale, its age (with the modification time below it) and its counts.
  EXPECT_NE(health.find("<strong>edge.json</strong> <span class=\"tag bad\">stale, read as "
                        "unknown</span></td><td data-label=\"Age\"><span "
                        "class=\"when\">2 h 2 min</span><span class=\"ago\">"
                        "2023-11-14T21:13:20Z</span></td><td class=\"num\" "
                        "data-label=\"Healthy\">2</td><td class=\"num\" "
                        "data-label=\"Unhealthy\">1</td><td class=\"num\" "
                        "data-label=\"Unknown\">1</td><td data-label=\"Other\">status=7: 1</td>"),
            std::string::npos)
      << health;
  // With no earlier good version to fall back on, the file is marked as not loaded besides its
  // count of failed reads.
  EXPECT_NE(health.find("<strong>pool&lt;i&gt;.json</strong> <span class=\"tag bad\">not "
                        "loaded</span> <span class=\"tag\">1 failed read</span><pre"),
            std::string::npos)
      << health;
  EXPECT_NE(health.find("service &quot;&lt;script&gt;x&lt;/script&gt;&quot;: status "
                        "&quot;up&quot; is not an integer (string)"),
            std::string::npos)
      << health;
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);

  // A health directory that cannot be listed is said on both.
  ASSERT_TRUE(health::reloadDirectory(registry, dir_ + "/gone"));
  // The sources still point at the same registry, and Collect reads its present state, so no new
  // wiring is needed after the reload.
  const Facts gone = Collect(sources, info_, system_clock::now());
  EXPECT_NE(RenderHTML(gone).find("could not read &#39;" + dir_ + "/gone&#39;"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(RenderJSON(gone))["health_error"].get<std::string>().rfind(
                "could not read '" + dir_ + "/gone': ", 0),
            0u);
}

// Each section says in words that it has nothing to show, the JSON keeps its keys with empty
// values, and the metrics have no families at all.
TEST(StatusEmpty, NoSourcesStillRender) {
  monitor::ServerInfo info;
  const Facts f = Collect(Sources(), info, system_clock::now());
  const std::string page = RenderHTML(f);
  EXPECT_NE(page.find("No zone files."), std::string::npos);
  EXPECT_NE(page.find("No GeoIP database loaded."), std::string::npos);
  EXPECT_NE(page.find("No health directory."), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(RenderJSON(f));
  EXPECT_TRUE(doc["zones"].empty());
  EXPECT_TRUE(doc["health"].empty());
  EXPECT_TRUE(doc["top"].empty());
  EXPECT_TRUE(MetricFamilies(Sources()).empty());
}

}  // namespace
}  // namespace status
