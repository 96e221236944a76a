/*
 * Checks how a build's version text is put together and published. Release and module versions are
 * resolved to one name, build times are normalised, and ComputeBuildInfo joins these with the
 * revision and toolchain. RegisterMetric then exposes the result as labels of a gauge-like metric
 * with value 1. Most inputs are handed in through BuildInputs, so results do not depend on the
 * checkout; the test of Version() reads the running build and therefore matches a pattern.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "applog/log.h"
#include "metrics/registry.h"

namespace version {
namespace {

TEST(VersionTest, ResolveVersion) {
  struct Case {
    std::string release, module, want;
  };
  const std::vector<Case> cases = {
      {"3.4.2-pre68", "", "v3.4.2-pre68"},
      {"v2.0.0", "", "v2.0.0"},
      {"1.2", "", "v1.2"},
      {"1", "", "v1"},
      {"1.2.3.4", "", "1.2.3.4"},
      {"1.2.3+build.7", "", "v1.2.3+build.7"},
      {"01.2.3", "", "01.2.3"},    // leading zero: not semver
      {"1.2-pre", "", "1.2-pre"},  // shorthands take no pre-release
      {"vanilla", "", "vanilla"},  // begins with "v": taken as it is
      {"", "(devel)", "dev-snapshot"},
      {"", "(devel)+dirty", "dev-snapshot"},
      {"", "", "dev-snapshot"},
      {"", "1.5.0+dirty", "v1.5.0"},
      {"", "v1.5.0", "v1.5.0"},
      {"2.0.0", "(devel)", "v2.0.0"},  // the release version wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveVersion(c.release, c.module), c.want) << c.release << " / " << c.module;
  }
}

// The leading "v" is required, and the short forms v1 and v1.2 pass only without a suffix. Numeric
// pre-release parts may not start with a zero, so "-01" fails, but build metadata may, so "+001"
// passes.
TEST(VersionTest, SemverCheck) {
  for (const char* v :
       {"v1", "v1.2", "v1.2.3", "v0.0.0", "v1.2.3-alpha", "v1.2.3-alpha.1", "v1.2.3-0.3.7",
        "v1.2.3-x-y-z.--", "v1.2.3+001", "v1.2.3-rc.1+exp.sha.5", "v3.4.2-pre68"}) {
    EXPECT_TRUE(IsValidSemver(v)) << v;
  }
  for (const char* v : {"", "v", "1.2.3", "v1.", "v1.2.", "v01.2.3", "v1.02.3", "v1.2.03",
                        "v1.2.3.4", "v1.2.3-", "v1.2.3-01", "v1.2.3-a..b", "v1.2.3+", "v1.2.3+a_b",
                        "v1-pre", "v1.2+build", "dev-snapshot", "v1.2.3 "}) {
    EXPECT_FALSE(IsValidSemver(v)) << v;
  }
}

// A whole number with an optional single sign is read as seconds since 1970 in UTC: 86400 is
// exactly one day, giving 1970-01-02. Other text comes back unchanged rather than as an error.
TEST(VersionTest, ParseBuildTime) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"0", "1970-01-01T00:00:00Z"},
      {"+86400", "1970-01-02T00:00:00Z"},
      {"-1", "1969-12-31T23:59:59Z"},
      {"951782400", "2000-02-29T00:00:00Z"},
      {"2026-12-12T08:36:12Z", "2026-12-12T08:36:12Z"},
      {"17e8", "17e8"},
      {"+-5", "+-5"},
      {"99999999999999999999", "99999999999999999999"},  // out of range: unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseBuildTime(in), want) << in;
}

// The order of Settings matters to callers: VersionTextFromCheckout changes "vcs.modified" by its
// index, 2.
BuildInputs ThisBuild() {
  return BuildInputs{.Version = "3.4.2-pre68",
                     .BuildTime = "",
                     .GitVersion = "",
                     .ModuleVersion = "(devel)",
                     .Settings = {{"vcs.time", "2026-12-12T08:36:12Z"},
                                  {"vcs.revision", "0123456789abcdef0123456789abcdef01234567"},
                                  {"vcs.modified", "false"}},
                     .Toolchain = "gcc 12.2.0"};
}

TEST(VersionTest, VersionTextFromCheckout) {
  std::vector<std::string> reported;
  auto report = [&](const std::string& v) { reported.push_back(v); };

  BuildInfo info = ComputeBuildInfo(ThisBuild(), report);
  // The revision is cut to seven characters after the slash. With no build time given, the commit
  // time from "vcs.time" fills the parentheses.
  EXPECT_EQ(info.Text, "v3.4.2-pre68/0123456 (2026-12-12T08:36:12Z, gcc 12.2.0)");
  EXPECT_EQ(info.Revision, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(info.ShortRevision, "0123456");

  BuildInputs in = ThisBuild();
  // A modified checkout adds "-M" after the short revision.
  in.Settings[2].second = "true";
  EXPECT_EQ(ComputeBuildInfo(in, report).Text,
            "v3.4.2-pre68/0123456-M (2026-12-12T08:36:12Z, gcc 12.2.0)");

  // The build command's time wins over the commit time and is normalised.
  in.BuildTime = "1700000000";
  EXPECT_EQ(ComputeBuildInfo(in, report).BuildTime, "2023-11-14T22:13:20Z");

  // No checkout and no build time: the resolved version alone, the toolchain alone.
  in = ThisBuild();
  in.Settings = {{"vcs.time", ""}, {"vcs.revision", ""}, {"vcs.modified", ""}};
  info = ComputeBuildInfo(in, report);
  EXPECT_EQ(info.Text, "v3.4.2-pre68 (gcc 12.2.0)");
  EXPECT_EQ(info.ShortRevision, "");

  // A git version from the build command without a checkout.
  in.GitVersion = "abcdef0123";
  EXPECT_EQ(ComputeBuildInfo(in, report).Text, "v3.4.2-pre68/abcdef0 (gcc 12.2.0)");
  // The versions resolved so far were valid, so the callback has not run.
  EXPECT_TRUE(reported.empty());

  in.Version = "1.2.3.4";
  EXPECT_EQ(ComputeBuildInfo(in, report).ResolvedVersion, "1.2.3.4");
  in.Version = "";
  EXPECT_EQ(ComputeBuildInfo(in, report).ResolvedVersion, "dev-snapshot");
  // "dev-snapshot" is not valid semver either, yet it is not reported; only the odd release
  // version is.
  EXPECT_EQ(reported, std::vector<std::string>{"1.2.3.4"});
}

TEST(VersionTest, ThisBuildsVersion) {
  const std::string& v = Version();
  // Compares addresses, not texts: both calls must return a reference to the same string.
  EXPECT_EQ(&v, &Version());  // cached
  // The release version of this build, the checkout's revision when built from one,
  // then the toolchain in parentheses.
  EXPECT_TRUE(std::regex_match(
      v, std::regex(R"(v3\.4\.2-pre68(/[0-9a-f]{7}(-M)?)? \((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ, )?)"
                    R"((gcc|clang) \d+\.\d+\.\d+\))")))
      << v;
}

TEST(VersionTest, BuildInfoMetric) {
  prometheus::Registry reg;
  BuildInputs in = ThisBuild();
  // The dash in the prefix becomes an underscore in the metric name, and the null callback is
  // accepted for this valid version.
  RegisterMetric("way-post", reg, ComputeBuildInfo(in, nullptr));
  in.Settings = {};
  // An empty prefix gives plain "build_info", without a leading underscore, so both metrics fit in
  // one registry.
  RegisterMetric("", reg, ComputeBuildInfo(in, nullptr));
  const std::string text = metrics::RenderText(reg);
  EXPECT_NE(text.find("# HELP way_post_build_info Build information including version, build "
                      "time, and git revision\n"),
            std::string::npos)
      << text;
  // The git label holds the full revision while the version label holds the short one, without the
  // time and toolchain of the full text.
  EXPECT_NE(text.find("way_post_build_info{buildtime=\"2026-12-12T08:36:12Z\","
                      "git=\"0123456789abcdef0123456789abcdef01234567\","
                      "gittime=\"2026-12-12T08:36:12Z\",version=\"v3.4.2-pre68/0123456\"} 1"),
            std::string::npos)
      << text;
  // Without a revision the version label ends in "/".
  EXPECT_NE(
      text.find("build_info{buildtime=\"\",git=\"\",gittime=\"\",version=\"v3.4.2-pre68/\"} 1"),
      std::string::npos)
      << text;
}

TEST(VersionTest, NonSemverLineForm) {
  std::string captured;
  applog::CaptureForTest(&captured);
  applog::StructuredInfo("non-semver version", {{"version", "1.2.3.4"}});
  applog::CaptureForTest(nullptr);
  // The match covers the whole capture, including the newline, so a second line or extra text
  // would fail it.
  EXPECT_TRUE(std::regex_match(
      captured,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO non-semver version version=1\.2\.3\.4\n)")))
      << captured;
}

}  // namespace
}  // namespace version
