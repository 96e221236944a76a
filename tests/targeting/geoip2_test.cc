// The MaxMind provider on MaxMind's own test databases (tests/data/geoip/README.md lists
// the networks used here).
#include "targeting/geoip2/geoip2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <maxminddb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "targeting/geoip2/find_db.h"
#include "targeting/targeting.h"

namespace geoip2 {
namespace {

namespace fs = std::filesystem;
using targeting::GetTargets;

const fs::path kData = fs::path(WAYPOST_TEST_DATA) / "geoip";

// A temporary database directory, removed at the end.
class DBDir {
 public:
  DBDir() {
    std::string tmpl = (fs::temp_directory_path() / "geoip2_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~DBDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Puts a copy of test file `from` in place as `name` by renaming a fresh file over it
  // (the way database updates are installed), with modification time `mtime` seconds.
  void Install(const std::string& from, const std::string& name, time_t mtime = 1'600'000'000) {
    const fs::path tmp = path_ / (name + ".tmp");
    fs::copy_file(from.find('/') == std::string::npos ? kData / from : fs::path(from), tmp,
                  fs::copy_options::overwrite_existing);
    SetMtime(tmp, mtime);
    fs::rename(tmp, path_ / name);
  }
  void Write(const std::string& name, const std::string& content, time_t mtime) {
    const fs::path tmp = path_ / (name + ".tmp");
    std::ofstream(tmp) << content;
    SetMtime(tmp, mtime);
    fs::rename(tmp, path_ / name);
  }
  static void SetMtime(const fs::path& p, time_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

 private:
  fs::path path_;
};

geo::IP IP(std::string_view text) {
  const geo::IP ip = geo::ParseIP(text);
  EXPECT_TRUE(ip.valid) << text;
  return ip;
}

std::vector<std::string> Targets(const targeting::TargetList& l) { return {l.begin(), l.end()}; }

// Every database, GeoLite2 names.
class GeoIP2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Install("GeoLite2-City-Test.mmdb", "GeoLite2-City.mmdb");
    dir_.Install("GeoLite2-Country-Test.mmdb", "GeoLite2-Country.mmdb");
    dir_.Install("GeoLite2-ASN-Test.mmdb", "GeoLite2-ASN.mmdb");
    NewResult r = New(dir_.str());
    ASSERT_FALSE(r.err) << fmt::format("{}", r.err);
    ASSERT_TRUE(r.provider);
    g_ = r.provider;
  }

  DBDir dir_;
  std::shared_ptr<GeoIP2> g_;
};

TEST_F(GeoIP2Test, Locations) {
  EXPECT_TRUE(g_->HasLocation());
  EXPECT_TRUE(g_->HasCountry());
  EXPECT_TRUE(g_->HasASN());
  const struct {
    std::string_view ip, country, continent, region, group;
    double lat, lon;
  } cases[] = {
      {"214.78.0.1", "us", "north-america", "us-ca", "us-west", 32.6783, -117.1291},
      {"::ffff:214.78.0.1", "us", "north-america", "us-ca", "us-west", 32.6783, -117.1291},
      {"216.160.83.57", "us", "north-america", "us-wa", "us-west", 47.2513, -122.3149},
      {"81.2.69.142", "gb", "europe", "gb-eng", "", 51.5142, -0.0931},
      {"2.125.160.217", "gb", "europe", "gb-eng", "", 51.75, -1.25},  // first subdivision
      {"175.16.199.1", "cn", "asia", "cn-22", "", 43.88, 125.3228},
      {"67.43.156.1", "bt", "asia", "", "", 27.5, 90.5},  // no subdivision
      {"2001:480:10::1", "us", "north-america", "us-ca", "us-west", 32.7203, -117.1552},
      {"2001:218::1", "jp", "asia", "", "", 35.68536, 139.75309},
      // Not in the database: an empty location, no error.
      {"10.0.0.1", "", "", "", "", 0, 0},
      {"2600:6000::1", "", "", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    const base::Result<geo::Location> loc = g_->GetLocation(IP(c.ip));
    ASSERT_TRUE(loc.ok()) << c.ip << ": " << fmt::format("{}", loc.error());
    EXPECT_EQ(loc->Country, c.country) << c.ip;
    EXPECT_EQ(loc->Continent, c.continent) << c.ip;
    EXPECT_EQ(loc->Region, c.region) << c.ip;
    EXPECT_EQ(loc->RegionGroup, c.group) << c.ip;
    EXPECT_NEAR(loc->Latitude, c.lat, 1e-9) << c.ip;
    EXPECT_NEAR(loc->Longitude, c.lon, 1e-9) << c.ip;
    EXPECT_EQ(loc->Netmask, 0);
  }
}

TEST_F(GeoIP2Test, CountriesAndASNs) {
  const struct {
    std::string_view ip, country, continent;
  } countries[] = {
      {"214.78.0.1", "us", "north-america"},
      {"::ffff:214.78.0.1", "us", "north-america"},
      {"81.2.69.142", "gb", "europe"},
      {"2001:218::1", "jp", "asia"},
      {"2a02:d500::1", "", ""},  // a record without a country
      {"10.0.0.1", "", ""},
  };
  for (const auto& c : countries) {
    const geo::CountryResult r = g_->GetCountry(IP(c.ip));
    EXPECT_EQ(r.country, c.country) << c.ip;
    EXPECT_EQ(r.continent, c.continent) << c.ip;
    EXPECT_EQ(r.netmask, 0);
  }

  const struct {
    std::string_view ip, asn;
    int netmask;
  } asns[] = {
      {"1.128.0.1", "as1221", 24},  {"::ffff:1.128.0.1", "as1221", 24},
      {"12.81.92.1", "as7018", 24}, {"2600:6000::1", "as237", 48},
      {"10.0.0.1", "as0", 24},      {"2001:db8::1", "as0", 48},
  };
  for (const auto& c : asns) {
    const geo::ASNResult r = g_->GetASN(IP(c.ip));
    EXPECT_FALSE(r.err) << c.ip << ": " << fmt::format("{}", r.err);
    EXPECT_EQ(r.asn, c.asn) << c.ip;
    EXPECT_EQ(r.netmask, c.netmask) << c.ip;
  }
}

// Results are remembered per /24 only when the database's network spans the whole /24:
// 81.2.69.142 lies in a small network of its own, 81.2.69.1 in none.
TEST_F(GeoIP2Test, NeighboursInOneSlash24) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(g_->GetCountry(IP("81.2.69.142")).country, "gb");
    EXPECT_EQ(g_->GetCountry(IP("81.2.69.1")).country, "");
    EXPECT_EQ(g_->GetLocation(IP("81.2.69.142"))->Country, "gb");
    EXPECT_EQ(g_->GetLocation(IP("81.2.69.1"))->Country, "");
  }
  // A network wider than the /24 (214.78.0.0/19 in the City database) covers it all.
  EXPECT_EQ(g_->GetLocation(IP("214.78.0.1"))->Region, "us-ca");
  EXPECT_EQ(g_->GetLocation(IP("214.78.0.200"))->Region, "us-ca");
}

// Every lookup tells the prefix length of the database network it ended in, found or not,
// in the address's own bits, also when the result comes from a cache: neighbours in one
// /24 lie in networks of different sizes (81.2.69.142/31 and 81.2.69.144/28 share the
// GB record; 81.2.69.1 is in an empty /25), and the /19 of 214.78.0.0 spans its /24s.
TEST_F(GeoIP2Test, NetworkOfEachLookup) {
  const struct {
    std::string_view ip;
    int city, country, asn;
  } cases[] = {
      {"81.2.69.142", 31, 31, 9},   {"81.2.69.144", 28, 28, 9},  {"81.2.69.1", 25, 25, 9},
      {"214.78.0.1", 19, 19, 8},    {"214.78.0.200", 19, 19, 8}, {"8.8.8.0", 7, 7, 7},
      {"2a02:d180::1", 29, 29, 18}, {"1.128.0.1", 8, 8, 11},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} round {}", c.ip, round));
      const base::Result<geo::Location> loc = g_->GetLocation(IP(c.ip));
      ASSERT_TRUE(loc.ok());
      EXPECT_EQ(loc->network_bits, c.city);
      EXPECT_EQ(g_->GetCountry(IP(c.ip)).network_bits, c.country);
      EXPECT_EQ(g_->GetASN(IP(c.ip)).network_bits, c.asn);
    }
  }
  // The targets carry the longest of their lookups: the city's /31 over the ASN's /9.
  const targeting::TargetList t =
      GetTargets(targeting::kTargetRegion | targeting::kTargetASN | targeting::kTargetGlobal,
                 IP("81.2.69.142"), false, g_.get());
  EXPECT_EQ(t.network_bits, 31);
  EXPECT_EQ(t.netmask, 0);
}

