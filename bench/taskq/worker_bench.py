#!/usr/bin/python3
"""Drain rate and idle start latency of the worker binary, measured the way the peer queue's
harness measures its own (the peer's harness.py docstring), on a real task path.

usage: worker_bench.py --worker BIN --redis-port P --redis-pid PID [--runs 3] [--n 20000]
                       [--lat-n 200] [--path email|unrouted] [--processes 1] [--label NAME]

Environment: TARVEN_TEST_PG_* (the worker needs its database), as scripts/lib/servers.sh exports.

Per run, on a FLUSHALLed Redis:
 1. enqueue N tasks on queue "default", one awaited enqueue-script call each (the protocol's
    client path). path "email": "email:send" tasks whose request was already served (their lock
    key is set), so the handler decodes the payload, finds the lock held, writes one log line and
    succeeds: one Redis command in the handler. path "unrouted": a type without a handler and
    max_retry 0, so every task is archived;
 2. launch the worker process(es) (concurrency 10 each, the default queues critical 6, default 3,
    low 1) and wait until the queue's processed counter reaches N; drain rate = (N-1) / (time of
    the N-th handler start - time of the 1st), read from the handler's log lines (email, ms) or
    the archive times (unrouted, ms);
 3. wait 0.5 s and check the counter is still exactly N and nothing is left pending or active.
    CPU per task over the drain (between the poll that first sees a processed task and the one
    that sees the N-th): the worker processes and the redis-server process;
 4. with the worker idle, send LAT_N "email:send" tasks of fresh requests one at a time; the
    latency of each runs from the producer's CLOCK_MONOTONIC stamp, taken just before the enqueue
    call, to the keyspace notification of the handler's first Redis command (the SET of its lock
    key) reaching the producer, so it includes that command's trip to Redis and the
    notification's trip back; p50 and p99;
 5. SIGTERM the workers and wait for them to exit.
Prints lines "<label>.figure<TAB>value<TAB>unit" (label: ours.<path> unless given).
"""
import argparse
import calendar
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import redis

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "src", "taskq", "scripts")
QUEUE = "default"
P = "tq:{%s}:" % QUEUE
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0.0
    fld = stat[stat.rindex(")") + 2:].split()
    return (int(fld[11]) + int(fld[12])) / CLK_TCK


def pct(xs, q):
    s = sorted(xs)
    return s[max(0, math.ceil(q * len(s)) - 1)]


class Producer:
    """Enqueues through the protocol's enqueue script, as any client of the queue would."""

    def __init__(self, r):
        self.r = r
        with open(os.path.join(SCRIPTS, "enqueue.lua")) as f:
            self.sha = r.script_load(f.read())

    def enqueue(self, task_type, payload, max_retry=25, timeout=60):
        tid = str(uuid.uuid4())
        now = int(time.time() * 1000)
        reply = self.r.evalsha(self.sha, 4, P + "t:" + tid, P + "pending", P + "scheduled",
                               P + "notify", P, tid, task_type, payload, QUEUE, max_retry, timeout,
                               0, 0, now, 0, 0)
        if reply[0] != 1:
            raise SystemExit(f"enqueue refused: {reply}")


def email_payload(request_id):
    return json.dumps({"request_id": request_id, "to": "bench@example.com", "subject": "bench",
                       "body": "bench"})


def worker_env(a, logdir, index):
    env = dict(os.environ)
    env.update({
        "TARVEN_REDIS_ADDRESS": "127.0.0.1", "TARVEN_REDIS_PORT": str(a.redis_port),
        "TARVEN_DATABASE_HOST": env["TARVEN_TEST_PG_HOST"],
        "TARVEN_DATABASE_PORT": env["TARVEN_TEST_PG_PORT"],
        "TARVEN_DATABASE_USER": env["TARVEN_TEST_PG_USER"],
        "TARVEN_DATABASE_PASSWORD": env["TARVEN_TEST_PG_PASSWORD"],
        "TARVEN_DATABASE_DBNAME": env["TARVEN_TEST_PG_DBNAME"],
        "TARVEN_JWT_SECRET_KEY": "bench-secret-key-bench-secret-key-0123",
        "TARVEN_QUEUE_CONCURRENCY": "10",
        "TARVEN_LOGGING_APP_LOG_FILENAME": os.path.join(logdir, f"app{index}.log"),
        "TARVEN_LOGGING_ACCESS_LOG_FILENAME": os.path.join(logdir, f"access{index}.log"),
    })
    return env


def log_time(line):
    """Seconds (ms resolution) of one JSON log line; only differences are used."""
    ts = json.loads(line)["time"]
    return calendar.timegm(time.strptime(ts[:19], "%Y-%m-%dT%H:%M:%S")) + int(ts[20:23]) / 1000


