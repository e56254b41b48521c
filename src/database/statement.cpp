#include "database/statement.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "database/errors.h"

namespace tarven::database {
namespace {

// Renders a little more than the limit, enough to find a character boundary at the limit.
constexpr size_t kRenderedBytes = kLogSqlLimit + 4;

// The placeholder "$n" starting at sql[at], or 0 when there is none: its number and its end.
size_t PlaceholderAt(std::string_view sql, size_t at, size_t& end) {
  size_t number = 0;
  end = at + 1;
  while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') {
    number = number * 10 + size_t(sql[end] - '0');
    ++end;
  }
  return number;
}

// The largest length up to `limit` that does not split a UTF-8 character of `text`.
size_t Utf8Boundary(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80)
    --limit;
  return limit;
}

}  // namespace

std::string RenderForLog(const Statement& statement) {
  const std::string_view sql = statement.sql;
  std::string out;
  size_t total = 0;
  auto append_sql = [&](size_t from, size_t to) {
    total += to - from;
    if (out.size() < kRenderedBytes)
      out.append(sql.substr(from, std::min(to - from, kRenderedBytes - out.size())));
  };
  size_t literal = 0;  // start of the SQL text not yet rendered
  for (size_t at = sql.find('$'); at != std::string_view::npos; at = sql.find('$', at + 1)) {
    size_t end = 0;
    const size_t number = PlaceholderAt(sql, at, end);
    if (number < 1 || number > statement.args.size()) continue;
    append_sql(literal, at);
    const Arg& arg = statement.args[number - 1];
    total += arg.LogTextSize();
    if (out.size() < kRenderedBytes) arg.AppendLogText(out, kRenderedBytes - out.size());
    literal = end;
    at = end - 1;
  }
  append_sql(literal, sql.size());
  if (total <= kLogSqlLimit) return out;
  out.resize(Utf8Boundary(out, kLogSqlLimit));
  out += "…(" + std::to_string(total) + " bytes)";
  return out;
}

Status CheckParameters(const Statement& statement) {
  for (size_t i = 0; i < statement.args.size(); ++i) {
    const Arg& arg = statement.args[i];
    if (!arg.is_null() && std::memchr(arg.wire().data(), '\0', arg.wire().size()) != nullptr) {
      return Error(kStatementError, "parameter $" + std::to_string(i + 1) +
                                        " holds a NUL byte, which text cannot carry");
    }
  }
  return Ok();
}

bool ReadsOnly(std::span<const Statement> statements) {
  constexpr std::string_view kSelect = "select";
  for (const Statement& st : statements) {
    std::string_view sql = st.sql;
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front())))
      sql.remove_prefix(1);
    if (sql.size() <= kSelect.size()) return false;
    for (size_t i = 0; i < kSelect.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(sql[i])) != kSelect[i]) return false;
    }
    const unsigned char next = static_cast<unsigned char>(sql[kSelect.size()]);
    if (std::isalnum(next) || next == '_') return false;
  }
  return true;
}

}  // namespace tarven::database
