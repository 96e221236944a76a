/*
 * Turns the command line into an Options record and works out where the configuration file lies.
 * ParseCommandLine has RegisterOptions bind each flag to a field, parses the arguments into those
 * fields, then lets CheckCombinations refuse flags that don't fit together; an error from either
 * step ends the process. ConfigFilePath later reads the finished record and tidies the joined path
 * with CleanPath, which works on the text alone.
 */
#include "app/options.h"

#include <cstdio>
#include <cstdlib>

namespace app {

// The defaults of -format, -type and -resolver are repeated as literals in CheckCombinations;
// changing one only here would make a plain run end with status 2.
void RegisterOptions(FlagSet& f, Options& o) {
  f.String(&o.config, "config", "./dns/", "directory of zone files");
  f.String(&o.configfile, "configfile", "waypost.conf",
           "filename of config file (in 'config' directory)");
  f.Bool(&o.checkconfig, "checkconfig", false, "check configuration and exit");
  f.String(&o.identifier, "identifier", "", "identifier (hostname, pop name or similar)");
  f.String(&o.interface, "interface", "*", "set the listener address");
  f.String(&o.port, "port", "53", "default port number");
  f.String(&o.http, "http", ":8053", "http listen address (:8053)");
  f.Bool(&o.log, "log", false, "be more verbose");
  f.Int(&o.cpus, "cpus", 0, "Set the maximum number of CPUs to use");
  f.String(&o.logfile, "logfile", "", "log to file");
  f.String(&o.crashlog, "crashlog", "",
           "also write fatal errors and panics to this file (appended)");
  f.Bool(&o.version, "version", false, "Show Waypost version");
  f.String(&o.cpuprofile, "cpuprofile", "", "write cpu profile to file");
  f.String(&o.memprofile, "memprofile", "", "write memory profile to this file");
  f.Bool(&o.coverage, "coverage", false,
         "with -checkconfig: which label answers each continent, country and region; "
         "warn about clients left without an answer");
  f.String(&o.zone, "zone", "", "with -coverage: check only this zone");
  f.String(&o.format, "format", "text", "with -coverage: output format, text or json");
  f.Bool(&o.strict, "strict", false, "with -coverage: exit with status 3 when there are warnings");
  f.Bool(&o.explain, "explain", false,
         "explain the answer to one question as JSON (-name, -type, -client, -resolver, -seed) "
         "and exit");
  f.String(&o.name, "name", "", "with -explain: the question name");
  f.String(&o.type, "type", "A", "with -explain: the question type");
  f.String(&o.client, "client", "",
           "with -explain: the client subnet the question carries, ADDR[/LEN] (none: no "
           "client-subnet option)");
  f.String(&o.resolver, "resolver", "127.0.0.1",
           "with -explain: the address the question comes from");
  f.String(&o.seed, "seed", "", "with -explain: seed of the weighted draw (repeatable answers)");
}

// Judges values, not whether a flag was given: without -explain, "-type A" passes because it
// equals the default, while "-type MX" is refused. The first conflict found is the one returned.
base::Error CheckCombinations(const Options& o) {
  if (o.coverage && !o.checkconfig) return base::Error::New("-coverage needs -checkconfig");
  if (!o.coverage) {
    if (!o.zone.empty()) return base::Error::New("-zone needs -coverage");
    if (o.strict) return base::Error::New("-strict needs -coverage");
    if (o.format != "text") return base::Error::New("-format needs -coverage");
  }
  if (o.explain) {
    if (o.checkconfig) return base::Error::New("-explain goes without -checkconfig");
    if (o.name.empty()) return base::Error::New("-explain needs -name");
  } else if (!o.name.empty() || o.type != "A" || !o.client.empty() || o.resolver != "127.0.0.1" ||
             !o.seed.empty()) {
    return base::Error::New("-name, -type, -client, -resolver and -seed need -explain");
  }
  // Only reached with a value other than "text" when -coverage is set, since the check above has
  // refused the rest.
  if (o.format != "text" && o.format != "json") {
    return base::Errorf("invalid value \"{}\" for flag -format: text or json", o.format);
  }
  return {};
}

Options ParseCommandLine(int argc, char** argv) {
  Options o;
  FlagSet flags(argc > 0 ? argv[0] : "waypost");
  RegisterOptions(flags, o);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool help = false;
  base::Error err = flags.Parse(args, help);
  // Recorded separately because the field holds "waypost.conf" both by default and when the user
  // typed that name.
  o.configfile_given = flags.Given("configfile");
  if (!err) err = CheckCombinations(o);
  if (err) {
    // A help request also arrives as an error, so it shares this exit but prints no message and
    // ends with status 0.
    if (!help) std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::fputs(flags.Usage().c_str(), stderr);
    std::exit(help ? 0 : 2);
  }
  return o;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes the end of the path, where the last part is empty and gets skipped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With none left to remove, a relative path keeps it
      // ("a/../../b" gives "../b") and a rooted one drops it ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  // A relative path whose parts cancel out, such as "a/..", becomes ".".
  if (out.empty()) return ".";
  return out;
}

std::string ConfigFilePath(const Options& o) {
  if (!o.configfile.empty() && o.configfile.front() == '/') return o.configfile;
  return CleanPath(o.config + "/" + o.configfile);
}

}  // namespace app
