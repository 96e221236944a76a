#include "appconfig/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "applog/log.h"

namespace appconfig {
namespace {

namespace fs = std::filesystem;

TEST(ParseConfigTest, Syntax) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const AppConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"empty file", "",
       [](const AppConfig& c) {
         EXPECT_FALSE(c.DNS.PublicDebugQueries);
         EXPECT_EQ(c.HTTP.User, "");
         EXPECT_EQ(c.QueryLog.MaxSize, 0);
         EXPECT_EQ(c.Zones.MaxLabels, 0);  // no limit
         EXPECT_EQ(c.Targeting.NetsFile, "");
         EXPECT_EQ(c.Targeting.MaxEntries, 2000000);
         EXPECT_FALSE(c.DNS.MinimalANY);
         // Rate limiting off; the other values are the ones in force once it is on.
         EXPECT_EQ(c.RRL.ResponsesPerSecond, 0);
         EXPECT_EQ(c.RRL.ErrorsPerSecond, -1);  // as ResponsesPerSecond
         EXPECT_EQ(c.RRL.Window, 15);
         EXPECT_EQ(c.RRL.Slip, 2);
         EXPECT_EQ(c.RRL.IPv4Prefix, 24);
         EXPECT_EQ(c.RRL.IPv6Prefix, 56);
         EXPECT_EQ(c.RRL.Exempt, "");
         EXPECT_FALSE(c.RRL.LogOnly);
         EXPECT_EQ(c.RRL.TableSize, 65536);
       }},
      {"every section",
       "[DNS]\nPublicDebugQueries = true\nDetailedMetrics = yes\n"
       "[GeoIP]\nDirectory = /usr/share/GeoIP\n"
       "[HTTP]\nUser = admin\nPassword = secret\n"
       "[QueryLog]\nPath = /var/log/q.log\nMaxSize = 50\nKeep = 3\n"
       "[AvroLog]\nPath = /var/log/avro\nMaxSize = 0x100000\nMaxTime = 1h30m\n"
       "[Health]\nDirectory = /etc/health\n"
       "[Zones]\nMaxLabels = 200000\n"
       "[Targeting]\nNetsFile = /etc/waypost/nets.txt\nMaxEntries = 500\n"
       "[DNS]\nMinimalANY = true\n"
       "[RRL]\nResponsesPerSecond = 5\nErrorsPerSecond = 0\nWindow = 1\nSlip = 0\n"
       "IPv4Prefix = 32\nIPv6Prefix = 64\nExempt = 10.0.0.0/8, ::1\nLogOnly\nTableSize = 64\n"
       "[Nodeping]\nToken = tok\n"
       "[Pingdom]\nUsername = u\nPassword = p\nAccountEmail = a@example.com\nAppKey = k\n"
       "StateMap = m\n",
       [](const AppConfig& c) {
         EXPECT_TRUE(c.DNS.PublicDebugQueries);
         EXPECT_TRUE(c.DNS.DetailedMetrics);
         EXPECT_EQ(c.GeoIP.Directory, "/usr/share/GeoIP");
         EXPECT_EQ(c.HTTP.User, "admin");
         EXPECT_EQ(c.HTTP.Password, "secret");
         EXPECT_EQ(c.QueryLog.Path, "/var/log/q.log");
         EXPECT_EQ(c.QueryLog.MaxSize, 50);
         EXPECT_EQ(c.QueryLog.Keep, 3);
         EXPECT_EQ(c.AvroLog.Path, "/var/log/avro");
         EXPECT_EQ(c.AvroLog.MaxSize, 0x100000);
         EXPECT_EQ(c.AvroLog.MaxTime, "1h30m");
         EXPECT_EQ(c.Health.Directory, "/etc/health");
         EXPECT_EQ(c.Zones.MaxLabels, 200000);
         EXPECT_EQ(c.Targeting.NetsFile, "/etc/waypost/nets.txt");
         EXPECT_EQ(c.Targeting.MaxEntries, 500);
         EXPECT_TRUE(c.DNS.MinimalANY);
         EXPECT_EQ(c.RRL.ResponsesPerSecond, 5);
         EXPECT_EQ(c.RRL.ErrorsPerSecond, 0);
         EXPECT_EQ(c.RRL.Window, 1);
         EXPECT_EQ(c.RRL.Slip, 0);
         EXPECT_EQ(c.RRL.IPv4Prefix, 32);
         EXPECT_EQ(c.RRL.IPv6Prefix, 64);
         EXPECT_EQ(c.RRL.Exempt, "10.0.0.0/8, ::1");
         EXPECT_TRUE(c.RRL.LogOnly);
         EXPECT_EQ(c.RRL.TableSize, 64);
         EXPECT_EQ(c.Nodeping.Token, "tok");
         EXPECT_EQ(c.Pingdom.Username, "u");
         EXPECT_EQ(c.Pingdom.Password, "p");
         EXPECT_EQ(c.Pingdom.AccountEmail, "a@example.com");
         EXPECT_EQ(c.Pingdom.AppKey, "k");
         EXPECT_EQ(c.Pingdom.StateMap, "m");
       }},
      {"names without regard to case; only HTTP set", "[http]\nuser = Admin\nPASSWORD=Secret\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.HTTP.User, "Admin");  // values keep their case
         EXPECT_EQ(c.HTTP.Password, "Secret");
         EXPECT_EQ(c.GeoIP.Directory, "");
         EXPECT_EQ(c.AvroLog.MaxSize, 0);
         EXPECT_FALSE(c.DNS.DetailedMetrics);
       }},
      {"comments and blanks",
       "# comment\n; another\n\n  [DNS]   # after header\n"
       "\tPublicDebugQueries\t=\ttrue ; trailing\n",
       [](const AppConfig& c) { EXPECT_TRUE(c.DNS.PublicDebugQueries); }},
      {"key alone is true", "[DNS]\nDetailedMetrics\nPublicDebugQueries # comment\n",
       [](const AppConfig& c) {
         EXPECT_TRUE(c.DNS.DetailedMetrics);
         EXPECT_TRUE(c.DNS.PublicDebugQueries);
       }},
      {"booleans in any case",
       "[DNS]\nPublicDebugQueries = ON\nDetailedMetrics = Yes\nDetailedMetrics = 0\n",
       [](const AppConfig& c) {
         EXPECT_TRUE(c.DNS.PublicDebugQueries);
         EXPECT_FALSE(c.DNS.DetailedMetrics);  // the later line wins
       }},
      {"false words", "[DNS]\nPublicDebugQueries = off\nDetailedMetrics = NO\n",
       [](const AppConfig& c) {
         EXPECT_FALSE(c.DNS.PublicDebugQueries);
         EXPECT_FALSE(c.DNS.DetailedMetrics);
       }},
      {"quotes and escapes",
       "[HTTP]\nUser = \"a # not ; a comment\"\nPassword = \"q\\\"b\\\\s\\nn\\tt\"  # c\n"
       "[Pingdom]\nStateMap = \"  padded  \"\nAppKey = one \"two\"  three   \nUsername = a\\\"b\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.HTTP.User, "a # not ; a comment");
         EXPECT_EQ(c.HTTP.Password, "q\"b\\s\nn\tt");
         EXPECT_EQ(c.Pingdom.StateMap, "  padded  ");
         EXPECT_EQ(c.Pingdom.AppKey, "one two  three");
         EXPECT_EQ(c.Pingdom.Username, "a\"b");
       }},
      {"empty value and continued line",
       "[HTTP]\nUser = a\nPassword = abc\\\ndef\n[GeoIP]\nDirectory =\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.GeoIP.Directory, "");
         EXPECT_EQ(c.HTTP.Password, "abcdef");
       }},
      {"integers",
       "[QueryLog]\nMaxSize = 0x1F\nKeep = -2\n[AvroLog]\nMaxSize=9223372036854775807\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.QueryLog.MaxSize, 31);
         EXPECT_EQ(c.QueryLog.Keep, -2);
         EXPECT_EQ(c.AvroLog.MaxSize, 9223372036854775807LL);
         EXPECT_EQ(c.QueryLog.SampleRate, 1);  // every query by default
         EXPECT_EQ(c.AvroLog.SampleRate, 1);
       }},
      {"sample rates", "[QueryLog]\nSampleRate = 100\n[AvroLog]\nSampleRate = 1000000000\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.QueryLog.SampleRate, 100);
         EXPECT_EQ(c.AvroLog.SampleRate, 1000000000);
       }},
      {"client-subnet scope", "[DNS]\nECSScope = network\n",
       [](const AppConfig& c) { EXPECT_EQ(c.DNS.ECSScope, kECSScopeNetwork); }},
      {"client-subnet scope by default", "[DNS]\n",
       [](const AppConfig& c) { EXPECT_EQ(c.DNS.ECSScope, kECSScopeLegacy); }},
      {"health fail-safe",
       "[Health]\nMaxAge = 90s\nUnknown = up\nAllDown = servfail\n"
       "DegradedTTL = 30\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.Health.MaxAge, "90s");
         EXPECT_EQ(c.Health.Unknown, kUnknownUp);
         EXPECT_EQ(c.Health.AllDown, kAllDownServFail);
         EXPECT_EQ(c.Health.DegradedTTL, 30);
       }},
      // The defaults keep a health file's statuses for ever and drop unknown services.
      {"health fail-safe by default", "[Health]\nDirectory = h\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.Health.MaxAge, "");
         EXPECT_EQ(c.Health.Unknown, kUnknownDown);
         EXPECT_EQ(c.Health.AllDown, kAllDownNoData);
         EXPECT_EQ(c.Health.DegradedTTL, 0);
       }},
      {"byte order mark and CR LF", "\xEF\xBB\xBF[HTTP]\r\nUser = x\r\nPassword = y\r\n",
       [](const AppConfig& c) { EXPECT_EQ(c.HTTP.User, "x"); }},
      {"repeated section", "[HTTP]\nUser = a\n[DNS]\n[HTTP]\nPassword = b\n",
       [](const AppConfig& c) {
         EXPECT_EQ(c.HTTP.User, "a");
         EXPECT_EQ(c.HTTP.Password, "b");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseConfig(c.text, "test.conf");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    c.check(*cfg);
  }
}

