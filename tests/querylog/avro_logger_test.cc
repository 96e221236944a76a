/*
 * Follows query log entries from Write through the logger's writer thread into Avro files, which a
 * separate Python script reads back as JSON for comparison. FixedClock makes the file names
 * predictable and can start the writer paused, so a test can settle what is queued before anything
 * is taken. A file carries a .tmp suffix until rotation or Close finishes it, so tests read it
 * only afterwards. Other tests cover the record encoder alone, the settings taken from the
 * configuration, and the random draw that decides which log takes an entry.
 */
#include "querylog/avro_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "applog/log.h"
#include "querylog/file_logger.h"
#include "querylog/from_config.h"
#include "test_util.h"

namespace querylog {
namespace {

using nlohmann::json;
using querylog_test::FileMode;
using querylog_test::ListDir;
using querylog_test::TempDir;
using querylog_test::Umasked;
using namespace std::chrono_literals;

// 2026-12-14 17:05:30.250 UTC.
AvroLogger::Options FixedClock(bool paused) {
  // A paused logger accepts entries but writes none until Resume or Close, so the tests can fill
  // the queue without racing the writer.
  AvroLogger::Options o;
  // File names use whole seconds, so this instant gives 20261214-170530. As the clock never moves,
  // only the number after it tells two files apart.
  o.now = [] { return std::chrono::system_clock::time_point(1797267930250ms); };
  o.start_paused = paused;
  return o;
}

// Reads the files with the independent Python reader.
json ReadAvro(const std::vector<std::string>& paths) {
  std::string cmd = "/usr/bin/python3 " WAYPOST_SOURCE_DIR "/tests/querylog/read_avro.py";
  // Arguments keep their order, so a caller can put an option such as --blocks in front of the
  // paths.
  for (const auto& p : paths) cmd += " '" + p + "'";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return nullptr;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Any failure of the script yields a JSON null, which is why callers assert is_array() before
  // they index the result.
  if (pclose(f) != 0) return nullptr;
  return json::parse(out);
}

// The number goes into Time as well as the name, so the order and completeness of a file can be
// read off its Time values.
Entry Numbered(int64_t i) {
  Entry e;
  e.Time = i;
  e.Name = "n" + std::to_string(i) + ".example.com.";
  return e;
}

// Encodes a view as the logger does.
void EncodeInto(std::string& out, const EntryView& v) {
  // Grows the buffer to the upper bound first, because the encoder writes straight into it, then
  // cuts it to the length the encoder returned.
  out.resize(AvroRecordBound(v));
  out.resize(EncodeAvroRecord(v, out.data()));
}

// Polls for a condition that the writer thread brings about (no timing is asserted).
template <typename F>
bool Eventually(F f) {
  // Up to 2,000 tries at 10 ms, about 20 seconds, before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AvroLogger, WritesEveryFieldInQueueOrder) {
  TempDir dir;
  // Neither one million bytes nor one hour is reached here, so both entries land in a single file.
  auto logger = NewAvroLogger(dir.path(), 1000000, 1h, FixedClock(true));
  ASSERT_TRUE(logger.ok()) << logger.error().Message();
  Entry full;
  full.Time = 1797267930123456789;
  full.Hostname = "ns1";
  full.Origin = "example.com";
  full.Name = "a&b.example.com.";
  full.Qtype = 28;
  full.Rcode = 0;
  full.AnswerCount = 2;
  full.Targets = std::vector<std::string>{"europe", "@"};
  full.AnswerData = std::vector<std::string>{"2001:db8::1", "2001:db8::2"};
  full.LabelName = "www";
  full.RemoteAddr = "192.0.2.1";
  full.ClientAddr = "198.51.100.0/24";
  full.HasECS = true;
  full.IsTCP = true;
  full.Version = "3.4.2";
  full.Server = "pop1";
  full.Country = "gb";
  full.Continent = "europe";
  full.Region = "gb-eng";
  // The largest unsigned 32-bit number; written as a signed 32-bit value it would come back as -1.
  full.ASN = 4294967295;
  full.Net = "fra";
  full.EcsScope = 24;
  full.Matched = "europe";
  full.HealthDropped = 2;
  full.Degraded = true;
  full.RateLimited = "drop";
  // The microseconds of Time above, with its last three digits dropped. The entry supplies this
  // value itself: the sparse entry has a Time but comes back with TimeMicros 0.
  full.TimeMicros = 1797267930123456;
  full.SampleRate = 1000000000;
  Entry sparse;  // lists never filled, text that is not valid UTF-8
  sparse.Time = -5;
  sparse.Name = "caf\xc3\xa9\xff.";
  sparse.Qtype = 65535;
  sparse.Rcode = 3;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the write was
  // accepted.
  ASSERT_FALSE((*logger)->Write(full));
  ASSERT_FALSE((*logger)->Write(sparse));
  ASSERT_FALSE((*logger)->Close());

  ASSERT_EQ(ListDir(dir.path()), std::vector<std::string>{"log.20261214-170530.1.avro"});
  EXPECT_EQ(FileMode(dir / "log.20261214-170530.1.avro"), Umasked(0660));
  json got = ReadAvro({dir / "log.20261214-170530.1.avro"});
  ASSERT_TRUE(got.is_array()) << "python reader failed";
  EXPECT_EQ(got[0]["codec"], "snappy");
  EXPECT_EQ(got[0]["schema"], json::parse(kWaypostQuerySchema));
  EXPECT_EQ(got[0]["schema"]["fields"][0]["logicalType"], "timestamp-micros");
  // The second record shows what an entry gives when little is filled in: empty lists and not
  // null, EcsScope -1 and SampleRate 1. The stray byte 0xff comes back as U+FFFD, while the valid
  // two-byte é before it is kept.
  EXPECT_EQ(got[0]["records"], json::parse(R"([
    {"Time":1797267930123456789,"Hostname":"ns1","Origin":"example.com",
     "Name":"a&b.example.com.","Qtype":28,"Rcode":0,"AnswerCount":2,
     "Targets":["europe","@"],"AnswerData":["2001:db8::1","2001:db8::2"],"LabelName":"www",
     "RemoteAddr":"192.0.2.1","ClientAddr":"198.51.100.0/24","HasECS":true,"IsTCP":true,
     "Version":"3.4.2","Server":"pop1","Country":"gb","Continent":"europe","Region":"gb-eng",
     "ASN":4294967295,"Net":"fra","EcsScope":24,"Matched":"europe","HealthDropped":2,
     "Degraded":true,
     "RateLimited":"drop","TimeMicros":1797267930123456,"SampleRate":1000000000},
    {"Time":-5,"Hostname":"","Origin":"","Name":"café\ufffd.","Qtype":65535,"Rcode":3,
     "AnswerCount":0,"Targets":[],"AnswerData":[],"LabelName":"","RemoteAddr":"",
     "ClientAddr":"","HasECS":false,"IsTCP":false,"Version":"","Server":"","Country":"",
     "Continent":"","Region":"","ASN":0,"Net":"","EcsScope":-1,"Matched":"","HealthDropped":0,
     "Degraded":false,"RateLimited":"","TimeMicros":0,"SampleRate":1}])"));
}

// The host name and zone, and the version and instance, are encoded once per thread and
// kept while they stay the same: a record is the same bytes as one encoded in a fresh
// thread, through every change of them, a change in place included.
TEST(AvroRecord, ConstantPartsFollowEveryChange) {
  // A new thread has no parts kept from earlier records, so its output is the reference. The join
  // comes before the return because the thread writes to the local string.
  auto fresh = [](const Entry& e) {
    std::string out;
    std::thread([&] { AppendAvroRecord(out, e); }).join();
    return out;
  };
  // Runs on the test's own thread, where the kept parts survive from one call to the next.
  auto here = [](const Entry& e) {
    std::string out;
    AppendAvroRecord(out, e);
    return out;
  };
  Entry e = Numbered(1);
  e.Hostname = "ns1";
  e.Origin = "example.com";
  e.Version = "3.4.2";
  e.Server = "pop1";
  EXPECT_EQ(here(e), fresh(e));
  // Changes one field at a time through a member pointer, then encodes the original again, so a
  // switch back must be noticed as well as a switch away.
  for (std::string Entry::*field :
       {&Entry::Hostname, &Entry::Origin, &Entry::Version, &Entry::Server}) {
    Entry changed = e;
    changed.*field = "caf\xc3\xa9";
    EXPECT_EQ(here(changed), fresh(changed));
    EXPECT_NE(here(changed), here(e));
    EXPECT_EQ(here(e), fresh(e));
  }
  const EntryViewOf view(e);
  std::string before, after;
  EncodeInto(before, view.view());
  e.Origin[0] = 'E';  // the view still points at the same bytes
  // The address and length of the origin are unchanged and only its first byte differs, so a check
  // that compared pointers alone would reuse the old bytes.
  EncodeInto(after, view.view());
  EXPECT_EQ(after, fresh(e));
  EXPECT_NE(after, before);
}

TEST(AvroLogger, NothingLoggedLeavesOneHeaderOnlyFile) {
  TempDir dir;
  auto logger = NewAvroLogger(dir.path(), 1000000, 50ms, FixedClock(false));
  ASSERT_TRUE(logger.ok());
  // While running, the empty file keeps its temporary name through the timer's ticks.
  ASSERT_TRUE(Eventually([&] { return !ListDir(dir.path()).empty(); }));
  // Long enough for several 50 ms ticks, none of which may finish the empty file.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"log.20261214-170530.1.avro.tmp"});
  ASSERT_FALSE((*logger)->Close());
  ASSERT_EQ(ListDir(dir.path()), std::vector<std::string>{"log.20261214-170530.1.avro"});
  json got = ReadAvro({dir / "log.20261214-170530.1.avro"});
  ASSERT_TRUE(got.is_array());
  EXPECT_EQ(got[0]["records"], json::array());
  // One file with an empty list of blocks: the header was written and nothing after it.
  EXPECT_EQ(ReadAvro({"--blocks", dir / "log.20261214-170530.1.avro"}), json::parse("[[]]"));
}

// Each writing thread may have 2000 entries waiting; the writer takes them in the
// order each thread wrote them.
TEST(AvroLogger, FullQueueRefusesEntries) {
  TempDir dir;
  auto logger = NewAvroLogger(dir.path(), 1000000, 1h, FixedClock(true));
  ASSERT_TRUE(logger.ok());
  // The paused writer takes nothing, so exactly 2,000 entries fit and the next one is refused with
  // an error instead of blocking the caller.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE((*logger)->Write(Numbered(i))) << i;
  EXPECT_EQ((*logger)->Write(Numbered(2000)).Message(), "buffer full");
  ASSERT_FALSE((*logger)->Close());
  json got = ReadAvro({dir / "log.20261214-170530.1.avro"});
  ASSERT_TRUE(got.is_array());
  // The refused entry left no trace, and Close wrote all accepted ones even though the logger was
  // never resumed.
  ASSERT_EQ(got[0]["records"].size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[0]["records"][i]["Time"], i);
}

TEST(AvroLogger, SizeRotationInTheSameSecond) {
  TempDir dir;
  // Every file passes a one-byte limit at the first size check (1,000 entries).
  auto logger = NewAvroLogger(dir.path(), 1, 1h, FixedClock(true));
  ASSERT_TRUE(logger.ok());
  for (int i = 0; i < 1500; ++i) ASSERT_FALSE((*logger)->Write(Numbered(i)));
  // Tests that need their entries taken while the logger is still open call this after the last
  // Write; those that go straight to Close do not.
  EndBatch();
  (*logger)->Resume();
  // Entries still queued when Close comes go into the newest file.
  ASSERT_TRUE(Eventually([&] { return ListDir(dir.path()).size() == 2; }));
  ASSERT_FALSE((*logger)->Close());
  const std::vector<std::string> names = {"log.20261214-170530.1.avro",
                                          "log.20261214-170530.2.avro"};
  ASSERT_EQ(ListDir(dir.path()), names);
  // The reader returns one element per path, in the order given.
  json got = ReadAvro({dir / names[0], dir / names[1]});
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got[0]["records"].size(), 1000u);
  ASSERT_EQ(got[1]["records"].size(), 500u);
  // Entries 0 to 999 reach the first size check and fill file 1; the remaining 500, 1000 to 1499,
  // go into file 2.
  EXPECT_EQ(got[0]["records"][999]["Time"], 999);
  EXPECT_EQ(got[1]["records"][0]["Time"], 1000);
}

TEST(AvroLogger, BlocksHoldUpToTenThousandRecords) {
  TempDir dir;
  // The huge size limit rules out rotation. The writer has to run from the start, as 25,000
  // entries are far more than one thread may have waiting.
  auto logger = NewAvroLogger(dir.path(), int64_t{1} << 40, 1h, FixedClock(false));
  ASSERT_TRUE(logger.ok());
  for (int i = 0; i < 25000; ++i) {
    while ((*logger)->Write(Numbered(i))) std::this_thread::yield();  // wait out "buffer full"
  }
  ASSERT_FALSE((*logger)->Close());
  EXPECT_EQ(ReadAvro({"--blocks", dir / "log.20261214-170530.1.avro"}),
            json::parse("[[10000, 10000, 5000]]"));
}

TEST(AvroLogger, AgeTimerFinishesAFileWithEntries) {
  TempDir dir;
  // Uses the real clock, so the tests below match only the end of the file names.
  auto logger = NewAvroLogger(dir.path(), 1000000, 100ms);
  ASSERT_TRUE(logger.ok());
  ASSERT_FALSE((*logger)->Write(Numbered(7)));
  EndBatch();
  // The first tick after the entry finishes file 1 and begins file 2, which stays
  // unfinished while it is empty.
  auto finished = [&] {
    for (const auto& n : ListDir(dir.path())) {
      if (n.ends_with(".1.avro")) return dir / n;
    }
    return std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !finished().empty(); }));
  const auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // The unfinished file may be either of the two names, so both positions are accepted.
  EXPECT_TRUE(names[0].ends_with(".2.avro.tmp") || names[1].ends_with(".2.avro.tmp"));
  json got = ReadAvro({finished()});
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got[0]["records"].size(), 1u);
  EXPECT_EQ(got[0]["records"][0]["Time"], 7);
  ASSERT_FALSE((*logger)->Close());
  // Close also gives the still empty second file its final name.
  for (const auto& n : ListDir(dir.path())) EXPECT_TRUE(n.ends_with(".avro")) << n;
}

