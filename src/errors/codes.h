// The platform's numeric error codes and their fixed messages.
//
// The code ranges: 0 success; 1001-1095 faults of a request or of the state of the data (request
// and authentication, accounts and roles, shops and customers, login, balance, IoT cards, object
// storage); 2001 on, faults of the service itself. The worker carries the table for the platform
// and reports none of its own failures by these codes.
#pragma once

#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarven::errors {

// Every assigned code, in ascending order.
const std::vector<int>& allErrorCodes();

// Code to message, one entry per assigned code. Built on first use; safe to read from any thread.
const std::map<int, std::string_view>& errorMessages();

// Fails for the first code of `codes`, in its order, that has no entry in `messages`, with
// "错误码 <code> 缺少映射消息，请在 errorMessages 中添加". Run at start-up over the two tables
// above; a failure is a defect of the program itself.
Status CheckErrorMessages(std::span<const int> codes,
                          const std::map<int, std::string_view>& messages);

}  // namespace tarven::errors
