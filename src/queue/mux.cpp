#include "queue/mux.h"

#include <mutex>
#include <string>
#include <utility>

#include "queue/quote.h"
#include "taskq/client.h"

namespace tarven::queue {

Status Mux::Handle(std::string_view type, std::shared_ptr<taskq::Handler> handler) {
  if (taskq::IsBlank(type)) return Error("任务类型不能为空: " + Quote(type));
  std::unique_lock lock(mu_);
  auto [it, inserted] = handlers_.try_emplace(std::string(type), std::move(handler));
  if (!inserted) return Error("任务类型重复注册: " + Quote(type));
  return Ok();
}

Status Mux::HandleFunc(std::string_view type, taskq::HandlerFunc::Fn fn) {
  return Handle(type, std::make_shared<taskq::HandlerFunc>(std::move(fn)));
}

std::vector<std::string> Mux::Types() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> types;
  for (const auto& [type, handler] : handlers_)
    types.push_back(type);
  return types;
}

// Returns its own shared_ptr copy, so ProcessTask runs the handler after the lock is released and
// a slow task does not hold up a registration.
std::shared_ptr<taskq::Handler> Mux::Match(std::string_view type) const {
  std::shared_lock lock(mu_);
  if (auto it = handlers_.find(type); it != handlers_.end()) return it->second;
  const std::shared_ptr<taskq::Handler>* best = nullptr;
  size_t best_len = 0;
  for (const auto& [name, handler] : handlers_) {
    // The test compares characters, not colon-separated parts: a registered "data:sync" also takes
    // "data:syncer".
    if (name.size() > best_len && type.starts_with(name)) {
      best = &handler;
      best_len = name.size();
    }
  }
  return best != nullptr ? *best : nullptr;
}

Status Mux::CheckPayloadSize(const taskq::Task& task) const {
  const auto size = static_cast<int64_t>(task.payload.size());
  if (limit_.max_size <= 0 || size <= limit_.max_size) return Ok();
  limit_.logger.Error(
      "任务载荷过大，已放弃",
      {logger::String("task_type", task.type), logger::String("task_id", task.id),
       logger::Int("payload_size", size), logger::Int("max_payload_size", limit_.max_size)});
  return Error(taskq::kSkipRetry, "任务载荷过大: " + std::to_string(size) + " 字节，上限 " +
                                      std::to_string(limit_.max_size) + " 字节");
}

Status Mux::ProcessTask(const Context& ctx, const taskq::Task& task) {
  if (Status size = CheckPayloadSize(task); !size.ok()) return size;
  std::shared_ptr<taskq::Handler> handler = Match(task.type);
  if (handler == nullptr) return Error("handler not found for task " + Quote(task.type));
  return handler->ProcessTask(ctx, task);
}

}  // namespace tarven::queue
