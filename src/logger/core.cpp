/*
 * Turns each log call into one encoded entry and gives the same bytes to every sink in order.
 * Write gathers the entry, encodes it into a buffer kept per thread, and reports a sink's failure
 * on standard error, so the caller sees no error and the remaining sinks still get the entry.
 */
#include "logger/core.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "logger/stacktrace.h"

namespace tarven::logger {
namespace {

// Large entries leave their buffer behind; one above this size is released after use so that a
// single huge entry does not pin its memory to the thread for good.
constexpr size_t kMaxRetainedBuffer = 64 * 1024;
constexpr size_t kInitialBuffer = 1024;

// Shared by all Cores on a thread, with no lock. A sink must therefore not log through a Core from
// within its Write, as that would overwrite the bytes it was given.
std::string& EntryBuffer() {
  thread_local std::string buffer = [] {
    std::string b;
    b.reserve(kInitialBuffer);
    return b;
  }();
  return buffer;
}

}  // namespace

Core::Core(CoreOptions options, std::vector<std::shared_ptr<Sink>> sinks)
    : options_(options), sinks_(std::move(sinks)) {}

// Kept out of line so that it is a real stack frame, which the + 1 added to skip_frames counts on.
[[gnu::noinline]] void Core::Write(Level level, std::string_view message,
                                   std::span<const Field> fields, const std::source_location& loc,
                                   int skip_frames) {
  Entry entry;
  entry.level = level;
  entry.time = options_.now();
  entry.caller = options_.add_caller ? &loc : nullptr;
  entry.message = message;
  entry.fields = fields;
  std::string stack_trace;
  if (options_.add_stack_trace && level >= Level::kError) {
    AppendStackTrace(stack_trace, skip_frames + 1);
    entry.stack_trace = stack_trace;
  }

  std::string& buffer = EntryBuffer();
  buffer.clear();
  EncodeEntry(options_.encoding, entry, buffer);
  for (const auto& sink : sinks_) {
    Status written = sink->Write(buffer);
    if (!written) ReportWriteError(entry.time, written.error());
  }
  if (buffer.capacity() > kMaxRetainedBuffer) {
    // Emptied first because shrink_to_fit cannot go below the current size.
    buffer.clear();
    buffer.shrink_to_fit();
    buffer.reserve(kInitialBuffer);
  }
}

Status Core::Sync() {
  Status first = Ok();
  for (const auto& sink : sinks_) {
    Status synced = sink->Sync();
    // Every sink is synced even after a failure; the first error is the one returned.
    if (first.ok() && !synced.ok()) first = synced;
  }
  return first;
}

void Core::ReportWriteError(Clock::time_point time, const Error& error) const {
  // Written straight to standard error, since going through Write could fail on the same sink
  // again.
  const std::string line = DefaultTimeText(time) + " write error: " + error.message() + "\n";
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace tarven::logger
