// A card placed in a SIM slot of a device (tb_device_sim_binding).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/base.h"

namespace tarven::model {

inline constexpr int kBindStatusBound = 1;
inline constexpr int kBindStatusUnbound = 2;

struct DeviceSimBinding : Model, BaseModel {
  static constexpr std::string_view TableName() { return "tb_device_sim_binding"; }

  uint64_t device_id = 0;    // id of a tb_device row
  uint64_t iot_card_id = 0;  // id of a tb_iot_card row
  int slot_position = 0;     // 1 to 4
  int bind_status = 0;       // stored as 1 (bound) when left 0 (the column default)
  std::optional<Time> bind_time;
  std::optional<Time> unbind_time;
};

}  // namespace tarven::model
