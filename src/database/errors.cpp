/*
 * Decides from an error's identity and SQLSTATE whether a later attempt may succeed. IsTransient
 * settles the known error kinds first and reads the message only for a statement error. Text
 * without a trailing code yields an empty view, which matches no code and so counts as lasting.
 */
#include "database/errors.h"

#include <array>
#include <string_view>

#include "common/context.h"

namespace tarven::database {
namespace {

// The SQLSTATE at the end of a statement error's text: "... (SQLSTATE 40001)".
std::string_view TrailingSQLState(std::string_view text) {
  constexpr std::string_view kOpen = "(SQLSTATE ";
  const size_t at = text.rfind(kOpen);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + kOpen.size());
  // Five code characters and the closing parenthesis must end the text: "40001)" has size 6 and
  // yields "40001".
  if (rest.size() != 6 || rest.back() != ')') return {};
  return rest.substr(0, 5);
}

bool TransientSQLState(std::string_view code) {
  static constexpr std::array<std::string_view, 8> kCodes = {
      "25P03",  // idle_in_transaction_session_timeout
      "40001",  // serialization_failure
      "40P01",  // deadlock_detected
      "53300",  // too_many_connections
      "57P01",  // admin_shutdown
      "57P02",  // crash_shutdown
      "57P03",  // cannot_connect_now
      "57P05",  // idle_session_timeout
  };
  if (code.starts_with("08")) return true;  // connection exception
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

bool IsTransient(const Error& error) {
  if (error.Is(kContextCanceled) || error.Is(kContextDeadlineExceeded)) return false;
  // kCommitUnknown wraps a connection failure, so it must be ruled out before the kConnectionError
  // test, or a write that may have committed would be reported as repeatable.
  if (error.Is(kDatabaseClosed) || error.Is(kCommitUnknown)) return false;
  if (error.Is(kConnectionError)) return true;
  return error.Is(kStatementError) && TransientSQLState(TrailingSQLState(error.message()));
}

}  // namespace tarven::database
