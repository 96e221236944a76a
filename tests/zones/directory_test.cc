// The zone directory against a real directory and a fake registration target:
// which files become zones, when they are read again, what a failed load leaves in
// service, and the process log lines of every pass.
#include "zones/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "zones/zone.h"

namespace zones {
namespace {

// Remembers every call and what is registered now. Registered reads `zones` under the
// lock while Run works on another thread; the other members are for the test's thread.
class FakeReg final : public RegistrationAPI {
 public:
  void Add(std::string_view name, std::shared_ptr<const Zone> zone,
           std::shared_ptr<ZoneStats> zone_stats) override {
    std::lock_guard lock(mu);
    calls.push_back("add " + std::string(name));
    zones[std::string(name)] = std::move(zone);
    stats[std::string(name)] = std::move(zone_stats);
  }
  void Remove(std::string_view name) override {
    std::lock_guard lock(mu);
    calls.push_back("remove " + std::string(name));
    zones.erase(std::string(name));
    stats.erase(std::string(name));
  }
  // What the resolver kept of replaced zones is let go of here: the test's `kept`.
  bool Reclaim() override {
    std::lock_guard lock(mu);
    ++reclaims;
    kept.clear();
    return false;
  }
  std::vector<std::string> TakeCalls() { return std::exchange(calls, {}); }
  std::shared_ptr<const Zone> Registered(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = zones.find(name);
    return it == zones.end() ? nullptr : it->second;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::shared_ptr<const Zone>> zones;
  std::map<std::string, std::shared_ptr<ZoneStats>> stats;  // handed with each zone
  std::vector<std::shared_ptr<const Zone>> kept;
  int reclaims = 0;
};

// The message part of each process log line the directory wrote (the reader's lines and
// the continuation lines of multi-line messages are left out).
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const size_t sep = line.find(": ");
    if (line.find(" directory.cc:") != std::string::npos && sep != std::string::npos) {
      out.push_back(line.substr(sep + 2));
    }
    start = end + 1;
  }
  return out;
}

// A zone whose www label holds one A record with the given address.
std::string ZoneJSON(const std::string& addr) {
  return R"({"data": {"": {"ns": ["ns1.example.net."]}, "www": {"a": [[")" + addr + R"("]]}}})";
}

// The address of the zone's www A record, as the zone holds it.
std::string WwwAddress(const Zone& z) {
  const Label* www = z.FindLabel("www");
  if (www == nullptr || www->Find(dns::kTypeA) == nullptr) return "";
  return www->Find(dns::kTypeA)->front()->Text;
}

constexpr time_t kT0 = 1700000000;

// Options whose passes wait for every load.
DirectoryOptions Waiting() {
  DirectoryOptions o;
  o.load_wait = std::chrono::minutes(10);
  return o;
}

class ZoneDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/directory_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    applog::CaptureForTest(&log_);
  }
  void TearDown() override {
    applog::CaptureForTest(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `content` to `name` with the modification time kT0 + `t` seconds.
  void Write(const std::string& name, const std::string& content, time_t t) {
    std::ofstream(Path(name), std::ios::trunc) << content;
    Touch(name, t);
  }
  void Touch(const std::string& name, time_t t) {
    const timespec times[2] = {{kT0 + t, 0}, {kT0 + t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // Creates the directory; the log of creation is dropped unless asked for. Unless the
  // options say otherwise, every pass waits for its loads (however loaded the machine).
  base::Error Start(DirectoryOptions options = Waiting()) {
    auto r = NewZoneDirectory(dir_, reg_, nullptr, options);
    zd_ = std::move(r.directory);
    return r.err;
  }
  std::vector<std::string> TakeLog() {
    auto lines = Messages(applog::CapturedForTest());
    log_.clear();
    return lines;
  }

  std::string dir_;
  std::string log_;
  FakeReg reg_;
  std::unique_ptr<ZoneDirectory> zd_;
};

TEST_F(ZoneDirectoryTest, FirstPassRegistersZoneFilesAndTheDiagnosticZone) {
  Write("example.com.json", ZoneJSON("192.0.2.1"), 1);
  Write("Example.ORG.JSON", ZoneJSON("192.0.2.2"), 1);  // lower-cased to example.org
  Write(".hidden.json", ZoneJSON("192.0.2.3"), 1);
  Write("notes.txt", "not a zone", 1);
  std::filesystem::create_directory(Path("x.json"));

  ASSERT_FALSE(Start());
  EXPECT_EQ(reg_.TakeCalls(),
            (std::vector<std::string>{"add tarvosk", "add example.org", "add example.com"}));
  ASSERT_EQ(zd_->Zones().size(), 3u);
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.1");
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.org")), "192.0.2.2");
  EXPECT_EQ(reg_.zones.at("example.org")->Origin, "example.org");

  // The diagnostic zone: an apex with only its SOA, under the name "tarvosk".
  const Zone& t = *reg_.zones.at("tarvosk");
  const Label* apex = t.FindLabel("");
  ASSERT_NE(apex, nullptr);
  EXPECT_EQ(apex->MaxHosts, 0);
  EXPECT_EQ(apex->Ttl, 0);
  EXPECT_EQ(apex->Records.size(), 1u);
  EXPECT_EQ(t.SoaRR().type, dns::kTypeSOA);
  EXPECT_NE(reg_.stats.at("tarvosk"), nullptr);

  // Each zone is registered with its statistics rings, a pair per name.
  EXPECT_NE(reg_.stats.at("example.com"), nullptr);
  EXPECT_NE(reg_.stats.at("example.com"), reg_.stats.at("example.org"));

  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Reading new file Example.ORG.JSON",
                                                 "Reading new file example.com.json"}));
  EXPECT_EQ(zd_->Files().at("example.com").hash, sha256File(Path("example.com.json")));
}

TEST_F(ZoneDirectoryTest, ChangedTouchedAndRevertedFiles) {
  Write("example.com.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(Start());
  reg_.TakeCalls();
  TakeLog();

  // Nothing changed: nothing happens.
  ASSERT_FALSE(zd_->Reload());
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_TRUE(TakeLog().empty());

  // A new modification time with the same content: read, hashed, skipped.
  std::shared_ptr<const Zone> first = reg_.zones.at("example.com");
  Touch("example.com.json", 2);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Reloading example.com.json",
                                                 "Skipping new file " + Path("example.com.json") +
                                                     " as hash is unchanged"}));

  // New content: a fresh zone object replaces the old one, which stays intact for
  // whoever still holds it.
  Write("example.com.json", ZoneJSON("192.0.2.9"), 3);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"add example.com"});
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"Reloading example.com.json"});
  EXPECT_NE(reg_.zones.at("example.com"), first);
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.9");
  EXPECT_EQ(WwwAddress(*first), "192.0.2.1");

  // A rollback with an older modification time is a change all the same (cp -p,
  // rsync -a, tar x): it used to be ignored for good.
  Write("example.com.json", ZoneJSON("192.0.2.7"), 1);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"add example.com"});
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.7");
}

