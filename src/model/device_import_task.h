// A device import job of tb_device_import_task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/base.h"
#include "model/json_list.h"

namespace tarven::model {

struct DeviceImportTask : Model, BaseModel {
  static constexpr std::string_view TableName() { return "tb_device_import_task"; }

  std::string task_no;  // unique among live jobs
  std::string batch_no;
  std::string storage_key;
  std::string file_name;
  int status = 0;  // kImportTaskStatus*
  int total_count = 0;
  int success_count = 0;
  int skip_count = 0;
  int fail_count = 0;
  ImportResultItems skipped_items;  // an item's iccid holds the device number
  ImportResultItems failed_items;
  std::string error_message;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
};

}  // namespace tarven::model
