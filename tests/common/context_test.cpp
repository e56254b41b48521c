/*
 * Builds small context trees from Background and checks what passes between parent and child:
 * deadlines, cancellation, its cause and typed values. Err stays empty while a context is live and
 * afterwards tells why it ended.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tarven {
namespace {

using namespace std::chrono_literals;

const ContextKey<bool> kFlag{"flag"};
const ContextKey<std::string> kName{"name"};

TEST(ContextTest, BackgroundIsLiveWithoutDeadline) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.deadline().has_value());
}

TEST(ContextTest, DeadlineKeepsTheEarlierOne) {
  auto now = Context::Clock::now();
  Context a = Context::Background().WithDeadline(now + 1s);
  // A child may shorten its parent's deadline but not extend it: the request for 10s is capped at
  // the 1s already set.
  Context b = a.WithDeadline(now + 10s);
  EXPECT_EQ(*b.deadline(), now + 1s);
  Context c = Context::Background().WithTimeout(1ms);
  // Sleeping 5ms outlasts the 1ms timeout, so c has expired before Err is read.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(c.Err().has_value());
  EXPECT_TRUE(c.Err()->Is(kContextDeadlineExceeded));
  EXPECT_EQ(c.Err()->message(), "context deadline exceeded");
}

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // WithValue returns no cancel function, so this context can end here only through its ancestors.
  Context grandchild = child.WithValue(kFlag, true);
  cancel_child();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  // Created after child was cancelled, this sibling shows that parent is still usable until its
  // own cancel runs.
  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  ASSERT_TRUE(other.Err().has_value());
  EXPECT_EQ(other.Err()->message(), "context canceled");
  (void)cancel_other;
}

TEST(ContextTest, CancelCauseIsReported) {
  const ErrorKind lease{"lease expired"};
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The given error takes the place of the default "context canceled" and keeps its kind.
  cancel.Cancel(Error(lease));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(lease));
}

TEST(ContextTest, ValuesAreTypedAndInherited) {
  Context ctx = Context::Background().WithValue(kFlag, true).WithValue(kName, std::string("x"));
  Context child = ctx.WithTimeout(1h);
  ASSERT_NE(child.Value(kFlag), nullptr);
  EXPECT_TRUE(*child.Value(kFlag));
  EXPECT_EQ(*child.Value(kName), "x");
  // A missing key yields a null pointer, so callers must test the result before dereferencing it.
  EXPECT_EQ(Context::Background().Value(kFlag), nullptr);
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The thread holds its own copy of the cancel handle and fires after 20ms. The 5s bound below
  // separates an early wake-up from the full 10s sleep while tolerating a slow machine.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  auto err = ctx.SleepFor(10s);
  t.join();
  EXPECT_TRUE(err.has_value());
  EXPECT_LT(Context::Clock::now() - start, 5s);
}

}  // namespace
}  // namespace tarven
