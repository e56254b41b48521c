// What the cluster client decides from a command alone: the bytes of a key that are hashed, the
// CRC16 behind the slot, which arguments are keys, and which commands may be sent twice. The
// slots themselves are checked against a real cluster in cluster_test.cpp.
#include <gtest/gtest.h>

#include "redis/command_traits.h"
#include "redis/slot.h"

namespace tarven::redis {
namespace {

using detail::CommandKeys;
using detail::Resendable;

TEST(SlotTest, Crc16IsTheXmodemVariant) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the published check value of CRC-16/XMODEM
  EXPECT_EQ(Crc16(""), 0);
}

TEST(SlotTest, OnlyTheFirstNonEmptyHashTagIsHashed) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tq:{critical}:pending", "critical"},
      {"{user1000}.following", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},  // an empty first tag: the whole key
      {"foo{{bar}}zap", "{bar"},
      {"foo{bar}{zap}", "bar"},
      {"no-tag", "no-tag"},
      {"open{only", "open{only"},
      {"}{x}", "x"},
  };
  for (const auto& [key, hashed] : cases)
    EXPECT_EQ(HashedPart(key), hashed) << key;
  EXPECT_EQ(KeySlot("tq:{q}:pending"), KeySlot("tq:{q}:t:42"));
  EXPECT_EQ(KeySlot("{q}"), KeySlot("q"));
}

TEST(CommandTraitsTest, FindsTheKeysOfEachCommandShape) {
  using Keys = std::vector<std::string_view>;
  const std::pair<std::vector<std::string>, Keys> cases[] = {
      {{"GET", "a"}, {"a"}},
      {{"hset", "h", "f", "v"}, {"h"}},
      {{"DEL", "a", "b", "c"}, {"a", "b", "c"}},
      {{"BLPOP", "l1", "l2", "1.5"}, {"l1", "l2"}},
      {{"EVALSHA", "abc", "2", "k1", "k2", "arg"}, {"k1", "k2"}},
      {{"EVAL", "return 1", "0"}, {}},
      {{"MSET", "a", "1", "b", "2"}, {"a", "b"}},
      {{"RPOPLPUSH", "src", "dst"}, {"src", "dst"}},
      {{"ZUNIONSTORE", "dst", "2", "z1", "z2", "WEIGHTS", "1", "2"}, {"dst", "z1", "z2"}},
      {{"PING"}, {}},
      {{"SCRIPT", "LOAD", "return 1"}, {}},
      {{"MULTI"}, {}},
      {{"CLUSTER", "KEYSLOT", "x"}, {}},
  };
  for (const auto& [args, keys] : cases)
    EXPECT_EQ(CommandKeys(args), keys) << args[0];
}

TEST(CommandTraitsTest, OnlyReadsAndScriptLoadsAreSentTwice) {
  EXPECT_TRUE(Resendable({"GET", "a"}));
  EXPECT_TRUE(Resendable({"hgetall", "h"}));
  EXPECT_TRUE(Resendable({"SCRIPT", "LOAD", "return 1"}));
  EXPECT_TRUE(Resendable({"MULTI"}));
  EXPECT_FALSE(Resendable({"SCRIPT", "FLUSH"}));
  EXPECT_FALSE(Resendable({"SET", "a", "1", "NX", "EX", "10"}));
  EXPECT_FALSE(Resendable({"EVALSHA", "abc", "1", "k"}));
  EXPECT_FALSE(Resendable({"BLPOP", "l", "1"}));
  EXPECT_FALSE(Resendable({"INCR", "n"}));
}

}  // namespace
}  // namespace tarven::redis
