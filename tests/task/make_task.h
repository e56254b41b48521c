// Tasks for handler tests.
#pragma once

#include <string>

#include "taskq/handler.h"

namespace tarven::testing {

// Takes its strings by value and moves them into the task; an omitted id leaves task.id empty.
inline taskq::Task MakeTask(std::string type, std::string payload, std::string id = "") {
  taskq::Task task;
  task.type = std::move(type);
  task.payload = std::move(payload);
  task.id = std::move(id);
  return task;
}

}  // namespace tarven::testing