// Any difference of the stamp sends the file to be read; the digest of what was read
// decides whether a zone is built.
TEST_F(ZoneDirectoryTest, EveryPartOfTheStampCounts) {
  struct Case {
    std::string name;
    std::function<void()> change;  // leaves the modification time at kT0 + 1
    std::string want;              // the www address served afterwards
  };
  const std::vector<Case> cases = {
      // Same time stamp, same size, new content: the change time tells.
      {"same_time_same_size", [&] { Write("example.com.json", ZoneJSON("192.0.2.2"), 1); },
       "192.0.2.2"},
      // Same time stamp, another size.
      {"same_time_new_size", [&] { Write("example.com.json", ZoneJSON("192.0.2.22"), 1); },
       "192.0.2.22"},
      // A new file renamed over the old one with the old time: another inode.
      {"renamed_in",
       [&] {
         Write("new.tmp", ZoneJSON("192.0.2.3"), 1);
         std::filesystem::rename(Path("new.tmp"), Path("example.com.json"));
       },
       "192.0.2.3"},
  };
  Write("example.com.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(Path("example.com.json").c_str(), &before), 0);
    c.change();
    // Change times come from a coarse clock: touch until the tick has moved, so that
    // the stamp tells the versions apart (a change within one tick is a digest matter,
    // checked with the broken file below).
    struct stat after {};
    for (int i = 0; i < 1000000; ++i) {
      ASSERT_EQ(::stat(Path("example.com.json").c_str(), &after), 0);
      if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
          after.st_ctim.tv_nsec != before.st_ctim.tv_nsec || after.st_ino != before.st_ino)
        break;
      Touch("example.com.json", 1);
    }
    ASSERT_EQ(after.st_mtim.tv_sec, kT0 + 1);
    ASSERT_FALSE(zd_->Reload());
    EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), c.want);
  }
}

TEST_F(ZoneDirectoryTest, BrokenFileKeepsTheOldZoneUntilItChangesAgain) {
  Write("example.com.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(Start());
  reg_.TakeCalls();
  std::shared_ptr<const Zone> good = reg_.zones.at("example.com");
  const std::string good_hash = zd_->Files().at("example.com").hash;
  TakeLog();

  Write("example.com.json", "{ not json", 2);
  base::Error err = zd_->Reload();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error reading zone 'example.com': ", 0), 0u) << err.Message();
  std::vector<std::string> log = TakeLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "Reloading example.com.json");
  EXPECT_EQ(log.back().rfind("error reading zone 'example.com': ", 0), 0u);
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_EQ(reg_.zones.at("example.com"), good);
  EXPECT_EQ(zd_->Files().at("example.com").hash, good_hash);

  // Read again while it stays broken, but the fault is not reported twice; the zone is
  // not withdrawn.
  EXPECT_FALSE(zd_->Reload());
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(reg_.zones.at("example.com"), good);

  // Going back to the content last loaded needs no rebuild.
  Write("example.com.json", ZoneJSON("192.0.2.1"), 3);
  EXPECT_FALSE(zd_->Reload());
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_EQ(TakeLog().back(),
            "Skipping new file " + Path("example.com.json") + " as hash is unchanged");

  // Broken again, then fixed in place with the same time stamp and the same size (a pass
  // that read a half-written file): the fix is served.
  std::string fixed = ZoneJSON("192.0.2.5");
  std::string broken = fixed;
  broken.back() = ']';
  Write("example.com.json", broken, 4);
  ASSERT_TRUE(zd_->Reload());
  Write("example.com.json", fixed, 4);
  EXPECT_FALSE(zd_->Reload());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.5");
}

