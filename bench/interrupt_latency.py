"""How fast a long value diff honours Ctrl-C, and whether other Python threads run meanwhile.

Run by hand from a venv where varnel is installed:

    python bench/interrupt_latency.py [--at 0.2 0.5 0.8] [--repeat 2] [--only TEXT ...]
    python bench/interrupt_latency.py --after 1.0      # SIGINT a fixed time into every call

Each workload runs in a child process of its own, which builds the inputs once and then makes the
calls it is told to, one after another. The first runs to its end with a Python thread ticking
every 10 ms beside it: that gives the whole call's time, which places the signals, and the longest
time the ticking thread waited for a turn. Then, for each point of --at (a fraction of the whole
call), --repeat calls each get a SIGINT at that point, and the seconds from the signal to the
KeyboardInterrupt's arrival in the child are measured on the monotonic clock both processes share.
A call that ends before the signal is heard counts as "ended first": the child's handler raises
only while a call runs. The table shows, per point, the median and the worst of those calls, and
the whole run's time at its end. The workloads with every record changed need several GiB of
memory; the defaults are sized to end within ten minutes on a quiet machine.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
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

    def records(n, changed):
        # Every record of the second side differs from its twin in its name and in the order of
        # its tags, so none of them has an equal on the other side.
        if changed:
            return [{"id": i, "name": f"m{i}", "tags": [i + 1, i]} for i in range(n)]
        return [{"id": i, "name": f"n{i}", "tags": [i, i + 1]} for i in range(n)]

    def setup(workload):
        if workload == "ignore_order, 2 x 3,000 wide dicts":
            a, b = near_records(3000, 0, 60), near_records(3000, 2000, 60)
            return lambda: Varnel(a, b, ignore_order=True)
        if workload == "ignore_order, 2 x 5,000 narrow dicts":
            a, b = near_records(5000, 0, 5), near_records(5000, 3300, 5)
            return lambda: Varnel(a, b, ignore_order=True)
        if workload == "plain walk, 2 x 1,500,000 equal records":
            # The walk settles equal records before anything is converted; the last one differs.
            record = {f"f{j}": [j, {"v": j, "w": [j]}] for j in range(8)}
            a = [record] * 1_500_000
            b = a[:-1] + [dict(record, f0=None)]
            return lambda: Varnel(a, b)
        if workload == "ordered, 2 x 80,000 alternating ints":
            a, b = alternating(80_000, 0), alternating(80_000, 1)
            return lambda: Varnel(a, b)
        if workload == "tuples 40 deep (worker), 2 x 80,000 ints":
            a = nested(alternating(80_000, 0), 40, tuple)
            b = nested(alternating(80_000, 1), 40, tuple)
            return lambda: Varnel(a, b)
        if workload == "diff_json, 2 x 80,000 alternating ints":
            a, b = json.dumps(alternating(80_000, 0)), json.dumps(alternating(80_000, 1))
            return lambda: diff_json(a, b)
        if workload == "multi-line string, 700,000 lines":
            a, b = {"t": lines(700_000, 0)}, {"t": lines(700_000, 1)}
            return lambda: Varnel(a, b)
        if workload == "ignore_order, 2 x 1,000,000 changed records":
            a, b = records(1_000_000, False), records(1_000_000, True)
            return lambda: Varnel(a, b, ignore_order=True)
        if workload == "ordered, 2 x 1,000,000 changed records":
            a, b = records(1_000_000, False), records(1_000_000, True)
            return lambda: Varnel(a, b)
        if workload == "diff_json ignore_order, 2 x 1,000,000 changed records":
            a = json.dumps(records(1_000_000, False))
            b = json.dumps(records(1_000_000, True))
            return lambda: diff_json(a, b, ignore_order=True)
        if workload == "sets, 2 x 3,000,000 ints, half shared":
            a, b = set(range(3_000_000)), set(range(1_500_000, 4_500_000))
            return lambda: Varnel(a, b)
        if workload == "ignore_order, 2 x 3,000,000 ints, 1,000 changed":
            # Few enough changed ints that pairing them all is quick: keying every item is the
            # long part. (Half of them changed would pair 1.5M items with 1.5M, for hours.)
            a = list(range(3_000_000))
            b = a[:-1000] + [-k for k in range(1, 1001)]
            return lambda: Varnel(a, b, ignore_order=True)
        if workload == "dict, 1,000,000 changed values":
            a = {f"k{i}": i for i in range(1_000_000)}
            b = {f"k{i}": i + 1 for i in range(1_000_000)}
            return lambda: Varnel(a, b)
        if workload == "tuples, 2 x 2,000,000 equal records (full path)":
            # Tuples take the full path: both sides converted, then found equal as a whole.
            a = tuple((i, f"n{i}", (i, i + 1)) for i in range(2_000_000))
            b = tuple((i, f"n{i}", (i, i + 1)) for i in range(2_000_000))
            return lambda: Varnel(a, b)
        if workload == "to_dict() of a 1,000,000-entry report":
            a = {f"k{i}": i for i in range(1_000_000)}
            b = {f"k{i}": i + 1 for i in range(1_000_000)}
            report = Varnel(a, b)
            return report.to_dict
        if workload == "to_json() of a 1,000,000-entry report":
            a = {f"k{i}": i for i in range(1_000_000)}
            b = {f"k{i}": i + 1 for i in range(1_000_000)}
            report = Varnel(a, b)
            return report.to_json
        if workload == "diff_json scan, 2 x 150 MB, last value changed":
            rows = [{"id": i, "name": f"name {i}", "tags": [i, i + 1, i + 2]} for i in range(2_400_000)]
            a = json.dumps(rows)
            rows[-1]["id"] = -1
            b = json.dumps(rows)
            del rows
            return lambda: diff_json(a, b)
        raise ValueError(workload)

    def releaser_busy():
        # The thread that frees what an interrupted call built: the next call waits for it, so
        # that neither the memory nor the time of one call spills into the next.
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as comm:
                    if comm.read().strip() != "varnel-release":
                        continue
                with open(f"/proc/self/task/{task}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] == "R":
                        return True
            except OSError:
                pass
        return False

    armed = False
    def on_sigint(signum, frame):
        # A signal that arrives once the call has returned is dropped: that call ended first.
        if armed:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    call = setup(sys.argv[1])
    print("ready", flush=True)
    for command in sys.stdin:
        # Time for the handler of a signal sent late to the call before to run, disarmed.
        time.sleep(0.05)
        while releaser_busy():
            time.sleep(0.05)
        ticks = []
        running = True
        def tick():
            while running:
                ticks.append(time.monotonic())
                time.sleep(0.01)
        if command.strip() == "tick":
            ticker = threading.Thread(target=tick, daemon=True)
            ticker.start()
            time.sleep(0.05)
        started = time.monotonic()
        print("started", started, flush=True)
        try:
            armed = True
            # The result is kept until the time is taken: freeing it is not part of the call.
            result = call()
            armed = False
        except KeyboardInterrupt:
            armed = False
            print("interrupted", time.monotonic(), flush=True)
            continue
        ended = time.monotonic()
        del result
        running = False
        # The longest wait for a turn: between two ticks, or from the call's start or to its end
        # and the nearest tick.
        during = [started] + [t for t in ticks if started < t < ended] + [ended]
        stall = max(later - earlier for earlier, later in zip(during, during[1:]))
        print("finished", ended - started, stall, flush=True)
    """
)