TEST(ParseConfigTest, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[HTTP]\nUser = a\nUsers = b\n", "test.conf:3:1: unknown key \"Users\" in section \"HTTP\""},
      {"[Web]\nUser = a\n", "test.conf:1:1: unknown section \"Web\""},
      {"[HTTP \"x\"]\nUser = a\n", "test.conf:1:1: unknown section"},
      {"[HTTP.x]\n", "test.conf:1:1: unknown section"},
      {"User = a\n", "test.conf:1:1: key \"User\" outside of a section"},
      {"[DNS]\nPublicDebugQueries = maybe\n",
       "test.conf:2:1: invalid true/false value \"maybe\" for DNS.PublicDebugQueries"},
      {"[DNS]\nPublicDebugQueries =\n", "invalid true/false value \"\""},
      // The words are exact, like the targeting words.
      {"[DNS]\nECSScope = Network\n",
       "test.conf:2:1: invalid value \"Network\" for DNS.ECSScope (one of \"legacy\", "
       "\"network\")"},
      {"[DNS]\nECSScope = prefix\n", "invalid value \"prefix\" for DNS.ECSScope"},
      {"[DNS]\nECSScope\n", "test.conf:2:1: missing value for DNS.ECSScope"},
      {"[Health]\nUnknown = Up\n",
       "test.conf:2:1: invalid value \"Up\" for Health.Unknown (one of \"down\", \"up\")"},
      {"[Health]\nAllDown = none\n",
       "invalid value \"none\" for Health.AllDown (one of \"nodata\", \"all\", \"servfail\")"},
      {"[Health]\nDegradedTTL = -1\n",
       "test.conf: Health.DegradedTTL -1 is not between 0 and 2147483647 seconds"},
      {"[Health]\nDegradedTTL = 2147483648\n", "Health.DegradedTTL 2147483648 is not between"},
      {"[Targeting]\nMaxEntries = 0\n",
       "test.conf: Targeting.MaxEntries 0 is not between 1 and 16000000"},
      {"[Targeting]\nMaxEntries = 16000001\n", "Targeting.MaxEntries 16000001 is not between"},
      {"[QueryLog]\nMaxSize = 10MB\n",
       "test.conf:2:1: invalid integer \"10MB\" for QueryLog.MaxSize"},
      {"[QueryLog]\nMaxSize = 0x\n", "invalid integer \"0x\""},
      {"[QueryLog]\nMaxSize = 9223372036854775808\n", "invalid integer"},
      {"[QueryLog]\nKeep = 1.5\n", "invalid integer"},
      {"[QueryLog]\nKeep\n", "test.conf:2:1: missing value for QueryLog.Keep"},
      {"[HTTP]\nUser\n", "missing value for HTTP.User"},
      {"[HTTP]\nUser = \"abc\n", "test.conf:2:"},
      {"[HTTP]\nUser = a\\q\n", "test.conf:2:9: invalid escape \"q\""},
      {"[HTTP\nUser = a\n", "test.conf:1:1: invalid section header"},
      {"[HTTP] User = a\n", "test.conf:1:8: unexpected text after the value"},
      {"[HTTP]\nUser a\n", "test.conf:2:6: expected \"=\" after the key name"},
      {"[HTTP]\n=a\n", "test.conf:2:1: unexpected character \"=\""},
      {"[HTTP]\nUser = a\n[DNS]\nDetailedMetrics = 2\n", "test.conf:4:1:"},
      // Credentials that parse but leave the interface open or guessable.
      {"[HTTP]\nPassword = s3cret\n",
       "test.conf: HTTP.Password is set without HTTP.User (the status interface would ask for "
       "no credentials at all)"},
      {"[HTTP]\nUser = admin\n", "test.conf: HTTP.User \"admin\" has an empty HTTP.Password"},
      {"[HTTP]\nUser = admin\nPassword = \"\"\n", "has an empty HTTP.Password"},
      // Rate limiting values outside their ranges are refused rather than bent.
      {"[RRL]\nSlip = 11\n", "test.conf: RRL.Slip is 11, outside 0 to 10"},
      // One entry in N queries: N from 1 up.
      {"[QueryLog]\nSampleRate = 0\n",
       "test.conf: QueryLog.SampleRate is 0, outside 1 to 1000000000"},
      {"[AvroLog]\nSampleRate = -3\n", "AvroLog.SampleRate is -3, outside 1 to 1000000000"},
      {"[AvroLog]\nSampleRate = 1000000001\n", "AvroLog.SampleRate is 1000000001, outside"},
      {"[RRL]\nWindow = 0\n", "RRL.Window is 0, outside 1 to 3600"},
      {"[RRL]\nResponsesPerSecond = -1\n", "RRL.ResponsesPerSecond is -1"},
      {"[RRL]\nResponsesPerSecond = 1000001\n", "RRL.ResponsesPerSecond is 1000001"},
      {"[RRL]\nErrorsPerSecond = -2\n", "RRL.ErrorsPerSecond is -2"},
      {"[RRL]\nIPv4Prefix = 33\n", "RRL.IPv4Prefix is 33"},
      {"[RRL]\nIPv6Prefix = 129\n", "RRL.IPv6Prefix is 129"},
      {"[RRL]\nTableSize = 63\n", "RRL.TableSize is 63, outside 64 to 16777216"},
      {"[RRL]\nExempt = 10.0.0.1/8\n",
       "test.conf: RRL.Exempt: network \"10.0.0.1/8\" has bits set past its prefix length"},
      {"[RRL]\nExempt = 10.0.0.0/8 localhost\n", "RRL.Exempt: invalid address \"localhost\""},
  };
  for (const auto& [text, want] : cases) {
    auto cfg = ParseConfig(text, "test.conf");
    ASSERT_FALSE(cfg.ok()) << text;
    EXPECT_NE(cfg.error().Message().find(want), std::string::npos)
        << "input: " << text << "\nerror: " << cfg.error().Message();
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "appconfig_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1))
    ++n;
  return n;
}