TEST(AvroLoggerDeathTest, MissingDirectoryEndsTheProcess) {
  // In this style the child process starts the test binary afresh instead of only forking, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failure is not returned to the caller: it ends the process with code 1. The sleep keeps
  // the child alive until that happens.
  EXPECT_EXIT(
      {
        auto logger = NewAvroLogger("/nonexistent-querylog-dir", 1000000, 1h);
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(1),
      "openfile error: open /nonexistent-querylog-dir/log\\.[0-9]{8}-[0-9]{6}\\.1\\.avro\\.tmp: "
      "no such file or directory");
}

TEST(NewFromConfig, AvroSettingsFloors) {
  // A size below 50,000 becomes 1,000,000, not 50,000: 49999 is replaced while 50000 is kept. A
  // time below one second, negative or unreadable becomes one second, and only the unreadable ones
  // are logged.
  struct Case {
    int64_t maxsize;
    std::string maxtime;
    int64_t want_size;
    std::chrono::nanoseconds want_time;
    std::string want_log;
  } cases[] = {
      {0, "90s", 1000000, 90s, ""},
      {1000, "1h30m", 1000000, 90min, ""},
      {49999, "500ms", 1000000, 1s, ""},
      {50000, "-5m", 50000, 1s, ""},
      {2000000, "", 2000000, 1s, R"(could not parse avrolog maxtime setting "": bad duration "")"},
      {2000000, "5x", 2000000, 1s,
       R"(could not parse avrolog maxtime setting "5x": unknown unit "x" in duration "5x")"},
  };
  for (const Case& c : cases) {
    appconfig::AppConfig cfg;
    cfg.AvroLog.Path = "/somewhere";
    cfg.AvroLog.MaxSize = c.maxsize;
    cfg.AvroLog.MaxTime = c.maxtime;
    std::string log;
    applog::CaptureForTest(&log);
    const AvroSettings s = AvroSettingsFromConfig(cfg);
    // Ends the capture before the checks, since the string it writes to lives only for this
    // iteration.
    applog::CaptureForTest(nullptr);
    EXPECT_EQ(s.path, "/somewhere");
    EXPECT_EQ(s.maxsize, c.want_size) << c.maxsize;
    EXPECT_EQ(s.maxtime, c.want_time) << c.maxtime;
    if (c.want_log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // Matches from the separator to the end of the line, leaving the varying start of the log
      // line out of the comparison.
      EXPECT_NE(log.find(": " + c.want_log + "\n"), std::string::npos) << log;
    }
  }
}

TEST(NewFromConfig, MakesEachConfiguredLog) {
  TempDir dir;
  appconfig::AppConfig cfg;
  auto none = NewFromConfig(cfg);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 0u);

  cfg.QueryLog.Path = dir / "q.log";
  cfg.QueryLog.MaxSize = 3;
  cfg.QueryLog.SampleRate = 10;
  auto file = NewFromConfig(cfg);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->size(), 1u);
  auto* fl = dynamic_cast<FileLogger*>(&file->at(0));
  ASSERT_NE(fl, nullptr);
  // The setting counts in units of 1,048,576 bytes, so 3 gives 3,145,728.
  EXPECT_EQ(fl->Writer().MaxBytes(), 3 * 1048576);
  EXPECT_EQ(file->rate(0), 10u);
  // Closed before the next call opens the same path again.
  ASSERT_FALSE(file->Close());

  // Both paths: both logs, each with its own rate.
  cfg.AvroLog.Path = dir.path();
  cfg.AvroLog.MaxTime = "2m";
  auto both = NewFromConfig(cfg);
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  // The Avro log comes first when both are configured, so the file log moves from index 0 to 1 and
  // its rate moves with it.
  auto* al = dynamic_cast<AvroLogger*>(&both->at(0));
  ASSERT_NE(al, nullptr);
  EXPECT_EQ(al->MaxSize(), 1000000);
  EXPECT_EQ(al->MaxTime(), 2min);
  // No rate was set for the Avro log, and an unset rate means that every entry is taken.
  EXPECT_EQ(both->rate(0), 1u);
  EXPECT_NE(dynamic_cast<FileLogger*>(&both->at(1)), nullptr);
  EXPECT_EQ(both->rate(1), 10u);
  ASSERT_FALSE(both->Close());
}

