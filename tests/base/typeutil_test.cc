/*
 * Checks how loosely typed JSON values convert to bool, string and integer, and the exact error
 * text when they do not. Each conversion returns a result, which is dereferenced for the value or
 * asked for its error.
 */
#include "typeutil/typeutil.h"

#include <gtest/gtest.h>

namespace {

using typeutil::Json;

TEST(TypeUtil, Bool) {
  EXPECT_TRUE(*typeutil::Bool(Json(true)));
  EXPECT_TRUE(*typeutil::Bool(Json(0.5)));
  EXPECT_FALSE(*typeutil::Bool(Json(0)));
  EXPECT_TRUE(*typeutil::Bool(Json("1")));
  // An unrecognised word is false, not an error; arrays, objects and null are errors.
  EXPECT_FALSE(*typeutil::Bool(Json("yes")));
  auto bad = typeutil::Bool(Json::array({1}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "can't convert [1] (array) to bool");
  EXPECT_EQ(typeutil::Bool(Json()).error().Message(), "can't convert <nil> (null) to bool");
  // The message lists keys in sorted order, a before b although the input has b first, and leaves
  // nested strings unquoted.
  EXPECT_EQ(typeutil::Bool(Json::parse(R"({"b":[1,"x"],"a":{}})")).error().Message(),
            "can't convert {a:{} b:[1 x]} (object) to bool");
}

TEST(TypeUtil, String) {
  EXPECT_EQ(*typeutil::String(Json(5)), "5");
  EXPECT_EQ(*typeutil::String(Json(1.5)), "1.5");
  EXPECT_EQ(*typeutil::String(Json(1e21)), "1000000000000000000000");
  EXPECT_EQ(typeutil::String(Json(true)).error().Message(),
            "can't convert true (boolean) to string");
}

TEST(TypeUtil, Int) {
  // Fractions are cut toward zero, so -1.9 gives -1 and not -2.
  EXPECT_EQ(*typeutil::Int(Json(1.9)), 1);
  EXPECT_EQ(*typeutil::Int(Json(-1.9)), -1);
  EXPECT_EQ(*typeutil::Int(Json("2024121401")), 2024121401);
  EXPECT_EQ(*typeutil::Int(Json("-7")), -7);
  EXPECT_EQ(typeutil::Int(Json("x")).error().Message(),
            "can't convert \"x\" to integer: not a decimal integer");
  EXPECT_EQ(typeutil::Int(Json()).error().Message(), "can't convert <nil> (null) to integer");
  EXPECT_EQ(*typeutil::Int(Json("+7")), 7);
  EXPECT_EQ(*typeutil::Int(Json("-2147483648")), -2147483648);
  // Numbers beyond the 32-bit range are clamped to its ends, whereas strings beyond it are
  // refused, as the last loop checks: "2147483648" is one too many and "-2147483649" one too few.
  EXPECT_EQ(*typeutil::Int(Json(1e300)), 2147483647);
  EXPECT_EQ(*typeutil::Int(Json(-1e300)), -2147483648);
  // One sign at most, digits only.
  for (const char* bad :
       {"+-5", "-+5", "++5", "--5", "+", "-", "", " 5", "5 ", "0x10", "1e3", "5.0"}) {
    EXPECT_EQ(typeutil::Int(Json(bad)).error().Message(),
              fmt::format("can't convert \"{}\" to integer: not a decimal integer", bad))
        << bad;
  }
  for (const char* big : {"2147483648", "-2147483649", "4294967296", "99999999999999999999"}) {
    EXPECT_EQ(typeutil::Int(Json(big)).error().Message(),
              fmt::format("can't convert \"{}\" to integer: out of the 32-bit range", big))
        << big;
  }
}

}  // namespace
