#include "queue/handler.h"

#include <utility>

#include "task/email.h"
#include "task/sim.h"
#include "task/sync.h"

namespace tarven::queue {

Handler::Handler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
                 std::shared_ptr<storage::Service> storage, logger::Logger logger,
                 int64_t max_payload_size, ImportRowObservers import_rows)
    : mux_(std::make_shared<Mux>(PayloadLimit{max_payload_size, logger})),
      logger_(std::move(logger)),
      db_(std::move(db)),
      redis_(std::move(redis)),
      storage_(std::move(storage)),
      import_rows_(std::move(import_rows)) {}

Handler NewHandler(std::shared_ptr<database::DB> db, std::shared_ptr<redis::Client> redis,
                   std::shared_ptr<storage::Service> storage, logger::Logger logger,
                   int64_t max_payload_size, ImportRowObservers import_rows) {
  return Handler(std::move(db), std::move(redis), std::move(storage), std::move(logger),
                 max_payload_size, std::move(import_rows));
}

Result<std::shared_ptr<Mux>> Handler::RegisterHandlers() {
  // Stops at the first refusal, leaving the types registered before it in the router, so the
  // router must not be used after an error.
  for (Status (Handler::*step)() :
       {&Handler::registerEmailHandler, &Handler::registerSyncHandler, &Handler::registerSIMHandler,
        &Handler::registerIotCardImportHandler, &Handler::registerDeviceImportHandler}) {
    if (Status registered = (this->*step)(); !registered.ok()) return registered.error();
  }
  logger_.Info("所有任务处理器注册完成");
  // Shares ownership of the same router that GetMux returns, so it can outlive this object.
  return mux_;
}

Status Handler::registerTask(std::string_view type, taskq::HandlerFunc::Fn fn,
                             std::string_view message) {
  // `fn` is moved away here, while `type` is still needed for the log line, which is written only
  // once the router has accepted the type.
  if (Status registered = mux_->HandleFunc(type, std::move(fn)); !registered.ok()) {
    return registered;
  }
  logger_.Info(message, {logger::String("task_type", type)});
  return Ok();
}

Status Handler::registerEmailHandler() {
  auto h = task::NewEmailHandler(redis_, logger_);
  return registerTask(
      "email:send",
      [h](const Context& ctx, const taskq::Task& t) { return h->HandleEmailSend(ctx, t); },
      "注册邮件发送任务处理器");
}

Status Handler::registerSyncHandler() {
  auto h = task::NewSyncHandler(db_, logger_);
  return registerTask(
      "data:sync",
      [h](const Context& ctx, const taskq::Task& t) { return h->HandleDataSync(ctx, t); },
      "注册数据同步任务处理器");
}

Status Handler::registerSIMHandler() {
  auto h = task::NewSIMHandler(db_, redis_, logger_);
  return registerTask(
      "sim:status:sync",
      [h](const Context& ctx, const taskq::Task& t) { return h->HandleSIMStatusSync(ctx, t); },
      "注册 SIM 状态同步任务处理器");
}

}  // namespace tarven::queue
