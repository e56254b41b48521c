/*
 * Runs statements over one libpq connection, waiting in poll so that a context or a time limit can
 * end the wait. Open connects and switches to non-blocking pipeline mode; Run then queues
 * everything with Send, pushes it out with Flush, reads the answers in the same order with Collect
 * and lets Finish judge what a failure means for the data. Flush and Collect wait through Wait,
 * which also notices an ended context and starts the cancelling. Once broken_ is set, Run refuses
 * the connection.
 */
#include "database/detail/pg_conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "database/detail/pg_cancel.h"
#include "database/detail/pg_notice.h"
#include "database/errors.h"

namespace tarven::database::detail {
namespace {

using Clock = PgConn::Clock;

// How often a wait looks at a context that can be cancelled; a deadline is waited for exactly.
constexpr std::chrono::milliseconds kCancelCheckInterval{20};

// Asked after the statements: the id of their transaction, none when it has written nothing.
const Statement kXidProbe{"SELECT pg_current_xact_id_if_assigned()", {}};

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
  if (primary == nullptr) return Error(kConnectionError, Trimmed(PQresultErrorMessage(res)));
  std::string text = severity != nullptr ? std::string(severity) + ": " + primary : primary;
  if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  return Error(kStatementError, text);
}

// The server closes a connection with these only while it waits for the next command: it has
// read nothing sent after that.
bool ClosedForIdleness(const PGresult* res) {
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (code == nullptr) return false;
  const std::string_view c = code;
  return c == "57P05" || c == "25P03";  // idle-session / idle-in-transaction timeout
}

// Server-side names of our prepared statements: "s1", "s2", ...
std::string StatementName(uint64_t number) {
  char buf[24] = {'s'};
  const auto end = std::to_chars(buf + 1, buf + sizeof buf, number).ptr;
  return std::string(buf, end);
}

// How long one poll may wait: until `until` (when set), and no longer than the next look at a
// context that can be cancelled.
int PollTimeoutMs(std::optional<Clock::time_point> until, bool check_cancel) {
  using std::chrono::milliseconds;
  if (check_cancel) {
    const auto next_check = Clock::now() + kCancelCheckInterval;
    until = until ? std::min(*until, next_check) : next_check;
  }
  if (!until) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a zero time-out. The cap
  // of 60 s is no loss: with 90 s left, the caller's loop polls again after the first 60.
  const auto left = std::chrono::ceil<milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

}  // namespace

// One result the pipeline will deliver, in order.
struct PgConn::Pending {
  // Each kind is answered by one result and a closing null. One statement may queue up to three
  // items: DEALLOCATE, PREPARE and the execution.
  enum class Kind { kDeallocate, kPrepare, kExecute };
  Kind kind;
  size_t statement;  // index into the Run's plan
  std::string name;  // prepared statement name (kPrepare)
};

// What has come back of a Run's pipeline so far.
struct PgConn::Progress {
  std::vector<Rows> rows;            // one per caller's statement
  std::optional<Error> first_error;  // the first failure of a statement
  bool answered = false;             // some result arrived
  bool server_error = false;         // the server reported an error
  bool closed_idle = false;          // the first answer was the server closing an idle connection
  bool probe_answered = false;       // the transaction's id arrived (in xid)
  std::optional<std::string> xid;
  bool all_answered = false;   // every result arrived but the final sync's
  bool sync_answered = false;  // and the sync's too (an error in its place is its answer)
};

void PgConn::FinishConn::operator()(pg_conn* c) const {
  PQfinish(c);
}

PgConn::PgConn(pg_conn* conn, const ConnSettings& settings, ConnRole role)
    : conn_(conn), settings_(settings), role_(role) {}

PgConn::~PgConn() = default;

Result<std::unique_ptr<PgConn>> PgConn::Open(const Context& ctx, const ConnSettings& settings,
                                             ConnRole role) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : settings.params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PgConn> c(
      new PgConn(PQconnectStartParams(keys.data(), values.data(), 0), settings, role));
  if (!c->conn_) return Error(kConnectionError, "out of memory");
  RouteNotices(c->conn_.get(), &settings.log);
  if (Status s = c->Connect(ctx); !s.ok()) return s.error();
  if (role == ConnRole::kPooled) {
    if (Status s = c->CountServerActivity(ctx); !s.ok()) return s.error();
  }
  c->opened_at_ = Clock::now();
  return c;
}

