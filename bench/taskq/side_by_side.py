#!/usr/bin/python3
"""Prints the side-by-side table of bench/taskq/run.sh from its figures file: lines
"name<TAB>value<TAB>unit", one per figure per run; medians over the runs, each beside the peer's
median of the same sitting and the goal."""
import statistics
import sys
from collections import defaultdict

runs = defaultdict(list)
with open(sys.argv[1]) as f:
    for line in f:
        parts = line.rstrip("\n").split("\t")
        if len(parts) == 3 and not line.startswith("#"):
            runs[parts[0]].append(float(parts[1]))


def median(name):
    values = runs.get(name)
    return statistics.median(values) if values else None


def spread(name):
    values = runs.get(name)
    return f"{min(values):,.5g}–{max(values):,.5g}" if values else "-"


def row(what, ours, peer, goal, better):
    o, p = median(ours), median(peer) if peer else None
    ratio = o / p if o is not None and p else None
    verdict = ""
    if ratio is not None and goal is not None:
        verdict = "ok" if (ratio >= goal if better == "higher" else ratio <= goal) else "MISSED"
    print(f"| {what:<44} | {fmt(o):>9} ({spread(ours):>15}) | {fmt(p):>9} ({spread(peer):>15}) "
          f"| {fmt(ratio, 2):>5} | {goal_text(goal, better):>7} {verdict:<6} |")


def fmt(v, digits=None):
    if v is None:
        return "-"
    return f"{v:.{digits}f}" if digits else f"{v:,.4g}"


def goal_text(goal, better):
    if goal is None:
        return ""
    return ("≥ " if better == "higher" else "≤ ") + f"{goal}"


print(f"| {'figure (medians; range over the runs)':<44} | {'ours':>27} | {'peer':>27} | ratio "
      f"| goal           |")
print("|" + "-" * 46 + "|" + "-" * 29 + "|" + "-" * 29 + "|-------|----------------|")
row("drain, email already served (tasks/s)", "ours.email.drain_per_s", "bullmq.drain_per_s", 2.0,
    "higher")
row("drain, unrouted type archived (tasks/s)", "ours.unrouted.drain_per_s", "bullmq.drain_per_s",
    None, "higher")
row("idle enqueue-to-start p50 (ms)", "ours.email.idle_latency_p50_ms",
    "bullmq.idle_latency_p50_ms", 0.6, "lower")
row("idle enqueue-to-start p99 (ms)", "ours.email.idle_latency_p99_ms",
    "bullmq.idle_latency_p99_ms", 0.6, "lower")
row("worker CPU per task, email (µs)", "ours.email.worker_cpu_us_per_task",
    "bullmq.worker_cpu_us_per_job", None, "lower")
row("Redis CPU per task, email (µs)", "ours.email.redis_cpu_us_per_task",
    "bullmq.redis_cpu_us_per_job", None, "lower")
row("worker CPU per task, unrouted (µs)", "ours.unrouted.worker_cpu_us_per_task",
    "bullmq.worker_cpu_us_per_job", None, "lower")
row("Redis CPU per task, unrouted (µs)", "ours.unrouted.redis_cpu_us_per_task",
    "bullmq.redis_cpu_us_per_job", None, "lower")
print()
print("scaling, email path: four worker processes against one, same Redis, same sitting")
row("drain (tasks/s): 4 processes vs 1", "scale.x4.drain_per_s", "scale.x1.drain_per_s", 2.5,
    "higher")
row("Redis CPU per task (µs): 4 processes vs 1", "scale.x4.redis_cpu_us_per_task",
    "scale.x1.redis_cpu_us_per_task", None, "lower")
row("worker CPU per task (µs): 4 processes vs 1", "scale.x4.worker_cpu_us_per_task",
    "scale.x1.worker_cpu_us_per_task", None, "lower")
