-- Extends the leases of running attempts and reports cancel requests.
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
    status = 1
    if redis.call('HEXISTS', key, 'cancel') == 1 then
      status = 2
    end
  end
  out[#out + 1] = status
end
return out
