/*
 * Parses health status files, JSON objects of service names and integer statuses, and keeps the
 * last good set for lookups. ParseStatusFile() is tested first on text alone, where one bad value
 * refuses the whole text. StatusFile then adds the path: Load() and Reload() return an error that
 * tests true on failure, and only a complete good read replaces the statuses. Close() drops them,
 * after which a lookup reads unknown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "applog/log.h"
#include "health/health.h"
#include "test_util.h"

namespace health {
namespace {

TEST(ParseStatusFile, Values) {
  struct Case {
    const char* text;
    const char* service;
    StatusType want;
  };
  // The integer is cut to its low byte whatever its length: 258 is 256 + 2, so 2 is left, and -1
  // is all ones, so 255.
  const Case cases[] = {
      {R"({"a":2,"b":1})", "a", 2},
      {R"({"a":2,"b":1})", "b", 1},
      {R"({"a":0})", "a", 0},
      {R"({"a":258})", "a", 2},                    // low eight bits
      {R"({"a":-1})", "a", 255},                   // two's complement low byte
      {R"({"a":-254})", "a", 2},                   // -254 = ...ff02
      {R"({"a":-0})", "a", 0},                     //
      {R"({"a":18446744073709551618})", "a", 2},   // 2^64 + 2, beyond 64 bits
      {R"({"a":-18446744073709551614})", "a", 2},  // -(2^64 - 2)
      {R"({"a":1,"a":2})", "a", 2},                // the last occurrence counts
      {R"({"a":2,"a":null})", "a", 0},             // null: listed without a status
      {"\n { \"A\" : 2 }\n", "A", 2},
      {R"({"a/b":2})", "a/b", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseStatusFile(c.text);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto it = r->find(std::string_view(c.service));
    ASSERT_NE(it, r->end());
    EXPECT_EQ(it->second.Status, c.want);
  }
  auto r = ParseStatusFile(R"({"A":2})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->contains(std::string_view("a")));  // names keep their case
  EXPECT_TRUE(ParseStatusFile("{}").ok());
}

TEST(ParseStatusFile, AnyOtherValueFailsTheWholeFile) {
  for (const char* text : {
           R"({"a":2,"b":"2"})", R"({"a":2.5})", R"({"a":2.0})", R"({"a":2e0})", R"({"a":true})",
           R"({"a":{}})", R"({"a":{"b":2}})", R"({"a":[2]})", R"([])", R"(2)", R"(null)", R"("x")",
           R"({"a":2)", R"({"a":2}x)", R"({"a":2}{})", "",
           "{\"a\":2,\"\xff\":1}",  // not UTF-8
       }) {
    SCOPED_TRACE(text);
    auto r = ParseStatusFile(text);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().Message().empty());
  }
  // The message names the service and the JSON type found, so one bad entry can be traced in a
  // long file.
  EXPECT_EQ(ParseStatusFile(R"({"a":2,"b":"2"})").error().Message(),
            R"(service "b": status "2" is not an integer (string))");
}

TEST(ParseStatusFile, DeepNestingIsRefusedAtOnce) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(ParseStatusFile(deep).ok());
}

TEST(StatusFile, LoadReloadClose) {
  health_test::TempDir dir;
  dir.Write("edge.json", R"({"192.0.2.1": 2, "192.0.2.2": 1})");
  StatusFile f(dir.Join("edge.json"));
  EXPECT_EQ(f.Find("192.0.2.1").status, kStatusUnknown);  // not loaded yet
  ASSERT_FALSE(f.Reload());
  EXPECT_EQ(f.Find("192.0.2.1").status, kStatusHealthy);
  EXPECT_EQ(f.Find("192.0.2.2").status, kStatusUnhealthy);

  // A file caught half-written (or broken, or gone) keeps the last good statuses.
  for (const char* broken : {R"({"192.0.2.1": 1, "192.0)", "", R"({"192.0.2.1": "1"})"}) {
    // The first text holds a complete entry of 1 before the cut, so a partial read that leaked
    // through would show as unhealthy.
    dir.Write("edge.json", broken);
    EXPECT_TRUE(f.Reload());
    EXPECT_EQ(f.Find("192.0.2.1").status, kStatusHealthy);
  }
  // A failed Load() changes neither the statuses nor the file name: the Reload() after it reads
  // edge.json again, not missing.json.
  EXPECT_TRUE(f.Load(dir.Join("missing.json")));
  EXPECT_EQ(f.Find("192.0.2.1").status, kStatusHealthy);

  dir.Write("edge.json", R"({"192.0.2.1": 1})");
  ASSERT_FALSE(f.Reload());
  EXPECT_EQ(f.Find("192.0.2.1").status, kStatusUnhealthy);
  EXPECT_EQ(f.Find("192.0.2.2").status, kStatusUnknown);  // replaced whole, not merged

  f.Close();
  EXPECT_EQ(f.Find("192.0.2.1").status, kStatusUnknown);

  StatusFile unnamed;
  EXPECT_FALSE(unnamed.Reload());  // no file name: nothing to do
}

TEST(StatusFile, RefusesOversizedAndNonRegularFiles) {
  health_test::TempDir dir;
  // The string given for "pad" would be refused as a status anyway, so the check for "larger than"
  // below is what shows that the size limit came first.
  std::string big = "{\"a\":2,\"pad\":\"" + std::string(kMaxStatusFileBytes, 'x') + "\"}";
  dir.Write("big.json", big);
  StatusFile f;
  base::Error err = f.Load(dir.Join("big.json"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("larger than"), std::string::npos) << err.Message();

  // Opening a FIFO for reading normally waits until a writer opens it, and none does here, so a
  // plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.json").c_str(), 0600), 0);
  err = f.Load(dir.Join("fifo.json"));  // must not block waiting for a writer
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not a regular file"), std::string::npos) << err.Message();
  EXPECT_TRUE(f.Load(dir.path()));
}

}  // namespace
}  // namespace health
