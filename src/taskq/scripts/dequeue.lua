-- Takes the oldest pending task of a queue that is not paused and gives the attempt its lease.
-- KEYS[1] pending list   KEYS[2] paused flag   KEYS[3] active zset   KEYS[4] archived zset
-- ARGV[1] key prefix   ARGV[2] now (ms)   ARGV[3] lease until (ms)   ARGV[4] lease token
-- Returns nil when nothing is ready; {id, {field, value, ...}} for a task; {id, type name} when
-- the key of the id holds no hash (a faulty producer): that id is archived as it is.
if redis.call('EXISTS', KEYS[2]) == 1 then
  return nil
end
while true do
  local id = redis.call('RPOP', KEYS[1])
  if not id then
    return nil
  end
  local key = ARGV[1] .. 't:' .. id
  local kind = redis.call('TYPE', key).ok
  if kind == 'hash' then
    redis.call('HSET', key, 'state', 'active', 'lease', ARGV[4], 'started_at', ARGV[2])
    redis.call('ZADD', KEYS[3], ARGV[3], id)
    return {id, redis.call('HGETALL', key)}
  end
  if kind ~= 'none' then
    redis.call('ZADD', KEYS[4], ARGV[2], id)
    return {id, kind}
  end
  -- 'none': the task was deleted after its id was listed; skip the id.
end
