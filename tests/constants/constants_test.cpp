/*
 * Checks that the task lock key is a fixed prefix followed by the unaltered identifier.
 */
#include "constants/constants.h"

#include <gtest/gtest.h>

#include <string>

namespace tarven::constants {
namespace {

TEST(RedisTaskLockKeyTest, KeepsTheRequestIdentifierAsReceived) {
  EXPECT_EQ(RedisTaskLockKey("req-1"), "task:lock:req-1");
  EXPECT_EQ(RedisTaskLockKey(" a b "), "task:lock: a b ");
  EXPECT_EQ(RedisTaskLockKey("请求:1"), "task:lock:请求:1");
  // Explicit lengths keep the embedded NUL: 10 prefix bytes plus 3.
  EXPECT_EQ(RedisTaskLockKey(std::string("x\0y", 3)), std::string("task:lock:x\0y", 13));
}

}  // namespace
}  // namespace tarven::constants
