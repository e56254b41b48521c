-- Moves tasks whose time has come from the scheduled or the retry zset to pending.
-- KEYS[1] source zset (scheduled or retry)   KEYS[2] pending list   KEYS[3] notify list
-- ARGV[1] key prefix   ARGV[2] now (ms)   ARGV[3] most tasks to move
-- Returns the number moved; call again while it equals ARGV[3].
local ids = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[2], 'LIMIT', 0, tonumber(ARGV[3]))
for _, id in ipairs(ids) do
  redis.call('ZREM', KEYS[1], id)
  local key = ARGV[1] .. 't:' .. id
  if redis.call('TYPE', key).ok == 'hash' then
    redis.call('HSET', key, 'state', 'pending')
    redis.call('HDEL', key, 'process_at')
  end
  redis.call('LPUSH', KEYS[2], id)
end
if #ids > 0 then
  redis.call('LPUSH', KEYS[3], 1)
  redis.call('LTRIM', KEYS[3], 0, 0)
end
return #ids
