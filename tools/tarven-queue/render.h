// How the tool shows what the inspector returns: aligned text for people, JSON with stable keys
// for scripts. Times are RFC 3339 in UTC; in JSON an absent time is null.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <vector>

#include "taskq/inspector.h"
#include "taskq/task_info.h"

namespace tarven::queue_cli {

nlohmann::json TaskJson(const taskq::TaskInfo& task);
nlohmann::json QueueJson(const taskq::QueueStats& stats);
nlohmann::json ServerJson(const taskq::ServerStatus& server);

// Pretty-printed, invalid UTF-8 replaced, followed by a line break.
void PrintJson(std::ostream& out, const nlohmann::json& value);

// One "name: value" line per attribute of the task.
void PrintTask(std::ostream& out, const taskq::TaskInfo& task);
// One row per task; the time column and the error column fit the state listed.
void PrintTaskList(std::ostream& out, taskq::TaskState state,
                   const std::vector<taskq::TaskInfo>& tasks);
void PrintQueues(std::ostream& out, const std::vector<taskq::QueueStats>& queues);
// A table of servers, then a table of the busy worker slots when any is busy.
void PrintServers(std::ostream& out, const std::vector<taskq::ServerStatus>& servers);

}  // namespace tarven::queue_cli