TEST_F(ZoneDirectoryTest, TwoFailingFilesReportTheLaterOne) {
  Write("a.example.json", "[]", 1);
  Write("b.example.json", ZoneJSON("192.0.2.1"), 1);
  Write("c.example.json", "{", 1);
  base::Error err = Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error reading zone 'c.example': ", 0), 0u) << err.Message();
  EXPECT_EQ(reg_.TakeCalls(), (std::vector<std::string>{"add tarvosk", "add b.example"}));
  // Both failures count as present: nothing is withdrawn, and they are not retried.
  EXPECT_FALSE(zd_->Reload());
}

TEST_F(ZoneDirectoryTest, DeletedAndRenamedFilesWithdrawTheirZones) {
  Write("a.example.json", ZoneJSON("192.0.2.1"), 1);
  Write("b.example.json", ZoneJSON("192.0.2.2"), 1);
  ASSERT_FALSE(Start());
  reg_.TakeCalls();
  std::shared_ptr<ZoneStats> a = reg_.stats.at("a.example");
  a->labels.Add("www");
  TakeLog();

  // a.example.json becomes c.example.json: c is loaded, then a is withdrawn.
  std::filesystem::rename(Path("a.example.json"), Path("c.example.json"));
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(reg_.TakeCalls(), (std::vector<std::string>{"add c.example", "remove a.example"}));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Reading new file c.example.json",
                                                 "Removing zone a.example"}));
  EXPECT_FALSE(zd_->Files().contains("a.example"));
  EXPECT_FALSE(zd_->Zones().contains("a.example"));
  // The withdrawn zone's rings are emptied and record nothing more (a query still
  // running on the zone may add to them).
  EXPECT_TRUE(a->labels.Counts().empty());
  a->labels.Add("www");
  a->clients.Add("192.0.2.55");
  EXPECT_TRUE(a->labels.Counts().empty());
  EXPECT_TRUE(a->clients.Counts().empty());
  EXPECT_EQ(zd_->StatsOf("a.example"), nullptr);

  // Coming back with the same content and an old modification time loads it again,
  // with new rings.
  Write("a.example.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"add a.example"});
  EXPECT_NE(reg_.stats.at("a.example"), a);
  EXPECT_EQ(zd_->StatsOf("a.example"), reg_.stats.at("a.example"));
}

// A zone of `labels` labels: the apex and www, then h1, h2, ...
std::string ZoneOfLabels(int labels, const std::string& addr) {
  std::string data = R"("": {"ns": ["ns1.example.net."]}, "www": {"a": [[")" + addr + R"("]]})";
  for (int i = 1; i <= labels - 2; ++i) {
    data += R"(, "h)" + std::to_string(i) + R"(": {"a": [["192.0.2.)" + std::to_string(i % 250) +
            R"("]]})";
  }
  return R"({"data": {)" + data + "}}";
}

TEST_F(ZoneDirectoryTest, LabelLimitRefusesABiggerFileAndKeepsTheZoneInService) {
  Write("example.com.json", ZoneOfLabels(5, "192.0.2.1"), 1);
  Write("small.example.json", ZoneOfLabels(3, "192.0.2.3"), 1);
  Write("big.example.json", ZoneOfLabels(6, "192.0.2.6"), 1);
  DirectoryOptions options = Waiting();
  options.max_labels = 5;
  base::Error err = Start(options);
  // At the limit loads; above it is refused with the reason, from the first pass on.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("more than the 5 labels a zone may hold ([Zones] MaxLabels)"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(reg_.TakeCalls(),
            (std::vector<std::string>{"add tarvosk", "add example.com", "add small.example"}));
  EXPECT_EQ(reg_.zones.at("example.com")->Labels.size(), 5u);
  std::shared_ptr<const Zone> served = reg_.zones.at("example.com");
  TakeLog();

  // A new version above the limit: refused and logged, the old one keeps serving.
  Write("example.com.json", ZoneOfLabels(7, "192.0.2.7"), 2);
  err = zd_->Reload();
  ASSERT_TRUE(err);
  const std::vector<std::string> log = TakeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("error reading zone 'example.com': ", 0), 0u) << log.back();
  EXPECT_NE(log.back().find("more than the 5 labels"), std::string::npos) << log.back();
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_EQ(reg_.zones.at("example.com"), served);
  EXPECT_EQ(WwwAddress(*served), "192.0.2.1");

  // Back under the limit: loaded.
  Write("example.com.json", ZoneOfLabels(4, "192.0.2.4"), 3);
  EXPECT_FALSE(zd_->Reload());
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"add example.com"});
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.4");
}