class Capture {
 public:
  Capture() { applog::CaptureForTest(&text_); }
  ~Capture() { applog::CaptureForTest(nullptr); }
  // A copy, taken under the log's lock (the watcher thread writes lines meanwhile).
  std::string text() const { return applog::CapturedForTest(); }

 private:
  std::string text_;
};

template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Sets a file's modification time `secs` seconds from now.
void SetMtime(const fs::path& p, int secs) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += secs;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Waits until the kernel's coarse clock, which file times come from, has moved past the
// file's change time: a read after that is one that later changes cannot share a tick
// with (a read within the tick of the last change reads the file once more).
void PastChangeTick(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (int i = 0; i < 10'000'000; ++i) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
      return;
    }
    std::this_thread::yield();
  }
  FAIL() << "the coarse clock did not move";
}

class ConfigReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetConfigReaderForTest();
    SetConfig(AppConfig{});
    path_ = (dir_.path() / "waypost.conf").string();
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(ConfigReaderTest, ChangeRule) {
  Capture log;
  WriteFile(path_, "[HTTP]\nUser = one\nPassword = pw\n");
  PastChangeTick(path_);
  ASSERT_TRUE(ConfigReader(path_).ok());
  EXPECT_EQ(Config().HTTP.User, "one");
  EXPECT_NE(log.text().find(": Loading config: " + path_ + "\n"), std::string::npos);

  // Unchanged since: nothing read.
  ASSERT_TRUE(ConfigReader(path_).ok());
  EXPECT_EQ(Count(log.text(), "Loading config"), 1);

  // A version with an older time stamp (a rollback copied with its times) is read.
  WriteFile(path_, "[HTTP]\nUser = old\nPassword = pw\n");
  SetMtime(path_, -100);
  PastChangeTick(path_);
  ASSERT_TRUE(ConfigReader(path_).ok());
  EXPECT_EQ(Config().HTTP.User, "old");
  EXPECT_EQ(Count(log.text(), "Loading config"), 2);

  // A bad key fails the read and keeps the earlier settings whole.
  WriteFile(path_, "[HTTP]\nUser = two\nUsers = x\n");
  PastChangeTick(path_);
  base::Error err = ConfigReader(path_);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find(path_ + ":3:1: unknown key \"Users\""), std::string::npos)
      << err.Message();
  EXPECT_NE(log.text().find(": Failed to parse config data: " + path_ + ":3:1:"),
            std::string::npos);
  EXPECT_EQ(Config().HTTP.User, "old");
  EXPECT_EQ(Config().HTTP.Password, "pw");

  // The failed file is read again only once it changes again.
  ASSERT_TRUE(ConfigReader(path_).ok());
  EXPECT_EQ(Count(log.text(), "Loading config"), 3);
  WriteFile(path_, "[HTTP]\nUser = three\nPassword = pw3\n[DNS]\nDetailedMetrics\n");
  ASSERT_TRUE(ConfigReader(path_).ok());
  EXPECT_EQ(Count(log.text(), "Loading config"), 4);
  EXPECT_EQ(Config().HTTP.User, "three");
  EXPECT_TRUE(Config().DNS.DetailedMetrics);
  WriteFile(path_, "[HTTP]\nUser = three\nPassword = pw3\n");
  ASSERT_TRUE(ConfigReader(path_).ok());
  EXPECT_FALSE(Config().DNS.DetailedMetrics);  // the record is replaced whole
}

