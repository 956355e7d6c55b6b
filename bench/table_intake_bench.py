"""Hand-run timing of the table intake alone: both inputs read, checked and held, nothing diffed.

`diff_tables` is called with a key column neither input has, which is refused right after both
inputs are taken in, so the call's time is the intake's: the producer's reading, the import, the
checks of each batch and the budget. The inputs are the IPC stream files of
`bench/table_diff_bench.py` (written by it when missing), read as the headline's `stream` shape
reads them:

    .venv/bin/python bench/table_intake_bench.py [--rows 10000000] [--threads 1 8] [--calls 9]
        [--dir /tmp/varnel-table-bench]

Each thread count runs in a process of its own, `--calls` calls one after the other; printed are
the median and smallest wall time, the median CPU time (user + system of every thread) with its
kernel share, and the 1-minute load at the end.
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent / "table_diff_bench.py"


def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime, usage.ru_stime


def measure(left, right, threads, calls):
    import pyarrow as pa

    import varnel

    walls, cpus, kernels = [], [], []
    for _ in range(calls):
        l, r = pa.ipc.open_stream(left), pa.ipc.open_stream(right)
        (user0, sys0), start = cpu(), time.perf_counter()
        try:
            varnel.diff_tables(l, r, key=["no such column"], threads=threads)
        except ValueError:
            pass
        else:
            raise SystemExit("the missing key column was not refused")
        wall, (user1, sys1) = time.perf_counter() - start, cpu()
        walls.append(wall)
        cpus.append(user1 - user0 + sys1 - sys0)
        kernels.append(sys1 - sys0)
    share = 100 * sum(kernels) / max(sum(cpus), 1e-9)
    print(f"| {threads} | {1000 * statistics.median(walls):.1f} ms | {1000 * min(walls):.1f} ms | "
          f"{1000 * statistics.median(cpus):.1f} ms ({share:.0f} %) | {os.getloadavg()[0]:.1f} |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--calls", type=int, default=9)
    parser.add_argument("--dir", type=pathlib.Path, default=pathlib.Path("/tmp/varnel-table-bench"))
    parser.add_argument("--measure", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    left, right = args.dir / f"left_{args.rows}.arrows", args.dir / f"right_{args.rows}.arrows"
    if args.measure is not None:
        measure(str(left), str(right), args.measure, args.calls)
        return
    args.dir.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, str(BENCH), "--generate", str(args.rows), "--dir", str(args.dir)],
                   check=True)
    print(f"{args.rows:,} rows a side, the intake alone, {args.calls} calls per process")
    print("| threads | median | smallest | median CPU (kernel) | load |")
    print("|---|---|---|---|---|")
    for threads in args.threads:
        subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--calls", str(args.calls),
                        "--dir", str(args.dir), "--measure", str(threads)], check=True)


if __name__ == "__main__":
    main()
