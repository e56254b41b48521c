-- Runs a waiting task now (to pending) or gives it up (to archived), by hand.
-- KEYS[1] task hash   KEYS[2] pending list   KEYS[3] scheduled zset   KEYS[4] retry zset
-- KEYS[5] archived zset   KEYS[6] notify list
-- ARGV[1] id   ARGV[2] target: pending or archived   ARGV[3] now (ms)
-- A task may go to pending from scheduled, retry or archived, and to archived from pending,
-- scheduled or retry. Returns 1 when moved, 0 when the task is missing or in another state.
local id, target = ARGV[1], ARGV[2]
if redis.call('TYPE', KEYS[1]).ok ~= 'hash' then
  return 0
end
local state = redis.call('HGET', KEYS[1], 'state')
local allowed = {pending = {scheduled = 3, retry = 4, archived = 5},
                 archived = {pending = 2, scheduled = 3, retry = 4}}
local from = allowed[target] and allowed[target][state]
if not from then
  return 0
end
if from == 2 then
  redis.call('LREM', KEYS[2], 0, id)
  -- A pending task of a limited type may wait for a place; the queue's key prefix is the pending
  -- key without its last word.
  local task_type = redis.call('HGET', KEYS[1], 'type')
  if task_type then
    redis.call('LREM', string.sub(KEYS[2], 1, -8) .. 'waiting:' .. task_type, 0, id)
  end
else
  redis.call('ZREM', KEYS[from], id)
end
redis.call('HDEL', KEYS[1], 'process_at')
if target == 'pending' then
  redis.call('HDEL', KEYS[1], 'archived_at')
  redis.call('HSET', KEYS[1], 'state', 'pending')
  redis.call('LPUSH', KEYS[2], id)
  redis.call('LPUSH', KEYS[6], 1)
  redis.call('LTRIM', KEYS[6], 0, 0)
  return 1
end
local unique_key = redis.call('HGET', KEYS[1], 'unique_key')
if unique_key and redis.call('GET', unique_key) == id then
  redis.call('DEL', unique_key)
end
redis.call('HSET', KEYS[1], 'state', 'archived', 'archived_at', ARGV[3])
redis.call('ZADD', KEYS[5], ARGV[3], id)
return 1
