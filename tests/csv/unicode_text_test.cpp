#include "csv/unicode_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarven::csv {
namespace {

TEST(UnicodeTextTest, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsUnicodeSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x41, 0x1FFF, 0x200B, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(IsUnicodeSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeTextTest, TrimSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0 卡号 \u2003\r", "卡号"},
      {"\xC2\x85x\xE2\x80\xA8", "x"},  // U+0085 and U+2028
      {"a b", "a b"},                  // inner space stays
      {"\xEF\xBB\xBF"
       "a ",
       "\xEF\xBB\xBF"
       "a"},               // the byte-order mark is not space
      {" \xFF ", "\xFF"},  // invalid bytes are kept
      {" \xC2", "\xC2"},   // a cut sequence too
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(TrimSpace(in), want) << in;
  EXPECT_EQ(TrimLeadingSpace("\u3000 a \u3000"), "a \u3000");
}

TEST(UnicodeTextTest, ToLowerUnicode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ICCID MsIsDn 09_-", "iccid msisdn 09_-"},
      {"ÀÉÖØÞ×ß", "àéöøþ×ß"},  // × is no letter, ß has no capital here
      {"ĀĂĹŁŸŽİ", "āăĺłÿži"},  // Latin Extended-A, İ to a plain i
      {"ΆΈΑΣΩΫϘ", "άέασωϋϙ"},  // Greek
      {"ЁЖЯѢӀӁӐ", "ёжяѣӏӂӑ"},  // Cyrillic
      {"ԱՖ", "աֆ"},            // Armenian
      {"ḀẞỲ", "ḁßỳ"},          // Latin Extended Additional
      {"ＡＺｚ", "ａｚｚ"},    // full width stays full width
      {"\u212A\u212B", "kå"},  // KELVIN and ANGSTROM SIGN
      {"卡号号码", "卡号号码"},
      {"A\xFF\xC0\xAF"
       "B",
       "a\xFF\xC0\xAF"
       "b"},                             // invalid and overlong bytes kept
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // an encoded surrogate too
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(ToLowerUnicode(in), want) << in;
}

}  // namespace
}  // namespace tarven::csv
