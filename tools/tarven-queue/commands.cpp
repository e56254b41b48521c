/*
 * Turns a parsed command line into calls on the task queue library and prints the outcome as text
 * or, with --json, as JSON. The table in Commands() ties each subcommand's name, help and accepted
 * arguments to the handler that runs it. Handlers check their options first, then take the Redis
 * client from the Session, and print only after the library calls they need have succeeded. They
 * index line.positional without looking at its size, so the caller must first compare that size
 * with Command::positional. Failures travel back as a Status, and UsageError marks those caused by
 * the way the tool was called.
 */
#include "commands.h"

#include <nlohmann/json.hpp>

#include <climits>

#include "common/duration.h"
#include "render.h"
#include "table.h"
#include "taskq/client.h"
#include "taskq/inspector.h"
#include "time_text.h"

namespace tarven::queue_cli {
namespace {

using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Durations of a task that the queue keeps in whole seconds.
Result<seconds> SecondsOption(const CommandLine& line, const std::string& name) {
  const std::string* text = line.Option(name);
  // An absent option and an explicit zero give the same result, so callers cannot tell them apart.
  if (text == nullptr) return seconds(0);
  Result<nanoseconds> d = ParseDuration(*text);
  if (!d) return UsageError("--" + name + ": " + d.error().message());
  if (d->count() < 0) return UsageError("--" + name + " must not be negative");
  // The cast below would silently drop a fraction: 1500 ms leaves a remainder of 500 ms and is
  // refused here instead of becoming 1 s.
  if (*d % seconds(1) != nanoseconds(0)) {
    return UsageError("--" + name + " must be a whole number of seconds, got \"" + *text + "\"");
  }
  return duration_cast<seconds>(*d);
}

// Has three outcomes: an absent option is a success holding an empty optional, a readable time is
// a success holding a value, and an unreadable one is a usage error. A time in the past is not
// refused here.
Result<std::optional<SysTime>> TimeOption(const CommandLine& line, const std::string& name) {
  const std::string* text = line.Option(name);
  if (text == nullptr) return std::optional<SysTime>();
  Result<SysTime> t = ParseRfc3339(*text);
  if (!t) return UsageError("--" + name + ": " + t.error().message());
  return std::optional<SysTime>(*t);
}

Result<std::optional<milliseconds>> DelayOption(const CommandLine& line, const std::string& name) {
  const std::string* text = line.Option(name);
  if (text == nullptr) return std::optional<milliseconds>();
  Result<nanoseconds> d = ParseDuration(*text);
  if (!d) return UsageError("--" + name + ": " + d.error().message());
  if (d->count() < 0) return UsageError("--" + name + " must not be negative");
  // The cast cuts towards zero, so 1500 microseconds become 1 ms and 999 become 0 ms. The sign was
  // checked on the nanoseconds because the cast would turn a tiny negative delay into 0.
  return std::optional<milliseconds>(duration_cast<milliseconds>(*d));
}

// Stops at the first bad option and returns its error. When --queue or --id is absent, its field
// keeps the default that taskq::EnqueueOptions gives it.
Result<taskq::EnqueueOptions> EnqueueOptionsFrom(const CommandLine& line) {
  taskq::EnqueueOptions o;
  if (const std::string* q = line.Option("queue")) o.queue = *q;
  if (const std::string* id = line.Option("id")) {
    // An empty id would make the library choose one; a caller who gives --id means one.
    if (taskq::IsBlank(*id)) return UsageError("--id must not be empty or blank");
    o.task_id = *id;
  }
  // The upper bound INT_MAX keeps the cast to int below from changing the value.
  auto max_retry = IntegerOption(line, "max-retry", 0, INT_MAX, taskq::kDefaultMaxRetry);
  if (!max_retry) return max_retry.error();
  o.max_retry = static_cast<int>(*max_retry);
  // Each pair holds an option name and a pointer into `o`, so the loop variables may be copies and
  // the assignment still reaches `o`. The pairs must share one type, which is why the time options
  // need a loop of their own.
  for (auto [name, field] : {std::pair{"timeout", &o.timeout}, std::pair{"retention", &o.retention},
                             std::pair{"unique", &o.unique_for}}) {
    auto value = SecondsOption(line, name);
    if (!value) return value.error();
    *field = *value;
  }
  for (auto [name, field] :
       {std::pair{"deadline", &o.deadline}, std::pair{"process-at", &o.process_at}}) {
    auto value = TimeOption(line, name);
    if (!value) return value.error();
    *field = *value;
  }
  auto process_in = DelayOption(line, "process-in");
  if (!process_in) return process_in.error();
  o.process_in = *process_in;
  // This looks at presence, not at the value: --process-in with a zero delay still conflicts with
  // --process-at.
  if (o.process_at && o.process_in) {
    return UsageError("--process-at and --process-in cannot be used together");
  }
  return o;
}

// Payload and options are checked before the session is asked for a client, so a mistake in the
// call is reported even when the Redis settings are missing.
Status Enqueue(Session& session, const CommandLine& line, std::ostream& out) {
  const std::string& type = line.positional[0];
  const std::string& payload = line.positional[1];
  // accept() only checks the syntax and builds no value. The original text goes to the client, so
  // key order, spacing and number spelling stay as typed.
  if (!json::accept(payload)) return UsageError("the payload is not valid JSON: " + payload);
  Result<taskq::EnqueueOptions> options = EnqueueOptionsFrom(line);
  if (!options) return options.error();
  Result<redis::Client*> redis = session.Redis();
  if (!redis) return redis.error();
  taskq::Client client(**redis);
  Result<taskq::TaskInfo> task = client.Enqueue(session.context(), type, payload, *options);
  if (!task) {
    // The client applies option checks of its own. Their error is turned into a usage error so
    // that it ends with the same exit status as the checks above; other errors keep their kind.
    if (task.error().Is(taskq::kInvalidTaskOption)) return UsageError(task.error().message());
    return task.error();
  }
  if (line.json) {
    PrintJson(out, TaskJson(*task));
  } else {
    out << "enqueued task " << task->id << " in queue " << task->queue << " ("
        << taskq::StateName(task->state) << ")\n";
  }
  return Ok();
}

// Runs `action` with an inspector on the session's connection.
template <class Action>
Status WithInspector(Session& session, Action action) {
  Result<redis::Client*> redis = session.Redis();
  if (!redis) return redis.error();
  // The inspector lives only for this call, so `action` must not keep a reference to it. The
  // Status that `action` returns is passed on unchanged.
  taskq::Inspector inspector(**redis);
  return action(inspector, session.context());
}

Status Queues(Session& session, const CommandLine& line, std::ostream& out) {
  return WithInspector(session, [&](taskq::Inspector& inspector, const Context& ctx) -> Status {
    auto names = inspector.Queues(ctx);
    if (!names) return names.error();
    std::vector<taskq::QueueStats> queues;
    json list = json::array();
    for (const auto& name : *names) {
      // Takes one Stats call per queue. The first failure ends the command with no output, since
      // printing waits until the loop is done.
      auto stats = inspector.Stats(ctx, name);
      if (!stats) return stats.error();
      list.push_back(QueueJson(*stats));
      // The move must come after QueueJson, which still reads the stats.
      queues.push_back(std::move(*stats));
    }
    if (line.json) {
      PrintJson(out, list);
    } else {
      PrintQueues(out, queues);
    }
    return Ok();
  });
}

Status List(Session& session, const CommandLine& line, std::ostream& out) {
  const std::string& queue = line.positional[0];
  const std::optional<taskq::TaskState> state = taskq::ParseState(line.positional[1]);
  if (!state) {
    return UsageError("unknown state \"" + line.positional[1] +
                      "\" (expected pending, scheduled, retry, active, archived or completed)");
  }
  auto limit = IntegerOption(line, "limit", 1, 1000, 20);
  if (!limit) return limit.error();
  auto page = IntegerOption(line, "page", 1, INT_MAX, 1);
  if (!page) return page.error();
  return WithInspector(session, [&](taskq::Inspector& inspector, const Context& ctx) -> Status {
    // Pages count from 1, so page 3 with a limit of 20 skips (3 - 1) * 20 = 40 tasks. The product
    // is computed in 64 bits; its largest value, about 2.1e12, would not fit in an int.
    auto tasks = inspector.ListTasks(ctx, queue, *state, (*page - 1) * *limit, *limit);
    if (!tasks) return tasks.error();
    if (line.json) {
      json list = json::array();
      for (const auto& t : *tasks)
        list.push_back(TaskJson(t));
      PrintJson(out, list);
    } else {
      PrintTaskList(out, *state, *tasks);
    }
    return Ok();
  });
}

Status Show(Session& session, const CommandLine& line, std::ostream& out) {
  return WithInspector(session, [&](taskq::Inspector& inspector, const Context& ctx) -> Status {
    auto task = inspector.GetTask(ctx, line.positional[0], line.positional[1]);
    if (!task) return task.error();
    if (line.json) {
      PrintJson(out, TaskJson(*task));
    } else {
      PrintTask(out, *task);
    }
    return Ok();
  });
}

// A change of one task: `change` is the inspector operation, `result` what it leads to.
Status ChangeTask(Session& session, const CommandLine& line, std::ostream& out,
                  Status (taskq::Inspector::*change)(const Context&, const std::string&,
                                                     const std::string&),
                  std::string_view result) {
  const std::string& queue = line.positional[0];
  const std::string& id = line.positional[1];
  return WithInspector(session, [&](taskq::Inspector& inspector, const Context& ctx) -> Status {
    if (Status s = (inspector.*change)(ctx, queue, id); !s) return s;
    if (line.json) {
      // `result` is the fixed word given by the caller, printed once the operation reports
      // success. It is not a state read back from the queue.
      PrintJson(out, json{{"queue", queue}, {"id", id}, {"result", result}});
    } else {
      out << "task " << id << " in queue " << queue << ": " << result << '\n';
    }
    return Ok();
  });
}

Status Run(Session& session, const CommandLine& line, std::ostream& out) {
  return ChangeTask(session, line, out, &taskq::Inspector::RunNow, "pending");
}

Status Delete(Session& session, const CommandLine& line, std::ostream& out) {
  return ChangeTask(session, line, out, &taskq::Inspector::Delete, "deleted");
}

Status Archive(Session& session, const CommandLine& line, std::ostream& out) {
  return ChangeTask(session, line, out, &taskq::Inspector::Archive, "archived");
}

// The word is "cancel_requested" and not "cancelled" because success here means the request was
// made, not that the task has stopped.
Status Cancel(Session& session, const CommandLine& line, std::ostream& out) {
  return ChangeTask(session, line, out, &taskq::Inspector::Cancel, "cancel_requested");
}

// Shared by Pause and Resume. The output repeats the requested `paused` value and does not read
// the queue again.
Status SetPaused(Session& session, const CommandLine& line, std::ostream& out, bool paused) {
  const std::string& queue = line.positional[0];
  return WithInspector(session, [&](taskq::Inspector& inspector, const Context& ctx) -> Status {
    Status s = paused ? inspector.Pause(ctx, queue) : inspector.Resume(ctx, queue);
    if (!s) return s;
    if (line.json) {
      PrintJson(out, json{{"queue", queue}, {"paused", paused}});
    } else {
      out << "queue " << queue << (paused ? ": paused" : ": resumed") << '\n';
    }
    return Ok();
  });
}

Status Pause(Session& session, const CommandLine& line, std::ostream& out) {
  return SetPaused(session, line, out, true);
}

Status Resume(Session& session, const CommandLine& line, std::ostream& out) {
  return SetPaused(session, line, out, false);
}

Status Servers(Session& session, const CommandLine& line, std::ostream& out) {
  return WithInspector(session, [&](taskq::Inspector& inspector, const Context& ctx) -> Status {
    auto servers = inspector.Servers(ctx);
    if (!servers) return servers.error();
    if (line.json) {
      json list = json::array();
      for (const auto& s : *servers)
        list.push_back(ServerJson(s));
      PrintJson(out, list);
    } else {
      PrintServers(out, *servers);
    }
    return Ok();
  });
}

Status Stats(Session& session, const CommandLine& line, std::ostream& out) {
  // The range 1 to 90 also makes the later cast to int lossless.
  auto days = IntegerOption(line, "days", 1, 90, 7);
  if (!days) return days.error();
  return WithInspector(session, [&](taskq::Inspector& inspector, const Context& ctx) -> Status {
    auto names = inspector.Queues(ctx);
    if (!names) return names.error();
    // The JSON list and the table are filled side by side in one pass and just one is printed, so
    // a failure halfway leaves no partial output.
    json list = json::array();
    Table table({"QUEUE", "DAY", "PROCESSED", "FAILED"});
    for (const auto& name : *names) {
      auto history = inspector.History(ctx, name, static_cast<int>(*days));
      if (!history) return history.error();
      for (const auto& d : *history) {
        list.push_back(json{
            {"queue", name}, {"day", d.day}, {"processed", d.processed}, {"failed", d.failed}});
        table.AddRow({name, d.day, std::to_string(d.processed), std::to_string(d.failed)});
      }
    }
    if (line.json) {
      PrintJson(out, list);
    } else {
      table.Print(out);
    }
    return Ok();
  });
}

}  // namespace

// Creates the client on the first call and returns the same one afterwards. The session owns it,
// so the pointer is valid only while the session lives. If the environment cannot be read, redis_
// stays null and a later call tries again.
Result<redis::Client*> Session::Redis() {
  if (!redis_) {
    Result<redis::Options> options = RedisOptionsFromEnv(env_);
    if (!options) return options.error();
    redis_ = std::make_unique<redis::Client>(std::move(*options));
  }
  return redis_.get();
}

// The list is built once and lives until the program ends, so pointers to its entries stay valid.
// When changing an entry, keep it in step with its handler: value_options must name each option
// with a value that the handler reads, and the positional count must cover the indexes it uses,
// such as 2 for Enqueue, which reads [0] and [1]. Limits and defaults in the help text are written
// by hand and must follow the IntegerOption calls, for example 1, 90 and 7 for --days.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"enqueue",
       "TYPE PAYLOAD_JSON [--queue Q] [--max-retry N] [--timeout DUR] [--deadline TIME]\n"
       "        [--process-at TIME | --process-in DUR] [--retention DUR] [--id ID] [--unique DUR]",
       "put a task on a queue",
       "  PAYLOAD_JSON      the payload, valid JSON, stored as given\n"
       "  --queue Q         the queue (default: default)\n"
       "  --max-retry N     retries after the first attempt (default: 25)\n"
       "  --timeout DUR     how long one attempt may run, e.g. 30m (default: none)\n"
       "  --deadline TIME   when the task must be done by, RFC 3339 (default: none)\n"
       "  --process-at TIME run it no earlier than TIME, RFC 3339\n"
       "  --process-in DUR  run it no earlier than DUR from now, e.g. 10m\n"
       "  --retention DUR   keep it as completed this long after it succeeds (default: 0s)\n"
       "  --id ID           the task id (default: a random UUID); a used id is refused\n"
       "  --unique DUR      refuse the same type and payload on the queue for this long\n"
       "Durations are whole seconds for --timeout, --retention and --unique.",
       {"queue", "max-retry", "timeout", "deadline", "process-at", "process-in", "retention", "id",
        "unique"},
       2,
       &Enqueue},
      {"queues",
       "",
       "list the queues with their task counts per state and the concurrency limits in use",
       "",
       {},
       0,
       &Queues},
      {"list",
       "QUEUE STATE [--limit N] [--page N]",
       "list the tasks of a queue in one state",
       "  STATE      pending, scheduled, retry, active, archived or completed\n"
       "  --limit N  tasks per page, 1 to 1000 (default: 20)\n"
       "  --page N   the page, from 1 (default: 1)",
       {"limit", "page"},
       2,
       &List},
      {"show", "QUEUE ID", "show one task", "", {}, 2, &Show},
      {"run", "QUEUE ID", "run a scheduled, retry or archived task now", "", {}, 2, &Run},
      {"delete", "QUEUE ID", "delete a task that is not running", "", {}, 2, &Delete},
      {"archive", "QUEUE ID", "archive a pending, scheduled or retry task", "", {}, 2, &Archive},
      {"cancel", "QUEUE ID", "ask the server running a task to cancel it", "", {}, 2, &Cancel},
      {"pause", "QUEUE", "stop the servers fetching from a queue", "", {}, 1, &Pause},
      {"resume", "QUEUE", "let the servers fetch from a paused queue again", "", {}, 1, &Resume},
      {"servers",
       "",
       "list the running servers, their concurrency limits and what each worker slot is doing",
       "",
       {},
       0,
       &Servers},
      {"stats",
       "[--days N]",
       "tasks processed and failed per queue per day (UTC)",
       "  --days N  how many days back, today included, 1 to 90 (default: 7)",
       {"days"},
       0,
       &Stats},
  };
  return commands;
}

// Compares whole names, case included, so an abbreviation does not match. Returns null for an
// unknown name, which the caller must check before use.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace tarven::queue_cli
