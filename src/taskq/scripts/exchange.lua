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
-- Times are written as the caller sent them (ARGV[2], ARGV[3]), never re-formatted from numbers.
local prefix, now, lease_until = ARGV[1], ARGV[2], ARGV[3]
local now_ms = tonumber(now)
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

local function release_unique(unique_key, id)
  if unique_key and redis.call('GET', unique_key) == id then
    redis.call('DEL', unique_key)
  end
end

-- Ending attempts. First the fence of every attempt: its token in the hash, then (one call for all)
-- its presence in active and the time its lease runs out.
local ended = {}
local n_end = tonumber(ARGV[7])
local fenced = {}  -- {i, id, key, fields} of the attempts whose token holds the hash's lease
local fenced_ids = {}
local seen = {}
for i = 1, n_end do
  local b = 7 + (i - 1) * 5
  local id = ARGV[b + 1]
  ended[i] = 0
  if not seen[id] then
    seen[id] = true
    local key = prefix .. 't:' .. id
    local f = redis.call('HMGET', key, 'lease', 'type', 'unique_key', 'retention')
    if f[1] == ARGV[b + 2] then
      fenced[#fenced + 1] = {i, id, key, f, ARGV[b + 3], ARGV[b + 4], ARGV[b + 5]}
      fenced_ids[#fenced_ids + 1] = id
    end
  end
end

local processed, failed = 0, 0
if #fenced > 0 then
  if #fenced == 1 and expired_before == 0 then
    -- One attempt without a lease condition: its removal from active is its check.
    if redis.call('ZREM', active, fenced_ids[1]) == 0 then
      fenced[1] = false
    end
  else
    local leases = redis.call('ZMSCORE', active, unpack(fenced_ids))
    local leaving = {}
    for j, e in ipairs(fenced) do
      local lease = leases[j]
      if lease and not (expired_before > 0 and tonumber(lease) >= expired_before) then
        leaving[#leaving + 1] = e[2]
      else
        fenced[j] = false
      end
    end
    if #leaving > 0 then
      redis.call('ZREM', active, unpack(leaving))
    end
  end
  for _, e in ipairs(fenced) do
    if e then
      local i, id, key, f, outcome = e[1], e[2], e[3], e[4], e[5]
      ended[i] = 1
      if f[2] and limited[f[2]] and redis.call('ZREM', prefix .. 'running:' .. f[2], id) == 1 and
          redis.call('LLEN', prefix .. 'waiting:' .. f[2]) > 0 then
        notify_worker()  -- a place is free and tasks wait for it
      end
      if outcome == 'requeue' then
        redis.call('HDEL', key, 'lease', 'cancel')
        redis.call('HSET', key, 'state', 'pending')
        redis.call('RPUSH', pending, id)
        notify_worker()
      elseif outcome == 'done' then
        processed = processed + 1
        release_unique(f[3], id)
        local retention = tonumber(f[4] or '0') or 0
        if retention > 0 then
          local expire_at = now_ms + retention * 1000
          redis.call('HDEL', key, 'lease', 'cancel')
          redis.call('HSET', key, 'state', 'completed', 'completed_at', now)
          redis.call('ZADD', KEYS[6], expire_at, id)
          redis.call('PEXPIREAT', key, expire_at)
        else
          redis.call('DEL', key)
        end
      else
        processed = processed + 1
        failed = failed + 1
        redis.call('HDEL', key, 'lease', 'cancel')
        redis.call('HSET', key, 'last_error', e[7], 'last_failed_at', now)
        if outcome == 'retry' then
          redis.call('HINCRBY', key, 'retried', 1)
          redis.call('HSET', key, 'state', 'retry', 'process_at', e[6])
          redis.call('ZADD', KEYS[5], e[6], id)
        else
          release_unique(f[3], id)
          redis.call('HSET', key, 'state', 'archived', 'archived_at', now)
          redis.call('ZADD', KEYS[4], now, id)
        end
      end
    end
  end
end

-- A day's counter gets its expiry once, from the call that creates it.
local function count(name, n)
  if n > 0 then
    local counter = prefix .. name .. ':' .. ARGV[5]
    if redis.call('INCRBY', counter, n) == n then
      redis.call('EXPIRE', counter, ARGV[6])
    end
  end
end
count('processed', processed)
count('failed', failed)

local at = 7 + n_end * 5 + 1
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

-- The tasks taken join active in one call at the end.
local activated = {}
local function take(id, key, fields)
  local token = ARGV[tokens_at + #taken + 1]
  local limit = limits[fields[1]]
  if limit then
    redis.call('ZADD', prefix .. 'running:' .. fields[1], lease_until, id)
    redis.call('HSET', limits_key, fields[1], limit)
  end
  redis.call('HSET', key, 'state', 'active', 'lease', token, 'started_at', now)
  activated[#activated + 1] = lease_until
  activated[#activated + 1] = id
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

-- Then pending tasks, as many ids at a time as are still wanted.
local drained = false
while #taken < want and not drained do
  local asked = want - #taken
  local ids = redis.call('RPOP', pending, asked)
  if not ids then
    break
  end
  drained = #ids < asked  -- the list is empty now: no need to ask it again
  for _, id in ipairs(ids) do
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
end
if #activated > 0 then
  redis.call('ZADD', active, unpack(activated))
end
return {ended, taken}
