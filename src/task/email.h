// The "email:send" task: sends one e-mail for a request, at most once per request identifier.
// The send step is a placeholder: it waits and logs what it would send.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logger/logger.h"
#include "redis/client.h"
#include "taskq/handler.h"

namespace tarven::task {

// The payload of an "email:send" task.
struct EmailPayload {
  std::string request_id{};                // "request_id", the key of the idempotency lock
  std::string to{};                        // "to"
  std::string subject{};                   // "subject"
  std::string body{};                      // "body"
  std::vector<std::string> cc{};           // "cc", only counted
  std::vector<std::string> attachments{};  // "attachments", only counted
};

// How long the placeholder send step takes.
inline constexpr std::chrono::milliseconds kEmailSendDelay{100};

Result<EmailPayload> decodeEmailPayload(std::string_view payload);

// The first rule that `payload` breaks: request_id, to (present, with an "@"), subject and body
// must not be empty, checked in that order.
Status validatePayload(const EmailPayload& payload);

// Stateless; safe to run any number of tasks at once.
class EmailHandler {
 public:
  EmailHandler(std::shared_ptr<redis::Client> redis, logger::Logger logger);

  // Success when the e-mail was sent or its request was already carried out; an error marked
  // skip-retry for a payload that cannot be decoded or is invalid; otherwise the lock error or
  // the send error, for the queue to retry.
  Status HandleEmailSend(const Context& ctx, const taskq::Task& task) const;

 private:
  Status sendAndReport(const EmailPayload& payload) const;
  Status sendEmail(const EmailPayload& payload) const;

  std::shared_ptr<redis::Client> redis_;
  logger::Logger logger_;
};

std::shared_ptr<EmailHandler> NewEmailHandler(std::shared_ptr<redis::Client> redis,
                                              logger::Logger logger);

}  // namespace tarven::task
