/*
 * Checks the ICCID rules and the order in which they apply: empty input first, then the character
 * set, then the length for the carrier. A result carries the message of the first rule broken, so
 * each case expects exactly one message, or an empty one when valid.
 */
#include "validator/iccid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarven::validator {
namespace {

TEST(ValidateICCIDTest, RulesInOrder) {
  const std::string digits19 = "8986031234567890123";
  const std::string digits20 = "89860312345678901234";
  struct Case {
    std::string iccid;
    const char* carrier;
    const char* message;  // empty when valid
  };
  // Letters pass the character rule in either case, while spaces, hyphens, a byte order mark and
  // an embedded NUL do not. The NUL case passes its length of 6 explicitly, since a plain C string
  // would end at the NUL.
  const std::vector<Case> cases = {
      {digits19, "CTCC", ""},
      {digits20, "CMCC", ""},
      {digits20, "CUCC", ""},
      {digits20, "CBN", ""},
      {digits20, "", ""},
      {"8986abcdefABCDEF1234", "CMCC", ""},
      {digits19, "ctcc", "该运营商 ICCID 必须为 20 位"},
      {digits20, "CTCC", "电信 ICCID 必须为 19 位"},
      {digits19, "CMCC", "该运营商 ICCID 必须为 20 位"},
      {"1", "CTCC", "电信 ICCID 必须为 19 位"},
      {"", "CTCC", "ICCID 不能为空"},
      {"", "", "ICCID 不能为空"},
      {digits19 + " ", "CTCC", "ICCID 只能包含字母和数字"},
      {" " + digits19, "CTCC", "ICCID 只能包含字母和数字"},
      {"8986-0312345678901234", "CMCC", "ICCID 只能包含字母和数字"},
      {"89860312345678901２34", "CMCC", "ICCID 只能包含字母和数字"},  // a full-width digit
      {"\xEF\xBB\xBF"
       "ICCID",
       "CMCC", "ICCID 只能包含字母和数字"},
      {std::string("8986\0"
                   "1",
                   6),
       "CMCC", "ICCID 只能包含字母和数字"},
      {"ICCID", "CMCC", "该运营商 ICCID 必须为 20 位"},  // the character rule comes first
  };
  for (const Case& c : cases) {
    const ICCIDValidationResult result = ValidateICCID(c.iccid, c.carrier);
    EXPECT_EQ(result.Valid, std::string(c.message).empty()) << c.iccid << " / " << c.carrier;
    EXPECT_EQ(result.Message, c.message) << c.iccid << " / " << c.carrier;
  }
}

TEST(ValidateICCIDTest, ExpectedLengthDependsOnTheExactCarrierType) {
  EXPECT_EQ(getExpectedICCIDLength("CTCC"), 19u);
  // The match is exact: lower case or a trailing space falls back to 20, the same as an empty
  // carrier.
  for (const char* carrier : {"CMCC", "CUCC", "CBN", "", "ctcc", "CTCC "}) {
    EXPECT_EQ(getExpectedICCIDLength(carrier), 20u) << carrier;
  }
}

}  // namespace
}  // namespace tarven::validator
