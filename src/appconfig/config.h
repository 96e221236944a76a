// The configuration record that mirrors the configuration file, and the one
// process-wide instance of it (replaced whole under a reader-writer lock).
#pragma once

#include <cstdint>
#include <string>

namespace appconfig {

struct AppConfig {
  struct {
    bool PublicDebugQueries = false;
    bool DetailedMetrics = false;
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
  } QueryLog;
  struct {
    std::string Path;
    int64_t MaxSize = 0;  // bytes
    std::string MaxTime;  // duration text
  } AvroLog;
  struct {
    std::string Directory;
  } Health;
  struct {
    std::string Token;
  } Nodeping;
  struct {
    std::string Username, Password, AccountEmail, AppKey, StateMap;
  } Pingdom;

  // GeoIP.Directory when set, else the MaxMind provider's search for a directory.
  std::string GeoIPDirectory() const;
};

// A copy of the configuration record in force (taken under the read lock).
AppConfig Config();
// Replaces the record in force (under the write lock).
void SetConfig(AppConfig cfg);

}  // namespace appconfig