// Waits until the kernel's coarse clock, which file times come from, has passed the change
// time of `path`: a pass from then on sees any later change as a new stamp.
void WaitPastChangeTime(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A file that failed to load is not read again while it stays as it was: a refused big
// file costs nothing on later passes. Any change of its stamp reads it again; a file that
// could not be read at all is tried on every pass.
TEST_F(ZoneDirectoryTest, AFailedFileIsNotReadAgainUntilItChanges) {
  Write("example.com.json", ZoneOfLabels(3, "192.0.2.1"), 1);
  DirectoryOptions options = Waiting();
  options.max_labels = 3;
  ASSERT_FALSE(Start(options));
  const auto reads = [&] { return zd_->Files().at("example.com").reads; };
  ASSERT_EQ(reads(), 1u);

  Write("example.com.json", ZoneOfLabels(300, "192.0.2.2"), 2);
  WaitPastChangeTime(Path("example.com.json"));
  ASSERT_TRUE(zd_->Reload());
  EXPECT_EQ(reads(), 2u);
  TakeLog();
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(zd_->Reload());
  EXPECT_EQ(reads(), 2u);
  EXPECT_TRUE(TakeLog().empty());

  // Touched: read (and refused) once more, then left alone again.
  Touch("example.com.json", 3);
  WaitPastChangeTime(Path("example.com.json"));
  EXPECT_TRUE(zd_->Reload());
  EXPECT_EQ(reads(), 3u);
  TakeLog();
  EXPECT_FALSE(zd_->Reload());
  EXPECT_EQ(reads(), 3u);
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.1");

  // Fixed: read and loaded.
  Write("example.com.json", ZoneOfLabels(3, "192.0.2.3"), 4);
  EXPECT_FALSE(zd_->Reload());
  EXPECT_EQ(reads(), 4u);
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.3");

  // A dangling link: tried on every pass, and taken once its target is there.
  std::filesystem::remove(Path("example.com.json"));
  std::filesystem::create_symlink(Path("target.json.src"), Path("example.com.json"));
  Touch("example.com.json", 5);
  WaitPastChangeTime(Path("example.com.json"));
  ASSERT_TRUE(zd_->Reload());
  const uint64_t before_passes = reads();
  EXPECT_FALSE(zd_->Reload());
  EXPECT_EQ(reads(), before_passes + 1);
  Write("target.json.src", ZoneOfLabels(3, "192.0.2.4"), 6);
  EXPECT_FALSE(zd_->Reload());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.4");
}

// A provider that places every address in one spot and has every kind of data.
class OneSpotProvider final : public geo::Provider {
 public:
  geo::ASNResult GetASN(const geo::IP&) override { return {}; }
  geo::CountryResult GetCountry(const geo::IP&) override { return {}; }
  base::Result<geo::Location> GetLocation(const geo::IP&) override {
    geo::Location l;
    l.Country = "de";
    return l;
  }
  bool HasASN() override { return true; }
  bool HasCountry() override { return true; }
  bool HasLocation() override { return true; }
};

// The directory reads zones with the provider it was given: closest labels get their
// records' locations, and no "no geo provider" line is logged; without one, the line is.
TEST_F(ZoneDirectoryTest, ZonesAreReadWithTheDirectorysGeoProvider) {
  Write("example.com.json",
        R"({"data": {"": {"ns": ["ns1.example.net."]},
                     "www": {"closest": true, "a": [["192.0.2.1"]]}}})",
        1);
  for (const bool with_geo : {true, false}) {
    SCOPED_TRACE(with_geo);
    std::string log;
    applog::CaptureForTest(&log);
    DirectoryOptions options = Waiting();
    if (with_geo) options.geo = std::make_shared<OneSpotProvider>();
    ASSERT_FALSE(Start(options));
    applog::CaptureForTest(&log_);
    const Record* www = reg_.zones.at("example.com")->FindLabel("www")->Find(dns::kTypeA)->front();
    if (with_geo) {
      ASSERT_NE(www->Loc, nullptr);
      EXPECT_EQ(www->Loc->Country, "de");
    } else {
      EXPECT_EQ(www->Loc, nullptr);
    }
    EXPECT_EQ(log.find("no geo provider configured") != std::string::npos, !with_geo) << log;
  }
}

