/*
 * Drives one libpq connection with waits bound to the caller's context. Open polls the handshake
 * to its end and switches to non-blocking pipeline mode; Run then queues the statements (Send),
 * pushes them out (Flush) and reads the answers (Collect). Send returns a list of Pending items,
 * and Collect must read in just that order, as results do not say which statement they belong to.
 * During a Run, Wait turns an ended context into a cancel request recorded in ended_. Once broken_
 * is set, the pool does not reuse the connection.
 */
#include "database/detail/pg_conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "database/errors.h"

namespace tarven::database::detail {
namespace {

// How often a wait looks at a context that can be cancelled; a deadline is waited for exactly.
constexpr std::chrono::milliseconds kCancelCheckInterval{20};
// How long the server may take to stop a statement after a cancel request.
constexpr std::chrono::seconds kCancelGrace{5};

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

// "ERROR: duplicate key value violates unique constraint "x" (SQLSTATE 23505)".
Error StatementError(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  // Failures raised by libpq itself carry no server message fields, so a missing primary message
  // is reported as a connection error.
  if (primary == nullptr) return Error(kConnectionError, Trimmed(PQresultErrorMessage(res)));
  std::string text = severity != nullptr ? std::string(severity) + ": " + primary : primary;
  if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  return Error(kStatementError, text);
}

// Server-side names of our prepared statements: "s1", "s2", ...
std::string StatementName(uint64_t number) {
  char buf[24] = {'s'};
  const auto end = std::to_chars(buf + 1, buf + sizeof buf, number).ptr;
  return std::string(buf, end);
}

// Gives milliseconds for poll, or -1 for no limit. With a cancel pending (ending), give_up_at
// alone counts; otherwise the nearer of the deadline and the next cancel check, so a deadline 50
// ms away on a cancellable context gives 20. Rounding up turns 0.3 ms into 1, not into a busy loop
// of zero timeouts. Callers loop, so the cap of 60 seconds just means another round.
int PollTimeoutMs(const Context& ctx, PgConn::Clock::time_point give_up_at, bool ending) {
  using std::chrono::milliseconds;
  std::optional<PgConn::Clock::time_point> until = ending ? give_up_at : ctx.deadline();
  if (!ending && ctx.stop_token().stop_possible()) {
    const auto next_check = PgConn::Clock::now() + kCancelCheckInterval;
    until = until ? std::min(*until, next_check) : next_check;
  }
  if (!until) return -1;
  const auto left = std::chrono::ceil<milliseconds>(*until - PgConn::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

}  // namespace

// One result the pipeline will deliver, in order.
struct PgConn::Pending {
  // A cached statement adds just kExecute; an expired one adds all three, in this order.
  enum class Kind { kDeallocate, kPrepare, kExecute };
  Kind kind;
  size_t statement;  // index into the statements of the Run
  std::string name;  // prepared statement name (kPrepare)
};

void PgConn::FinishConn::operator()(pg_conn* c) const {
  PQfinish(c);
}

void PgConn::FreeCancel::operator()(pg_cancel* c) const {
  PQfreeCancel(c);
}

PgConn::PgConn(pg_conn* conn) : conn_(conn) {}

PgConn::~PgConn() = default;

Result<std::unique_ptr<PgConn>> PgConn::Open(const Context& ctx, const ConnectParams& params) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 turns off expansion of dbname, so a value given there is not parsed as a
  // connection string.
  std::unique_ptr<PgConn> c(new PgConn(PQconnectStartParams(keys.data(), values.data(), 0)));
  if (!c->conn_) return Error(kConnectionError, "out of memory");
  if (PQstatus(c->conn_.get()) == CONNECTION_BAD) return c->ConnectionFailure();
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) return c->ConnectionFailure();
    if (Status s = c->WaitConnecting(ctx, st == PGRES_POLLING_WRITING); !s.ok()) return s.error();
    st = PQconnectPoll(c->conn_.get());
  }
  if (PQsetnonblocking(c->conn_.get(), 1) != 0 || PQenterPipelineMode(c->conn_.get()) != 1) {
    return c->ConnectionFailure();
  }
  c->cancel_.reset(PQgetCancel(c->conn_.get()));
  c->opened_at_ = Clock::now();
  return c;
}