TEST_F(GeoIP2Test, InvalidAddress) {
  std::string log;
  applog::CaptureForTest(&log);
  const geo::CountryResult c = g_->GetCountry(geo::IP{});
  const base::Result<geo::Location> loc = g_->GetLocation(geo::IP{});
  const geo::ASNResult asn = g_->GetASN(geo::IP{});
  applog::CaptureForTest(nullptr);
  EXPECT_EQ(c.country, "");
  EXPECT_FALSE(loc.ok());
  EXPECT_EQ(asn.asn, "");
  EXPECT_EQ(asn.err.Message(), "lookup ASN for 'invalid IP': invalid IP address");
  EXPECT_NE(log.find("Could not lookup country for 'invalid IP': invalid IP address"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Could not lookup CountryRegion for 'invalid IP': invalid IP address"),
            std::string::npos)
      << log;
}

TEST_F(GeoIP2Test, TargetsForEveryOption) {
  const struct {
    std::string_view ip;
    targeting::TargetOptions t;
    bool closest;
    std::vector<std::string> want;
    bool location;
  } cases[] = {
      {"214.78.0.1",
       127,
       false,
       {"[214.78.0.1]", "[214.78.0.0]", "as721", "us-ca", "us-west", "us", "north-america", "@"},
       true},
      {"::ffff:214.78.0.1",
       127,
       false,
       {"[::ffff:214.78.0.1]", "[214.78.0.0]", "as721", "us-ca", "us-west", "us", "north-america",
        "@"},
       true},
      {"2001:480:10::1",
       127,
       false,
       {"[2001:480:10::1]", "[2001:480:10::]", "as0", "us-ca", "us-west", "us", "north-america",
        "@"},
       true},
      {"81.2.69.142",
       127,
       false,
       {"[81.2.69.142]", "[81.2.69.0]", "as0", "gb-eng", "gb", "europe", "@"},
       true},
      // Country targets from the country database: no location.
      {"2001:218::1", targeting::kDefaultTargeting, false, {"jp", "asia", "@"}, false},
      // Closest ordering: the location is looked up and returned.
      {"2001:218::1", targeting::kDefaultTargeting, true, {"jp", "asia", "@"}, true},
      // A client missing from every database.
      {"10.0.0.1", 127, false, {"[10.0.0.1]", "[10.0.0.0]", "as0", "@"}, true},
  };
  for (const auto& c : cases) {
    const targeting::TargetList l = GetTargets(c.t, IP(c.ip), c.closest, g_.get());
    EXPECT_EQ(Targets(l), c.want) << c.ip;
    EXPECT_EQ(l.netmask, 0) << c.ip;
    EXPECT_EQ(l.location.has_value(), c.location) << c.ip;
  }
}

TEST(GeoIP2Setup, OnlyCountryDatabase) {
  DBDir dir;
  dir.Install("GeoLite2-Country-Test.mmdb", "GeoLite2-Country.mmdb");
  std::string log;
  applog::CaptureForTest(&log);
  NewResult r = New(dir.str());
  applog::CaptureForTest(nullptr);
  ASSERT_TRUE(r.provider);
  EXPECT_EQ(r.err.Message(), "no files found for db");
  EXPECT_NE(log.find("failed to load City DB: no files found for db\n"), std::string::npos);
  EXPECT_NE(log.find("failed to load ASN DB: no files found for db\n"), std::string::npos);
  EXPECT_EQ(log.find("Country DB"), std::string::npos) << log;

  GeoIP2& g = *r.provider;
  EXPECT_TRUE(g.HasCountry());
  EXPECT_FALSE(g.HasLocation());
  EXPECT_FALSE(g.HasASN());
  EXPECT_EQ(g.GetCountry(IP("81.2.69.142")).country, "gb");
  EXPECT_EQ(g.GetLocation(IP("81.2.69.142")).error().Message(), "city db not active");
  EXPECT_EQ(g.GetASN(IP("81.2.69.142")).err.Message(), "ASN db not active");

  // Region targeting needs the city database: without it no place target at all.
  EXPECT_EQ(Targets(GetTargets(targeting::kDefaultTargeting | targeting::kTargetRegion,
                               IP("81.2.69.142"), false, &g)),
            std::vector<std::string>{"@"});
  EXPECT_EQ(Targets(GetTargets(targeting::kDefaultTargeting, IP("81.2.69.142"), false, &g)),
            (std::vector<std::string>{"gb", "europe", "@"}));
}

TEST(GeoIP2Setup, DirectoryConfiguredOrSearched) {
  EXPECT_EQ(DatabaseDirectory("/srv/geoip"), "/srv/geoip");
  const std::string found = DatabaseDirectory("");
  EXPECT_EQ(found, FindDB());
  if (!found.empty()) {
    EXPECT_TRUE(fs::exists(found));
  }
}

TEST(GeoIP2Setup, NoDatabase) {
  DBDir dir;
  dir.Write("GeoIP2-City.mmdb", "not a database", 1'600'000'000);
  std::string log;
  applog::CaptureForTest(&log);
  NewResult r = New(dir.str());
  applog::CaptureForTest(nullptr);
  // The directory exists: the provider holds no database yet and waits for them.
  ASSERT_TRUE(r.provider);
  EXPECT_FALSE(r.provider->HasLocation() || r.provider->HasCountry() || r.provider->HasASN());
  EXPECT_TRUE(r.provider->Databases().empty());
  EXPECT_EQ(r.err.Message(), "no files found for db");
  EXPECT_NE(
      log.find("failed to load City DB: open " + (dir.path() / "GeoIP2-City.mmdb").string() + ": "),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("failed to load Country DB: no files found for db\n"), std::string::npos);

  EXPECT_FALSE(New((dir.path() / "nonexistent").string()).provider);

  // A database put in place after start is loaded by the next look (the watcher's, about
  // a second after the rename; here CheckFiles).
  dir.Install("GeoLite2-Country-Test.mmdb", "GeoLite2-Country.mmdb");
  applog::CaptureForTest(&log);
  r.provider->CheckFiles();
  applog::CaptureForTest(nullptr);
  EXPECT_TRUE(r.provider->HasCountry());
  EXPECT_EQ(r.provider->GetCountry(IP("81.2.69.142")).country, "gb");
  ASSERT_EQ(r.provider->Databases().size(), 1u);
  EXPECT_EQ(r.provider->Databases()[0].database, "country");
}

TEST(GeoIP2Setup, GeoLite2WinsOverGeoIP2) {
  DBDir dir;
  dir.Install("GeoIP2-City-Test.mmdb", "GeoIP2-City.mmdb");
  dir.Install("GeoLite2-City-Test.mmdb", "GeoLite2-City.mmdb");
  NewResult r = New(dir.str());
  ASSERT_TRUE(r.provider);
  // 214.78.0.1 is only in the GeoLite2 file, 149.101.100.1 only in the GeoIP2 one.
  EXPECT_EQ(r.provider->GetLocation(IP("214.78.0.1"))->Country, "us");
  EXPECT_EQ(r.provider->GetLocation(IP("149.101.100.1"))->Country, "");
}

TEST(GeoIP2Setup, ReplacedFiles) {
  DBDir dir;
  dir.Install("GeoIP2-City-Test.mmdb", "GeoIP2-City.mmdb", 1'600'000'000);
  NewResult r = New(dir.str());
  ASSERT_TRUE(r.provider);
  GeoIP2& g = *r.provider;
  const auto country = [&](std::string_view ip) { return g.GetLocation(IP(ip))->Country; };
  ASSERT_EQ(country("149.101.100.1"), "us");
  ASSERT_EQ(country("214.78.0.1"), "");

  std::string log;
  applog::CaptureForTest(&log);
  const auto check = [&] {
    log.clear();
    g.CheckFiles();
  };

  // A newer file under the same name is loaded by the next check.
  dir.Install("GeoLite2-City-Test.mmdb", "GeoIP2-City.mmdb", 1'600'000'100);
  check();
  EXPECT_EQ(country("214.78.0.1"), "us");
  EXPECT_EQ(country("149.101.100.1"), "");
  EXPECT_NE(log.find("failed to update Country: no files found for db\n"), std::string::npos);

  // An older modification time is not picked up, nor is an equal one.
  dir.Install("GeoIP2-City-Test.mmdb", "GeoIP2-City.mmdb", 1'600'000'050);
  check();
  dir.Install("GeoIP2-City-Test.mmdb", "GeoIP2-City.mmdb", 1'600'000'100);
  check();
  EXPECT_EQ(country("214.78.0.1"), "us");

  // A file created later under another name does not replace the one found.
  dir.Install("GeoIP2-City-Test.mmdb", "GeoLite2-City.mmdb", 1'600'000'200);
  check();
  EXPECT_EQ(country("214.78.0.1"), "us");

  // A broken file keeps the previous contents in use, and is reported once.
  dir.Write("GeoIP2-City.mmdb", "broken", 1'600'000'300);
  check();
  EXPECT_NE(log.find("Failed to update City: open "), std::string::npos) << log;
  check();
  EXPECT_EQ(log.find("City"), std::string::npos) << log;
  EXPECT_EQ(country("214.78.0.1"), "us");
  EXPECT_TRUE(g.HasLocation());

  // A file that disappears: the loaded data stays, the check logs the failure.
  fs::remove(dir.path() / "GeoIP2-City.mmdb");
  check();
  EXPECT_NE(log.find("Failed to update City: stat " + (dir.path() / "GeoIP2-City.mmdb").string() +
                     ": no such file or directory\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(country("214.78.0.1"), "us");
  EXPECT_TRUE(g.HasLocation());
  applog::CaptureForTest(nullptr);
}

// What the status page shows: each loaded database with its metadata, and only what
// loaded (a broken replacement leaves the facts of the file still in use).
TEST(GeoIP2Setup, DatabasesTellWhatIsLoaded) {
  DBDir dir;
  dir.Install("GeoIP2-City-Test.mmdb", "GeoIP2-City.mmdb", 1'600'000'000);
  dir.Install("GeoLite2-Country-Test.mmdb", "GeoLite2-Country.mmdb", 1'600'000'000);
  std::string log;
  applog::CaptureForTest(&log);
  NewResult r = New(dir.str());
  ASSERT_TRUE(r.provider);
  GeoIP2& g = *r.provider;

  std::vector<DatabaseStatus> dbs = g.Databases();
  ASSERT_EQ(dbs.size(), 2u);  // no ASN database
  EXPECT_EQ(dbs[0].database, "city");
  EXPECT_EQ(dbs[0].file, (dir.path() / "GeoIP2-City.mmdb").string());
  EXPECT_EQ(dbs[0].type, "GeoIP2-City");
  EXPECT_EQ(dbs[1].database, "country");
  EXPECT_EQ(dbs[1].type, "GeoLite2-Country");
  // The test databases' metadata (mmdblookup --verbose shows it).
  EXPECT_EQ(dbs[0].build_epoch, 1770245369u);
  EXPECT_NE(dbs[0].loaded_at, std::chrono::system_clock::time_point{});

  // A newer file under the same name: its metadata replaces the old.
  dir.Install("GeoLite2-City-Test.mmdb", "GeoIP2-City.mmdb", 1'600'000'100);
  g.CheckFiles();
  dbs = g.Databases();
  EXPECT_EQ(dbs[0].type, "GeoLite2-City");
  const auto loaded_at = dbs[0].loaded_at;

  // A broken file is refused and the facts stay those of the file in use.
  dir.Write("GeoIP2-City.mmdb", "broken", 1'600'000'200);
  g.CheckFiles();
  applog::CaptureForTest(nullptr);
  dbs = g.Databases();
  EXPECT_EQ(dbs[0].type, "GeoLite2-City");
  EXPECT_EQ(dbs[0].loaded_at, loaded_at);
}

// A copy of test database `from` with one part overwritten: "tree" (the search tree's
// records point nowhere), "data" (the records' bytes are garbage) or "separator" (the
// tree does not end where the metadata says). The metadata stays intact, so the file
// opens as a database.
std::string Damaged(const std::string& from, const std::string& part) {
  const std::string path = (kData / from).string();
  MMDB_s db;
  if (MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) return "";
  const size_t tree = size_t{db.metadata.node_count} * db.metadata.record_size / 4;
  const size_t data = tree + 16;
  const size_t metadata = static_cast<size_t>(db.metadata_section - db.file_content);
  MMDB_close(&db);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The metadata marker (14 bytes) is kept with the metadata.
  const size_t data_end = metadata - 14;
  if (part == "tree") std::fill(bytes.begin(), bytes.begin() + tree, '\xff');
  if (part == "data") std::fill(bytes.begin() + data, bytes.begin() + data_end, '\xff');
  if (part == "separator") bytes[tree + 3] = 1;
  const std::string out = (fs::temp_directory_path() / (part + "-" + from)).string();
  std::ofstream(out, std::ios::binary) << bytes;
  return out;
}

// A database whose metadata is intact and whose body is damaged must not replace a good
// one: it opens, and then every lookup fails (geo answers fell back to the default).
TEST(GeoIP2Setup, DamagedFileIsRefusedOnce) {
  for (const std::string part : {"tree", "data", "separator"}) {
    SCOPED_TRACE(part);
    DBDir dir;
    dir.Install("GeoLite2-Country-Test.mmdb", "GeoLite2-Country.mmdb", 1'600'000'000);
    NewResult r = New(dir.str(), std::chrono::hours(1));
    ASSERT_TRUE(r.provider);
    GeoIP2& g = *r.provider;
    ASSERT_EQ(g.GetCountry(IP("81.2.69.142")).country, "gb");

    const std::string damaged = Damaged("GeoLite2-Country-Test.mmdb", part);
    ASSERT_FALSE(damaged.empty());
    {
      MMDB_s db;
      ASSERT_EQ(MMDB_open(damaged.c_str(), MMDB_MODE_MMAP, &db), MMDB_SUCCESS);
      EXPECT_TRUE(Verify(db));
      MMDB_close(&db);
    }
    std::string log;
    applog::CaptureForTest(&log);
    dir.Install(damaged, "GeoLite2-Country.mmdb", 1'600'000'100);
    fs::remove(damaged);
    g.CheckFiles();
    EXPECT_NE(log.find("failed to update Country: " +
                       (dir.path() / "GeoLite2-Country.mmdb").string() + " is damaged ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("the database loaded before stays in use"), std::string::npos) << log;
    EXPECT_EQ(g.GetCountry(IP("81.2.69.142")).country, "gb");
    EXPECT_EQ(g.GetCountry(IP("2001:218::1")).country, "jp");
    // Said once: the same file is not looked at again.
    log.clear();
    g.CheckFiles();
    EXPECT_EQ(log.find("Country"), std::string::npos) << log;
    applog::CaptureForTest(nullptr);

    // A good file after it is taken.
    dir.Install("ReloadB-Country.mmdb", "GeoLite2-Country.mmdb", 1'600'000'200);
    g.CheckFiles();
    EXPECT_EQ(g.GetCountry(IP("192.0.2.7")).country, "fr");
  }
}

TEST(GeoIP2Setup, EveryTestDatabaseVerifies) {
  for (const char* name :
       {"GeoIP2-City-Test.mmdb", "GeoLite2-City-Test.mmdb", "GeoLite2-Country-Test.mmdb",
        "GeoLite2-ASN-Test.mmdb", "ReloadA-Country.mmdb", "ReloadB-Country.mmdb"}) {
    SCOPED_TRACE(name);
    MMDB_s db;
    ASSERT_EQ(MMDB_open((kData / name).c_str(), MMDB_MODE_MMAP, &db), MMDB_SUCCESS);
    base::Error err = Verify(db);
    EXPECT_FALSE(err) << err.Message();
    MMDB_close(&db);
  }
}

// Looked-up records are remembered per thread by their place in the file; a reload
// whose record sits at the same place with other contents must give the new contents.
TEST(GeoIP2Setup, ReloadedRecordAtTheSameOffset) {
  DBDir dir;
  dir.Install("ReloadA-Country.mmdb", "GeoLite2-Country.mmdb", 1'600'000'000);
  NewResult r = New(dir.str());
  ASSERT_TRUE(r.provider);
  GeoIP2& g = *r.provider;
  for (int i = 0; i < 3; ++i) {
    const geo::CountryResult c = g.GetCountry(IP("192.0.2.7"));
    EXPECT_EQ(c.country, "de");
    EXPECT_EQ(c.continent, "europe");
  }
  dir.Install("ReloadB-Country.mmdb", "GeoLite2-Country.mmdb", 1'600'000'100);
  g.CheckFiles();
  EXPECT_EQ(g.GetCountry(IP("192.0.2.7")).country, "fr");
  EXPECT_EQ(g.GetCountry(IP("192.0.2.200")).country, "fr");
  EXPECT_EQ(g.GetCountry(IP("198.51.100.1")).country, "");
}

TEST(GeoIP2Setup, WatcherPicksUpChanges) {
  DBDir dir;
  dir.Install("ReloadA-Country.mmdb", "GeoLite2-Country.mmdb", 1'600'000'000);
  NewResult r = New(dir.str(), std::chrono::milliseconds(10));
  ASSERT_TRUE(r.provider);
  ASSERT_EQ(r.provider->GetCountry(IP("192.0.2.7")).country, "de");
  dir.Install("ReloadB-Country.mmdb", "GeoLite2-Country.mmdb", 1'600'000'100);
  std::string country;
  for (int i = 0; i < 1000 && country != "fr"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    country = r.provider->GetCountry(IP("192.0.2.7")).country;
  }
  EXPECT_EQ(country, "fr");
}

TEST(GeoIP2Setup, TypeFitsRole) {
  struct Case {
    std::string_view type;
    size_t role;  // 0 city, 1 country, 2 asn
    bool fits;
  };
  for (const Case& c : std::vector<Case>{
           {"GeoIP2-City", 0, true},
           {"GeoLite2-City", 0, true},
           {"GeoIP2-City-Europe", 0, true},
           {"GeoIP2-Enterprise", 0, true},
           {"DBIP-City-Lite", 0, true},
           {"DBIP-Location (compat=City)", 0, true},
           {"DBIP-Location (compat=City)", 1, true},
           {"DBIP-Location-ISP (compat=Enterprise)", 2, true},
           {"geolite2-city", 0, true},
           {"GeoLite2-ASN", 0, false},
           {"GeoLite2-Country", 0, false},
           {"GeoIP2-Cityscape", 0, false},
           {"", 0, false},
           {"GeoLite2-Country", 1, true},
           {"GeoIP2-Country", 1, true},
           {"GeoLite2-City", 1, true},
           {"GeoLite2-ASN", 1, false},
           {"GeoLite2-ASN", 2, true},
           {"GeoIP2-ISP", 2, true},
           {"GeoLite2-City", 2, false},
           {"GeoIP2-Enterprise", 2, false},
           {"GeoLite2-ASN", 3, false},
       }) {
    EXPECT_EQ(TypeFitsRole(c.type, c.role), c.fits) << c.type << " as " << c.role;
  }
}

// A database of another kind renamed over a file: refused with one line, at start-up (the
// database stays unavailable, and says why) and as a replacement (the loaded one stays).
TEST(GeoIP2Setup, DatabaseOfAnotherKindIsRefused) {
  DBDir dir;
  dir.Install("GeoLite2-ASN-Test.mmdb", "GeoLite2-City.mmdb", 1'600'000'000);
  dir.Install("GeoLite2-ASN-Test.mmdb", "GeoLite2-ASN.mmdb", 1'600'000'000);
  // A city database serves as the country one: its records carry the country.
  dir.Install("GeoLite2-City-Test.mmdb", "GeoLite2-Country.mmdb", 1'600'000'000);
  const std::string city = (dir.path() / "GeoLite2-City.mmdb").string();
  const std::string asn = (dir.path() / "GeoLite2-ASN.mmdb").string();
  std::string log;
  applog::CaptureForTest(&log);
  NewResult r = New(dir.str(), std::chrono::hours(1));
  ASSERT_TRUE(r.provider);
  GeoIP2& g = *r.provider;
  const std::string refused_city =
      city + " holds a \"GeoLite2-ASN\" database, not a City database; not loaded";
  EXPECT_EQ(r.err.Message(), refused_city);
  EXPECT_NE(log.find("failed to load City DB: " + refused_city + "\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find("GeoIP Country database loaded: " + (dir.path() / "GeoLite2-Country.mmdb").string() +
               " (GeoLite2-City, built 2026-02-04T22:49:29Z)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("GeoIP ASN database loaded: " + asn + " (GeoLite2-ASN, built "),
            std::string::npos)
      << log;
  EXPECT_FALSE(g.HasLocation());
  EXPECT_EQ(g.Unavailable(geo::Lookup::kLocation).Message(), refused_city);
  EXPECT_TRUE(g.HasCountry());
  EXPECT_EQ(g.GetCountry(IP("81.2.69.142")).country, "gb");
  EXPECT_EQ(g.GetASN(IP("1.128.0.1")).asn, "as1221");

  // Said once: the same file is not looked at again.
  log.clear();
  g.CheckFiles();
  EXPECT_EQ(log, "");

  // The city file over the ASN one: refused, the ASN database answers on.
  dir.Install("GeoLite2-City-Test.mmdb", "GeoLite2-ASN.mmdb", 1'600'000'100);
  g.CheckFiles();
  // One line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("failed to update ASN: " + asn +
                     " holds a \"GeoLite2-City\" database, not an ASN database; the database "
                     "loaded before stays in use\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(g.GetASN(IP("1.128.0.1")).asn, "as1221");
  log.clear();
  g.CheckFiles();
  EXPECT_EQ(log, "");

  // Files of the right kind are taken, each load logged.
  dir.Install("GeoLite2-City-Test.mmdb", "GeoLite2-City.mmdb", 1'600'000'200);
  dir.Install("GeoLite2-ASN-Test.mmdb", "GeoLite2-ASN.mmdb", 1'600'000'200);
  g.CheckFiles();
  applog::CaptureForTest(nullptr);
  EXPECT_NE(log.find("GeoIP City database loaded: " + city + " (GeoLite2-City, built "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("GeoIP ASN database loaded: "), std::string::npos) << log;
  EXPECT_TRUE(g.HasLocation());
  EXPECT_EQ(g.GetLocation(IP("81.2.69.142"))->Region, "gb-eng");
}

// Lookups on many threads while the file is replaced again and again: every answer comes
// from one of the two files, and (under AddressSanitizer) no lookup touches a closed one.
TEST(GeoIP2Setup, LookupsWhileReplaced) {
  DBDir dir;
  dir.Install("GeoIP2-City-Test.mmdb", "GeoLite2-City.mmdb", 1'600'000'000);
  dir.Install("GeoLite2-ASN-Test.mmdb", "GeoLite2-ASN.mmdb");
  NewResult r = New(dir.str(), std::chrono::hours(1));
  ASSERT_TRUE(r.provider);
  GeoIP2& g = *r.provider;

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Both files hold these two networks with the same data.
        const auto a = g.GetLocation(IP("81.2.69.142"));
        const auto b = g.GetLocation(IP("216.160.83.57"));
        if (!a.ok() || a->Region != "gb-eng" || a->Latitude != 51.5142) ++bad;
        if (!b.ok() || b->RegionGroup != "us-west" || b->Longitude != -122.3149) ++bad;
        if (g.GetASN(IP("1.128.0.1")).asn != "as1221") ++bad;
        ++lookups;
      }
    });
  }
  std::string log;
  applog::CaptureForTest(&log);
  for (int i = 1; i <= 40; ++i) {
    dir.Install(i % 2 ? "GeoLite2-City-Test.mmdb" : "GeoIP2-City-Test.mmdb", "GeoLite2-City.mmdb",
                1'600'000'000 + i);
    g.CheckFiles();
  }
  applog::CaptureForTest(nullptr);
  while (lookups.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // The last file installed (i = 40) is the GeoIP2 one.
  EXPECT_EQ(g.GetLocation(IP("149.101.100.1"))->Country, "us");
}

}  // namespace

// Counts the allocations of the calling thread while `counting` is set.
thread_local bool counting = false;
thread_local int allocations = 0;

}  // namespace geoip2

void* operator new(size_t n) {
  if (geoip2::counting) ++geoip2::allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace geoip2 {
namespace {

// The query path does not allocate: targets, ASN text and location all stay in fixed or
// inline storage.
TEST_F(GeoIP2Test, TargetsWithoutAllocation) {
  for (std::string_view text : {"214.78.0.1", "::ffff:214.78.0.1", "2001:480:10::1", "10.0.0.1"}) {
    const geo::IP ip = IP(text);
    allocations = 0;
    counting = true;
    const targeting::TargetList l = GetTargets(127, ip, true, g_.get());
    const targeting::TargetList copy = l;
    counting = false;
    EXPECT_EQ(allocations, 0) << text;
    EXPECT_GE(copy.size(), 4u);
  }
}

}  // namespace
}  // namespace geoip2
