// What the cluster client decides from a command alone: the bytes of a key that are hashed, the
// CRC16 behind the slot, which arguments are keys, and which commands may be sent twice. The
// slots themselves are checked against a real cluster in cluster_test.cpp.
#include <gtest/gtest.h>

#include "redis/command_traits.h"
#include "redis/pending.h"
#include "redis/slot.h"

namespace tarven::redis {
namespace {

using detail::CommandKeys;
using detail::Resendable;

TEST(SlotTest, Crc16IsTheXmodemVariant) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the published check value of CRC-16/XMODEM
  // With no bytes to process, the initial value comes back, and for this variant that is 0.
  EXPECT_EQ(Crc16(""), 0);
}

TEST(SlotTest, OnlyTheFirstNonEmptyHashTagIsHashed) {
  // The tag runs from the first '{' to the first '}' after it. So "foo{{bar}}zap" hashes "{bar", a
  // '}' before the '{' is ignored, and a tag that is never closed leaves the whole key.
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
  // Both keys hash just "q", so they share a slot and one transaction or script may use them
  // together.
  EXPECT_EQ(KeySlot("tq:{q}:pending"), KeySlot("tq:{q}:t:42"));
  EXPECT_EQ(KeySlot("{q}"), KeySlot("q"));
}

TEST(CommandTraitsTest, FindsTheKeysOfEachCommandShape) {
  using Keys = std::vector<std::string_view>;
  // The shapes differ in where the keys end: BLPOP's last argument is a timeout, EVAL and EVALSHA
  // state a key count after the script, MSET alternates keys with values, and ZUNIONSTORE has its
  // destination ahead of the count. The name matches in either case, as "hset" shows.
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

// A connection can break after the server ran a command but before its reply arrived. Sending INCR
// again would then count twice, and a SET with NX would be refused because of its own first run; a
// repeated GET changes nothing.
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

// Builds a reply without elements and with integer 0, a status unless another type is given.
Reply Status(std::string text, Reply::Type type = Reply::Type::kStatus) {
  return Reply{type, std::move(text), 0, {}};
}

TEST(PendingUnitsTest, OnlyRefusedUnitsAreSentAgainAndATransactionWhole) {
  using Commands = std::vector<std::vector<std::string>>;
  // Three units: the first GET, the four commands from MULTI to EXEC, and the last GET.
  const Commands commands = {{"GET", "a"},  {"MULTI"}, {"SET", "b", "1"},
                             {"INCR", "c"}, {"EXEC"},  {"GET", "d"}};
  detail::PendingUnits units(commands);
  EXPECT_EQ(units.Request(false), commands);
  // One unit that can't be repeated is enough to make the answer false for the whole batch,
  // although both GETs could be.
  EXPECT_FALSE(units.resendable()) << "the transaction writes";
  auto refused = [](const Reply& r) { return detail::ReplyStartsWith(r, "ASK "); };

  const Reply ask = Status("ASK 3 127.0.0.1:7001", Reply::Type::kError);
  // The redirect answers the SET, in the middle of the transaction. Take returns that refusal,
  // keeps the replies of both GETs and leaves all four transaction commands pending, since the
  // server discarded them together.
  auto first = units.Take({Status("va", Reply::Type::kString), Status("OK"), ask, Status("QUEUED"),
                           Status("EXECABORT Transaction discarded", Reply::Type::kError),
                           Status("vd", Reply::Type::kString)},
                          false, refused);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str, ask.str);
  ASSERT_FALSE(units.done());
  // The true flag puts ASKING in front, once for the transaction and not before each command in
  // it.
  EXPECT_EQ(units.Request(true),
            (Commands{{"ASKING"}, {"MULTI"}, {"SET", "b", "1"}, {"INCR", "c"}, {"EXEC"}}));

  Reply exec{Reply::Type::kArray, "", 0, {Status("OK"), Reply{Reply::Type::kInteger, "", 1, {}}}};
  // Five replies for the five commands just sent; the first belongs to ASKING, which the flag
  // tells Take to expect. Nothing was refused, so the result is empty.
  EXPECT_FALSE(units.Take({Status("OK"), Status("OK"), Status("QUEUED"), Status("QUEUED"), exec},
                          true, refused));
  ASSERT_TRUE(units.done());
  auto replies = units.TakeReplies();
  // Back to one reply per original command, in the original order: the one for ASKING is gone, so
  // index 4 is EXEC, with the results of SET and INCR as its two elements.
  ASSERT_EQ(replies.size(), commands.size());
  EXPECT_EQ(replies[0].str, "va");
  EXPECT_EQ(replies[4].elements.size(), 2u) << "the EXEC of the second sending";
  EXPECT_EQ(replies[5].str, "vd") << "answered the first time, not sent again";
}

}  // namespace
}  // namespace tarven::redis
