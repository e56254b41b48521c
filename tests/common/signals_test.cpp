#include "common/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tarven::signals {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, EverySubscriberGetsTheSignalAndOneSlotKeepsTheFirst) {
  auto a = Subscribe({SIGUSR1, SIGUSR2});
  auto b = Subscribe({SIGUSR1}, 4);
  raise(SIGUSR2);
  raise(SIGUSR1);
  Context ctx = Context::Background().WithTimeout(5s);
  // b receiving SIGUSR1 means both signals were fanned out before a's slot was emptied.
  EXPECT_EQ(b->Wait(ctx), SIGUSR1);
  EXPECT_EQ(a->Wait(ctx), SIGUSR2);
  // a's single slot was taken by SIGUSR2 when SIGUSR1 arrived, so SIGUSR1 was dropped for it.
  EXPECT_EQ(a->Wait(Context::Background().WithTimeout(50ms)), std::nullopt);
}

TEST(SignalsTest, WaitEndsWithTheContext) {
  auto s = Subscribe({SIGUSR1});
  EXPECT_EQ(s->Wait(Context::Background().WithTimeout(20ms)), std::nullopt);
  EXPECT_EQ(s->TryTake(), std::nullopt);
}

}  // namespace
}  // namespace tarven::signals
