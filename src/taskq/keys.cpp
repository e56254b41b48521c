/*
 * Builds the task queue's Redis key names and converts between time points, Unix milliseconds and
 * UTC dates. The names address data already stored, so a changed name no longer finds the existing
 * keys.
 */
#include "taskq/keys.h"

#include <cstdio>

namespace taskq {

std::string ServerInfoKey(std::string_view server_id) {
  return "tq:server:{" + std::string(server_id) + "}";
}

std::string ServerSlotsKey(std::string_view server_id) {
  // Redis Cluster hashes only the text in braces, so "tq:server:{a1}" and "tq:server:{a1}:slots"
  // land in one slot.
  return ServerInfoKey(server_id) + ":slots";
}

std::string UntaggedServerInfoKey(std::string_view server_id) {
  return "tq:server:" + std::string(server_id);
}

std::string UntaggedServerSlotsKey(std::string_view server_id) {
  return UntaggedServerInfoKey(server_id) + ":slots";
}

// Members are initialised in the order of their declaration, so queue must stay declared before
// prefix, and prefix before the names built from it.
QueueKeys::QueueKeys(std::string_view queue_name)
    : queue(queue_name),
      prefix("tq:{" + queue + "}:"),
      pending(prefix + "pending"),
      scheduled(prefix + "scheduled"),
      retry(prefix + "retry"),
      active(prefix + "active"),
      archived(prefix + "archived"),
      completed(prefix + "completed"),
      paused(prefix + "paused"),
      notify(prefix + "notify"),
      limits(prefix + "limits") {}

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromUnixMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::string UtcDay(std::chrono::system_clock::time_point t) {
  // floor rounds down, so times before 1970 also get the right day.
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace taskq
