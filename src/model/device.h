// A device of tb_device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/base.h"

namespace tarven::model {

struct Device : Model, BaseModel {
  static constexpr std::string_view TableName() { return "tb_device"; }

  std::string device_no;  // unique among live devices
  std::string device_name;
  std::string device_model;
  std::string device_type;
  int max_sim_slots = 0;  // stored as 4 when left 0 (the column default)
  std::string manufacturer;
  std::string batch_no;
  std::optional<uint64_t> shop_id;  // none: platform stock
  int status = 0;  // 1 in stock (the default), 2 distributed, 3 activated, 4 deactivated
  std::optional<Time> activated_at;
  std::string device_username;
  std::string device_password_encrypted;
  std::string device_api_endpoint;
};

}  // namespace tarven::model
