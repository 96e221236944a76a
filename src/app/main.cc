// Process entry: command line, wiring of the services, lifecycle.
//
// main() runs the start-up stages in order, one function per stage (each comment names
// its stage), then waits for the task group.
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/crash_output.h"
#include "app/interfaces.h"
#include "app/options.h"
#include "app/profiling.h"
#include "app/task_group.h"
#include "appconfig/config.h"
#include "applog/log.h"
#include "base/strings.h"
#include "base/text_forms.h"
#include "coverage/report.h"
#include "fleet/fleet.h"
#include "health/health.h"
#include "health/statuses.h"
#include "http/http.h"
#include "monitor/server_info.h"
#include "querylog/duration.h"
#include "querylog/from_config.h"
#include "server/explain.h"
#include "server/listener.h"
#include "server/serve.h"
#include "server/server.h"
#include "status/status.h"
#include "targeting/geo/location.h"
#include "targeting/geoip2/find_db.h"
#include "targeting/geoip2/geoip2.h"
#include "targeting/nets.h"
#include "version/version.h"
#include "zones/directory.h"
#include "zones/registration.h"

namespace {

// After the service context ends, the process must be gone within this time.
constexpr auto kShutdownStallGuard = std::chrono::seconds(5);

std::string versionText() { return version::Version(); }

// A random (version 4) UUID in its 36-character lower-case form.
std::string newUUID() {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof(out),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// The instance identity, filled before the command line is parsed.
void initServerInfo(monitor::ServerInfo& info) {
  info.Started = std::chrono::system_clock::now();
  info.Version = versionText();
  info.UUID = newUUID();
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) info.Hostname = host;
}

// Logging: -log switches the verbose log on; -logfile directs the process log to a file.
void setupLogging(const app::Options& o) {
  if (o.log) applog::SetVerbose();
  if (!o.logfile.empty()) applog::FileOpen(o.logfile);
}

// Identity: -identifier "id,group,group".
void applyIdentifier(const app::Options& o, monitor::ServerInfo& info) {
  if (o.identifier.empty()) return;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t comma = o.identifier.find(',', start);
    std::string part =
        o.identifier.substr(start, comma == std::string::npos ? comma : comma - start);
    if (first) {
      info.ID = part;
      first = false;
    } else {
      info.Groups.push_back(part);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Configuration: the file, read into the process-wide record (at start-up, for
// -checkconfig and -explain). Every setting is optional: without -configfile, a missing
// waypost.conf gives the defaults (logged once); a file named by -configfile must exist.
base::Result<appconfig::AppConfig> readConfig(const std::string& path, const app::Options& o) {
  if (auto err = appconfig::ConfigReader(path, /*missing_ok=*/!o.configfile_given)) return err;
  return appconfig::Config();
}

// -checkconfig -coverage: the coverage report of the zones read from files (or of the one
// -zone names) on standard output; status 3 with -strict when it warns.
int reportCoverage(const app::Options& o, const appconfig::AppConfig& cfg,
                   const zones::ZoneDirectory& directory, std::vector<std::string> net_names) {
  std::string only = base::AsciiLower(o.zone);
  if (!only.empty() && only.back() == '.') only.pop_back();
  if (!only.empty() && !directory.Files().contains(only)) {
    LOGF("Errors reading zones: no zone file for '{}' in {}", o.zone, o.config);
    return 2;
  }
  const coverage::Options options{cfg.Health.Directory, std::move(net_names)};
  coverage::ReportWriter report(
      std::cout, o.format == "json" ? coverage::Format::kJSON : coverage::Format::kText);
  for (const auto& [name, zone] : directory.Zones()) {
    // The built-in diagnostic zone has no file and nothing to cover.
    if (!directory.Files().contains(name) || (!only.empty() && name != only)) continue;
    report.WriteZone(name, *zone, options);
  }
  report.Finish();
  return o.strict && report.warnings() > 0 ? 3 : 0;
}

// The zone directory's limits from the configuration (read once, at start-up), and the
// geo provider zones are read with (none: no databases).
zones::DirectoryOptions zoneOptions(const appconfig::AppConfig& cfg,
                                    std::shared_ptr<geo::Provider> geo = nullptr) {
  zones::DirectoryOptions options;
  if (cfg.Zones.MaxLabels > 0) options.max_labels = static_cast<size_t>(cfg.Zones.MaxLabels);
  options.geo = std::move(geo);
  return options;
}

std::shared_ptr<geoip2::GeoIP2> setupGeoProvider(const appconfig::AppConfig& cfg);
std::shared_ptr<targeting::Nets> setupNets(const appconfig::AppConfig& cfg);

// [Health] MaxAge: how old a status file's statuses may grow; 0 (or unset): for ever.
base::Result<std::chrono::nanoseconds> healthMaxAge(const appconfig::AppConfig& cfg) {
  if (cfg.Health.MaxAge.empty()) return std::chrono::nanoseconds(0);
  auto age = querylog::ParseDuration(cfg.Health.MaxAge);
  if (!age.ok()) return base::Errorf("Health.MaxAge: {}", age.error());
  if (age->count() < 0) {
    return base::Errorf("Health.MaxAge: {} is negative", base::Quote(cfg.Health.MaxAge));
  }
  return *age;
}

// [Fleet] ShutdownDelay: how long a SIGTERM keeps the instance answering while it drains;
// 0 (or unset): it stops at once.
base::Result<std::chrono::nanoseconds> shutdownDelay(const appconfig::AppConfig& cfg) {
  if (cfg.Fleet.ShutdownDelay.empty()) return std::chrono::nanoseconds(0);
  auto delay = querylog::ParseDuration(cfg.Fleet.ShutdownDelay);
  if (!delay.ok()) return base::Errorf("Fleet.ShutdownDelay: {}", delay.error());
  if (delay->count() < 0) {
    return base::Errorf("Fleet.ShutdownDelay: {} is negative",
                        base::Quote(cfg.Fleet.ShutdownDelay));
  }
  return *delay;
}

// Check only (-checkconfig): the configuration file and every check start-up makes of it,
// with the same messages (the geo databases, which the zones' checks need, and the
// query log's settings and path), then one pass over the zone files that registers
// nothing.
int checkConfig(const std::string& config_path, const app::Options& o) {
  auto cfg = readConfig(config_path, o);
  if (!cfg.ok()) {
    LOGF("Errors reading config {}", cfg.error());
    return 2;
  }
  // The zones are checked against the databases, as the server reads them.
  std::shared_ptr<geoip2::GeoIP2> geo = setupGeoProvider(*cfg);
  std::vector<std::string> net_names;
  if (!cfg->Targeting.NetsFile.empty()) {
    auto nets = targeting::NetsMap::ReadFile(cfg->Targeting.NetsFile, cfg->Targeting.MaxEntries);
    if (!nets.ok()) {
      LOGF("Errors reading nets file {}", nets.error());
      return 2;
    }
    net_names = nets->Names();
  }
  if (auto age = healthMaxAge(*cfg); !age.ok()) {
    LOGF("Errors reading config {}", age.error());
    return 2;
  }
  if (auto delay = shutdownDelay(*cfg); !delay.ok()) {
    LOGF("Errors reading config {}", delay.error());
    return 2;
  }
  if (base::Error err = querylog::CheckFromConfig(*cfg)) {
    LOGF("Could not start avro query logger: {}", err);
    return 2;
  }
  zones::NilReg nil;
  auto zones = zones::NewZoneDirectory(o.config, nil, nullptr, zoneOptions(*cfg, geo));
  if (zones.err) {
    LOGF("Errors reading zones {}", zones.err);
    return 2;
  }
  if (o.coverage) return reportCoverage(o, *cfg, *zones.directory, std::move(net_names));
  return 0;
}

// The health statuses: the registry the directory reader fills, and the table through
// which the zones read them by handle.
struct healthStatuses {
  health::StatusRegistry registry;
  std::shared_ptr<health::StatusTable> table = std::make_shared<health::StatusTable>(registry);
  // [Health] OverrideFile; null when none is configured.
  std::unique_ptr<health::OverrideFile> overrides;

  // Judges the statuses by [Health] Unknown from now on, with the override file's rules
  // (read once here) on top.
  void UseSettings(const appconfig::AppConfig& cfg) {
    table = std::make_shared<health::StatusTable>(
        registry, cfg.Health.Unknown == appconfig::kUnknownUp ? health::UnknownPolicy::kUp
                                                              : health::UnknownPolicy::kDown);
    if (cfg.Health.OverrideFile.empty()) return;
    overrides = std::make_unique<health::OverrideFile>(cfg.Health.OverrideFile);
    overrides->Check();
    table->SetOverrides(overrides->Rules(), std::chrono::system_clock::now());
  }
};

// Explain only (-explain): the configuration, the geo databases, one pass over the health
// directory and the zones, loaded as the server loads them and registered with a
// resolver of their own; then one question answered with its explanation (JSON) on
// standard output.
int explainCommand(const std::string& config_path, const app::Options& o) {
  auto req = server::ParseExplainRequest(o.name, o.type, o.client, o.resolver, o.seed);
  if (!req.ok()) {
    LOGF("{}", req.error());
    return 2;
  }
  // The identity a server started with the same -identifier and -interface takes (the
  // _status and _country answers name it); nothing listens.
  const std::string interface =
      o.interface == "*" ? app::HostInterfaceAddresses() : std::string(o.interface);
  if (auto addrs = app::getInterfaces(interface, o.port, monitor::Info()); !addrs.ok()) {
    LOGF("{}", addrs.error());
    return 2;
  }
  auto cfg = readConfig(config_path, o);
  if (!cfg.ok()) {
    LOGF("Errors reading config {}", cfg.error());
    return 2;
  }
  std::shared_ptr<geoip2::GeoIP2> geo = setupGeoProvider(*cfg);
  const auto max_age = healthMaxAge(*cfg);
  if (!max_age.ok()) {
    LOGF("error reading config: {}", max_age.error());
    return 2;
  }
  // One pass judged as the server's reader judges its passes: aged by MaxAge, unknown
  // and stale statuses read by Unknown.
  healthStatuses statuses;
  statuses.UseSettings(*cfg);
  if (!cfg->Health.Directory.empty()) {
    const health::Freshness freshness{*max_age, std::chrono::system_clock::now()};
    if (base::Error err =
            health::reloadDirectory(statuses.registry, cfg->Health.Directory, {}, freshness)) {
      LOGF("loading health data: {}", err);
    }
    statuses.table->Refresh();
  }
  server::ServeMux mux;
  auto resolver = server::NewResolver(*cfg, monitor::Info(), mux);
  resolver->SetGeoProvider(geo);
  resolver->SetNets(setupNets(*cfg));
  auto zones = zones::NewZoneDirectory(o.config, *resolver, statuses.table, zoneOptions(*cfg, geo));
  if (zones.err) {
    LOGF("Errors reading zones {}", zones.err);
    return 2;
  }
  std::cout << server::ExplainJSON(*resolver, mux, *req) << std::flush;
  return 0;
}

// Crash output: -crashlog.
void setupCrashLog(const app::Options& o) {
  app::InstallCrashHandlers();
  if (o.crashlog.empty()) return;
  if (auto err = app::setCrashOutput(o.crashlog)) FATALF("crashlog: {}", err);
}

// Sockets, zone files and TCP connections all need descriptors; take what we may.
void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Shutdown: the watcher and its stall guard.
base::Error shutdownWatcher(std::stop_token service) {
  app::WaitForStop(service);
  LOGF("server shutting down");
  std::thread([] {
    std::this_thread::sleep_for(kShutdownStallGuard);
    FATALF("shutdown appears stalled; force exit");
  }).detach();
  return {};
}

// Fleet: the drain file, looked at every second while the service runs (once before it
// returns, so the first /ready knows), and the delayed stop of a SIGTERM ([Fleet]
// ShutdownDelay), which drains at once. A delay that does not read ends the process with
// status 2.
void setupFleet(app::TaskGroup& group, app::SignalContext& signals, const appconfig::AppConfig& cfg,
                fleet::Drain& drain) {
  const auto delay = shutdownDelay(cfg);
  if (!delay.ok()) {
    LOGF("error reading config: {}", delay.error());
    std::exit(2);
  }
  signals.SetShutdownDelay(*delay, [&drain] { drain.StartShutdown(); });
  if (cfg.Fleet.DrainFile.empty()) return;
  drain.CheckFile(cfg.Fleet.DrainFile);
  group.Spawn([path = cfg.Fleet.DrainFile, &drain](std::stop_token service) {
    fleet::DrainWatcher(service, path, drain);
    return base::Error{};
  });
}

// Listen addresses: -interface ("*": every address of the host) and -port.
std::vector<std::string> listenAddresses(app::Options& o, monitor::ServerInfo& info) {
  if (o.interface == "*") o.interface = app::HostInterfaceAddresses();
  auto addrs = app::getInterfaces(o.interface, o.port, info);
  if (!addrs.ok()) FATALF("{}\n", addrs.error());
  return *addrs;
}

// Health statuses: the table judged by [Health] Unknown, the override reader (the file every
// second, the table at each rule's expiry) and the directory reader, a pass every second
// until the service stops, that ages the files by [Health] MaxAge. A MaxAge
// that does not read ends the process with status 2, like any refused setting.
void startHealthReader(app::TaskGroup& group, const appconfig::AppConfig& cfg,
                       healthStatuses& statuses) {
  const auto max_age = healthMaxAge(cfg);
  if (!max_age.ok()) {
    LOGF("error reading config: {}", max_age.error());
    std::exit(2);
  }
  statuses.UseSettings(cfg);
  if (statuses.overrides) {
    group.Spawn([&statuses](std::stop_token service) {
      health::OverrideReader(service, *statuses.overrides, *statuses.table);
      return base::Error{};
    });
  }
  if (cfg.Health.Directory.empty()) return;
  group.Spawn([dir = cfg.Health.Directory, &statuses, age = *max_age](std::stop_token service) {
    health::DirectoryReader(
        service, dir,
        {.registry = &statuses.registry, .statuses = statuses.table.get(), .max_age = age});
    return base::Error{};
  });
}
// Configuration watcher: its failure ends the service.
void startConfigWatcher(app::TaskGroup& group, const std::string& config_path) {
  group.Spawn([config_path](std::stop_token service) {
    base::Error err = appconfig::ConfigWatcher(service, config_path);
    if (err) LOGF("config watcher error: {}", err);
    return err;
  });
}
// Geo provider: the MaxMind databases, handed to the zone directory and to the resolver
// for its targeting. A provider with some databases missing comes back with an error;
// it is used all the same. Null when there are no databases; the status page shows it
// too.
std::shared_ptr<geoip2::GeoIP2> setupGeoProvider(const appconfig::AppConfig& cfg) {
  const std::string dir = geoip2::DatabaseDirectory(cfg.GeoIP.Directory);
  if (dir.empty()) return nullptr;
  auto [provider, err] = geoip2::New(dir);
  if (err) LOGF("Configuring geo provider: {}", err);
  return provider;
}
// Nets map: [Targeting] NetsFile, read once here (a file that fails is logged and counted,
// and the server starts with an empty map: its clients fall through to geography). Null
// without a file.
std::shared_ptr<targeting::Nets> setupNets(const appconfig::AppConfig& cfg) {
  if (cfg.Targeting.NetsFile.empty()) return nullptr;
  auto nets = std::make_shared<targeting::Nets>(cfg.Targeting.NetsFile, cfg.Targeting.MaxEntries);
  (void)nets->Check();
  return nets;
}
// Nets watcher: the file looked at every second, a changed one read whole and swapped in.
void startNetsWatcher(app::TaskGroup& group, std::shared_ptr<targeting::Nets> nets) {
  if (!nets) return;
  group.Spawn([nets](std::stop_token service) {
    nets->Watch(service);
    return base::Error{};
  });
}
// Query logs: the Avro log, the JSON-lines log, or both, each with its sampling.
void setupQueryLogger(const appconfig::AppConfig& cfg, server::Resolver& resolver) {
  auto loggers = querylog::NewFromConfig(cfg);
  if (!loggers.ok()) FATALF("Could not start avro query logger: {}", loggers.error());
  resolver.SetQueryLoggers(std::move(loggers.value()));
}
// HTTP status interface: when -http names an address; it reads the configuration in
// force (the watcher publishes each new record) on every request.
void startHTTP(app::TaskGroup& group, const app::Options& o, status::Sources sources,
               const monitor::ServerInfo& info, http::Explainer explainer) {
  if (o.http.empty()) return;
  std::shared_ptr<http::HTTPServer> h =
      http::NewHTTPServer(std::move(sources), info, appconfig::Published());
  h->SetExplainer(std::move(explainer));
  group.Spawn([h, address = o.http](std::stop_token service) { return h->Run(service, address); });
}

// Zones: the zone directory registers every zone that loads, then runs its reload loop
// as a task of the group.
std::unique_ptr<zones::ZoneDirectory> setupZones(app::TaskGroup& group, const app::Options& o,
                                                 const appconfig::AppConfig& cfg,
                                                 zones::RegistrationAPI& reg,
                                                 std::shared_ptr<health::StatusTable> statuses,
                                                 std::shared_ptr<geo::Provider> geo) {
  auto zones =
      zones::NewZoneDirectory(o.config, reg, std::move(statuses), zoneOptions(cfg, std::move(geo)));
  if (zones.err) LOGF("error loading zones: {}", zones.err);
  zones::ZoneDirectory* zd = zones.directory.get();
  group.Spawn([zd](std::stop_token service) {
    zd->Run(service);
    return base::Error{};
  });
  return std::move(zones.directory);
}

// DNS: the listeners and the DNS shutdown task, which stops the listeners and then closes
// the query logger.
void startDNS(app::TaskGroup& group, server::Server& srv, server::Resolver& resolver,
              const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    group.Spawn(
        [&srv, addr](std::stop_token service) { return srv.ListenAndServe(service, addr); });
  }
  group.Spawn([&srv, &resolver](std::stop_token service) {
    app::WaitForStop(service);
    LOGF("shutting down DNS servers");
    srv.Shutdown();
    return resolver.Close();
  });
}

}  // namespace

int main(int argc, char** argv) {
  monitor::ServerInfo& info = monitor::Info();
  initServerInfo(info);
  app::Options o = app::ParseCommandLine(argc, argv);
  if (!o.memprofile.empty()) app::EnableHeapSampling();
  if (o.version) {
    std::printf("waypost %s\n", versionText().c_str());
    return 0;
  }
  setupLogging(o);
  applyIdentifier(o, info);
  const std::string config_path = app::ConfigFilePath(o);
  if (o.checkconfig) return checkConfig(config_path, o);
  if (o.explain) return explainCommand(config_path, o);
  if (o.cpus > 0) server::SetMaxWorkers(o.cpus);
  setupCrashLog(o);
  raiseFileLimit();
  LOGF("Starting waypost {}\n", versionText());

  app::SignalContext signals;
  // The signal thread may drain it at any moment until the process ends.
  static fleet::Drain drain;
  healthStatuses health_statuses;  // outlives the group: its reader task uses it
  app::TaskGroup group(signals.token());
  group.Spawn(shutdownWatcher);
  app::CpuProfile cpu_profile(o.cpuprofile);

  auto cfg = readConfig(config_path, o);
  if (!cfg.ok()) {
    LOGF("error reading config file {}: {}", config_path, cfg.error());
    std::exit(2);
  }
  startHealthReader(group, *cfg, health_statuses);
  setupFleet(group, signals, *cfg, drain);
  startConfigWatcher(group, config_path);
  std::vector<std::string> addrs = listenAddresses(o, info);
  std::shared_ptr<geoip2::GeoIP2> geo_provider = setupGeoProvider(*cfg);
  // The server routes each query to the handler the resolver registered for its zone on
  // the server's multiplexer. The shutdown task stops the listeners before the group
  // ends, so no query runs when the resolver and then the server go.
  auto srv = server::NewServer();
  auto resolver = server::NewResolver(*cfg, info, srv->mux());
  resolver->SetGeoProvider(geo_provider);
  std::shared_ptr<targeting::Nets> nets = setupNets(*cfg);
  resolver->SetNets(nets);
  startNetsWatcher(group, nets);
  setupQueryLogger(*cfg, *resolver);
  std::unique_ptr<zones::ZoneDirectory> zone_directory =
      setupZones(group, o, *cfg, *resolver, health_statuses.table, geo_provider);
  startDNS(group, *srv, *resolver, addrs);
  status::Sources status_sources(zone_directory.get());
  status_sources.geoip = geo_provider;
  status_sources.nets = nets;
  if (!cfg->Health.Directory.empty()) status_sources.health = &health_statuses.registry;
  status_sources.overrides = health_statuses.overrides.get();
  status_sources.drain = &drain;
  status_sources.heartbeats = &srv->heartbeats();
  status_sources.ready_needs_health = cfg->Fleet.ReadyNeedsHealth;
  // /explain answers from the live zones, databases and health statuses, through the
  // resolver and the multiplexer the queries use (both outlive the group's tasks).
  http::Explainer explainer = [&resolver = *resolver, &mux = srv->mux()](
                                  const http::ExplainQuery& q) -> base::Result<std::string> {
    auto req = server::ParseExplainRequest(q.name, q.type, q.client, q.resolver, q.seed);
    if (!req.ok()) return req.error();
    return server::ExplainJSON(resolver, mux, *req);
  };
  startHTTP(group, o, std::move(status_sources), info, std::move(explainer));

  if (auto err = group.Wait()) LOGF("server error: {}", err);
  app::WriteHeapProfile(o.memprofile);
  applog::FileClose();
  cpu_profile.Stop();
  return 0;
}