TEST_F(ZoneDirectoryTest, FileThatNeverLoadedAndWasDeletedIsReadWhenItComesBack) {
  Write("a.example.json", "{", 5);
  ASSERT_TRUE(Start());
  std::filesystem::remove(Path("a.example.json"));
  ASSERT_FALSE(zd_->Reload());
  // Restored from elsewhere with an older time stamp (cp -p, an unpacked archive).
  Write("a.example.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_TRUE(reg_.zones.contains("a.example"));
}

TEST_F(ZoneDirectoryTest, StatisticsSurviveAReload) {
  Write("example.com.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(Start());
  std::shared_ptr<const Zone> first = reg_.zones.at("example.com");
  std::shared_ptr<ZoneStats> stats = reg_.stats.at("example.com");
  stats->labels.Add("www");
  stats->clients.Add("192.0.2.55");

  Write("example.com.json", ZoneJSON("192.0.2.9"), 2);
  ASSERT_FALSE(zd_->Reload());
  ASSERT_NE(reg_.zones.at("example.com"), first);
  // The new version is registered with the same rings, which kept their entries.
  EXPECT_EQ(reg_.stats.at("example.com"), stats);
  EXPECT_EQ(stats->labels.Counts().at("www"), 1);
  EXPECT_EQ(stats->clients.Counts().at("192.0.2.55"), 1);
}

// The status the page and the metrics read, through every change of a file: loaded,
// refused (the old version still serving), back to the served content, withdrawn.
TEST_F(ZoneDirectoryTest, StatusFollowsLoadsRefusalsAndWithdrawals) {
  const std::string v1 = R"({"serial": 7, "data": {"": {"ns": ["ns1.example.net."]},
      "www": {"a": [["192.0.2.1"], ["192.0.2.2"]], "aaaa": [["2001:db8::1"]]}}})";
  Write("example.com.json", v1, 1);
  Write("never.example.json", "{", 1);
  ASSERT_TRUE(Start());
  auto find = [&](std::string_view name) -> std::optional<ZoneStatus> {
    for (const ZoneStatus& z : *zd_->Status())
      if (z.name == name) return z;
    return std::nullopt;
  };
  std::vector<std::string> names;
  for (const ZoneStatus& z : *zd_->Status()) names.push_back(z.name);
  // Sorted, file zones only: the built-in diagnostic zone has no file to report on.
  EXPECT_EQ(names, (std::vector<std::string>{"example.com", "never.example"}));

  std::optional<ZoneStatus> z = find("example.com");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->loaded);
  EXPECT_EQ(z->serial, 7u);
  EXPECT_EQ(z->sha256, sha256File(Path("example.com.json")));
  EXPECT_EQ(z->labels, 2u);
  EXPECT_EQ(z->records, 5u);  // NS and SOA at the apex, two A and one AAAA at www
  EXPECT_EQ(z->error, "");
  EXPECT_EQ(z->load_errors, 0u);
  EXPECT_NE(z->loaded_at, std::chrono::system_clock::time_point{});
  EXPECT_EQ(z->stats, reg_.stats.at("example.com"));

  std::optional<ZoneStatus> never = find("never.example");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->loaded);
  EXPECT_EQ(never->sha256, "");
  EXPECT_EQ(never->error.rfind("error reading zone 'never.example': ", 0), 0u) << never->error;
  EXPECT_EQ(never->load_errors, 1u);

  // Refused: the error shows beside the version that still serves.
  Write("example.com.json", "{ not json", 2);
  ASSERT_TRUE(zd_->Reload());
  z = find("example.com");
  EXPECT_TRUE(z->loaded);
  EXPECT_EQ(z->serial, 7u);
  EXPECT_NE(z->sha256, sha256File(Path("example.com.json")));
  EXPECT_NE(z->error, "");
  EXPECT_EQ(z->load_errors, 1u);

  // Back to the content that serves: no longer refused; the count stays.
  Write("example.com.json", v1, 3);
  ASSERT_FALSE(zd_->Reload());
  z = find("example.com");
  EXPECT_EQ(z->error, "");
  EXPECT_EQ(z->load_errors, 1u);

  // A new version replaces the facts.
  Write("example.com.json", ZoneJSON("192.0.2.9"), 4);
  ASSERT_FALSE(zd_->Reload());
  z = find("example.com");
  EXPECT_EQ(z->sha256, sha256File(Path("example.com.json")));
  EXPECT_EQ(z->serial, static_cast<uint32_t>(kT0 + 4));  // no serial: the file's time
  EXPECT_EQ(z->records, 3u);

  // Withdrawn zones and files that never loaded leave the list once their file is gone.
  std::filesystem::remove(Path("example.com.json"));
  std::filesystem::remove(Path("never.example.json"));
  ASSERT_FALSE(zd_->Reload());
  EXPECT_TRUE(zd_->Status()->empty());
}

TEST_F(ZoneDirectoryTest, TarvoskFileReplacesTheBuiltInZoneAndStaysWhenDeleted) {
  ASSERT_FALSE(Start());
  reg_.stats.at("tarvosk")->labels.Add("_status");
  reg_.TakeCalls();

  Write("tarvosk.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"add tarvosk"});
  std::shared_ptr<const Zone> loaded = reg_.zones.at("tarvosk");
  EXPECT_EQ(WwwAddress(*loaded), "192.0.2.1");
  EXPECT_EQ(reg_.stats.at("tarvosk")->labels.Counts().at("_status"), 1);

  std::filesystem::remove(Path("tarvosk.json"));
  ASSERT_FALSE(zd_->Reload());
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_EQ(reg_.zones.at("tarvosk"), loaded);
}

TEST_F(ZoneDirectoryTest, SymbolicLinkIsReadAgainOnlyWhenTheLinkChanges) {
  std::filesystem::create_directory(Path("src"));
  Write("src/zone.json", ZoneJSON("192.0.2.1"), 1);
  std::filesystem::create_symlink(Path("src/zone.json"), Path("example.com.json"));
  Touch("example.com.json", 1);
  ASSERT_FALSE(Start());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.1");

  // The target changes, the link does not: unnoticed.
  Write("src/zone.json", ZoneJSON("192.0.2.2"), 5);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.1");

  // The link's own time moves: read again through it.
  Touch("example.com.json", 6);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.2");

  // A dangling link counts as a file that cannot be read.
  std::filesystem::remove(Path("src/zone.json"));
  Touch("example.com.json", 7);
  base::Error err = zd_->Reload();
  ASSERT_TRUE(err);
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.2");
}

TEST_F(ZoneDirectoryTest, UnreadableFileIsReportedOnce) {
  // A link to a directory opens but cannot be read: it cannot be hashed.
  std::filesystem::create_directory(Path("sub"));
  std::filesystem::create_directory_symlink(Path("sub"), Path("example.com.json"));
  Touch("example.com.json", 1);
  ASSERT_TRUE(Start());
  EXPECT_FALSE(reg_.zones.contains("example.com"));
  const std::string error = "error reading zone 'example.com': reading " +
                            Path("example.com.json") + ": read " + Path("example.com.json") +
                            ": is a directory";
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Reading new file example.com.json", error}));
  // Said once, not on every pass.
  ASSERT_FALSE(zd_->Reload());
  EXPECT_TRUE(TakeLog().empty());

  std::filesystem::remove(Path("example.com.json"));
  Write("example.com.json", ZoneJSON("192.0.2.1"), 2);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_TRUE(reg_.zones.contains("example.com"));
}

TEST_F(ZoneDirectoryTest, UnreadableDirectoryKeepsEveryZone) {
  Write("example.com.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(Start());
  reg_.TakeCalls();
  const std::string moved = dir_ + ".moved";
  std::filesystem::rename(dir_, moved);
  for (int pass = 0; pass < 2; ++pass) {
    base::Error err = zd_->Reload();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "could not read '" + dir_ + "': open " + dir_ + ": no such file or directory");
  }
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_TRUE(reg_.zones.contains("example.com"));
  std::filesystem::rename(moved, dir_);
  EXPECT_FALSE(zd_->Reload());
  EXPECT_TRUE(reg_.zones.contains("example.com"));
}

TEST_F(ZoneDirectoryTest, TwoFilesForOneZoneNameKeepTheFirst) {
  Write("EXAMPLE.com.json", ZoneJSON("192.0.2.1"), 1);
  Write("example.com.json", ZoneJSON("192.0.2.2"), 9);
  ASSERT_FALSE(Start());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.1");
  EXPECT_EQ(TakeLog().back(),
            "Ignoring example.com.json: zone 'example.com' is already read from "
            "EXAMPLE.com.json");
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("example.com")), "192.0.2.1");
  EXPECT_TRUE(TakeLog().empty());  // said once, not on every pass
}