// Credentials: every change is logged without the password; a file that would leave
// the interface open or guessable is refused and the credentials in force stay.
TEST_F(ConfigReaderTest, CredentialChanges) {
  Capture log;
  struct Step {
    std::string text;
    std::string line;  // the line logged, or the error
    std::string user;  // in force afterwards
    std::string password;
  };
  const std::vector<Step> steps = {
      {"[HTTP]\nUser = admin\nPassword = first-secret\n", "HTTP credentials set: user \"admin\"",
       "admin", "first-secret"},
      {"[HTTP]\nUser = admin\nPassword = second-secret\n",
       "HTTP credentials changed: new password for user \"admin\"", "admin", "second-secret"},
      {"[HTTP]\nUser = root\nPassword = second-secret\n",
       "HTTP credentials changed: user \"root\" (was \"admin\"), password unchanged", "root",
       "second-secret"},
      {"[HTTP]\nPassword = third-secret\n", "HTTP.Password is set without HTTP.User", "root",
       "second-secret"},
      {"[HTTP]\nUser = root\n", "HTTP.User \"root\" has an empty HTTP.Password", "root",
       "second-secret"},
      // Text from the file is escaped in the log.
      {"[HTTP]\nUser = \xff\nPassword = x\n",
       "HTTP credentials changed: user \"\\xff\" (was \"root\"), password changed", "\xff", "x"},
      {"", "HTTP credentials removed: the status interface asks for none", "", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    WriteFile(path_, s.text);
    (void)ConfigReader(path_);
    if (!s.line.empty()) {
      EXPECT_NE(log.text().find(s.line), std::string::npos) << log.text();
    }
    EXPECT_EQ(Config().HTTP.User, s.user);
    EXPECT_EQ(Config().HTTP.Password, s.password);
  }
  for (const char* secret : {"first-secret", "second-secret", "third-secret"}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
  }
}

// A FIFO (or a device) given as the configuration file is refused at once: opening it
// for reading used to wait for a writer for ever.
TEST_F(ConfigReaderTest, NotARegularFile) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  base::Error err = ConfigReader(path_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), path_ + ": not a regular file");
  base::Error dir = ConfigReader(dir_.path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.Message(), dir_.path().string() + ": not a regular file");
}