Status PgConn::Connect(const Context& ctx) {
  pg_conn* c = conn_.get();
  if (PQstatus(c) == CONNECTION_BAD) return ConnectionFailure();
  const Clock::time_point give_up_at = Clock::now() + settings_.connect_timeout;
  // The handshake follows libpq's rules: wait for writing before the first PQconnectPoll, then for
  // whatever the last call asked for.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) return ConnectionFailure();
    if (Status s = WaitConnecting(ctx, give_up_at, st == PGRES_POLLING_WRITING); !s.ok()) return s;
    st = PQconnectPoll(c);
  }
  // Pipeline mode needs an established, idle connection, so it comes last. Send and Collect rely
  // on it, and Flush on the non-blocking mode.
  if (PQsetnonblocking(c, 1) != 0 || PQenterPipelineMode(c) != 1) return ConnectionFailure();
  return Ok();
}

// Remembers the server's activity count as it was when this connection opened; a lower count seen
// later tells of a crash. With no row or a null, the field keeps its initial value.
Status PgConn::CountServerActivity(const Context& ctx) {
  const Statement count{std::string(kServerActivitySql), {}};
  RunResult counted = Run(ctx, std::span(&count, 1), nullptr);
  if (!counted.rows.ok()) return counted.rows.error();
  const Rows& rows = counted.rows->front();
  if (rows.size() != 1 || rows.IsNull(0, 0)) return Ok();
  const std::string_view text = rows.Text(0, 0);
  std::from_chars(text.data(), text.data() + text.size(), server_activity_);
  return Ok();
}

Error PgConn::ConnectionFailure() {
  broken_ = true;
  return Error(kConnectionError, Trimmed(PQerrorMessage(conn_.get())));
}

bool PgConn::ClosedWhileIdle() {
  pg_conn* c = conn_.get();
  if (PQstatus(c) != CONNECTION_OK) return true;
  pollfd pfd{PQsocket(c), POLLIN, 0};
  // An idle connection should be silent, so whatever poll reports besides silence counts as
  // closed, and the connection is given up. The zero time-out makes this a glance, not a wait.
  if (poll(&pfd, 1, 0) == 0) return false;
  // Parsing what arrived hands the server's last message to the notice receiver.
  if (PQconsumeInput(c)) (void)PQisBusy(c);
  broken_ = true;
  return true;
}

RunResult PgConn::Run(const Context& ctx, std::span<const Statement> statements,
                      const ormLogger* log, Purpose purpose) {
  // Both refusals come before anything is queued and return without setting sent, by which Tx
  // tells whether its BEGIN or COMMIT went out.
  if (auto err = ctx.Err()) return {*err};
  if (broken_) return {Error(kConnectionError, "the connection is broken")};
  std::vector<const Statement*> plan;
  plan.reserve(statements.size() + 1);
  for (const Statement& st : statements)
    plan.push_back(&st);
  // The transaction's id is asked for after the statements.
  const bool probe = purpose == Purpose::kImplicitWrite || purpose == Purpose::kInTransaction;
  if (probe) plan.push_back(&kXidProbe);
  Progress progress;
  progress.rows.resize(statements.size());
  Result<std::vector<Pending>> pending = Send(plan, purpose == Purpose::kImplicitWrite);
  Status done = pending.ok() ? Flush(ctx) : Status(pending.error());
  if (done.ok()) done = Collect(ctx, plan, *pending, log, progress);
  RunResult result = Finish(std::move(done), purpose, progress);
  // Set even when Send or Flush failed, because part of the pipeline may have reached the server
  // by then.
  result.sent = true;
  return result;
}

