// The configuration record that mirrors the configuration file, and the one
// process-wide instance of it, published whole (a base::Snapshot: a new record replaces
// the old one, which lives on until its last reader lets go).
//
// The process entry reads the file once with ConfigReader before the services start,
// then runs ConfigWatcher, which re-reads it when it changes; that is the only writer
// afterwards. The process entry hands the snapshot (Published()) to the HTTP interface,
// the one reader that reads the record again on every use (its HTTP keys, per request);
// everything else reads it once at start-up and is handed what it needs.
//
// The file uses Git's configuration syntax (see parse.cc): [Section] lines, key = value
// lines, # and ; comments, double quotes with \" \\ \n \t escapes, names matched without
// regard to case. An unknown section or key, or a value of the wrong type, fails the
// whole read.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/snapshot.h"

namespace appconfig {

// The words of [DNS] ECSScope.
inline constexpr std::string_view kECSScopeLegacy = "legacy";
inline constexpr std::string_view kECSScopeNetwork = "network";
// The words of [Health] Unknown and AllDown.
inline constexpr std::string_view kUnknownDown = "down";
inline constexpr std::string_view kUnknownUp = "up";
inline constexpr std::string_view kAllDownNoData = "nodata";
inline constexpr std::string_view kAllDownAll = "all";
inline constexpr std::string_view kAllDownServFail = "servfail";
// The largest [QueryLog] and [AvroLog] SampleRate.
inline constexpr int64_t kMaxSampleRate = 1'000'000'000;
// The largest [Targeting] MaxEntries: the map numbers its names in 24 bits.
inline constexpr int64_t kMaxNetsEntries = 16'000'000;
// The largest [Health] DegradedTTL: the largest TTL a record may carry (RFC 2181).
inline constexpr int64_t kMaxDegradedTTL = 0x7FFFFFFF;

struct AppConfig {
  struct {
    bool PublicDebugQueries = false;
    bool DetailedMetrics = false;
    // The scope prefix of client-subnet answers: kECSScopeLegacy (every answer /16 or
    // the database's netmask when wider) or kECSScopeNetwork (what the answer depends
    // on: 0 for an answer the same for every client, else the database networks of
    // the lookups made for it). Read once at start-up.
    std::string ECSScope = std::string(kECSScopeLegacy);
    // A UDP query of type ANY gets one RRset of the name instead of every one (over TCP
    // ANY keeps its full answer). Read once at start-up.
    bool MinimalANY = false;
  } DNS;
  struct {
    std::string Directory;
  } GeoIP;
  struct {
    std::string User;
    std::string Password;
  } HTTP;
  struct {
    std::string Path;
    int64_t MaxSize = 0;  // megabytes
    int64_t Keep = 0;
    int64_t SampleRate = 1;  // one entry in N queries, 1 to kMaxSampleRate
  } QueryLog;
  struct {
    std::string Path;
    int64_t MaxSize = 0;     // bytes
    std::string MaxTime;     // duration text
    int64_t SampleRate = 1;  // one entry in N queries, 1 to kMaxSampleRate
  } AvroLog;
  struct {
    std::string Directory;
    // The fail-safe, read once at start-up. MaxAge: duration text ("90s", "5m"); a
    // status file whose statuses are older is stale; empty or 0: never.
    std::string MaxAge;
    // What unknown and stale services mean to the health filter: kUnknownDown or
    // kUnknownUp.
    std::string Unknown = std::string(kUnknownDown);
    // What to answer when the health checks leave a name without records:
    // kAllDownNoData, kAllDownAll or kAllDownServFail.
    std::string AllDown = std::string(kAllDownNoData);
    // The TTL cap, in seconds, of such answers' records (all) and SOA (nodata); 0: none.
    int64_t DegradedTTL = 0;
    // Operator overrides of health (a JSON list of rules, health/overrides.h), read every
    // second; empty: none. Read once at start-up.
    std::string OverrideFile;
  } Health;
  // An instance in an anycast fleet: what GET /ready answers, and how it stops. Read once
  // at start-up.
  struct {
    // While this file exists (looked at every second) the instance is draining: /ready
    // says so, answers are unchanged. Empty: no drain file.
    std::string DrainFile;
    // Duration text ("15s"): on SIGTERM the instance drains at once and keeps answering
    // this long before it stops; empty or 0: it stops at once.
    std::string ShutdownDelay;
    // /ready also needs at least one fresh health file.
    bool ReadyNeedsHealth = false;
  } Fleet;
  struct {
    int64_t MaxLabels = 0;  // labels per zone file; 0 or below: no limit
  } Zones;
  // The nets map of the targeting word "net". Read once at start-up; the file itself is
  // watched and read again when it changes.
  struct {
    std::string NetsFile;            // one "CIDR NAME" per line; empty: no map
    int64_t MaxEntries = 2'000'000;  // a file with more entries is refused whole;
                                     // 1 to kMaxNetsEntries
  } Targeting;
  // Response rate limiting of UDP replies; off while ResponsesPerSecond is 0. Read once at
  // start-up. CheckConfig holds every value to the range it names.
  struct {
    int64_t ResponsesPerSecond = 0;  // per bucket (source network and reply); 0: off
    int64_t ErrorsPerSecond = -1;    // error replies; -1 (unset): as ResponsesPerSecond;
                                     // 0: errors are not limited
    int64_t Window = 15;             // seconds of debt a bucket may run up, 1 to 3600
    int64_t Slip = 2;                // every Slip-th limited reply goes out empty with TC
                                     // (1: all of them; 0: none, all dropped), 0 to 10
    int64_t IPv4Prefix = 24;         // bits of a source address that make its network
    int64_t IPv6Prefix = 56;
    std::string Exempt;         // networks never limited, CIDR, blanks or commas
    bool LogOnly = false;       // count and log what would be limited, limit nothing
    int64_t TableSize = 65536;  // buckets (8 bytes each), 64 to 16777216
  } RRL;
  struct {
    std::string Token;
  } Nodeping;
  struct {
    std::string Username, Password, AccountEmail, AppKey, StateMap;
  } Pingdom;
};

// The process-wide record in force, as a snapshot to hand to the readers that read it
// again and again (Current() per use: no copy and no lock shared with other readers).
base::Snapshot<AppConfig>& Published();
// A copy of the record in force.
AppConfig Config();
// Every section and key the configuration file may hold, as the reader names them.
std::vector<std::pair<std::string_view, std::string_view>> KnownKeys();
// Publishes `cfg` as the record in force.
void SetConfig(AppConfig cfg);

// A network of the configuration ([RRL] Exempt): the first `bits` bits of `address`
// (4 bytes for IPv4, 16 for IPv6), the rest zero.
struct Network {
  bool v4 = false;
  uint8_t address[16] = {};
  int bits = 0;
};
// Parses networks in CIDR form ("192.0.2.0/24", "2001:db8::/32"; an address alone is a
// network of its full length) separated by blanks or commas. Host bits set below the
// prefix are an error, as is a prefix longer than the address.
base::Result<std::vector<Network>> ParseNetworks(std::string_view text);

// Parses configuration file text into a fresh record; `name` (the file's path) starts
// the position in error messages ("dns/waypost.conf:3:1: unknown key ..."). A record
// that CheckConfig refuses is an error too.
base::Result<AppConfig> ParseConfig(std::string_view data, std::string_view name);

// The settings that parse but must not be used: HTTP.Password without HTTP.User (the
// interface would be open while its owner thinks it closed), and HTTP.User with an
// empty password (anyone who knows the name gets in); an [RRL] value outside its range,
// or an Exempt list that does not parse; a Health.DegradedTTL below 0 or above
// kMaxDegradedTTL; a Targeting.MaxEntries below 1 or above kMaxNetsEntries.
base::Error CheckConfig(const AppConfig& cfg, std::string_view name);

// Reads the file at `path` into the process-wide record when it differs from the last
// read in modification or change time, size or inode (always on the first call). A
// missing file ("Failed to find config file"), one that is not a regular file, or one
// that does not parse or is refused by CheckConfig ("Failed to parse config data") is
// logged and returned, and the record in force stays as it was. A change of the HTTP
// credentials is logged (the user name, never the password). Safe to call from
// several threads.
// With `missing_ok`, a file that does not exist in a directory that does is no error:
// "No configuration file PATH: every setting takes its default" is logged and the
// record in force stays (ConfigWatcher reads the file once it appears).
base::Error ConfigReader(const std::string& path, bool missing_ok = false);

// Watches the directory of `path` for the file's name and calls ConfigReader 200 ms
// after a write, close after writing, attribute change, rename in or creation under
// that name, until `stop` is requested; so a save by rename or by delete and re-create
// is followed like a save in place. Besides, the file's status is looked at every
// second (a symbolic link whose target changed, a directory that was replaced).
// Returns an error only when the watch cannot be set up; later errors are logged and
// watching goes on. `on_watching`, when given, is called once the watch is in place.
base::Error ConfigWatcher(std::stop_token stop, const std::string& path,
                          const std::function<void()>& on_watching = nullptr);

// For tests: forget the moment of the last read, so that the next read happens.
void ResetConfigReaderForTest();

}  // namespace appconfig
