// The command-line options of waypost.
#pragma once

#include <string>
#include <vector>

#include "app/flags.h"
#include "base/error.h"

namespace app {

struct Options {
  std::string config;      // -config: directory of zone files
  std::string configfile;  // -configfile
  // -configfile was given: that file must exist. Without it a missing waypost.conf means
  // every setting takes its default.
  bool configfile_given = false;
  bool checkconfig = false;
  std::string identifier;
  std::string interface;  // -interface
  std::string port;
  std::string http;
  bool log = false;
  int cpus = 0;
  std::string logfile;
  std::string crashlog;
  bool version = false;
  std::string cpuprofile;
  std::string memprofile;
  // The coverage report of -checkconfig.
  bool coverage = false;
  std::string zone;    // -zone: only this zone
  std::string format;  // -format: "text" or "json"
  bool strict = false;
  // -explain: why a client gets its answer for -name (-type, -client, -resolver, -seed).
  bool explain = false;
  std::string name;
  std::string type;
  std::string client;
  std::string resolver;
  std::string seed;
};

// Registers every option of `o` (with its default and help text) in `flags`.
void RegisterOptions(FlagSet& flags, Options& o);

// Options that only mean something together: -coverage needs -checkconfig; -zone, -format
// and -strict need -coverage; -format is "text" or "json"; -explain needs -name and goes
// without -checkconfig; -name, -type, -client, -resolver and -seed need -explain.
base::Error CheckCombinations(const Options& o);

// Parses the command line. A bad option or value prints the problem and the usage to
// standard error and ends the process with status 2; -h/-help prints the usage and
// ends it with status 0.
Options ParseCommandLine(int argc, char** argv);

// The configuration file's path: -configfile when it begins with "/", else -config and
// -configfile joined and cleaned ("./dns/" + "waypost.conf" gives "dns/waypost.conf").
std::string ConfigFilePath(const Options& o);

// The path cleaned lexically: duplicate separators, "." and ".." elements removed.
std::string CleanPath(std::string_view path);

}  // namespace app
