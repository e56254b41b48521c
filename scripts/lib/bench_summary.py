"""Prints each benchmark figure beside its limit and the ratio, from the outputs of scripts/bench."""
import json
import os
import re
import sys

out = sys.argv[1]


def load(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # Prefer medians when repetitions were run.
    result = {}
    for r in runs:
        base = r.get("run_name", r["name"])
        if r.get("aggregate_name") not in (None, "median"):
            continue
        result[base] = r
    return result


def line(what, value, limit, unit, better="lower"):
    ratio = value / limit if limit else float("nan")
    ok = ratio <= 1 if better == "lower" else ratio >= 1
    print(f"{what:<58} {value:>12.2f} {unit:<8} limit {limit:>12.2f}  ratio {ratio:5.2f}  "
          f"{'ok' if ok else 'MISSED'}")


def find(runs, prefix):
    for name, r in runs.items():
        if name.startswith(prefix):
            return r
    return None


logger = load("logger")
if logger:
    entry = find(logger, "BM_InfoEntryThroughRotatingFile")
    bare = find(logger, "BM_BareWriteOfSameLine")
    below = find(logger, "BM_EntryBelowLevel")
    if entry and bare:
        line("logger: Info entry, 4 fields, rotating file (ns CPU)", entry["cpu_time"],
             1.3 * bare["cpu_time"], "ns")
    if below:
        line("logger: entry below the level (ns CPU)", below["cpu_time"], 5.0, "ns")
        print(f"{'logger: allocations per dropped entry':<58} {below.get('allocs_per_entry', 0):>12.2f}")

csv = load("csv")
if csv:
    parse = find(csv, "BM_ParseCardCSV")
    if parse:
        print(f"{'csv: ParseCardCSV throughput (MB/s)':<58} {parse['bytes_per_second'] / 1e6:>12.2f}")

for name in sorted(os.listdir(out)):
    if not name.startswith("csvmem-"):
        continue
    for r in load(name[:-len(".json")]).values():
        shape = re.sub(r"(?<!^)(?=[A-Z])", " ", r["name"].split("/")[0][len("BM_PeakMemory"):]).lower()
        line(f"csv: parser peak memory growth, {shape} (MiB)", r["peak_growth_MiB"],
             r["limit_MiB"], "MiB")

database = load("database")
if database:
    imp, copy = find(database, "BM_ImportBatch"), find(database, "BM_CopyBatch")
    if imp and copy and "rows/s" in imp and "rows/s" in copy:
        line("database: exists + insert per 1000 cards (rows/s)", imp["rows/s"],
             0.5 * copy["rows/s"], "rows/s", "higher")
    tx = find(database, "BM_DeviceTransaction/")
    tx = tx or find(database, "BM_DeviceTransaction")
    one = find(database, "BM_DeviceTransactionOneRoundTripEach")
    if tx and one:
        line("database: device transaction, pipelined (tx/s)", 1e6 / tx["real_time"],
             1e6 / one["real_time"], "tx/s", "higher")

storage = load("storage")
if storage:
    dl, curl = find(storage, "BM_DownloadToTemp"), find(storage, "BM_CurlToFile")
    if dl and curl:
        line("storage: DownloadToTemp 200 MiB vs curl (ms)", dl["real_time"], curl["real_time"],
             "ms")
        line("storage: peak RSS growth during download (KiB)", dl.get("peak_rss_growth_KiB", 0),
             16384, "KiB")

for name in ("taskq", "import"):
    path = os.path.join(out, name + ".txt")
    if os.path.exists(path):
        with open(path) as f:
            for text in f:
                if re.search(r"ratio|p50|p99|peak RSS|tasks/s", text):
                    print(f"{name}: {text.rstrip()}")

# The engine's drain on the local cluster against the same drain on one Redis, in the same run.
taskq_txt = os.path.join(out, "taskq.txt")
if os.path.exists(taskq_txt):
    with open(taskq_txt) as f:
        drains = dict(re.findall(r"BM_DrainPending/(\w+)/\S+ .* ([0-9.]+)k/s", f.read()))
    if "unobserved" in drains and "cluster" in drains:
        single = float(drains["unobserved"])
        line("taskq: engine drain on the cluster (ktasks/s)", float(drains["cluster"]),
             0.8 * single, "k/s", "higher")
    if "cluster" in drains and "cluster_wait_1" in drains:
        print(f"{'taskq: the same waiting for a replica (ktasks/s, no limit)':<58} "
              f"{float(drains['cluster_wait_1']):>12.2f}")