TEST_F(ConfigReaderTest, ChangeRightAfterReadIsNotMissed) {
  // No clock games: write, read, write again at once; every new version must be read.
  // File times come from a coarser clock than a finely measured read moment, so a
  // comparison with the fine clock misses some of these changes.
  for (int i = 0; i < 50; ++i) {
    WriteFile(path_, fmt::format("[HTTP]\nUser = {}\nPassword = p\n", i));
    ASSERT_TRUE(ConfigReader(path_).ok());
    ASSERT_EQ(Config().HTTP.User, std::to_string(i));
  }
}

TEST_F(ConfigReaderTest, MissingFile) {
  Capture log;
  base::Error err = ConfigReader(path_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "stat " + path_ + ": no such file or directory");
  EXPECT_NE(log.text().find(": Failed to find config file: stat " + path_ +
                            ": no such file or directory\n"),
            std::string::npos)
      << log.text();
}

TEST_F(ConfigReaderTest, WatcherReloadsOncePerSave) {
  WriteFile(path_, "[HTTP]\nUser = first\nPassword = p\n");
  SetMtime(path_, -100);
  ASSERT_TRUE(ConfigReader(path_).ok());
  Capture log;
  base::Error watch_err;
  std::atomic<bool> watching = false;
  std::jthread watcher(
      [&](std::stop_token st) { watch_err = ConfigWatcher(st, path_, [&] { watching = true; }); });
  ASSERT_TRUE(Eventually([&] { return watching.load(); }));

  // One save that produces several change events (a write, then the close). The new
  // text goes in with one write over the old, longer than it, so that a reader never
  // sees a half-saved file even when this thread is descheduled between the two events.
  // Saves here write over the old text in one write with no truncation, so a reader
  // that runs between a save's events never sees an empty or half-written file.
  const auto save = [&](std::string_view text) {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  save("[HTTP]\nUser = second\nPassword = p\n");
  ASSERT_TRUE(Eventually([] { return Config().HTTP.User == "second"; }));

  // A second save; once it is seen, every event of the first save has been handled.
  save("[HTTP]\nUser = third\nPassword = p\n");
  ASSERT_TRUE(Eventually([] { return Config().HTTP.User == "third"; }));
  EXPECT_EQ(Count(log.text(), "Loading config"), 2) << log.text();

  // Touching the file (attributes and times only) reloads it.
  SetMtime(path_, 10);
  ASSERT_TRUE(Eventually([&] { return Count(log.text(), "Loading config") == 3; }));

  // A file that stops parsing keeps the last good record.
  save("[HTTP]\nUser = fourth\nbad line\n");
  SetMtime(path_, 20);
  ASSERT_TRUE(Eventually([&] { return Count(log.text(), "error reading config file: ") >= 1; }));
  EXPECT_EQ(Config().HTTP.User, "third");

  watcher.request_stop();
  watcher.join();
  EXPECT_TRUE(watch_err.ok()) << watch_err.Message();
}

// Saves that give the name a new file: every one is followed, again and again (a watch
// on the file itself lost them all after the first).
TEST_F(ConfigReaderTest, WatcherFollowsRenamesAndRecreation) {
  WriteFile(path_, "[HTTP]\nUser = u\nPassword = p0\n");
  ASSERT_TRUE(ConfigReader(path_).ok());
  std::atomic<bool> watching = false;
  std::jthread watcher(
      [&](std::stop_token st) { (void)ConfigWatcher(st, path_, [&] { watching = true; }); });
  ASSERT_TRUE(Eventually([&] { return watching.load(); }));

  const std::string tmp = path_ + ".tmp";
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> saves = {
      {"rename",
       [&](const std::string& text) {
         WriteFile(tmp, text);
         fs::rename(tmp, path_);
       }},
      {"delete and create",
       [&](const std::string& text) {
         fs::remove(path_);
         WriteFile(path_, text);
       }},
      // An older time stamp than the version it replaces (cp -p of a backup).
      {"rename with an old time",
       [&](const std::string& text) {
         WriteFile(tmp, text);
         SetMtime(tmp, -3600);
         fs::rename(tmp, path_);
       }},
  };
  int n = 0;
  for (const auto& [how, save] : saves) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(how + " " + std::to_string(round));
      const std::string password = "p" + std::to_string(++n);
      save("[HTTP]\nUser = u\nPassword = " + password + "\n");
      ASSERT_TRUE(Eventually([&] { return Config().HTTP.Password == password; }));
    }
  }
}

TEST_F(ConfigReaderTest, WatcherOnMissingDirectoryFails) {
  std::stop_source src;
  base::Error err = ConfigWatcher(src.get_token(), (dir_.path() / "nodir" / "w.conf").string());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace appconfig
