/*
 * Works out what the program says about its own build: a resolved version, build time, revision
 * and display text. ComputeBuildInfo takes the recorded inputs, passes them through parseBuildTime
 * and resolveVersion, lets version-control settings fill in or replace fields, and has VersionText
 * join the result. Info keeps one such result for the life of the process, and Version and the
 * shorter RegisterMetric read from it. The semantic-version check is a small parser whose helpers
 * each consume the front of a shared string_view.
 */
#include "version/version.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "applog/log.h"
#include "metrics/registry.h"

namespace version {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric field: "0" or digits without a leading zero. Advances `v` past it.
bool ParseNumber(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && IsDigit(v[n])) ++n;
  // On failure `v` is left as it was; "0" passes, "01" does not.
  if (n == 0 || (n > 1 && v[0] == '0')) return false;
  v.remove_prefix(n);
  return true;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-] up to `stop` or the end.
// Pre-release identifiers that are all digits may not have leading zeros.
bool ParseIdentifiers(std::string_view& v, bool prerelease) {
  while (true) {
    size_t n = 0;
    bool numeric = true;
    while (n < v.size() && IsIdentChar(v[n])) {
      if (!IsDigit(v[n])) numeric = false;
      ++n;
    }
    if (n == 0) return false;
    // `v` still starts at this identifier, so v[0] is its first character: "rc.01" is refused,
    // "rc.01a" is not.
    if (prerelease && numeric && n > 1 && v[0] == '0') return false;
    v.remove_prefix(n);
    if (v.empty() || v[0] != '.') return true;
    // After a dot another identifier must follow; for "rc." the next round finds n == 0 and fails.
    v.remove_prefix(1);
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 19675
  // becomes 739143: era 5, day 8658 of the era, year 23 of it, day 258 of that year, which ends as
  // 2023-11-14.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: -1 belongs
  // to era -1, and `doe` stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March (0) to February (11); five of them in a row from March make 153
  // days.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year but belong to the next calendar year.
  if (m <= 2) ++y;
}

std::string FormatYear(int64_t y) {
  // The sign is written apart because the width would count it: -5 gives "-0005", not "-005".
  if (y < 0) return fmt::format("-{:04d}", -y);
  return fmt::format("{:04d}", y);
}

}  // namespace

std::string ToolchainVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ too, so it has to be tested before gcc.
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown compiler";
#endif
}

bool IsValidSemver(std::string_view v) {
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  if (!ParseNumber(v)) return false;
  if (v.empty()) return true;  // v1
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!ParseNumber(v)) return false;
  if (v.empty()) return true;  // v1.2
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!ParseNumber(v)) return false;
  // Suffixes are reached only after three numbers, so "v1-rc" has already failed for want of a
  // dot. The pre-release part comes before the build part, as its identifiers can't contain "+".
  if (!v.empty() && v[0] == '-') {
    v.remove_prefix(1);
    if (!ParseIdentifiers(v, true)) return false;
  }
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!ParseIdentifiers(v, false)) return false;
  }
  return v.empty();
}

std::string parseBuildTime(std::string_view text) {
  if (text.empty()) return "";
  // Unix seconds: an optional sign, then decimal digits only.
  std::string_view num = text;
  if (num[0] == '+') num.remove_prefix(1);
  // std::from_chars takes "-" but not "+", so the plus was removed above; this keeps "+-5" from
  // being read as -5.
  if (num.empty() || num[0] == '+' || (num[0] == '-' && text[0] == '+')) return std::string(text);
  int64_t secs = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), secs);
  // Overflow or leftover characters mean the text is no Unix time. "2023-11-14T22:13:20Z" stops
  // after 2023 and is returned unchanged.
  if (ec != std::errc() || end != num.data() + num.size()) return std::string(text);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Times before 1970 leave a negative remainder: -1 becomes day -1 with 86399 seconds,
  // 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", FormatYear(y), m, d, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

