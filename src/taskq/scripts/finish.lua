-- Ends an attempt, only while the attempt's token still holds the lease.
-- KEYS[1] task hash   KEYS[2] active zset   KEYS[3] pending list   KEYS[4] retry zset
-- KEYS[5] archived zset   KEYS[6] completed zset   KEYS[7] notify list
-- ARGV[1] key prefix   ARGV[2] id   ARGV[3] lease token   ARGV[4] outcome: done, retry, archive
-- or requeue   ARGV[5] now (ms)   ARGV[6] expired before (ms): when not 0, act only if the lease
-- ran out before this time (recovery)   ARGV[7] day "YYYY-MM-DD" (UTC)   ARGV[8] counter expiry (s)
-- ARGV[9] retry at (ms, retry only)   ARGV[10] error text (retry and archive)
-- Returns 1 when applied, 0 when the token no longer holds the lease (nothing changed).
local key, active, id, token = KEYS[1], KEYS[2], ARGV[2], ARGV[3]
local outcome, now, expired_before = ARGV[4], tonumber(ARGV[5]), tonumber(ARGV[6])

if redis.call('HGET', key, 'lease') ~= token then
  return 0
end
local lease_until = redis.call('ZSCORE', active, id)
if not lease_until then
  return 0
end
if expired_before > 0 and tonumber(lease_until) >= expired_before then
  return 0
end
redis.call('ZREM', active, id)
redis.call('HDEL', key, 'lease', 'cancel')

if outcome == 'requeue' then
  redis.call('HSET', key, 'state', 'pending')
  redis.call('RPUSH', KEYS[3], id)
  redis.call('LPUSH', KEYS[7], 1)
  redis.call('LTRIM', KEYS[7], 0, 0)
  return 1
end

local function count(name)
  local counter = ARGV[1] .. name .. ':' .. ARGV[7]
  redis.call('INCR', counter)
  redis.call('EXPIRE', counter, ARGV[8])
end
local function release_unique()
  local unique_key = redis.call('HGET', key, 'unique_key')
  if unique_key and redis.call('GET', unique_key) == id then
    redis.call('DEL', unique_key)
  end
end

count('processed')
if outcome == 'done' then
  release_unique()
  local retention = tonumber(redis.call('HGET', key, 'retention') or '0') or 0
  if retention > 0 then
    local expire_at = now + retention * 1000
    redis.call('HSET', key, 'state', 'completed', 'completed_at', now)
    redis.call('ZADD', KEYS[6], expire_at, id)
    redis.call('PEXPIREAT', key, expire_at)
  else
    redis.call('DEL', key)
  end
  return 1
end

count('failed')
redis.call('HSET', key, 'last_error', ARGV[10], 'last_failed_at', now)
if outcome == 'retry' then
  redis.call('HINCRBY', key, 'retried', 1)
  redis.call('HSET', key, 'state', 'retry', 'process_at', ARGV[9])
  redis.call('ZADD', KEYS[4], ARGV[9], id)
  return 1
end
release_unique()
redis.call('HSET', key, 'state', 'archived', 'archived_at', now)
redis.call('ZADD', KEYS[5], now, id)
return 1
