// The program's version text and build-information metric.
//
// What the build recorded about itself (BuildInputs, generated at build time from the
// build command's settings and the git checkout) is turned, once while the process
// starts, into the resolved version, build time, revision and the version text that
// the -version option, the start-up line, /version, the query log and the diagnostic
// answers show. Every function here is safe to call from any thread.
//
// The computation is split into pure functions of the build inputs so that it can be
// checked against any set of inputs; Version() and RegisterMetric() use the inputs of
// this build.
#pragma once

#include <prometheus/registry.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace version {

// What the build recorded.
struct BuildInputs {
  std::string Version;        // release version set by the build ("3.4.2-pre68")
  std::string BuildTime;      // Unix seconds or RFC 3339 text; may be empty
  std::string GitVersion;     // revision text set by the build command; may be empty
  std::string ModuleVersion;  // "(devel)" for a local build, possibly ending in "+dirty"
  // Version-control settings in the order recorded: "vcs.time", "vcs.revision",
  // "vcs.modified". A setting with an empty value counts as not recorded.
  std::vector<std::pair<std::string, std::string>> Settings;
  std::string Toolchain;  // compiler name and version, "gcc 12.2.0"
};

// What the process keeps.
struct BuildInfo {
  std::string ResolvedVersion;
  std::string BuildTime;  // RFC 3339 text or empty
  std::string GitVersion;
  std::string Revision;
  std::string ShortRevision;  // first seven characters of Revision
  bool Modified = false;
  std::string Toolchain;
  std::string Text;  // the version text
};

// The inputs of this build (defined in the generated build_inputs_gen.cc).
const BuildInputs& RecordedBuildInputs();

// The compiler that builds this file, as "gcc 12.2.0" or "clang 14.0.6".
std::string ToolchainVersion();

// A semantic version (SemVer 2.0.0) with a leading "v"; the shorthands "v1" and "v1.2"
// also count.
bool IsValidSemver(std::string_view v);

// An empty text stays empty; a decimal integer is Unix seconds, rewritten as an RFC 3339
// time in UTC ("1700000000" -> "2023-11-14T22:13:20Z"); anything else stays unchanged.
std::string parseBuildTime(std::string_view text);

// The release version, else the module version less "+dirty" ("dev-snapshot" when that
// is empty or "(devel)"); prefixed with "v" when that makes a valid semantic version.
std::string resolveVersion(std::string_view release, std::string_view module);

// Runs the start-up steps over `in`. `non_semver` is called with the resolved version
// when it is neither a valid semantic version nor "dev-snapshot".
BuildInfo ComputeBuildInfo(const BuildInputs& in,
                           const std::function<void(const std::string&)>& non_semver);

// "v3.4.2-pre68/0123abc-M (2026-12-12T08:36:12Z, gcc 12.2.0)": the resolved version,
// "/" and the short git version when there is one ("-M" when the checkout had changes),
// then in parentheses the build time (when known) and the toolchain, joined with ", ".
std::string VersionText(const BuildInfo& info);

// This build's information, computed once during process start-up (a non-semantic
// version is reported then with a "non-semver version" line).
const BuildInfo& Info();
// This build's version text (cached).
const std::string& Version();

// Registers the gauge vector prefix + "_build_info" ("-" in the prefix becomes "_";
// "build_info" for an empty prefix) with `reg` and sets its one child to 1. A failed
// registration is fatal.
void RegisterMetric(std::string_view prefix, prometheus::Registry& reg);
void RegisterMetric(std::string_view prefix, prometheus::Registry& reg, const BuildInfo& info);

}  // namespace version