// Draw: a log of rate 1 takes every entry; a log of rate N about one in N, drawn for
// each log on its own.
struct NullLogger : QueryLogger {
  base::Error Write(const EntryView&) override { return {}; }
  base::Error Close() override { return {}; }
};

TEST(Loggers, DrawsForEachLogOnItsOwn) {
  Loggers loggers;
  // Without logs there is nothing to choose, so the mask is empty.
  EXPECT_EQ(loggers.Draw(), 0u);
  auto a = std::make_shared<NullLogger>();
  auto b = std::make_shared<NullLogger>();
  loggers.Add(a, 1);
  loggers.Add(b, 4);
  loggers.Add(b, 4);  // beyond kMax: ignored
  ASSERT_EQ(loggers.size(), 2u);
  int first = 0, second = 0;
  constexpr int kDraws = 40000;
  for (int i = 0; i < kDraws; ++i) {
    // Draw returns a bit mask, with bit 0 for the first log added and bit 1 for the second.
    const uint32_t take = loggers.Draw();
    first += (take & 1u) != 0;
    second += (take & 2u) != 0;
    // No bit may be set beyond the two logs, so the ignored third Add must not show up here.
    ASSERT_EQ(take & ~3u, 0u);
  }
  EXPECT_EQ(first, kDraws);
  // 10,000 expected; 9,400 to 10,600 is over six standard deviations (86.6) either side.
  EXPECT_GT(second, 9400);
  EXPECT_LT(second, 10600);
  loggers.Clear();
  EXPECT_EQ(loggers.size(), 0u);
  EXPECT_EQ(loggers.Draw(), 0u);
}

}  // namespace
}  // namespace querylog
