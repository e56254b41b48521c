-- Extends the leases of running attempts (and the places of limited types they hold) and reports
-- cancel requests.
-- KEYS[1] active zset
-- ARGV[1] key prefix   ARGV[2] lease until (ms)   then pairs: ARGV[3] id, ARGV[4] token, ...
-- Returns one integer per pair: 0 the lease is lost, 1 renewed, 2 renewed and cancel requested.
local out = {}
for i = 3, #ARGV, 2 do
  local id, token = ARGV[i], ARGV[i + 1]
  local key = ARGV[1] .. 't:' .. id
  local status = 0
  if redis.call('HGET', key, 'lease') == token and redis.call('ZSCORE', KEYS[1], id) then
    redis.call('ZADD', KEYS[1], 'XX', ARGV[2], id)
    local task_type = redis.call('HGET', key, 'type')
    if task_type then
      redis.call('ZADD', ARGV[1] .. 'running:' .. task_type, 'XX', ARGV[2], id)
    end
    status = 1
    if redis.call('HEXISTS', key, 'cancel') == 1 then
      status = 2
    end
  end
  out[#out + 1] = status
end
return out
