"""How fast a long value diff honours Ctrl-C.

Run by hand from a venv where varnel is installed:

    python bench/interrupt_latency.py [--after 1.0] [--repeat 5] [--full]

Each workload runs in a child process; the parent sends SIGINT --after seconds into the call and
measures, on the monotonic clock both processes share, how long the KeyboardInterrupt takes to
arrive in the child. The table shows the median and the worst of --repeat runs. With --full each
workload is also run once to its end, to show how long the user would otherwise have waited.
"""

import argparse
import signal
import statistics
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent(
    """
    import json, sys, time
    from varnel import Varnel, diff_json

    def alternating(n, first):
        return [(k + first) % 2 for k in range(n)]

    def lines(n, offset):
        return "".join(f"line {(k + offset) % 150}\\n" for k in range(n))

    def nested(value, depth, wrap):
        for _ in range(depth):
            value = wrap([value])
        return value

    def near_records(n, changed, width):
        # Changed items differ from every other one in "v" alone, so no bound rules out a pair:
        # every changed item is measured against every other one, on the pairing's threads.
        base = {f"f{j}": 0 for j in range(width)}
        return [dict(base, v=k + n if k < changed else k) for k in range(n)]

    workload = sys.argv[1]
    if workload == "ignore_order, 2 x 3,000 wide dicts":
        a, b = near_records(3000, 0, 60), near_records(3000, 2000, 60)
        call = lambda: Varnel(a, b, ignore_order=True)
    elif workload == "ignore_order, 2 x 9,000 narrow dicts":
        a, b = near_records(9000, 0, 5), near_records(9000, 6000, 5)
        call = lambda: Varnel(a, b, ignore_order=True)
    elif workload == "plain walk, 2 x 3,000,000 equal records":
        # The walk settles equal records before anything is converted; the last one differs.
        record = {f"f{j}": [j, {"v": j, "w": [j]}] for j in range(8)}
        a = [record] * 3_000_000
        b = a[:-1] + [dict(record, f0=None)]
        call = lambda: Varnel(a, b)
    elif workload == "ordered, 2 x 200,000 ints":
        a, b = alternating(200_000, 0), alternating(200_000, 1)
        call = lambda: Varnel(a, b)
    elif workload == "tuples 40 deep (worker), 2 x 200,000 ints":
        a = nested(alternating(200_000, 0), 40, tuple)
        b = nested(alternating(200_000, 1), 40, tuple)
        call = lambda: Varnel(a, b)
    elif workload == "diff_json, 2 x 200,000 ints":
        a, b = json.dumps(alternating(200_000, 0)), json.dumps(alternating(200_000, 1))
        call = lambda: diff_json(a, b)
    elif workload == "multi-line string, 700,000 lines":
        a, b = {"t": lines(700_000, 0)}, {"t": lines(700_000, 1)}
        call = lambda: Varnel(a, b)
    print("ready", flush=True)
    started = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    else:
        print("finished", time.monotonic() - started, flush=True)
    """
)

WORKLOADS = [
    "ignore_order, 2 x 3,000 wide dicts",
    "ignore_order, 2 x 9,000 narrow dicts",
    "plain walk, 2 x 3,000,000 equal records",
    "ordered, 2 x 200,000 ints",
    "tuples 40 deep (worker), 2 x 200,000 ints",
    "diff_json, 2 x 200,000 ints",
    "multi-line string, 700,000 lines",
]


def run(workload, after):
    """Seconds from SIGINT to the KeyboardInterrupt, or the full duration when after is None."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, workload], stdout=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        if after is None:
            what, seconds = child.stdout.readline().split()
            assert what == "finished"
            return float(seconds)
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        what, at = child.stdout.readline().split()
        if what != "interrupted":
            raise SystemExit(f"{workload}: the diff ended before the signal; raise its size")
        return float(at) - sent
    finally:
        child.kill()
        child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--after", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--full", action="store_true")
    args = parser.parse_args()
    header = f"{'workload':44} {'median ms':>10} {'worst ms':>10}"
    if args.full:
        header += f" {'uninterrupted s':>16}"
    print(header)
    for workload in WORKLOADS:
        latencies = [run(workload, args.after) for _ in range(args.repeat)]
        line = (
            f"{workload:44} {statistics.median(latencies) * 1000:10.1f}"
            f" {max(latencies) * 1000:10.1f}"
        )
        if args.full:
            line += f" {run(workload, None):16.1f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
