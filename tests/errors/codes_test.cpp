/*
 * Checks that the list of error codes and the table of messages match one to one, that codes stay
 * within their assigned ranges, and that selected texts keep their exact bytes. The last test
 * removes entries from a copy of the table to see how CheckErrorMessages reports a gap. Adding a
 * code means updating the expected count of 68 and the ranges together.
 */
#include "errors/codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace tarven::errors {
namespace {

TEST(ErrorCodesTest, EveryCodeHasExactlyOneMessage) {
  const std::vector<int>& codes = allErrorCodes();
  ASSERT_EQ(codes.size(), 68u);
  // The order matters for the next check, since adjacent_find sees only neighbouring duplicates.
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end()) << "duplicate code";
  // Equal sizes together with the loop below rule out a message that belongs to no listed code.
  EXPECT_EQ(errorMessages().size(), 68u);
  for (int code : codes)
    EXPECT_TRUE(errorMessages().contains(code)) << code;
  EXPECT_TRUE(CheckErrorMessages(codes, errorMessages()).ok());
}

TEST(ErrorCodesTest, CodesLieInTheirRangesAndGapsStayUnassigned) {
  // Both ends are inclusive: 1 + 27 + 7 + 4 + 4 + 13 + 6 + 6 gives the 68 codes.
  const std::pair<int, int> ranges[] = {{0, 0},       {1001, 1027}, {1030, 1036}, {1040, 1043},
                                        {1050, 1053}, {1070, 1082}, {1090, 1095}, {2001, 2006}};
  size_t in_ranges = 0;
  for (const auto& [low, high] : ranges) {
    for (int code = low; code <= high; ++code) {
      EXPECT_TRUE(errorMessages().contains(code)) << code;
      ++in_ranges;
    }
  }
  EXPECT_EQ(in_ranges, 68u);  // the ranges are fully assigned and hold every code
  // Mostly the numbers right next to a range, where a code added by mistake is most likely to
  // land.
  for (int gap :
       {1, 1000, 1028, 1029, 1037, 1039, 1044, 1054, 1069, 1083, 1089, 1096, 2000, 2007}) {
    EXPECT_FALSE(errorMessages().contains(gap)) << gap;
  }
}

TEST(ErrorCodesTest, MessagesAreByteExact) {
  // The escapes in 1025 spell out full-width brackets, which are easily confused with ASCII ones
  // in an editor.
  const std::pair<int, std::string_view> cases[] = {
      {0, "成功"},
      {1001, "参数验证失败"},
      {1008, "请求过多,请稍后重试"},
      {1017, "非 root 用户必须提供上级账号"},
      {1025, "权限编码格式不正确\xEF\xBC\x88应为 module:action 格式\xEF\xBC\x89"},
      {1032, "店铺层级不能超过 7 级"},
      {1071, "IoT 卡已绑定设备，不能单独操作"},
      {1090, "对象存储服务未配置"},
      {1095, "不支持的文件类型"},
      {2001, "内部服务器错误"},
      {2006, "任务队列错误"},
  };
  for (const auto& [code, message] : cases)
    EXPECT_EQ(errorMessages().at(code), message) << code;
  EXPECT_NE(errorMessages().at(1008).find(",\xE8\xAF\xB7"), std::string_view::npos)
      << "1008 uses an ASCII comma with no space after it";
}

TEST(ErrorCodesTest, CheckNamesTheFirstCodeWithoutMessage) {
  // auto makes a copy, so the erasures do not reach the table used by the other tests.
  auto messages = errorMessages();
  messages.erase(1042);
  Status one_missing = CheckErrorMessages(allErrorCodes(), messages);
  ASSERT_FALSE(one_missing.ok());
  EXPECT_EQ(one_missing.error().message(), "错误码 1042 缺少映射消息，请在 errorMessages 中添加");

  // 1042 is still missing from above. The lowest missing code, 1005, must be named, although 2003
  // was removed before it.
  messages.erase(2003);
  messages.erase(1005);
  Status several_missing = CheckErrorMessages(allErrorCodes(), messages);
  ASSERT_FALSE(several_missing.ok());
  EXPECT_EQ(several_missing.error().message(),
            "错误码 1005 缺少映射消息，请在 errorMessages 中添加");
}

}  // namespace
}  // namespace tarven::errors
