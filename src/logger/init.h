// The two process-wide loggers of the worker: the application logger and the access logger.
#pragma once

#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "logger/logger.h"

namespace tarven::logger {

// Builds both loggers and installs them process-wide. `level` is parsed with ParseLevel; with
// `development` the application log uses the console form and copies every entry to standard
// output. The log files are opened by their first write, so this does not fail today; callers
// still check the result. Call it once at start-up, before other threads log.
Status InitLoggers(std::string_view level, bool development, const config::LogRotationConfig& app,
                   const config::LogRotationConfig& access);

// The application logger; a logger that discards everything before InitLoggers.
Logger GetAppLogger();

// The access logger (JSON, Info, no caller, no stack traces); discarding before InitLoggers.
Logger GetAccessLogger();

// Flushes the application logger, then the access logger; returns the first error and skips the
// access logger after a failure.
Status Sync();

}  // namespace tarven::logger