TEST(ZoneDirectoryNames, ZoneNameAndDigest) {
  EXPECT_EQ(zoneNameFromFile("example.com.json"), "example.com");
  EXPECT_EQ(zoneNameFromFile("Example.COM.JSON"), "example.com");
  EXPECT_EQ(zoneNameFromFile("tarvosk.json"), "tarvosk");
  EXPECT_EQ(sha256File("/nonexistent/zone.json"), "");
  char tmpl[] = "/tmp/directory_sha.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  EXPECT_EQ(sha256File(tmpl), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ::unlink(tmpl);
}

}  // namespace
}  // namespace zones

namespace zones {
namespace {

// A FIFO or a huge file named like a zone file must not hang the pass or exhaust memory.
TEST_F(ZoneDirectoryTest, FifoAndOversizedFilesAreNotRead) {
  ASSERT_EQ(::mkfifo(Path("fifo.example.json").c_str(), 0600), 0);
  Write("b.example.json", ZoneJSON("192.0.2.1"), 1);
  {
    std::ofstream big(Path("huge.example.json"));
    big << "{\"data\": {}, \"pad\": \"";
  }
  std::filesystem::resize_file(Path("huge.example.json"), (size_t{256} << 20) + 1);
  base::Error err = Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("file larger than 268435456 bytes"), std::string::npos)
      << err.Message();
  EXPECT_EQ(reg_.TakeCalls(), (std::vector<std::string>{"add tarvosk", "add b.example"}));

  auto z = NewZone("fifo.example");
  const base::Error fifo = z->ReadZoneFile(Path("fifo.example.json"));
  ASSERT_TRUE(fifo);
  EXPECT_NE(fifo.Message().find("not a regular file"), std::string::npos) << fifo.Message();
}

// A zone file big enough that its load is still running right after it started: 3,000
// labels take milliseconds to read, a thread starts in microseconds.
constexpr int kSlowLabels = 3000;

// Options whose passes leave every load that has not ended at once to go on beside.
DirectoryOptions Beside() {
  DirectoryOptions o;
  o.load_wait = std::chrono::milliseconds(0);
  return o;
}

// Holds the loads of one zone before they read their file, while closed.
class LoadGate {
 public:
  explicit LoadGate(std::string name) : name_(std::move(name)) {}
  ~LoadGate() { Open(); }
  void Close() { set(false); }
  void Open() { set(true); }
  // Beside() with this gate in the way of the zone's loads.
  DirectoryOptions Options() {
    DirectoryOptions o = Beside();
    o.before_read = [this](const std::string& name) {
      if (name != name_) return;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_; });
    };
    return o;
  }

 private:
  void set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

std::string LoadingNames(const ZoneDirectory& zd) {
  std::string out;
  for (const auto& name : zd.Loading()) out += name + " ";
  return out;
}

