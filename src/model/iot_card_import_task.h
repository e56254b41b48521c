// A card import job of tb_iot_card_import_task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/base.h"
#include "model/json_list.h"

namespace tarven::model {

struct IotCardImportTask : Model, BaseModel {
  static constexpr std::string_view TableName() { return "tb_iot_card_import_task"; }

  std::string task_no;  // IMP-YYYYMMDD-XXXXXX, unique among live jobs
  int status = 0;       // kImportTaskStatus*
  uint64_t carrier_id = 0;
  std::string carrier_type;  // CMCC, CUCC, CTCC or CBN
  std::string batch_no;
  std::string file_name;
  int total_count = 0;
  int success_count = 0;
  int skip_count = 0;
  int fail_count = 0;
  ImportResultItems skipped_items;
  ImportResultItems failed_items;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
  std::string error_message;
  std::optional<uint64_t> shop_id;  // the shop that started the import
  CardListJSON card_list;
  std::string storage_bucket;
  std::string storage_key;
};

}  // namespace tarven::model
