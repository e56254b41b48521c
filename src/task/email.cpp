/*
 * Handles an email task: the payload is decoded, checked, and then processed under a guard keyed
 * by its request id. Decoding and validation come before the guard, so an unusable payload is
 * rejected without reaching it. The delivery is simulated by a wait and a debug line, and its
 * status travels back through sendAndReport and the guard to the queue.
 */
#include "task/email.h"

#include <thread>
#include <utility>

#include "task/payload.h"
#include "task/task_lock.h"

namespace tarven::task {

Result<EmailPayload> decodeEmailPayload(std::string_view payload) {
  // Fields are decoded straight into p, which is returned only when the whole object was accepted.
  EmailPayload p;
  Status decoded = DecodeJsonObject(payload, {{"request_id", &p.request_id},
                                              {"to", &p.to},
                                              {"subject", &p.subject},
                                              {"body", &p.body},
                                              {"cc", &p.cc},
                                              {"attachments", &p.attachments}});
  if (!decoded.ok()) return decoded.error();
  return p;
}

// Checks run in order and the first failure is the one reported. The request id must be present
// because the run-once guard is keyed by it.
Status validatePayload(const EmailPayload& payload) {
  if (payload.request_id.empty()) return Error("request_id 不能为空");
  if (payload.to.empty()) return Error("收件人不能为空");
  // An @ anywhere in the text is enough to pass.
  if (payload.to.find('@') == std::string::npos) return Error("邮箱格式无效");
  if (payload.subject.empty()) return Error("邮件主题不能为空");
  if (payload.body.empty()) return Error("邮件正文不能为空");
  return Ok();
}

EmailHandler::EmailHandler(std::shared_ptr<redis::Client> redis, logger::Logger logger)
    : redis_(std::move(redis)), logger_(std::move(logger)) {}

std::shared_ptr<EmailHandler> NewEmailHandler(std::shared_ptr<redis::Client> redis,
                                              logger::Logger logger) {
  return std::make_shared<EmailHandler>(std::move(redis), std::move(logger));
}

Status EmailHandler::HandleEmailSend(const Context& ctx, const taskq::Task& task) const {
  Result<EmailPayload> payload = decodeEmailPayload(task.payload);
  if (!payload.ok()) {
    // No request id has been decoded at this point, so the log names the task by its queue id.
    return RejectPayload(logger_, "解析邮件任务载荷失败", payload.error(),
                         logger::String("task_id", task.id));
  }
  const EmailPayload& p = *payload;
  if (Status valid = validatePayload(p); !valid.ok()) {
    return RejectPayload(logger_, "邮件任务载荷验证失败", valid.error(),
                         logger::String("request_id", p.request_id));
  }
  // The callback refers to p, which lives in `payload` until this method returns. Its status
  // becomes the result of the guarded run.
  return RunOnceForRequest(ctx, *redis_, logger_, p.request_id, logger::String("to", p.to),
                           [&] { return sendAndReport(p); });
}

Status EmailHandler::sendAndReport(const EmailPayload& p) const {
  // Copies and attachments are logged as counts, not as lists.
  logger_.Info("开始处理邮件发送任务",
               {logger::String("request_id", p.request_id), logger::String("to", p.to),
                logger::String("subject", p.subject),
                logger::Int("cc_count", static_cast<int64_t>(p.cc.size())),
                logger::Int("attachments_count", static_cast<int64_t>(p.attachments.size()))});
  if (Status sent = sendEmail(p); !sent.ok()) {
    logger_.Error("邮件发送失败",
                  {logger::Err(sent.error()), logger::String("request_id", p.request_id),
                   logger::String("to", p.to)});
    // The error is logged here and also handed back unchanged, so the guard learns that the send
    // failed.
    return sent;
  }
  logger_.Info("邮件发送成功",
               {logger::String("request_id", p.request_id), logger::String("to", p.to)});
  return Ok();
}

// A placeholder for the real delivery. The wait runs to its end even when the task's context
// ends meanwhile.
Status EmailHandler::sendEmail(const EmailPayload& p) const {
  // The calling thread is held for the whole delay.
  std::this_thread::sleep_for(kEmailSendDelay);
  // The length is in bytes, so a UTF-8 body of two Chinese characters counts as 6.
  logger_.Debug("模拟邮件发送", {logger::String("to", p.to), logger::String("subject", p.subject),
                                 logger::Int("body_length", static_cast<int64_t>(p.body.size()))});
  return Ok();
}

}  // namespace tarven::task