def drain_span(a, r, logdir):
    """Seconds between the first and the N-th handled task."""
    if a.path == "unrouted":
        first = r.zrange(P + "archived", 0, 0, withscores=True)[0][1]
        last = r.zrange(P + "archived", -1, -1, withscores=True)[0][1]
        return (last - first) / 1000
    times = []
    for i in range(a.processes):
        with open(os.path.join(logdir, f"app{i}.log")) as f:
            times += [log_time(l) for l in f if "幂等性" in l]
    if len(times) != a.n:
        raise SystemExit(f"{len(times)} handler log lines for {a.n} tasks")
    return max(times) - min(times)


def processed(r):
    day = time.strftime("%Y-%m-%d", time.gmtime())
    return int(r.get(P + "processed:" + day) or 0)


def measure_latency(a, r, producer):
    r.config_set("notify-keyspace-events", "K$")
    sub = r.pubsub()
    lats = []
    try:
        for _ in range(a.lat_n):
            rid = str(uuid.uuid4())
            sub.subscribe(f"__keyspace@0__:task:lock:{rid}")
            sub.get_message(timeout=1)  # the subscription's confirmation
            sent = time.monotonic_ns()
            producer.enqueue("email:send", email_payload(rid))
            msg = sub.get_message(timeout=10)
            while msg is not None and msg["type"] != "message":
                msg = sub.get_message(timeout=10)
            if msg is None:
                raise SystemExit("a latency task did not start within 10 s")
            lats.append((time.monotonic_ns() - sent) / 1e6)
            sub.unsubscribe()
            sub.get_message(timeout=1)
            time.sleep(0.02)
    finally:
        sub.close()
        r.config_set("notify-keyspace-events", "")
    return lats


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", required=True)
    ap.add_argument("--redis-port", type=int, required=True)
    ap.add_argument("--redis-pid", type=int, required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--lat-n", type=int, default=200)
    ap.add_argument("--path", choices=["email", "unrouted"], default="email")
    ap.add_argument("--processes", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=200)
    ap.add_argument("--label", default="", help="the figures' prefix (default ours.<path>)")
    a = ap.parse_args()
    r = redis.Redis(host="127.0.0.1", port=a.redis_port)
    name = a.label or f"ours.{a.path}"

    def emit(fig, val, unit):
        print(f"{name}.{fig}\t{val:.6g}\t{unit}", flush=True)

    for run in range(1, a.runs + 1):
        print(f"[{name}] run {run}/{a.runs}", file=sys.stderr, flush=True)
        r.flushall()
        producer = Producer(r)
        if a.path == "email":
            rids = [str(uuid.uuid4()) for _ in range(a.n)]
            with r.pipeline(transaction=False) as pipe:
                for rid in rids:
                    pipe.set(f"task:lock:{rid}", "1", ex=3600)
                pipe.execute()
            for rid in rids:
                producer.enqueue("email:send", email_payload(rid))
        else:
            for _ in range(a.n):
                producer.enqueue("bench:unrouted", "{}", max_retry=0)

        logdir = tempfile.mkdtemp(prefix="worker-bench-")
        procs = [subprocess.Popen([a.worker], env=worker_env(a, logdir, i),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for i in range(a.processes)]
        try:
            deadline = time.time() + a.timeout
            first = None
            while True:
                done = processed(r)
                sample = (done, sum(cpu_seconds(p.pid) for p in procs), cpu_seconds(a.redis_pid))
                if done >= 1 and first is None:
                    first = sample
                if done >= a.n:
                    last = sample
                    break
                if time.time() > deadline:
                    raise SystemExit(f"drain timed out: {done} of {a.n}; logs in {logdir}")
                if any(p.poll() is not None for p in procs):
                    raise SystemExit(f"a worker exited; logs in {logdir}")
                time.sleep(0.01)
            time.sleep(0.5)
            left = r.llen(P + "pending") + r.zcard(P + "active")
            if processed(r) != a.n or left != 0:
                raise SystemExit(f"processed {processed(r)} of {a.n}, {left} left: a task ran twice "
                                 "or not at all")
            emit("drain_per_s", (a.n - 1) / drain_span(a, r, logdir), "tasks/s")
            tasks = last[0] - first[0]
            emit("worker_cpu_us_per_task", (last[1] - first[1]) / tasks * 1e6, "us/task")
            emit("redis_cpu_us_per_task", (last[2] - first[2]) / tasks * 1e6, "us/task")
            if a.lat_n > 0:
                lats = measure_latency(a, r, producer)
                emit("idle_latency_p50_ms", pct(lats, 0.50), "ms")
                emit("idle_latency_p99_ms", pct(lats, 0.99), "ms")
        finally:
            stop(procs)
        subprocess.run(["rm", "-rf", logdir], check=False)


if __name__ == "__main__":
    main()