std::string resolveVersion(std::string_view release, std::string_view module) {
  std::string v;
  if (!release.empty()) {
    v = release;
  } else {
    constexpr std::string_view kDirty = "+dirty";
    if (module.size() >= kDirty.size() && module.substr(module.size() - kDirty.size()) == kDirty)
      module.remove_suffix(kDirty.size());
    v = (module.empty() || module == "(devel)") ? "dev-snapshot" : std::string(module);
  }
  // `v` is never empty here, so v[0] is valid. "3.4.2-pre68" gains a "v"; a text like "nightly"
  // stays bare, since "vnightly" is no semantic version.
  if (v[0] == 'v') return v;
  if (IsValidSemver("v" + v)) return "v" + v;
  return v;
}

BuildInfo ComputeBuildInfo(const BuildInputs& in,
                           const std::function<void(const std::string&)>& non_semver) {
  BuildInfo info;
  info.Toolchain = in.Toolchain;
  info.BuildTime = parseBuildTime(in.BuildTime);
  info.GitVersion = in.GitVersion;
  info.Revision = in.GitVersion;
  info.ResolvedVersion = resolveVersion(in.Version, in.ModuleVersion);
  if (!IsValidSemver(info.ResolvedVersion) && info.ResolvedVersion != "dev-snapshot" &&
      non_semver) {
    non_semver(info.ResolvedVersion);
  }
  for (const auto& [key, value] : in.Settings) {
    if (value.empty()) continue;  // not recorded
    if (key == "vcs.time") {
      // The build command's own time wins over the recorded one, whereas a recorded revision below
      // replaces the build command's.
      if (info.BuildTime.empty()) info.BuildTime = parseBuildTime(value);
    } else if (key == "vcs.modified") {
      if (value == "true") info.Modified = true;
    } else if (key == "vcs.revision") {
      info.Revision = value;
      info.GitVersion = value;
    }
  }
  // Taken after the loop because a setting may have replaced Revision; a shorter or empty revision
  // is kept whole. Text comes last since it is made from the other fields.
  info.ShortRevision = info.Revision.substr(0, 7);
  info.Text = VersionText(info);
  return info;
}

std::string VersionText(const BuildInfo& info) {
  std::string first = info.ResolvedVersion;
  if (!info.GitVersion.empty()) {
    first.append("/").append(info.GitVersion, 0, 7);
    // The mark belongs to the revision, so without a git version a modified checkout is not shown.
    if (info.Modified) first += "-M";
  }
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for
  // `"literal" + std::string&&`.
  first.append(" (");
  if (!info.BuildTime.empty()) first.append(info.BuildTime).append(", ");
  first.append(info.Toolchain).append(")");
  return first;
}

const BuildInfo& Info() {
  // A function-local static is initialised once even with concurrent callers, so the report of a
  // non-semantic version is logged at most once per process.
  static const BuildInfo info = ComputeBuildInfo(RecordedBuildInputs(), [](const std::string& v) {
    applog::StructuredInfo("non-semver version", {{"version", v}});
  });
  return info;
}

const std::string& Version() { return Info().Text; }

void RegisterMetric(std::string_view prefix, prometheus::Registry& reg) {
  RegisterMetric(prefix, reg, Info());
}

void RegisterMetric(std::string_view prefix, prometheus::Registry& reg, const BuildInfo& info) {
  std::string name = "build_info";
  if (!prefix.empty()) {
    std::string p(prefix);
    // Prometheus metric names may not contain "-": the prefix "my-app" gives "my_app_build_info".
    for (char& c : p)
      if (c == '-') c = '_';
    name = p + "_" + name;
  }
  auto& family = metrics::BuildGaugeFamily(
      reg, name, "Build information including version, build time, and git revision");
  // The facts are carried by the labels and the value is just a constant 1. The slash in the
  // version label stays even when the short revision is empty.
  family
      .Add({{"version", info.ResolvedVersion + "/" + info.ShortRevision},
            {"buildtime", info.BuildTime},
            {"gittime", info.BuildTime},
            {"git", info.Revision}})
      .Set(1);
}

namespace {
// The build information is worked out while the process starts, before main() runs.
[[maybe_unused]] const bool kComputedAtStart = (Info(), true);
}  // namespace

}  // namespace version
