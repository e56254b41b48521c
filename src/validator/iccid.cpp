/*
 * Checks an ICCID first by its characters and then by the length its carrier requires, answering
 * with the message of the first broken rule.
 */
#include "validator/iccid.h"

#include <algorithm>

namespace tarven::validator {
namespace {

constexpr std::string_view kTelecomCarrier = "CTCC";

// Compares plain ranges, so the locale has no influence and each byte of a multi-byte UTF-8
// character is refused.
bool IsASCIIAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

size_t getExpectedICCIDLength(std::string_view carrierType) {
  return carrierType == kTelecomCarrier ? 19 : 20;
}

ICCIDValidationResult ValidateICCID(std::string_view iccid, std::string_view carrierType) {
  if (iccid.empty()) return {false, "ICCID 不能为空"};
  if (!std::all_of(iccid.begin(), iccid.end(), IsASCIIAlphanumeric)) {
    return {false, "ICCID 只能包含字母和数字"};
  }
  if (iccid.size() == getExpectedICCIDLength(carrierType)) return {true, ""};
  if (carrierType == kTelecomCarrier) return {false, "电信 ICCID 必须为 19 位"};
  return {false, "该运营商 ICCID 必须为 20 位"};
}

}  // namespace tarven::validator
