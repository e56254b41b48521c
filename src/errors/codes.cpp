/*
 * Holds the error codes and their messages in two constant tables and serves them as a list and as
 * a map. Both containers are built from the tables on first call and then shared by reference for
 * the rest of the run. CheckErrorMessages works only on what it is given, so it can compare other
 * lists and maps as well.
 */
#include "errors/codes.h"

#include <array>
#include <string>

namespace tarven::errors {
namespace {

// Must grow with both tables when a code is added. Too many entries for this count fail to
// compile, but too few do not: the rest of kCodes would be filled with 0 and the rest of kMessages
// with empty text.
constexpr size_t kCodeCount = 68;

// Two parallel tables: kCodes[i] has the message kMessages[i].
constexpr std::array<int, kCodeCount> kCodes{
    0,                                                                 // success
    1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009,              // request, authentication
    1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020,  // accounts
    1021, 1022, 1023, 1024, 1025, 1026, 1027,                          // roles, permissions
    1030, 1031, 1032, 1033, 1034, 1035, 1036,                          // shops, customers
    1040, 1041, 1042, 1043,                                            // login, passwords
    1050, 1051, 1052, 1053,                                            // status, balance, wallet
    1070, 1071, 1072, 1073, 1074, 1075, 1076,                          // IoT cards: allocation
    1077, 1078, 1079, 1080, 1081, 1082,                                // IoT cards: authorisation
    1090, 1091, 1092, 1093, 1094, 1095,                                // object storage, files
    2001, 2002, 2003, 2004, 2005, 2006,                                // the service itself
};

// Position is the only link to a code: index 10 holds "账号不存在" because kCodes[10] is 1010. A
// message inserted at another place than its code shifts the meaning of the entries after it.
constexpr std::array<std::string_view, kCodeCount> kMessages{
    "成功",
    "参数验证失败",
    "缺失认证令牌",
    "无效或过期的令牌",
    "未授权访问",
    "禁止访问",
    "资源未找到",
    "资源冲突",
    "请求过多,请稍后重试",  // ASCII comma, no space
    "请求体过大",
    "账号不存在",
    "账号已禁用",
    "账号已删除",
    "用户名已存在",
    "手机号已存在",
    "密码格式不正确",
    "密码强度不足",
    "非 root 用户必须提供上级账号",
    "上级账号不存在或无效",
    "禁止修改上级账号",
    "禁止修改用户类型",
    "角色不存在",
    "角色名称已存在",
    "权限不存在",
    "权限编码已存在",
    "权限编码格式不正确（应为 module:action 格式）",  // full-width parentheses
    "角色已分配",
    "权限已分配",
    "店铺不存在",
    "店铺编号已存在",
    "店铺层级不能超过 7 级",
    "企业不存在",
    "企业编号已存在",
    "个人客户不存在",
    "个人客户手机号已存在",
    "用户名或密码错误",
    "账号已锁定",
    "密码已过期",
    "旧密码错误",
    "状态不允许此操作",
    "余额不足",
    "提现申请不存在",
    "钱包不存在",
    "IoT 卡不存在",
    "IoT 卡已绑定设备，不能单独操作",
    "卡状态不允许此操作",
    "分配记录不存在",
    "只能操作直属下级店铺",
    "不能分配给自己",
    "不能从自己回收",
    "卡已授权给该企业",
    "卡未授权给该企业",
    "不能授权非自己的卡",
    "不能回收非自己创建的授权",
    "不能授权已绑定设备的卡",
    "不能授权给非自己的企业",
    "对象存储服务未配置",
    "文件上传失败",
    "文件下载失败",
    "文件不存在",
    "不支持的文件用途",
    "不支持的文件类型",
    "内部服务器错误",
    "数据库错误",
    "缓存服务错误",
    "服务暂时不可用",
    "请求超时",
    "任务队列错误",
};

}  // namespace

const std::vector<int>& allErrorCodes() {
  // The language runs this initialisation once even when several threads make the first call
  // together; later calls only return the reference.
  static const std::vector<int> codes(kCodes.begin(), kCodes.end());
  return codes;
}

const std::map<int, std::string_view>& errorMessages() {
  static const std::map<int, std::string_view> messages = [] {
    std::map<int, std::string_view> m;
    // emplace keeps the first entry for a key, so a code listed twice would silently lose its
    // second message.
    for (size_t i = 0; i < kCodeCount; ++i)
      m.emplace(kCodes[i], kMessages[i]);
    return m;
  }();
  return messages;
}

Status CheckErrorMessages(std::span<const int> codes,
                          const std::map<int, std::string_view>& messages) {
  for (int code : codes) {
    // Only the presence of the key counts; an empty message passes. An empty `codes` succeeds at
    // once.
    if (!messages.contains(code)) {
      return Error("错误码 " + std::to_string(code) + " 缺少映射消息，请在 errorMessages 中添加");
    }
  }
  return Ok();
}

}  // namespace tarven::errors