TEST_F(ZoneDirectoryTest, ALoadThatTakesLongGoesOnBesideThePasses) {
  Write("big.example.json", ZoneOfLabels(kSlowLabels, "192.0.2.1"), 1);
  Write("small.example.json", ZoneJSON("192.0.2.1"), 1);
  auto gate = std::make_unique<LoadGate>("big.example");
  // The first pass waits for every load.
  ASSERT_FALSE(Start(gate->Options()));
  EXPECT_TRUE(zd_->Loading().empty());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("big.example")), "192.0.2.1");
  std::shared_ptr<const Zone> old_big = reg_.zones.at("big.example");
  std::shared_ptr<ZoneStats> big_stats = reg_.stats.at("big.example");
  reg_.TakeCalls();
  TakeLog();

  // A new version of the big zone (held until the gate opens): the pass leaves its load
  // and ends; the old version serves meanwhile.
  gate->Close();
  Write("big.example.json", ZoneOfLabels(kSlowLabels, "192.0.2.2"), 2);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(LoadingNames(*zd_), "big.example ");
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           "Reloading big.example.json",
                           "big.example.json still loading after 0 ms; the other files go on"}));
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_EQ(reg_.zones.at("big.example"), old_big);

  // While it loads, it is not read again, also when it changes once more; the other
  // files are read as usual. The held load parses the bytes its pass read and digested,
  // not the file as it is when the gate opens.
  Write("big.example.json", ZoneOfLabels(kSlowLabels, "192.0.2.3"), 3);
  Write("small.example.json", ZoneJSON("192.0.2.2"), 2);
  Write("new.example.json", ZoneJSON("192.0.2.3"), 2);
  (void)zd_->Reload();
  gate->Open();
  ASSERT_FALSE(zd_->WaitForLoads());
  EXPECT_TRUE(zd_->Loading().empty());
  std::vector<std::string> calls = reg_.TakeCalls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"add big.example", "add new.example", "add small.example"}));
  EXPECT_EQ(WwwAddress(*reg_.zones.at("big.example")), "192.0.2.2");
  EXPECT_EQ(zd_->Files().at("big.example").hash, sha256Hex(ZoneOfLabels(kSlowLabels, "192.0.2.2")));
  EXPECT_EQ(WwwAddress(*reg_.zones.at("small.example")), "192.0.2.2");
  EXPECT_EQ(WwwAddress(*reg_.zones.at("new.example")), "192.0.2.3");
  for (const auto& line : TakeLog()) EXPECT_NE(line, "Reloading big.example.json");
  // The statistics carried over to the zone installed after the pass.
  EXPECT_EQ(reg_.stats.at("big.example"), big_stats);

  // The file changed after its pass read it: the stamp recorded is that of the read, so
  // the next pass reads the file again.
  (void)zd_->Reload();
  ASSERT_FALSE(zd_->WaitForLoads());
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"add big.example"});
  EXPECT_EQ(WwwAddress(*reg_.zones.at("big.example")), "192.0.2.3");
}

TEST_F(ZoneDirectoryTest, ALoadBesideThePassesThatFailsOrWhoseFileWentAway) {
  Write("big.example.json", ZoneOfLabels(kSlowLabels, "192.0.2.1"), 1);
  auto gate = std::make_unique<LoadGate>("big.example");
  DirectoryOptions options = gate->Options();
  options.max_labels = kSlowLabels;
  ASSERT_FALSE(Start(options));
  std::shared_ptr<const Zone> served = reg_.zones.at("big.example");
  reg_.TakeCalls();
  TakeLog();

  // Above the label limit: the failure is logged when the load ends and is the error of
  // the pass that installs it; the old version serves on.
  gate->Close();
  Write("big.example.json", ZoneOfLabels(kSlowLabels + 1, "192.0.2.2"), 2);
  ASSERT_FALSE(zd_->Reload());
  ASSERT_EQ(LoadingNames(*zd_), "big.example ");
  gate->Open();
  base::Error err = zd_->WaitForLoads();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error reading zone 'big.example': ", 0), 0u) << err.Message();
  // Logged once, as the load ended.
  std::vector<std::string> log = TakeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.rfind("error reading zone 'big.example': ", 0) == 0;
                          }),
            1)
      << log.size();
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_EQ(reg_.zones.at("big.example"), served);
  // Read again on the next pass, but the same failure is not reported again.
  EXPECT_FALSE(zd_->Reload());
  EXPECT_TRUE(zd_->Loading().empty());
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_TRUE(zd_->Files().at("big.example").failed_stamp.has_value());

  // Deleted while a new version loads: withdrawn, and the zone the load gives is
  // dropped.
  gate->Close();
  Write("big.example.json", ZoneOfLabels(kSlowLabels, "192.0.2.3"), 3);
  ASSERT_FALSE(zd_->Reload());
  ASSERT_EQ(LoadingNames(*zd_), "big.example ");
  std::filesystem::remove(Path("big.example.json"));
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"remove big.example"});
  gate->Open();
  ASSERT_FALSE(zd_->WaitForLoads());
  EXPECT_TRUE(reg_.TakeCalls().empty());
  EXPECT_FALSE(reg_.zones.contains("big.example"));
  EXPECT_FALSE(zd_->Files().contains("big.example"));

  // Back with content the old load read: read afresh.
  Write("big.example.json", ZoneOfLabels(kSlowLabels, "192.0.2.3"), 1);
  (void)zd_->Reload();
  ASSERT_FALSE(zd_->WaitForLoads());
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"add big.example"});
  EXPECT_EQ(WwwAddress(*reg_.zones.at("big.example")), "192.0.2.3");
}

TEST_F(ZoneDirectoryTest, AtMostTwoLoadsGoOnBeside) {
  for (const char* name : {"a.example.json", "b.example.json", "c.example.json"}) {
    Write(name, ZoneOfLabels(kSlowLabels, "192.0.2.1"), 1);
  }
  ASSERT_FALSE(Start(Beside()));
  reg_.TakeCalls();
  for (const char* name : {"a.example.json", "b.example.json", "c.example.json"}) {
    Write(name, ZoneOfLabels(kSlowLabels, "192.0.2.2"), 2);
  }
  // The third waits in the pass.
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(LoadingNames(*zd_), "a.example b.example ");
  EXPECT_EQ(reg_.TakeCalls(), std::vector<std::string>{"add c.example"});
  ASSERT_FALSE(zd_->WaitForLoads());
  EXPECT_EQ(reg_.TakeCalls(), (std::vector<std::string>{"add a.example", "add b.example"}));
}

