-- Adds a new task: pending now, or scheduled for later.
-- KEYS[1] task hash   KEYS[2] pending list   KEYS[3] scheduled zset   KEYS[4] notify list
-- ARGV[1] key prefix "tq:{<queue>}:"   ARGV[2] id   ARGV[3] type   ARGV[4] payload
-- ARGV[5] queue   ARGV[6] max_retry   ARGV[7] timeout (s)   ARGV[8] deadline (ms, 0 none)
-- ARGV[9] retention (s)   ARGV[10] now (ms)   ARGV[11] process_at (ms, 0 now)
-- ARGV[12] unique for (s, 0 none)
-- Returns {1} enqueued, {0} the id is taken, {-1, holder id} a live task is the same.
local prefix, id, task_type, payload = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local now, process_at = tonumber(ARGV[10]), tonumber(ARGV[11])
local unique_for = tonumber(ARGV[12])

if redis.call('EXISTS', KEYS[1]) == 1 then
  return {0}
end

local unique_key = ''
if unique_for > 0 then
  unique_key = prefix .. 'unique:' .. redis.sha1hex(#task_type .. ':' .. task_type .. payload)
  local holder = redis.call('GET', unique_key)
  if holder then
    return {-1, holder}
  end
  redis.call('SET', unique_key, id, 'EX', unique_for)
end

local state = 'pending'
if process_at > now then
  state = 'scheduled'
end
redis.call('HSET', KEYS[1], 'id', id, 'type', task_type, 'payload', payload, 'queue', ARGV[5],
  'state', state, 'max_retry', ARGV[6], 'retried', 0, 'timeout', ARGV[7], 'deadline', ARGV[8],
  'retention', ARGV[9], 'enqueued_at', now)
if unique_key ~= '' then
  redis.call('HSET', KEYS[1], 'unique_key', unique_key)
end

if state == 'scheduled' then
  redis.call('HSET', KEYS[1], 'process_at', process_at)
  redis.call('ZADD', KEYS[3], process_at, id)
else
  redis.call('LPUSH', KEYS[2], id)
  redis.call('LPUSH', KEYS[4], 1)
  redis.call('LTRIM', KEYS[4], 0, 0)
end
return {1}
