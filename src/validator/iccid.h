// The ICCID rules of the carriers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarven::validator {

struct ICCIDValidationResult {
  bool Valid = false;
  std::string Message;  // empty when valid, else the text of the first rule that failed
};

// Checks, in this order, the first failure deciding:
//   empty                                   -> "ICCID 不能为空"
//   anything but ASCII letters and digits   -> "ICCID 只能包含字母和数字" (no trimming)
//   length not getExpectedICCIDLength       -> "电信 ICCID 必须为 19 位" for "CTCC",
//                                              "该运营商 ICCID 必须为 20 位" otherwise
// Never fails otherwise; safe to call from any thread.
ICCIDValidationResult ValidateICCID(std::string_view iccid, std::string_view carrierType);

// 19 for the carrier type "CTCC" (exactly, case included), 20 for every other.
size_t getExpectedICCIDLength(std::string_view carrierType);

}  // namespace tarven::validator
