-- Deletes a task that is not running, wherever it is.
-- KEYS[1] task hash   KEYS[2] pending list   KEYS[3] scheduled zset   KEYS[4] retry zset
-- KEYS[5] archived zset   KEYS[6] completed zset   KEYS[7] active zset
-- ARGV[1] id
-- Returns 1 deleted, 0 no such task, -1 the task is running (cancel it first).
local id = ARGV[1]
if redis.call('ZSCORE', KEYS[7], id) then
  return -1
end
local kind = redis.call('TYPE', KEYS[1]).ok
if kind == 'none' then
  return 0
end
if kind == 'hash' then
  local unique_key = redis.call('HGET', KEYS[1], 'unique_key')
  if unique_key and redis.call('GET', unique_key) == id then
    redis.call('DEL', unique_key)
  end
  local task_type = redis.call('HGET', KEYS[1], 'type')
  if task_type then
    -- The queue's key prefix is the pending key without its last word.
    redis.call('LREM', string.sub(KEYS[2], 1, -8) .. 'waiting:' .. task_type, 0, id)
  end
end
redis.call('DEL', KEYS[1])
redis.call('LREM', KEYS[2], 0, id)
for i = 3, 6 do
  redis.call('ZREM', KEYS[i], id)
end
return 1
