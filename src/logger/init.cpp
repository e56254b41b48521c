/*
 * Builds the application and access loggers from their settings and keeps them in one
 * mutex-guarded holder for the process. Readers get copies of the handles, so the lock is held
 * only while a handle is copied or replaced, not while logging or syncing.
 */
#include "logger/init.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "logger/core.h"
#include "logger/rotating_file_writer.h"

namespace tarven::logger {
namespace {

struct ProcessLoggers {
  std::mutex mutex;
  Logger app;
  Logger access;
};

// A function-local static is built on first use, and thread-safely, so the getters work even
// during static initialisation.
ProcessLoggers& Loggers() {
  static ProcessLoggers loggers;
  return loggers;
}

Logger BuildAppLogger(std::string_view level, bool development,
                      const config::LogRotationConfig& rotation) {
  CoreOptions options;
  options.level = ParseLevel(level);
  options.encoding = development ? Encoding::kConsole : Encoding::kJson;
  // In development the same Core feeds both sinks, so standard output gets the console form that
  // the file gets.
  std::vector<std::shared_ptr<Sink>> sinks{std::make_shared<RotatingFileWriter>(rotation)};
  if (development) sinks.push_back(std::make_shared<FdSink>(STDOUT_FILENO));
  return Logger(std::make_shared<Core>(options, std::move(sinks)));
}

Logger BuildAccessLogger(const config::LogRotationConfig& rotation) {
  // The encoding is left at the CoreOptions default, JSON, whatever the development flag says.
  CoreOptions options;
  options.level = Level::kInfo;
  options.add_caller = false;
  options.add_stack_trace = false;
  std::vector<std::shared_ptr<Sink>> sinks{std::make_shared<RotatingFileWriter>(rotation)};
  return Logger(std::make_shared<Core>(options, std::move(sinks)));
}

}  // namespace

Status InitLoggers(std::string_view level, bool development, const config::LogRotationConfig& app,
                   const config::LogRotationConfig& access) {
  // Both loggers are complete before the lock is taken, so no reader sees one replaced without the
  // other being ready.
  Logger app_logger = BuildAppLogger(level, development, app);
  Logger access_logger = BuildAccessLogger(access);
  ProcessLoggers& loggers = Loggers();
  std::lock_guard lock(loggers.mutex);
  loggers.app = std::move(app_logger);
  loggers.access = std::move(access_logger);
  return Ok();
}

// The copy shares ownership of its Core and stays usable after a later InitLoggers, but does not
// switch to the new one. A copy taken before the first call keeps discarding.
Logger GetAppLogger() {
  ProcessLoggers& loggers = Loggers();
  std::lock_guard lock(loggers.mutex);
  return loggers.app;
}

Logger GetAccessLogger() {
  ProcessLoggers& loggers = Loggers();
  std::lock_guard lock(loggers.mutex);
  return loggers.access;
}

Status Sync() {
  Status app = GetAppLogger().Sync();
  if (!app) return app;
  return GetAccessLogger().Sync();
}

}  // namespace tarven::logger
