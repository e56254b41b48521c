// A logger for tests that keeps its entries in memory, each parsed back from its JSON line with
// the order of its fields kept.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/core.h"
#include "logger/entry_encoder.h"
#include "logger/logger.h"
#include "logger/sink.h"

namespace tarven::testing {

class LogCapture {
 public:
  using Entry = nlohmann::ordered_json;

  explicit LogCapture(logger::Level level = logger::Level::kDebug)
      : sink_(std::make_shared<MemorySink>()),
        logger_(std::make_shared<logger::Core>(
            logger::CoreOptions{.level = level, .add_caller = false, .add_stack_trace = false},
            std::vector<std::shared_ptr<logger::Sink>>{sink_})) {}

  const logger::Logger& logger() const { return logger_; }

  // Calls `hook` with each entry's message as the entry is written, on the logging thread.
  void OnEntry(std::function<void(const std::string& msg)> hook) {
    sink_->SetHook(std::move(hook));
  }

  std::vector<Entry> Entries() const {
    std::vector<Entry> entries;
    for (const std::string& line : sink_->Lines())
      entries.push_back(Entry::parse(line));
    return entries;
  }

  // The entries with message `msg`, in order.
  std::vector<Entry> Entries(std::string_view msg) const {
    std::vector<Entry> found;
    for (Entry& e : Entries()) {
      if (e["msg"] == msg) found.push_back(std::move(e));
    }
    return found;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const Entry& e : Entries())
      messages.push_back(e["msg"].get<std::string>());
    return messages;
  }

  static bool HasLevel(const Entry& entry, logger::Level level) {
    return entry["level"] == logger::ColoredLevelName(level);
  }

  // The keys of an entry's own fields, in order (what follows "msg").
  static std::vector<std::string> FieldKeys(const Entry& entry) {
    std::vector<std::string> keys;
    bool after_msg = false;
    for (const auto& [key, value] : entry.items()) {
      if (after_msg) keys.push_back(key);
      after_msg = after_msg || key == "msg";
    }
    return keys;
  }

 private:
  class MemorySink final : public logger::Sink {
   public:
    Status Write(std::string_view entry) override {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(entry);
        hook = hook_;
      }
      if (hook) hook(Entry::parse(entry)["msg"].get<std::string>());
      return Ok();
    }
    void SetHook(std::function<void(const std::string&)> hook) {
      std::lock_guard lock(mu_);
      hook_ = std::move(hook);
    }
    Status Sync() override { return Ok(); }
    std::vector<std::string> Lines() const {
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> hook_;
  };

  std::shared_ptr<MemorySink> sink_;
  logger::Logger logger_;
};

}  // namespace tarven::testing
