/*
 * Pins down ParseDuration with two tables: inputs that must give an exact signed nanosecond count,
 * and inputs that must fail with an exact message.
 */
#include "querylog/duration.h"

#include <gtest/gtest.h>

namespace querylog {
namespace {

// Units add up: 1h2m3s is 3723 s, and 4ms5us6ns adds 4,005,006 ns. Fraction digits below one
// nanosecond are dropped without an error.
TEST(ParseDuration, Valid) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"90s", 90'000'000'000},
      {"5m", 300'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"500ms", 500'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"+5s", 5'000'000'000},
      {"-2m", -120'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"3\xc2\xb5s", 3000},  // micro sign
      {"3\xce\xbcs", 3000},  // Greek mu
      {"0.000000001s", 1},
      {"1.0000000000000000000001s", 1'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

// The range limit depends on the sign: 9223372036854775808ns fails here, yet passes above with a
// minus.
TEST(ParseDuration, Invalid) {
  struct Case {
    // The messages are raw strings, so byte 0xff is expected as the four characters \xff.
    std::string in, err;
  } cases[] = {
      {"", R"(bad duration "")"},
      {"-", R"(bad duration "-")"},
      {"abc", R"(bad duration "abc")"},
      {".s", R"(bad duration ".s")"},
      {"10", R"(missing unit in duration "10")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"10x", R"(unknown unit "x" in duration "10x")"},
      {"1e3s", R"(unknown unit "e" in duration "1e3s")"},
      {"5 m", R"(unknown unit " m" in duration "5 m")"},
      {"9223372036854775808ns", R"(duration "9223372036854775808ns" out of range)"},
      {"3000000h", R"(duration "3000000h" out of range)"},
      {"1\xff", R"(unknown unit "\xff" in duration "1\xff")"},
      {"\"1\"s", R"(bad duration "\"1\"s")"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace querylog
