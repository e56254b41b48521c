-- Asks the server running a task to cancel it; the server sees the request at its next lease
-- renewal, cancels the handler's context and archives the task with the error "task canceled".
-- KEYS[1] task hash   KEYS[2] active zset
-- ARGV[1] id
-- Returns 1 when the task is running, 0 when it is not (nothing changed).
if not redis.call('ZSCORE', KEYS[2], ARGV[1]) then
  return 0
end
redis.call('HSET', KEYS[1], 'cancel', 1)
return 1