RunResult PgConn::Finish(Status collected, Purpose purpose, Progress& progress) {
  // Once the context ended, its error is the result whatever the server answered, and the
  // connection is not used again.
  if (ended_) {
    broken_ = true;
    return {*ended_};
  }
  // An answer at the commit, even an error, tells what became of the transaction.
  const bool complete =
      purpose == Purpose::kImplicitWrite ? progress.sync_answered : progress.all_answered;
  // What was answered is final even if the connection broke afterwards. A plain read keeps its
  // rows when only the sync is lost; an implicit write in the same place does not, since it
  // commits at the sync.
  if (collected.ok() || complete) {
    RunResult out = progress.first_error ? RunResult(*progress.first_error)
                                         : RunResult(std::move(progress.rows));
    out.xid = std::move(progress.xid);
    return out;
  }
  RunResult out{progress.first_error ? *progress.first_error : collected.error()};
  if (!broken_) return out;
  // Nothing comes before a COMMIT sent alone; an implicit transaction commits after its id.
  const bool at_commit = purpose == Purpose::kCommit ||
                         (purpose == Purpose::kImplicitWrite && progress.probe_answered);
  // The order matters. An idle close comes first because a COMMIT counts as at_commit even when
  // the server never read it. A server error proves that nothing was committed only once at_commit
  // is ruled out. The rest, such as a connection that died before the id arrived, stays unknown.
  if (progress.closed_idle) {
    out.loss = Loss::kBeforeRun;
  } else if (at_commit) {
    out.loss = Loss::kAtCommit;
    out.uncommitted = std::move(progress.rows);
    out.xid = std::move(progress.xid);
    out.server_activity = server_activity_;
  } else if (progress.server_error) {
    out.loss = Loss::kBeforeCommit;
  } else {
    out.loss = Loss::kUnknown;
  }
  return out;
}

bool PgConn::in_transaction() const {
  // A transaction aborted by an error has another status, PQTRANS_INERROR, so this is false for it
  // and Tx::End knows that its COMMIT will roll back.
  return PQtransactionStatus(conn_.get()) == PQTRANS_INTRANS;
}

Result<std::vector<PgConn::Pending>> PgConn::Send(std::span<const Statement* const> plan,
                                                  bool flush_at_probe) {
  pg_conn* c = conn_.get();
  std::vector<Pending> pending;
  std::unordered_map<std::string_view, std::string> preparing;  // sql -> name, this Run
  std::vector<const char*> values;
  const auto now = Clock::now();
  for (size_t i = 0; i < plan.size(); ++i) {
    const Statement& st = *plan[i];
    Result<std::string> name = PreparedName(st, i, now, pending, preparing);
    if (!name.ok()) return name.error();
    values.clear();
    for (const Arg& a : st.args)
      values.push_back(a.is_null() ? nullptr : a.wire().c_str());
    if (!PQsendQueryPrepared(c, name->c_str(), static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0)) {
      return ConnectionFailure();
    }
    pending.push_back({Pending::Kind::kExecute, i, {}});
    // The answers up to the transaction's id leave the server before it commits.
    if (flush_at_probe && plan[i] == &kXidProbe && !PQsendFlushRequest(c)) {
      return ConnectionFailure();
    }
  }
  // The sync ends the pipeline: outside a transaction block the server commits here, and after an
  // error it skips everything up to this point.
  if (!PQpipelineSync(c)) return ConnectionFailure();
  return pending;
}

