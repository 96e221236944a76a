/*
 * Builds health references from parsed JSON objects and checks the name each ends up with or the
 * exact error text. One error, for an object with neither name nor type, is matched by identity
 * with Is(), so it must stay recognisable after wrapping. The last test covers the key a reference
 * makes for a service and the text of status codes.
 */
#include <gtest/gtest.h>

#include "health/health.h"

namespace health {
namespace {

using Json = nlohmann::json;

TEST(NewReferenceFromMap, Conversions) {
  struct Case {
    const char* object;
    const char* want_name;  // nullptr: an error is expected
    const char* want_error;
  };
  // A non-empty name wins over type, which is the fallback. Numbers are turned into text, while
  // booleans and objects are errors.
  const Case cases[] = {
      {R"({"type":"monitor","name":"edge"})", "edge", nullptr},
      {R"({"type":"edge"})", "edge", nullptr},
      {R"({"type":"edge","name":""})", "edge", nullptr},
      {R"({"name":5})", "5", nullptr},
      {R"({"name":1.5})", "1.5", nullptr},
      {R"({"name":true})", nullptr, "name: can't convert true (boolean) to string"},
      {R"({"name":"edge","type":{}})", nullptr, "type: can't convert {} (object) to string"},
      // "type" is converted first.
      {R"({"type":false,"name":[1]})", nullptr, "type: can't convert false (boolean) to string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    auto r = NewReferenceFromMap(Json::parse(c.object));
    if (c.want_name) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->String(), c.want_name);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want_error);
      EXPECT_FALSE(r.error().Is(ErrNameOrTypeRequired()));
    }
  }
}

TEST(NewReferenceFromMap, NeitherNameNorTypeIsTheFixedError) {
  for (const char* object : {R"({})", R"({"name":"","type":""})", R"({"other":"x"})"}) {
    SCOPED_TRACE(object);
    auto r = NewReferenceFromMap(Json::parse(object));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "name or type required");
    // The wrapped error has a longer text, yet Is() still finds the fixed error inside it.
    const base::Error wrapped =
        base::Wrapf(r.error(), "could not setup reference to health check: {}", r.error());
    EXPECT_TRUE(wrapped.Is(ErrNameOrTypeRequired()));
  }
  // Same text, different error: not recognised.
  EXPECT_FALSE(base::Error::New("name or type required").Is(ErrNameOrTypeRequired()));
}

TEST(HealthReference, NameAndStatusText) {
  const HealthReference ref("edge");
  EXPECT_EQ(ref.Name("192.0.2.1"), "edge/192.0.2.1");
  // An empty service adds no "/", leaving the bare reference name.
  EXPECT_EQ(ref.Name(""), "edge");
  EXPECT_EQ(ref.String(), "edge");

  EXPECT_EQ(StatusString(0), "unknown");
  EXPECT_EQ(StatusString(1), "unhealthy");
  EXPECT_EQ(StatusString(2), "healthy");
  EXPECT_EQ(StatusString(3), "status=3");
  EXPECT_EQ(StatusString(255), "status=255");
}

}  // namespace
}  // namespace health
