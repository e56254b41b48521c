-- Ends attempts of one queue (only while each token still holds its lease), then takes up to K
-- ready tasks, honouring the concurrency limits per type.
-- KEYS[1] pending list   KEYS[2] paused flag   KEYS[3] active zset   KEYS[4] archived zset
-- KEYS[5] retry zset   KEYS[6] completed zset   KEYS[7] notify list   KEYS[8] limits hash
-- ARGV[1] key prefix   ARGV[2] now (ms)   ARGV[3] lease until (ms)   ARGV[4] expired before (ms):
-- when not 0, end an attempt only if its lease ran out before this time (recovery)
-- ARGV[5] day "YYYY-MM-DD" (UTC)   ARGV[6] counter expiry (s)
-- ARGV[7] E, then E x (id, token, outcome: done/retry/archive/requeue, retry at, error text)
-- then K, then K lease tokens, then L, then L x (type, limit)
-- Returns {ended, taken}: ended[i] is 1 when the i-th attempt was ended, 0 when its token no longer
-- holds the lease; taken[j] is {id, type, payload, max_retry, retried, timeout, deadline}, or
-- {id, redis type} for an id whose key holds no hash (archived as it is).
local prefix, now, lease_until = ARGV[1], tonumber(ARGV[2]), ARGV[3]
local expired_before = tonumber(ARGV[4])
local pending, active, notify, limits_key = KEYS[1], KEYS[3], KEYS[7], KEYS[8]

local function notify_worker()
  redis.call('LPUSH', notify, 1)
  redis.call('LTRIM', notify, 0, 0)
end

-- The types with places or waiting tasks, with the limit the latest fetch applied.
local limited = {}
local limited_list = redis.call('HGETALL', limits_key)
for i = 1, #limited_list, 2 do
  limited[limited_list[i]] = true
end

local processed, failed = 0, 0

local function release_unique(unique_key, id)
  if unique_key and redis.call('GET', unique_key) == id then
    redis.call('DEL', unique_key)
  end
end

local function end_attempt(id, token, outcome, retry_at, error_text)
  local key = prefix .. 't:' .. id
  local f = redis.call('HMGET', key, 'lease', 'type', 'unique_key', 'retention')
  if f[1] ~= token then
    return 0
  end
  local lease = redis.call('ZSCORE', active, id)
  if not lease then
    return 0
  end
  if expired_before > 0 and tonumber(lease) >= expired_before then
    return 0
  end
  redis.call('ZREM', active, id)
  if f[2] and limited[f[2]] and redis.call('ZREM', prefix .. 'running:' .. f[2], id) == 1 and
      redis.call('LLEN', prefix .. 'waiting:' .. f[2]) > 0 then
    notify_worker()  -- a place is free and tasks wait for it
  end

  if outcome == 'requeue' then
    redis.call('HDEL', key, 'lease', 'cancel')
    redis.call('HSET', key, 'state', 'pending')
    redis.call('RPUSH', pending, id)
    notify_worker()
    return 1
  end
  processed = processed + 1
  if outcome == 'done' then
    release_unique(f[3], id)
    local retention = tonumber(f[4] or '0') or 0
    if retention > 0 then
      local expire_at = now + retention * 1000
      redis.call('HDEL', key, 'lease', 'cancel')
      redis.call('HSET', key, 'state', 'completed', 'completed_at', now)
      redis.call('ZADD', KEYS[6], expire_at, id)
      redis.call('PEXPIREAT', key, expire_at)
    else
      redis.call('DEL', key)
    end
    return 1
  end
  failed = failed + 1
  redis.call('HDEL', key, 'lease', 'cancel')
  redis.call('HSET', key, 'last_error', error_text, 'last_failed_at', now)
  if outcome == 'retry' then
    redis.call('HINCRBY', key, 'retried', 1)
    redis.call('HSET', key, 'state', 'retry', 'process_at', retry_at)
    redis.call('ZADD', KEYS[5], retry_at, id)
    return 1
  end
  release_unique(f[3], id)
  redis.call('HSET', key, 'state', 'archived', 'archived_at', now)
  redis.call('ZADD', KEYS[4], now, id)
  return 1
