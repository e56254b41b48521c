/*
 * Checks how errors gather text and identity as they are wrapped, and that Result and Status
 * report success or failure.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tarven {
namespace {

const ErrorKind kTestMarker{"marker"};
const ErrorKind kOther{"other"};

TEST(ErrorTest, WrapRendersMessageColonCauseAndKeepsIdentity) {
  Error base(kTestMarker);
  Error once = Error::Wrap("设置 Redis 锁失败", base);
  // Each wrap puts its text in front of the cause. Is searches the whole chain, whereas IsExactly
  // looks at the outermost error, which has no kTestMarker of its own once wrapped.
  Error twice = Error::Wrap("outer", once);
  EXPECT_EQ(base.message(), "marker");
  EXPECT_EQ(twice.message(), "outer: 设置 Redis 锁失败: marker");
  EXPECT_TRUE(twice.Is(kTestMarker));
  EXPECT_FALSE(twice.Is(kOther));
  EXPECT_TRUE(base.IsExactly(kTestMarker));
  EXPECT_FALSE(once.IsExactly(kTestMarker));
}

TEST(ErrorTest, WrapWithKindCarriesBothIdentities) {
  // Explicit text replaces the kind's own, so neither "marker" nor "other" appears in the message.
  Error wrapped = Error::Wrap(kOther, "while doing", Error(kTestMarker, "inner text"));
  EXPECT_EQ(wrapped.message(), "while doing: inner text");
  EXPECT_TRUE(wrapped.IsExactly(kOther));
  EXPECT_TRUE(wrapped.Is(kTestMarker));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 42;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace tarven
