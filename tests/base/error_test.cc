/*
 * Checks that errors keep their identity and text through wrapping and joining, and that a result
 * yields either its value or its error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace {

TEST(Error, WrapKeepsCauseAndJoinUsesLineBreaks) {
  const base::Error sentinel = base::Error::Sentinel("name or type required");
  const base::Error wrapped = base::Wrapf(sentinel, "could not setup: {}", sentinel);
  EXPECT_EQ(wrapped.Message(), "could not setup: name or type required");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Is compares identity, not text: a new error with the same words does not match.
  EXPECT_FALSE(base::Error::New("name or type required").Is(sentinel));

  // The empty error is dropped, so three inputs leave two parts and no blank line.
  const base::Error joined = base::Error::Join({base::Error::New("a"), base::Error(), wrapped});
  EXPECT_EQ(joined.Message(), "a\ncould not setup: name or type required");
  EXPECT_EQ(joined.Joined().size(), 2u);
  EXPECT_TRUE(joined.Is(sentinel));
  EXPECT_FALSE(base::Error::Join({}));
}

TEST(Result, HoldsValueOrError) {
  base::Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  base::Result<int> bad = base::Errorf("bad {}", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "bad 1");
}

}  // namespace