end

local function count(name, n)
  if n > 0 then
    local counter = prefix .. name .. ':' .. ARGV[5]
    redis.call('INCRBY', counter, n)
    redis.call('EXPIRE', counter, ARGV[6])
  end
end

local ended = {}
local at = 7
for i = 1, tonumber(ARGV[at]) do
  local b = at + (i - 1) * 5
  ended[i] = end_attempt(ARGV[b + 1], ARGV[b + 2], ARGV[b + 3], ARGV[b + 4], ARGV[b + 5])
end
at = at + tonumber(ARGV[at]) * 5 + 1
count('processed', processed)
count('failed', failed)

local want = tonumber(ARGV[at])
local tokens_at = at
at = at + want + 1
local limits = {}
for i = 1, tonumber(ARGV[at]) do
  limits[ARGV[at + 2 * i - 1]] = tonumber(ARGV[at + 2 * i])
end

local taken = {}
if want == 0 or redis.call('EXISTS', KEYS[2]) == 1 then
  return {ended, taken}
end

-- Places of a type: the lapsed ones are dropped once per call.
local swept = {}
local function has_place(task_type)
  local limit = limits[task_type]
  if not limit then
    return true
  end
  local running = prefix .. 'running:' .. task_type
  if not swept[task_type] then
    redis.call('ZREMRANGEBYSCORE', running, '-inf', now)
    swept[task_type] = true
  end
  return redis.call('ZCARD', running) < limit
end

local function take(id, key, fields)
  local token = ARGV[tokens_at + #taken + 1]
  local limit = limits[fields[1]]
  if limit then
    redis.call('ZADD', prefix .. 'running:' .. fields[1], lease_until, id)
    redis.call('HSET', limits_key, fields[1], limit)
  end
  redis.call('HSET', key, 'state', 'active', 'lease', token, 'started_at', now)
  redis.call('ZADD', active, lease_until, id)
  table.insert(fields, 1, id)
  taken[#taken + 1] = fields
end

-- Reads the task behind an id; nil when it no longer exists, false when the key holds no hash
-- (then the id has been archived and reported).
local function read(id)
  local key = prefix .. 't:' .. id
  local fields = redis.pcall('HMGET', key, 'type', 'payload', 'max_retry', 'retried', 'timeout',
    'deadline')
  if fields.err then
    local kind = redis.call('TYPE', key).ok
    redis.call('ZADD', KEYS[4], now, id)
    taken[#taken + 1] = {id, kind}
    return false
  end
  if not fields[1] and redis.call('EXISTS', key) == 0 then
    return nil
  end
  return key, fields
end

-- Waiting tasks of limited types first: they are older than anything still pending.
for task_type in pairs(limited) do
  local waiting = prefix .. 'waiting:' .. task_type
  while #taken < want and redis.call('LLEN', waiting) > 0 and has_place(task_type) do
    local id = redis.call('RPOP', waiting)
    local key, fields = read(id)
    if key then
      take(id, key, fields)
    end
  end
  if not limits[task_type] and redis.call('LLEN', waiting) == 0 and
      redis.call('EXISTS', prefix .. 'running:' .. task_type) == 0 then
    redis.call('HDEL', limits_key, task_type)
  end
end

while #taken < want do
  local id = redis.call('RPOP', pending)
  if not id then
    break
  end
  local key, fields = read(id)
  if key then
    local task_type = fields[1]
    if not task_type or has_place(task_type) then
      take(id, key, fields)
    else
      redis.call('LPUSH', prefix .. 'waiting:' .. task_type, id)
      redis.call('HSET', limits_key, task_type, limits[task_type])
    end
  end
end
return {ended, taken}
