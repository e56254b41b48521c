/*
 * Checks the context mark that switches data permission filtering off: it holds for the derived
 * context and those made from it, leaves the parent unmarked, and does not cut the link to the
 * parent's cancellation.
 */
#include "datapermission/datapermission.h"

#include <gtest/gtest.h>

#include "common/context.h"

namespace tarven::datapermission {
namespace {

TEST(SkipDataPermissionTest, MarksTheChildAndItsDescendantsOnly) {
  const Context parent = Context::Background();
  const Context skipped = SkipDataPermission(parent);
  EXPECT_FALSE(IsDataPermissionSkipped(parent));
  EXPECT_TRUE(IsDataPermissionSkipped(skipped));
  EXPECT_TRUE(IsDataPermissionSkipped(skipped.WithTimeout(std::chrono::seconds(1))));
}

TEST(SkipDataPermissionTest, AKeyOfTheSameNameFromElsewhereIsAnotherKey) {
  // Keys are told apart by identity, not by name, so neither key may see the value stored under
  // the other.
  const ContextKey<bool> lookalike{"skip_data_permission"};
  EXPECT_FALSE(IsDataPermissionSkipped(Context::Background().WithValue(lookalike, true)));
  EXPECT_EQ(SkipDataPermission(Context::Background()).Value(lookalike), nullptr);
}

TEST(SkipDataPermissionTest, ChildKeepsTheParentsCancellation) {
  auto [parent, cancel] = Context::Background().WithCancel();
  const Context skipped = SkipDataPermission(parent);
  cancel();
  EXPECT_TRUE(skipped.Done());
}

}  // namespace
}  // namespace tarven::datapermission
