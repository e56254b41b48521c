/*
 * Turns the calling thread's return addresses into text, resolving each one separately, so that a
 * frame that cannot be resolved still gets its lines.
 */
#include "logger/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarven::logger {
namespace {

constexpr int kMaxFrames = 64;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

void AppendFunctionName(std::string& out, const char* symbol) {
  if (symbol == nullptr) {
    out += "??";
    return;
  }
  int status = 0;
  // __cxa_demangle mallocs its result, hence the free; it refuses a name such as main, which is
  // then printed raw.
  std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status));
  out += status == 0 && demangled ? demangled.get() : symbol;
}

void AppendFrame(std::string& out, void* address) {
  Dl_info info{};
  const bool found = dladdr(address, &info) != 0;
  AppendFunctionName(out, found ? info.dli_sname : nullptr);
  out += "\n\t";
  out += found && info.dli_fname != nullptr ? info.dli_fname : "??";
  // With no module found the base is 0, so the offset is the absolute address.
  const auto base = reinterpret_cast<uintptr_t>(found ? info.dli_fbase : nullptr);
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%jx",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address) - base));
  out += offset;
}

}  // namespace

[[gnu::noinline]] void AppendStackTrace(std::string& out, int skip) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // frames[0] is this function, kept real by noinline; skip = 1 starts at frames[2].
  for (int i = skip + 1; i < count; ++i) {
    if (i > skip + 1) out += '\n';
    AppendFrame(out, frames[i]);
  }
}

}  // namespace tarven::logger
