-- Drops archived tasks beyond the count limit or older than the age limit, and the ids of
-- completed tasks whose retention has ended (their hashes expire by themselves).
-- KEYS[1] archived zset   KEYS[2] completed zset
-- ARGV[1] key prefix   ARGV[2] now (ms)   ARGV[3] most archived tasks   ARGV[4] oldest kept
-- archived time (ms)   ARGV[5] most tasks to drop per call
-- Returns the number of archived tasks dropped; call again while it equals ARGV[5].
local batch = tonumber(ARGV[5])
local victims = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[4], 'LIMIT', 0, batch)
local excess = redis.call('ZCARD', KEYS[1]) - #victims - tonumber(ARGV[3])
if excess > 0 and #victims < batch then
  local extra = redis.call('ZRANGE', KEYS[1], #victims, #victims + math.min(excess, batch - #victims) - 1)
  for _, id in ipairs(extra) do
    victims[#victims + 1] = id
  end
end
for _, id in ipairs(victims) do
  redis.call('DEL', ARGV[1] .. 't:' .. id)
  redis.call('ZREM', KEYS[1], id)
end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[2])
return #victims