TEST_F(ZoneDirectoryTest, RunInstallsALoadAsSoonAsItEnds) {
  Write("big.example.json", ZoneOfLabels(kSlowLabels, "192.0.2.1"), 1);
  // Passes ten minutes apart: only the end of the load can make Run install it.
  DirectoryOptions options = Beside();
  options.pass_interval = std::chrono::minutes(10);
  ASSERT_FALSE(Start(options));
  Write("big.example.json", ZoneOfLabels(kSlowLabels, "192.0.2.2"), 2);
  TakeLog();
  std::stop_source stop;
  std::thread run([&] { zd_->Run(stop.get_token()); });
  bool installed = false;
  for (int i = 0; i < 3000 && !installed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    installed = WwwAddress(*reg_.Registered("big.example")) == "192.0.2.2";
  }
  stop.request_stop();
  run.join();
  EXPECT_TRUE(installed);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{
                           "Reloading big.example.json",
                           "big.example.json still loading after 0 ms; the other files go on"}));
}

TEST_F(ZoneDirectoryTest, MemoryGoesBackAfterABigReadAndOnceABigZoneIsFreed) {
  int releases = 0;
  DirectoryOptions options = Waiting();
  options.big_file_bytes = 2000;
  options.release_memory = [&] { ++releases; };
  const std::string big = ZoneOfLabels(100, "192.0.2.1");
  ASSERT_GE(big.size(), 2000u);
  Write("big.example.json", big, 1);
  Write("small.example.json", ZoneJSON("192.0.2.1"), 1);
  ASSERT_FALSE(Start(options));
  EXPECT_EQ(releases, 1);  // the big file read at start-up

  // Small files read, replaced and withdrawn: nothing to give back.
  Write("small.example.json", ZoneJSON("192.0.2.2"), 2);
  ASSERT_FALSE(zd_->Reload());
  std::filesystem::remove(Path("small.example.json"));
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(releases, 1);

  // A big zone replaced: once for the read, once more when the old zone is freed, which
  // waits for whoever still holds it (a query).
  std::shared_ptr<const Zone> held = reg_.zones.at("big.example");
  Write("big.example.json", ZoneOfLabels(100, "192.0.2.2"), 2);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(releases, 2);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(releases, 2);
  held.reset();
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(releases, 3);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(releases, 3);

  // A big file that fails to load still took its memory to read.
  Write("big.example.json", big.substr(0, big.size() - 1), 3);  // no closing brace
  ASSERT_TRUE(zd_->Reload());
  EXPECT_EQ(releases, 4);

  // Withdrawn: given back once the registration lets go of it.
  held = reg_.zones.at("big.example");
  std::filesystem::remove(Path("big.example.json"));
  ASSERT_FALSE(zd_->Reload());
  EXPECT_FALSE(reg_.zones.contains("big.example"));
  EXPECT_EQ(releases, 4);
  held.reset();
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(releases, 5);
}

// The last reference to a replaced or withdrawn zone is the directory's: whoever else
// held it (a query, the registrar) lets go first, and the directory frees it on its own
// thread; Run looks for such zones between its passes.
TEST_F(ZoneDirectoryTest, ALeavingZoneIsFreedByTheDirectoryOnceNothingElseHoldsIt) {
  Write("a.example.json", ZoneJSON("192.0.2.1"), 1);
  DirectoryOptions options = Waiting();
  options.pass_interval = std::chrono::minutes(10);
  ASSERT_FALSE(Start(options));
  std::shared_ptr<const Zone> query = reg_.zones.at("a.example");  // a query running on it
  const std::weak_ptr<const Zone> first = query;
  Write("a.example.json", ZoneJSON("192.0.2.2"), 2);
  ASSERT_FALSE(zd_->Reload());
  EXPECT_EQ(WwwAddress(*reg_.zones.at("a.example")), "192.0.2.2");
  {
    std::lock_guard lock(reg_.mu);
    reg_.kept.push_back(query);  // the registrar's replaced table holds it too
  }
  query.reset();
  EXPECT_FALSE(first.expired());

  // Withdrawn while a query holds it; Run frees both without a pass.
  query = reg_.zones.at("a.example");
  const std::weak_ptr<const Zone> second = query;
  std::filesystem::remove(Path("a.example.json"));
  ASSERT_FALSE(zd_->Reload());
  EXPECT_TRUE(first.expired());  // the registrar let go of it, then the directory
  EXPECT_FALSE(reg_.zones.contains("a.example"));
  std::stop_source stop;
  std::thread run([&] { zd_->Run(stop.get_token()); });
  query.reset();
  bool freed = false;
  for (int i = 0; i < 500 && !freed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    freed = second.expired();
  }
  stop.request_stop();
  run.join();
  EXPECT_TRUE(freed);
  EXPECT_GT(reg_.reclaims, 0);
}

}  // namespace
}  // namespace zones
