/*
 * Pure conversions used while the worker starts: the redis section becomes client options, and the
 * queue tables become a JSON text and a list of names.
 */
#include "worker/startup.h"

#include <nlohmann/json.hpp>

#include "config/decode.h"

namespace tarven::worker {

redis::Options RedisOptions(const config::RedisConfig& cfg) {
  redis::Options o;
  o.address = cfg.address + ":" + std::to_string(cfg.port);
  o.password = cfg.password;
  o.db = cfg.db;
  // The section holds the pool sizes in another integer type, so they are narrowed to int here.
  o.pool_size = static_cast<int>(cfg.pool_size);
  o.min_idle_conns = static_cast<int>(cfg.min_idle_conns);
  o.dial_timeout = cfg.dial_timeout;
  o.read_timeout = cfg.read_timeout;
  o.write_timeout = cfg.write_timeout;
  // The configuration was validated: the mode is known and the seeds decode.
  o.mode = redis::ModeNamed(cfg.mode).value_or(redis::Mode::kSingle);
  if (auto seeds = config::DecodeAddressList(cfg.seeds)) o.seeds = std::move(*seeds);
  o.failover_wait = cfg.failover_wait;
  o.sentinel_master = cfg.sentinel.master_name;
  o.sentinel_password = cfg.sentinel.password;
  return o;
}

std::string QueuesJson(const std::map<std::string, int64_t>& queues) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, weight] : queues)
    object[name] = weight;
  // Indent -1 gives one compact line, such as {"critical":6,"low":1}. With the replace handler, a
  // queue name that is not valid UTF-8 gets replacement characters, where the default handler
  // would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> QueueNames(const taskq::ServerConfig& served) {
  std::vector<std::string> names;
  for (const auto& [name, weight] : served.queues)
    names.push_back(name);
  return names;
}

}  // namespace tarven::worker