Result<std::string> PgConn::PreparedName(
    const Statement& st, size_t index, Clock::time_point now, std::vector<Pending>& pending,
    std::unordered_map<std::string_view, std::string>& preparing) {
  pg_conn* c = conn_.get();
  if (auto it = prepared_.find(st.sql); it != prepared_.end()) {
    if (now - it->second.at < kPreparedLifetime) return it->second.name;
    // Too old to use: it is dropped on the server and prepared again under a new number. Numbers
    // are not used twice, so a DEALLOCATE skipped by a failed pipeline causes no name clash.
    const std::string sql = "DEALLOCATE " + it->second.name;
    if (!PQsendQueryParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return ConnectionFailure();
    }
    pending.push_back({Pending::Kind::kDeallocate, index, {}});
    prepared_.erase(it);
  }
  // The same SQL came earlier in this Run: its PREPARE is queued ahead, so the name can be used
  // already.
  if (auto it = preparing.find(st.sql); it != preparing.end()) return it->second;
  std::string name = StatementName(++next_statement_);
  if (!PQsendPrepare(c, name.c_str(), st.sql.c_str(), 0, nullptr)) return ConnectionFailure();
  pending.push_back({Pending::Kind::kPrepare, index, name});
  preparing.emplace(st.sql, name);
  return name;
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

Status PgConn::Collect(const Context& ctx, std::span<const Statement* const> plan,
                       const std::vector<Pending>& pending, const ormLogger* log,
                       Progress& progress) {
  // Statements overlap in the pipeline, so each is timed from the answer before it, and the first
  // from here, after the flush.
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
    begin = Clock::now();
  };
  auto fail = [&](const Statement& st, Error err) {
    // After a cancel the server only reports that the statement was cancelled; the context's own
    // error says why.
    if (ended_) err = *ended_;
    trace(st, 0, &err);
    if (!progress.first_error) progress.first_error = std::move(err);
  };
  const auto prepared_at = Clock::now();
  size_t out = 0;  // the caller's statement the next execution belongs to
  for (const Pending& p : pending) {
    Result<Rows> next = Next(ctx);
    if (!next.ok()) return next.error();
    Rows res = std::move(*next);
    if (res.raw() == nullptr) return ConnectionFailure();
    const bool first_answer = !progress.answered;
    progress.answered = true;
    const Statement& st = *plan[p.statement];
    const bool is_probe = &st == &kXidProbe;
    const bool is_execute = p.kind == Pending::Kind::kExecute;
    const ExecStatusType status = PQresultStatus(res.raw());
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      progress.server_error = true;
      progress.closed_idle = first_answer && ClosedForIdleness(res.raw());
      if (is_execute && !is_probe) {
        fail(st, StatementError(res.raw()));
      } else if (!progress.first_error) {
        progress.first_error = StatementError(res.raw());
      }
    } else if (status == PGRES_PIPELINE_ABORTED) {
      // never ran: an earlier item failed
    } else if (p.kind == Pending::Kind::kPrepare) {
      // Recorded only now that the server confirmed it. PostgreSQL keeps a prepared statement even
      // when the transaction around it rolls back, so a later failure in this Run does not undo
      // the entry.
      prepared_[st.sql] = Prepared{p.name, prepared_at};
    } else if (is_probe) {
      // A probe skipped by an aborted pipeline does not get here, so this also means that the
      // server ran the statements before it without an error.
      progress.probe_answered = true;
      if (res.size() == 1 && !res.IsNull(0, 0)) progress.xid = std::string(res.Text(0, 0));
    } else if (is_execute) {
      if (st.must_find && res.size() == 0) {
        fail(st, Error(kRecordNotFound));
      } else {
        trace(st, res.affected(), nullptr);
        progress.rows[out] = std::move(res);
      }
    }
    if (is_execute && !is_probe) ++out;
    // Every result of a pipeline item is followed by a null that ends it.
    Result<Rows> end = Next(ctx);
    if (!end.ok()) return end.error();
    if (end->raw() != nullptr) return ConnectionFailure();
  }
  progress.all_answered = true;
  Result<Rows> sync = Next(ctx);
  if (!sync.ok()) return sync.error();
  if (sync->raw() != nullptr && PQresultStatus(sync->raw()) == PGRES_PIPELINE_SYNC) {
    progress.sync_answered = true;
    return Ok();
  }
  // Anything else in the sync's place leaves the pipeline out of step, so the connection is marked
  // broken even when the error is a proper answer to the commit.
  Error failure = ConnectionFailure();
  if (sync->raw() == nullptr || PQresultStatus(sync->raw()) != PGRES_FATAL_ERROR) return failure;
  // The implicit transaction's commit at the sync failed.
  progress.sync_answered = true;
  progress.server_error = true;
  Error err = StatementError(sync->raw());
  if (!progress.first_error) progress.first_error = err;
  return err;
}

