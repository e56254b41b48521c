/*
 * Checks how the configuration text decoders turn strings into integers, booleans, type limits and
 * address lists, and which strings they refuse. The tests walk lists of inputs: an accepted one is
 * compared by value, and a refused integer, boolean or type limit by its whole message. The
 * decoders return a Result, so ok() is asserted before the value or the error is read. The
 * messages quote the offending text, so their wording is part of what a change to a decoder has to
 * keep.
 */
#include "config/decode.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

namespace tarven::config {
namespace {

// After an optional sign the prefix picks the base: 0x or 0X means hexadecimal, another leading 0
// octal, anything else decimal. So "010" is 1*8 + 0 = 8 and "-0x10" is -16. Both ends of int64_t
// must decode, including the minimum, whose magnitude does not fit a positive int64_t.
TEST(DecodeIntegerTest, DetectsBaseAndSign) {
  const std::pair<std::string, int64_t> cases[] = {
      {"0", 0},
      {"5432", 5432},
      {"+7", 7},
      {"-15", -15},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"010", 8},
      {"-010", -8},
      {"00", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [text, want] : cases) {
    Result<int64_t> got = DecodeInteger(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

// Nothing may be left over, not even a space, and a single sign is taken, in front of the base
// prefix. Well-formed digits that are too large get their own message, from one past either limit
// onwards.
TEST(DecodeIntegerTest, RejectsEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid integer \"\""},
      {"abc", "invalid integer \"abc\""},
      {"12a", "invalid integer \"12a\""},
      {"1.5", "invalid integer \"1.5\""},
      {" 1", "invalid integer \" 1\""},
      {"1 ", "invalid integer \"1 \""},
      {"08", "invalid integer \"08\""},  // octal has no digit 8
      {"0x", "invalid integer \"0x\""},
      {"0xg", "invalid integer \"0xg\""},
      {"--1", "invalid integer \"--1\""},
      {"+-1", "invalid integer \"+-1\""},
      {"0x-1", "invalid integer \"0x-1\""},
      {"-", "invalid integer \"-\""},
      {"9223372036854775808", "integer out of range \"9223372036854775808\""},
      {"-9223372036854775809", "integer out of range \"-9223372036854775809\""},
      {"99999999999999999999999", "integer out of range \"99999999999999999999999\""},
  };
  for (const auto& [text, want] : cases) {
    Result<int64_t> got = DecodeInteger(text);
    // The streamed *got is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(got.ok()) << text << " decoded as " << *got;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(DecodeBooleanTest, AcceptsExactlyTheTwelveWords) {
  for (const char* word : {"1", "t", "T", "true", "TRUE", "True"}) {
    Result<bool> got = DecodeBoolean(word);
    ASSERT_TRUE(got.ok()) << word;
    EXPECT_TRUE(*got) << word;
  }
  for (const char* word : {"0", "f", "F", "false", "FALSE", "False"}) {
    Result<bool> got = DecodeBoolean(word);
    ASSERT_TRUE(got.ok()) << word;
    EXPECT_FALSE(*got) << word;
  }
  for (const char* word : {"", "yes", "no", "on", "off", "tRUE", "2", " true"}) {
    Result<bool> got = DecodeBoolean(word);
    ASSERT_FALSE(got.ok()) << word;
    EXPECT_EQ(got.error().message(), "invalid boolean \"" + std::string(word) + "\"");
  }
}

// Commas separate entries, spaces around name and number are dropped, and colons belong to the
// name. Blank text is an empty map, not an error.
TEST(DecodeTypeLimitsTest, ReadsTypeLimitEntries) {
  using Limits = std::map<std::string, int64_t>;
  const std::pair<std::string, Limits> cases[] = {
      {"", {}},
      {"  ", {}},
      {"iot_card:import=2", {{"iot_card:import", 2}}},
      {" iot_card:import = 2 , device:import=1", {{"iot_card:import", 2}, {"device:import", 1}}},
      {"a:b:c=0x10", {{"a:b:c", 16}}},
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeTypeLimits(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

// A trailing comma leaves an empty entry, so "a=1," fails although "" alone is accepted.
TEST(DecodeTypeLimitsTest, RejectsMalformedEntries) {
  const std::pair<std::string, std::string> cases[] = {
      {"email:send", "invalid type limit \"email:send\", expected type=limit"},
      {"=2", "invalid type limit \"=2\", expected type=limit"},
      {"a=1,", "invalid type limit \"\", expected type=limit"},
      {"a=two", "invalid integer \"two\""},
      {"a=0", "type limit must be at least 1 \"a=0\""},
      {"a=-1", "type limit must be at least 1 \"a=-1\""},
      {"a=1, a=2", "type limit given twice \"a\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeTypeLimits(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

TEST(DecodeAddressListTest, ReadsHostPortEntriesAndRejectsOthers) {
  using List = std::vector<std::string>;
  const std::pair<std::string, List> good[] = {
      {"", {}},
      {" ", {}},
      {"10.0.0.1:7000", {"10.0.0.1:7000"}},
      {" n1:7000 ,n2:26379", {"n1:7000", "n2:26379"}},
  };
  for (const auto& [text, want] : good) {
    auto got = DecodeAddressList(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  // Host and port must both be present, and 70000 is above the highest port, 65535.
  for (const std::string bad : {"n1", "n1:", ":7000", "n1:70000", "n1:7x", "n1:7000,", "n1:-1"}) {
    auto got = DecodeAddressList(bad);
    EXPECT_FALSE(got.ok()) << bad;
  }
}

}  // namespace
}  // namespace tarven::config