Error PgConn::ConnectionFailure() {
  broken_ = true;
  return Error(kConnectionError, Trimmed(PQerrorMessage(conn_.get())));
}

Result<std::vector<Rows>> PgConn::Run(const Context& ctx, std::span<const Statement> statements,
                                      const ormLogger* log) {
  if (auto err = ctx.Err()) return *err;
  ended_.reset();
  Result<std::vector<Pending>> pending = Send(statements);
  if (!pending.ok()) return pending.error();
  if (Status s = Flush(ctx); !s.ok()) return s.error();
  Result<std::vector<Rows>> rows = Collect(ctx, statements, *pending, log);
  if (ended_) {
    broken_ = true;
    return *ended_;
  }
  return rows;
}

// Queues the items without waiting for answers. prepared_ holds statements the server has
// confirmed, while preparing holds those queued in this Run, so the same new SQL twice gives one
// prepare and two executes. Collect fills prepared_ later, since a prepare queued here may still
// fail or be skipped.
Result<std::vector<PgConn::Pending>> PgConn::Send(std::span<const Statement> statements) {
  pg_conn* c = conn_.get();
  std::vector<Pending> pending;
  std::unordered_map<std::string_view, std::string> preparing;  // sql -> name, this Run
  std::vector<const char*> values;
  const auto now = Clock::now();
  for (size_t i = 0; i < statements.size(); ++i) {
    const Statement& st = statements[i];
    std::string name;
    if (auto it = prepared_.find(st.sql); it != prepared_.end()) {
      if (now - it->second.at < kPreparedLifetime) {
        name = it->second.name;
      } else {
        // Uses PQsendQueryParams because pipeline mode does not allow the simple query protocol.
        // The replacement gets a fresh number, so s3 may be dropped and s8 prepared, and the names
        // do not clash even if the DEALLOCATE is skipped.
        const std::string sql = "DEALLOCATE " + it->second.name;
        if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
          return ConnectionFailure();
        }
        pending.push_back({Pending::Kind::kDeallocate, i, {}});
        prepared_.erase(it);
      }
    }
    if (name.empty()) {
      if (auto it = preparing.find(st.sql); it != preparing.end()) {
        name = it->second;
      } else {
        name = StatementName(++next_statement_);
        if (!PQsendPrepare(c, name.c_str(), st.sql.c_str(), 0, nullptr)) {
          return ConnectionFailure();
        }
        pending.push_back({Pending::Kind::kPrepare, i, name});
        preparing.emplace(st.sql, name);
      }
    }
    values.clear();
    for (const Arg& a : st.args)
      values.push_back(a.is_null() ? nullptr : a.wire().c_str());
    if (!PQsendQueryPrepared(c, name.c_str(), static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0)) {
      return ConnectionFailure();
    }
    pending.push_back({Pending::Kind::kExecute, i, {}});
  }
  if (!PQpipelineSync(c)) return ConnectionFailure();
  return pending;
}

Status PgConn::Flush(const Context& ctx) {
  for (;;) {
    const int r = PQflush(conn_.get());
    if (r == 0) return Ok();
    if (r < 0) return ConnectionFailure();
    if (Status s = Wait(ctx, true); !s.ok()) return s;
    // The server may be waiting for us to read before it reads more.
    if (!PQconsumeInput(conn_.get())) return ConnectionFailure();
  }
}