Result<Rows> PgConn::Next(const Context& ctx) {
  while (PQisBusy(conn_.get())) {
    if (Status s = Wait(ctx, false); !s.ok()) return s.error();
    if (!PQconsumeInput(conn_.get())) return ConnectionFailure();
  }
  return Rows(PQgetResult(conn_.get()));
}

Status PgConn::Wait(const Context& ctx, bool for_write) {
  const short events = static_cast<short>(POLLIN | (for_write ? POLLOUT : 0));
  for (;;) {
    if (!ended_) {
      // ended_ is set by the first look that finds the context over, so cancelling starts once.
      // Waiting then goes on until give_up_at_, so that the answer to the cancelled statement can
      // still be read.
      if (auto err = ctx.Err()) CancelRunning(*err);
    }
    if (ended_ && Clock::now() >= give_up_at_) return GiveUp();
    const int timeout = ended_ ? PollTimeoutMs(give_up_at_, false)
                               : PollTimeoutMs(ctx.deadline(), ctx.stop_token().stop_possible());
    pollfd pfd{PQsocket(conn_.get()), events, 0};
    const int n = poll(&pfd, 1, timeout);
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) {
      broken_ = true;
      return Error(kConnectionError, std::string("poll: ") + std::strerror(errno));
    }
  }
}

// Like Wait, but with no statement to cancel, so an ended context returns directly. broken_ stays
// unset because Open drops the connection on failure. The socket is asked for before each poll, as
// libpq may change it while connecting.
Status PgConn::WaitConnecting(const Context& ctx, Clock::time_point give_up_at, bool for_write) {
  const std::optional<Clock::time_point> deadline = ctx.deadline();
  const Clock::time_point until = deadline ? std::min(*deadline, give_up_at) : give_up_at;
  const short events = static_cast<short>(for_write ? POLLOUT : POLLIN);
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    if (Clock::now() >= give_up_at) {
      return Error(kConnectionError, "no answer from the server within the connect time-out");
    }
    pollfd pfd{PQsocket(conn_.get()), events, 0};
    const int n = poll(&pfd, 1, PollTimeoutMs(until, ctx.stop_token().stop_possible()));
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) {
      return Error(kConnectionError, std::string("poll: ") + std::strerror(errno));
    }
  }
}

// Blocks until the cancel request is answered or the grace ends. The grace covers both the request
// and the stopping of the statement: of 5 s, a request that takes 1 s leaves 4 s of waiting.
void PgConn::CancelRunning(const Error& why) {
  ended_ = why;
  broken_ = true;
  const auto now = Clock::now();
  // A cancel connection is not cancelled over yet another one: its time is up at once, which keeps
  // Run, Wait and CancelBackend from calling each other in a circle.
  const bool cancellable = role_ == ConnRole::kPooled;
  give_up_at_ = cancellable ? now + settings_.cancel_grace : now;
  if (!cancellable) return;
  Status cancelled = CancelBackend(settings_, PQbackendPID(conn_.get()), give_up_at_);
  if (cancelled.ok()) return;
  // The cancel did not get through, so there is nothing to wait for and Wait gives up at its next
  // check.
  give_up_at_ = Clock::now();
  cancel_failure_ = Error::Wrap("cancelling the statement", cancelled.error());
}

Error PgConn::GiveUp() {
  // With no failure kept from CancelBackend, the request was answered but the statement outlasted
  // the grace. The log gets this reason, the caller the error of its context.
  if (role_ == ConnRole::kPooled) {
    const Error why =
        cancel_failure_.value_or(Error("the statement did not stop within the cancel grace"));
    settings_.log.Warn("取消 PostgreSQL 语句失败，连接已放弃", {logger::Err(why)});
  }
  return *ended_;
}

}  // namespace tarven::database::detail