WORKLOADS = [
    "ignore_order, 2 x 3,000 wide dicts",
    "ignore_order, 2 x 5,000 narrow dicts",
    "plain walk, 2 x 1,500,000 equal records",
    "ordered, 2 x 80,000 alternating ints",
    "tuples 40 deep (worker), 2 x 80,000 ints",
    "diff_json, 2 x 80,000 alternating ints",
    "multi-line string, 700,000 lines",
    "ignore_order, 2 x 1,000,000 changed records",
    "ordered, 2 x 1,000,000 changed records",
    "diff_json ignore_order, 2 x 1,000,000 changed records",
    "sets, 2 x 3,000,000 ints, half shared",
    "ignore_order, 2 x 3,000,000 ints, 1,000 changed",
    "dict, 1,000,000 changed values",
    "tuples, 2 x 2,000,000 equal records (full path)",
    "to_dict() of a 1,000,000-entry report",
    "to_json() of a 1,000,000-entry report",
    "diff_json scan, 2 x 150 MB, last value changed",
]


class Child:
    """A child process holding one workload's inputs, making one call at a time."""

    def __init__(self, workload):
        self.workload = workload
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD, workload],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.expect("ready")

    def expect(self, *words):
        line = self.process.stdout.readline().split()
        if not line or line[0] not in words:
            self.close()
            raise SystemExit(f"{self.workload}: the child ended unexpectedly ({line})")
        return line

    def call(self, tick):
        self.process.stdin.write("tick\n" if tick else "quiet\n")
        self.process.stdin.flush()
        return float(self.expect("started")[1])

    def run_whole(self):
        """The uninterrupted call's seconds and the longest wait of the ticking thread."""
        self.call(tick=True)
        _, seconds, stall = self.expect("finished")
        return float(seconds), float(stall)

    def run_interrupted(self, after):
        """Seconds from a SIGINT sent `after` seconds into the call to the KeyboardInterrupt, or
        None when the call ended first."""
        started = self.call(tick=False)
        time.sleep(max(0.0, started + after - time.monotonic()))
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        line = self.expect("interrupted", "finished")
        if line[0] == "finished":
            return None
        return float(line[1]) - sent

    def close(self):
        self.process.kill()
        self.process.wait()


def summary(latencies):
    arrived = [x for x in latencies if x is not None]
    if not arrived:
        return "ended first"
    text = f"{statistics.median(arrived) * 1000:.0f} / {max(arrived) * 1000:.0f}"
    if len(arrived) < len(latencies):
        text += f" ({len(latencies) - len(arrived)} ended first)"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--at", type=float, nargs="+", default=[0.2, 0.5, 0.8],
        help="points of the whole call at which SIGINT is sent, as fractions of its time",
    )
    parser.add_argument(
        "--after", type=float, help="send SIGINT this many seconds into every call instead"
    )
    parser.add_argument("--repeat", type=int, default=2, help="calls per point")
    parser.add_argument("--only", nargs="+", help="run the workloads whose name holds one of these")
    args = parser.parse_args()
    workloads = [
        w for w in WORKLOADS if not args.only or any(part in w for part in args.only)
    ]
    points = [args.after] if args.after is not None else args.at
    label = "s" if args.after is not None else ""
    columns = [f"at {p:g}{label} ms" for p in points]
    print(f"{'workload':56} {'whole s':>8} {'stall ms':>9} " + " ".join(f"{c:>18}" for c in columns))
    began = time.monotonic()
    for workload in workloads:
        child = Child(workload)
        try:
            whole, stall = child.run_whole()
            cells = []
            for point in points:
                after = point if args.after is not None else point * whole
                cells.append(summary([child.run_interrupted(after) for _ in range(args.repeat)]))
        finally:
            child.close()
        print(
            f"{workload:56} {whole:8.2f} {stall * 1000:9.0f} " + " ".join(f"{c:>18}" for c in cells),
            flush=True,
        )
    print(f"all rows in {time.monotonic() - began:.0f} s")

if __name__ == "__main__":
    main()