// Reads two results per pending item, its own and the null that ends it, then one sync. After a
// statement error it keeps reading, because results left unread would be taken for answers to the
// next Run. A broken connection or an unexpected order of results ends the loop at once.
Result<std::vector<Rows>> PgConn::Collect(const Context& ctx, std::span<const Statement> statements,
                                          const std::vector<Pending>& pending,
                                          const ormLogger* log) {
  std::vector<Rows> out(statements.size());
  std::optional<Error> first_error;
  auto begin = Clock::now();
  auto trace = [&](const Statement& st, int64_t rows, const Error* err) {
    if (log != nullptr) {
      log->Trace(
          ctx, begin,
          [&] {
            return std::pair{RenderForLog(st), rows};
          },
          err);
    }
    // The next statement's time starts where this one ended, so it is not charged for those before
    // it in the pipeline.
    begin = Clock::now();
  };
  auto fail = [&](const Statement& st, Error err) {
    if (ended_) err = *ended_;
    trace(st, 0, &err);
    if (!first_error) first_error = std::move(err);
  };
  const auto prepared_at = Clock::now();
  for (const Pending& p : pending) {
    Result<Rows> next = Next(ctx);
    if (!next.ok()) return next.error();
    Rows res = std::move(*next);
    if (res.raw() == nullptr) return ConnectionFailure();
    // Every result of a pipeline item is followed by a null that ends it.
    if (Result<Rows> end = Next(ctx); !end.ok() || end->raw() != nullptr) {
      return end.ok() ? ConnectionFailure() : end.error();
    }
    const Statement& st = statements[p.statement];
    const ExecStatusType status = PQresultStatus(res.raw());
    if (status == PGRES_PIPELINE_ABORTED) continue;  // never ran: an earlier item failed
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      if (PQstatus(conn_.get()) == CONNECTION_BAD) broken_ = true;
      if (p.kind == Pending::Kind::kDeallocate) {
        if (!first_error) first_error = StatementError(res.raw());
      } else {
        fail(st, StatementError(res.raw()));
      }
      continue;
    }
    if (p.kind == Pending::Kind::kPrepare) {
      // Recorded even if a later item fails, because a prepared statement outlives a rollback on
      // the server.
      prepared_[st.sql] = Prepared{p.name, prepared_at};
    } else if (p.kind == Pending::Kind::kExecute) {
      if (st.must_find && res.size() == 0) {
        fail(st, Error(kRecordNotFound));
      } else {
        trace(st, res.affected(), nullptr);
        out[p.statement] = std::move(res);
      }
    }
  }
  // No null follows the sync, so a single read leaves the pipeline ready for the next Run.
  Result<Rows> sync = Next(ctx);
  if (!sync.ok()) return sync.error();
  if (sync->raw() == nullptr || PQresultStatus(sync->raw()) != PGRES_PIPELINE_SYNC) {
    return ConnectionFailure();
  }
  if (first_error) return *first_error;
  return out;
}

Result<Rows> PgConn::Next(const Context& ctx) {
  // PQgetResult would block while libpq is still busy, and then the context could not interrupt
  // it.
  while (PQisBusy(conn_.get())) {
    if (Status s = Wait(ctx, false); !s.ok()) return s.error();
    if (!PQconsumeInput(conn_.get())) return ConnectionFailure();
  }
  return Rows(PQgetResult(conn_.get()));
}

// Returns once the socket is ready. The first time it finds the context ended it sends a cancel
// and goes on waiting, since the server still has to answer the cancelled statement; past
// give_up_at_ it abandons the connection. An interrupted or timed-out poll goes round again.
Status PgConn::Wait(const Context& ctx, bool for_write) {
  for (;;) {
    if (!ended_) {
      if (auto err = ctx.Err()) CancelRunning(*err);
    }
    if (ended_ && Clock::now() >= give_up_at_) {
      broken_ = true;
      return *ended_;
    }
    pollfd pfd{PQsocket(conn_.get()), static_cast<short>(POLLIN | (for_write ? POLLOUT : 0)), 0};
    const int n = poll(&pfd, 1, PollTimeoutMs(ctx, give_up_at_, ended_.has_value()));
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) {
      broken_ = true;
      return Error(kConnectionError, std::string("poll: ") + std::strerror(errno));
    }
  }
}

// Sends no cancel, as no statement is running yet. On an error Open drops its PgConn, and PQfinish
// closes the half-open connection.
Status PgConn::WaitConnecting(const Context& ctx, bool for_write) {
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    pollfd pfd{PQsocket(conn_.get()), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = poll(&pfd, 1, PollTimeoutMs(ctx, {}, false));
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) {
      return Error(kConnectionError, std::string("poll: ") + std::strerror(errno));
    }
  }
}

// Setting ended_ limits this to one request per Run and moves Wait from the context's deadline to
// give_up_at_. If the request cannot be sent, no grace is left and Wait gives up at its next
// check.
void PgConn::CancelRunning(const Error& why) {
  ended_ = why;
  give_up_at_ = Clock::now() + kCancelGrace;
  char buf[256];
  if (!cancel_ || !PQcancel(cancel_.get(), buf, sizeof buf)) give_up_at_ = Clock::now();
}

}  // namespace tarven::database::detail
