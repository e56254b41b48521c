// A logger whose entries a test can read back as JSON objects.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/core.h"
#include "logger/logger.h"
#include "logger/sink.h"

namespace tarven::testing {

// Collects log output in memory so that a test can check it. CapturedLog builds a logger over a
// core whose single sink is a CapturingSink; each entry written there is appended to the raw text
// and parsed into a JSON object, and tests read both back through the shared sink pointer. One
// mutex guards both stores, and the readers return copies, so a result already taken does not
// change when more is logged.
class CapturingSink final : public logger::Sink {
 public:
  Status Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    raw_.append(entry);
    entries_.push_back(nlohmann::json::parse(entry));
    return Ok();
  }
  Status Sync() override { return Ok(); }

  std::vector<nlohmann::json> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Entries whose message is `msg`.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    // Entries() takes the lock itself and hands back a copy, so locking mu_ in this method too
    // would deadlock.
    for (const nlohmann::json& e : Entries()) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }
  std::string Raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    raw_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> entries_;
  std::string raw_;
};

struct CapturedLog {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  logger::Logger log;

  explicit CapturedLog(logger::Level level = logger::Level::kDebug) {
    logger::CoreOptions options;
    options.level = level;
    options.add_caller = false;
    options.add_stack_trace = false;
    log = logger::Logger(
        std::make_shared<logger::Core>(options, std::vector<std::shared_ptr<logger::Sink>>{sink}));
  }
};

}  // namespace tarven::testing
