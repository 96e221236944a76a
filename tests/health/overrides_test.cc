// Operator overrides: the glob, RFC 3339 times, the override file's rules and errors, the
// file read as it changes, and the rules folded into the status table's published slots
// (later rules winning, expiry at `until`, up over stale).
#include "health/overrides.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "applog/log.h"
#include "health/statuses.h"
#include "test_util.h"

namespace health {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(GlobTest, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A "]" straight after "[" or "[!" is a member of the set rather than its end: "[]]" matches "]"
  // and "[!]]" does not. A "-" first or last in a set stands for itself.
  const Case cases[] = {
      {"edge/192.0.2.*", "edge/192.0.2.1", true},
      {"edge/192.0.2.*", "edge/192.0.2.", true},
      {"edge/192.0.2.*", "edge/192.0.3.1", false},
      {"edge/*", "edge/a/b", true},  // "*" takes "/" too
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"edge/?", "edge/1", true},
      {"edge/?", "edge/12", false},
      {"edge/?", "edge/", false},
      {"Edge/*", "edge/1", false},  // case counts
      {"e*e*e*x", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeex", true},
      {"e*e*e*x", "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeey", false},
      {"*a*b", "xxaxxbxxb", true},
      {"*a*b", "xxaxxbxxa", false},
      {"edge/10.0.0.[0-4]", "edge/10.0.0.3", true},
      {"edge/10.0.0.[0-4]", "edge/10.0.0.5", false},
      {"edge/10.0.0.[!0-4]", "edge/10.0.0.5", true},
      {"edge/10.0.0.[^0-4]", "edge/10.0.0.4", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?b", "a?b", true},
      {"a\\?b", "axb", false},
      {"[[]", "[", true},
  };
  // Each case is judged twice, by Glob and by fnmatch with flags 0, where "*" and "?" take "/" and
  // a backslash quotes the next character. A pattern the two read differently cannot go in this
  // table.
  for (const Case& c : cases) {
    auto g = Glob::Compile(c.pattern);
    ASSERT_TRUE(g.ok()) << c.pattern << ": " << g.error().Message();
    EXPECT_EQ(g->Match(c.text), c.match) << c.pattern << " on " << c.text;
    // The libc matcher agrees wherever the pattern is one both accept.
    EXPECT_EQ(::fnmatch(c.pattern, c.text, 0) == 0, c.match) << c.pattern << " on " << c.text;
  }
}

// An unclosed set, a trailing backslash, a reversed range or a POSIX class is an error, not
// literal text. "[]" counts as unclosed because its "]" is read as a member.
TEST(GlobTest, RefusesWhatItCannotMean) {
  for (const char* p : {"edge/[0-4", "[", "[!", "[]", "a\\", "[a\\", "[z-a]", "[[:digit:]]",
                        "[[=a=]]", "[[.a.]]"}) {
    EXPECT_FALSE(Glob::Compile(p).ok()) << p;
  }
}

// Backing up to the last star only: a pattern of many stars against a long key that never
// matches still ends (fnmatch's backtracking takes exponential time here).
TEST(GlobTest, ManyStarsStayLinearPerStar) {
  // Each of the 200 "*a" parts finds its letter in the text and only the final "b" fails, so a
  // matcher that retried every star would try a huge number of splits. Nothing here measures time:
  // such a matcher would show up as a test that hangs.
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  auto g = Glob::Compile(pattern);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->Match(std::string(4000, 'a')));
}

TEST(RFC3339Test, Times) {
  // Builds the expected time. The cast cuts the nanoseconds to the clock's own tick, which may be
  // coarser: on a microsecond clock 123'456'789 ns becomes 123'456 us.
  const auto at = [](int64_t unix_seconds, int64_t ns = 0) {
    return system_clock::time_point(seconds(unix_seconds)) +
           std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns));
  };
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  // An offset is subtracted to reach UTC: 09:00 at +01:00 is 08:00Z, and 07:30 at -00:30 is 07:30
  // plus 30 minutes, also 08:00Z. Fraction digits past the ninth are dropped, so .1234567891 gives
  // 123456789 ns.
  const Case good[] = {
      {"2026-12-18T08:00:00Z", at(1797580800)},
      {"2026-12-18t08:00:00z", at(1797580800)},
      {"2026-12-18T09:00:00+01:00", at(1797580800)},
      {"2026-12-18T07:30:00-00:30", at(1797580800)},
      {"2026-12-18T08:00:00.25Z", at(1797580800, 250'000'000)},
      {"2026-12-18T08:00:00.1234567891Z", at(1797580800, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2016-12-31T23:59:60Z", at(1483228800)},  // a leap second reads as the next second
      {"1970-01-01T00:00:00Z", at(0)},
  };
  for (const Case& c : good) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Several of these sit one step past an accepted value: 29 February in 2025 rather than 2024,
  // second 61 rather than 60. Others lack a part the format needs, such as the zone, the colon in
  // the offset or a digit after the point.
  for (const char* bad : {"", "2026-12-18", "2026-12-18T08:00:00", "2026-12-18 08:00:00Z",
                          "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-18T24:00:00Z",
                          "2026-12-18T08:60:00Z", "2026-12-18T08:00:61Z", "2026-12-18T08:00:00.Z",
                          "2026-12-18T08:00:00+0100", "2026-12-18T08:00:00+24:00",
                          "2026-12-18T08:00:00Zjunk", "26-12-18T08:00:00Z", "1797580800"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(OverrideFileTest, ParsesRules) {
  auto rules = ParseOverrideFile(R"([
    {"match": "edge/192.0.2.*", "status": "down", "until": "2026-12-18T08:00:00Z",
     "note": "rack 4"},
    {"match": "edge/192.0.2.7", "status": "up"},
    {"match": "*", "status": "down", "until": null, "note": null}
  ])");
  ASSERT_TRUE(rules.ok()) << rules.error().Message();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].match.pattern(), "edge/192.0.2.*");
  EXPECT_FALSE((*rules)[0].up);
  EXPECT_EQ((*rules)[0].until_text, "2026-12-18T08:00:00Z");
  EXPECT_EQ((*rules)[0].note, "rack 4");
  EXPECT_TRUE((*rules)[1].up);
  EXPECT_FALSE((*rules)[1].until);
  EXPECT_FALSE((*rules)[2].until);
  // An empty list is a valid file with no rules, while an empty file is a syntax error, as the
  // next test shows.
  EXPECT_TRUE(ParseOverrideFile("[]").ok());
}

TEST(OverrideFileTest, RefusesBadFiles) {
  struct Case {
    std::string text;
    const char* error;  // a part of the error's text
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Rules are numbered from 1, so a good rule before the bad one gives "rule 2", while the offset
  // inside a pattern counts from 0: in "a[" the set opens at offset 1. The nesting limit lies
  // between two of the cases: a note of ["x"] is three levels deep and gets as far as the type
  // check, one of [[[]]] is five deep and is refused for its depth.
  const Case cases[] = {
      {"", "syntax error"},
      {"{}", "expected a JSON list of rules"},
      {"[1]", "rule 1: a rule must be a JSON object"},
      {R"([{"match": "a", "status": "up"}, {"status": "up"}])", "rule 2: match is missing"},
      {R"([{"match": "", "status": "up"}])", "rule 1: match is missing or empty"},
      {R"([{"match": 5, "status": "up"}])", "rule 1: match must be a string"},
      {R"([{"match": "a[", "status": "up"}])", "rule 1: match \"a[\": the set at offset 1"},
      {R"([{"match": "a", "status": "sideways"}])", "rule 1: status must be \"down\" or \"up\""},
      {R"([{"match": "a"}])", "rule 1: status must be"},
      {R"([{"match": "a", "status": "up", "untill": "2026-12-18T08:00:00Z"}])",
       "rule 1: unknown member \"untill\""},
      {R"([{"match": "a", "status": "up", "until": "tomorrow"}])",
       "rule 1: until: \"tomorrow\" is not an RFC 3339 time"},
      {R"([{"match": "a", "status": "up", "note": ["x"]}])", "rule 1: note must be a string"},
      {R"([{"match": "a", "status": "up", "note": [[[]]]}])", "nested too deeply"},
      {deep, "nested too deeply"},
      {"[" + std::string(kMaxOverrideFileBytes, ' ') + "]", "larger than"},
      {R"([{"match": ")" + std::string(kMaxOverridePatternBytes + 1, 'a') +
           R"(", "status": "up"}])",
       "match is longer than"},
  };
  for (const Case& c : cases) {
    auto r = ParseOverrideFile(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 80);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
        << c.text.substr(0, 80) << " -> " << r.error().Message();
  }
  std::string many = "[";
  // Running up to and including the limit makes kMaxOverrideRules + 1 rules, one too many. Each is
  // valid on its own, so the count is the only thing to refuse.
  for (size_t i = 0; i <= kMaxOverrideRules; ++i) {
    many += std::string(i ? "," : "") + R"({"match":"a","status":"up"})";
  }
  many += "]";
  auto r = ParseOverrideFile(many);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("more than"), std::string::npos) << r.error().Message();
}

