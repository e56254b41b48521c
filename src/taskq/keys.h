// The Redis key names of the task queue (docs/queue-protocol.md, "Keys"). Every key of one queue
// starts with "tq:{<queue>}:", so all of them share one Redis Cluster hash tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace taskq {

// Limits of the protocol (docs/queue-protocol.md, "Bounded growth").
inline constexpr int64_t kArchiveMaxSize = 10000;
inline constexpr std::chrono::hours kArchiveMaxAge{24 * 90};
inline constexpr std::chrono::hours kCounterTtl{24 * 90};

// Set of every queue name ever used.
inline constexpr std::string_view kQueuesKey = "tq:queues";
// Sorted set of server ids, scored by the expiry (Unix ms) of their last heartbeat.
inline constexpr std::string_view kServersKey = "tq:servers";

// A server's keys share the hash tag {<sid>}: one slot, so one transaction writes both.
std::string ServerInfoKey(std::string_view server_id);   // hash
std::string ServerSlotsKey(std::string_view server_id);  // hash: slot number -> JSON
// The same keys as servers wrote them before the hash tag, read by inspectors.
std::string UntaggedServerInfoKey(std::string_view server_id);
std::string UntaggedServerSlotsKey(std::string_view server_id);

struct QueueKeys {
  explicit QueueKeys(std::string_view queue_name);

  std::string Task(std::string_view id) const { return prefix + "t:" + std::string(id); }
  // Per-day counters; `day` is the UTC date "YYYY-MM-DD".
  std::string Processed(std::string_view day) const {
    return prefix + "processed:" + std::string(day);
  }
  std::string Failed(std::string_view day) const { return prefix + "failed:" + std::string(day); }
  // Places held and tasks waiting for one, of a type with a concurrency limit.
  std::string Running(std::string_view type) const {
    return prefix + "running:" + std::string(type);
  }
  std::string Waiting(std::string_view type) const {
    return prefix + "waiting:" + std::string(type);
  }
  // A list that ends the idle wait of server `server_id` on a group of queues led by this one.
  std::string Wake(std::string_view server_id) const {
    return prefix + "wake:" + std::string(server_id);
  }

  std::string queue;
  std::string prefix;  // "tq:{<queue>}:"
  std::string pending, scheduled, retry, active, archived, completed, paused, notify, limits;
};

// Milliseconds since the Unix epoch.
int64_t UnixMillis(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromUnixMillis(int64_t ms);
// The UTC date of `t` as "YYYY-MM-DD".
std::string UtcDay(std::chrono::system_clock::time_point t);

}  // namespace taskq
