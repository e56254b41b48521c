// A card of tb_iot_card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/base.h"

namespace tarven::model {

struct IotCard : Model, BaseModel {
  static constexpr std::string_view TableName() { return "tb_iot_card"; }

  std::string iccid;          // unique among live cards; 19 characters for CTCC, else 20
  std::string card_type;      // free text; the import leaves it empty
  std::string card_category;  // "normal" (the default) or "industry"
  uint64_t carrier_id = 0;
  std::string imsi;
  std::string msisdn;
  std::string batch_no;
  std::string supplier;
  int64_t cost_price = 0;        // cents
  int64_t distribute_price = 0;  // cents
  int status = 0;  // 1 in stock (the default), 2 distributed, 3 activated, 4 deactivated
  std::optional<uint64_t> shop_id;  // none: the platform's own card
  std::optional<Time> activated_at;
  int activation_status = 0;  // 0 not activated, 1 activated
  int real_name_status = 0;   // 0 not registered, 1 registered
  int network_status = 0;     // 0 service stopped, 1 running
  int64_t data_usage_mb = 0;
  bool enable_polling = false;  // stored as true when left false (the column default)
  std::optional<Time> last_data_check_at;
  std::optional<Time> last_real_name_check_at;
  std::optional<Time> last_sync_time;
};

}  // namespace tarven::model
