#include "queue/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarven::queue {
namespace {

TEST(QuoteTest, EscapesLikeAGoQuotedString) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"sms:send", R"("sms:send")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"短信:发送 é 😀 \xef\xbf\xbd", "\"短信:发送 é 😀 \xef\xbf\xbd\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong form, an
      // encoded surrogate and a code point above U+10FFFF go out byte by byte.
      {"a\x80z", R"("a\x80z")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xff", R"("\xff")"},
      // Valid but not printable: C1 control, no-break space, soft hyphen, zero-width space,
      // line separator, byte-order mark, private use, a noncharacter beyond the BMP.
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf\xee\x80\x80", R"("\u200b\u2028\ufeff\ue000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tarven::queue