// The file as it changes: missing (no rules), good, broken (the good rules stay, with the
// error), fixed, gone again.
TEST(OverrideFileTest, KeepsTheLastGoodVersion) {
  std::string log;
  applog::CaptureForTest(&log);
  health_test::TempDir dir;
  OverrideFile file(dir.Join("overrides.json"));
  // Check() tells whether the rules in force changed, not whether the read went well: it is false
  // for a missing file at the start and for a broken version later. The failure itself is found in
  // Status()->error.
  EXPECT_FALSE(file.Check());
  EXPECT_TRUE(file.Rules()->empty());
  EXPECT_EQ(file.Status()->error, "");

  dir.Write("overrides.json", R"([{"match": "edge/*", "status": "down"}])");
  EXPECT_TRUE(file.Check());
  ASSERT_EQ(file.Rules()->size(), 1u);
  EXPECT_FALSE(file.Check());  // unchanged: not read again

  dir.Write("overrides.json", R"([{"match": "edge/*", "status": "down"},)");
  // A write within the same clock tick of the same size would keep the stamp: the rename
  // of another file gives another inode.
  dir.Write("next.json", R"([{"match": "edge/*", "status": "down"} )");
  ASSERT_EQ(::rename(dir.Join("next.json").c_str(), dir.Join("overrides.json").c_str()), 0);
  EXPECT_FALSE(file.Check());
  ASSERT_EQ(file.Rules()->size(), 1u);
  EXPECT_NE(file.Status()->error, "");
  const size_t logged = log.size();
  EXPECT_NE(log.find("the rules read before stay in force"), std::string::npos) << log;
  EXPECT_FALSE(file.Check());
  EXPECT_EQ(log.size(), logged);  // a broken version is logged once

  dir.Write("next.json",
            R"([{"match": "edge/*", "status": "up"}, {"match": "x", "status": "down"}])");
  ASSERT_EQ(::rename(dir.Join("next.json").c_str(), dir.Join("overrides.json").c_str()), 0);
  EXPECT_TRUE(file.Check());
  EXPECT_EQ(file.Rules()->size(), 2u);
  EXPECT_EQ(file.Status()->error, "");

  ASSERT_EQ(::unlink(dir.Join("overrides.json").c_str()), 0);
  // Removing the file lifts its rules, where a broken file would have kept them. That is a change
  // once; the next Check() finds the file still gone and reports none.
  EXPECT_TRUE(file.Check());
  EXPECT_TRUE(file.Rules()->empty());
  EXPECT_FALSE(file.Check());
  applog::CaptureForTest(nullptr);
}

// Holds a table fed by one directory pass over edge.json, in which a and c are healthy (2) and b
// is unhealthy (1). The time is passed to Refresh() and SetOverrides() by hand, so the tests step
// over an expiry without sleeping.
class OverrideTableTest : public testing::Test {
 protected:
  void SetUp() override {
    applog::CaptureForTest(&log_);
    dir_.Write("edge.json", R"({"a": 2, "b": 1, "c": 2})");
    (void)reloadDirectory(reg_, dir_.path());
    table_.Refresh(t0_);
  }
  void TearDown() override { applog::CaptureForTest(nullptr); }

  // Puts the rules in force at once, with no Refresh() needed; `now` decides which of them have
  // expired already. A failed ASSERT here leaves only this helper, and the calling test runs on.
  void Set(std::string_view text, system_clock::time_point now) {
    auto rules = ParseOverrideFile(text);
    ASSERT_TRUE(rules.ok()) << rules.error().Message();
    table_.SetOverrides(std::make_shared<const OverrideRules>(std::move(*rules)), now);
  }
  Slot Get(Handle h) { return table_.Current().Get(h); }

  health_test::TempDir dir_;
  StatusRegistry reg_;
  // With no policy given, a key of unknown status is not kept, so `keep` is true only for a
  // healthy key or under an "up" rule. The table reads reg_ at later refreshes, so it is declared
  // after it and destroyed before it.
  StatusTable table_{reg_};
  // 2026-12-18T08:00:00Z
  const system_clock::time_point t0_ = system_clock::time_point(seconds(1797580800));
  std::string log_;
};

TEST_F(OverrideTableTest, LaterRulesWinAndExpire) {
  const std::vector<std::string> keys = {"edge/a", "edge/b", "edge/c", "other/a"};
  const std::vector<Handle> h = table_.Acquire(keys);
  EXPECT_TRUE(Get(h[0]).keep);
  EXPECT_FALSE(Get(h[1]).keep);

  // The first two rules both match edge/b, which is how their order is tested. The third ended an
  // hour before t0_, so it must not count as the next expiry: that is 08:00:02, not 07:00.
  Set(R"([{"match": "edge/*", "status": "down", "until": "2026-12-18T08:00:05Z"},
          {"match": "edge/b", "status": "up", "until": "2026-12-18T08:00:02Z"},
          {"match": "nothing", "status": "down", "until": "2026-12-18T07:00:00Z"}])",
      t0_);
  EXPECT_FALSE(Get(h[0]).keep);
  EXPECT_EQ(Get(h[0]).state(), State::kDownOverride);
  EXPECT_EQ(Get(h[0]).status, kStatusHealthy);  // the file's status is still told
  EXPECT_TRUE(Get(h[1]).keep);                  // the later rule wins
  EXPECT_EQ(Get(h[1]).state(), State::kUpOverride);
  EXPECT_FALSE(Get(h[2]).keep);
  EXPECT_FALSE(Get(h[3]).overridden);
  EXPECT_EQ(Get(h[3]).state(), State::kUnknown);
  ASSERT_NE(table_.Current().OverrideOf(h[1]), nullptr);
  EXPECT_EQ(table_.Current().OverrideOf(h[1])->match.pattern(), "edge/b");
  EXPECT_EQ(table_.Current().OverrideOf(h[0])->match.pattern(), "edge/*");
  EXPECT_EQ(table_.Current().OverrideOf(h[3]), nullptr);

  // The table knows when to look again: the first expiry after now.
  EXPECT_EQ(table_.NextOverrideChange(), t0_ + seconds(2));
  // `until` is the first moment at which a rule no longer holds: one microsecond before it "up"
  // still keeps b, and at exactly 08:00:02 it is gone.
  table_.Refresh(t0_ + seconds(2) - std::chrono::nanoseconds(1000));
  EXPECT_TRUE(Get(h[1]).keep);
  table_.Refresh(t0_ + seconds(2));  // "up" for b expired: the earlier "down" holds b now
  EXPECT_FALSE(Get(h[1]).keep);
  EXPECT_EQ(Get(h[1]).state(), State::kDownOverride);
  EXPECT_EQ(table_.NextOverrideChange(), t0_ + seconds(5));
  table_.Refresh(t0_ + seconds(5));
  // With both rules expired the file decides again: a is kept for its status 2, b is dropped for
  // its 1.
  EXPECT_TRUE(Get(h[0]).keep);
  EXPECT_FALSE(Get(h[0]).overridden);
  EXPECT_EQ(Get(h[0]).state(), State::kHealthy);
  EXPECT_FALSE(Get(h[1]).keep);
  EXPECT_EQ(Get(h[1]).state(), State::kUnhealthy);
  EXPECT_EQ(table_.NextOverrideChange(), system_clock::time_point::max());
  EXPECT_TRUE(table_.Current().overridden.empty());

  // A key a zone acquires later is judged by the rules in force at once.
  Set(R"([{"match": "late/*", "status": "up"}])", t0_ + seconds(6));
  const std::vector<std::string> late = {"late/x"};
  const std::vector<Handle> hl = table_.Acquire(late);
  // No file lists late/x, so the "up" rule alone keeps it.
  EXPECT_TRUE(Get(hl[0]).keep);
  EXPECT_EQ(Get(hl[0]).state(), State::kUpOverride);
  // No rules: back to what the files say.
  table_.SetOverrides(nullptr, t0_ + seconds(7));
  EXPECT_FALSE(Get(hl[0]).keep);
  EXPECT_TRUE(Get(h[0]).keep);
}

// "up" keeps a record whose file is stale, and one no file lists.
TEST_F(OverrideTableTest, UpOverridesStaleAndUnknown) {
  StatusTable table(reg_);
  const std::vector<std::string> keys = {"edge/a", "gone/x"};
  const std::vector<Handle> h = table.Acquire(keys);
  (void)reloadDirectory(reg_, dir_.path(), {},
                        Freshness{std::chrono::seconds(1), system_clock::now() + seconds(60)});
  // The pass above was given a maximum age of 1 s and a clock 60 s ahead, so a file written
  // moments ago already counts as stale. This refresh carries that into the slots, where stale
  // hides the healthy status the file holds.
  table.Refresh(t0_);
  EXPECT_EQ(table.Current().Get(h[0]).state(), State::kStale);
  EXPECT_FALSE(table.Current().Get(h[0]).keep);
  auto rules = ParseOverrideFile(R"([{"match": "*", "status": "up"}])");
  ASSERT_TRUE(rules.ok());
  table.SetOverrides(std::make_shared<const OverrideRules>(std::move(*rules)), t0_);
  EXPECT_TRUE(table.Current().Get(h[0]).keep);
  EXPECT_TRUE(table.Current().Get(h[1]).keep);
  EXPECT_EQ(StateName(table.Current().Get(h[1]).state()), "up-override");
}

}  // namespace
}  // namespace health
