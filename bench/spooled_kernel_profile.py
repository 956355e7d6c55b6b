"""Hand-run profile of where the kernel time of a table diff with both inputs spooled whole goes.

    .venv/bin/python bench/spooled_kernel_profile.py [--rows 10000000] [--threads 8]
        [--shapes stream,one-batch] [--rounds 1] [--dir DIR]

Runs `varnel.diff_tables` on the inputs of `table_diff_bench.py` (made there when missing, in the
same --dir) with the held-bytes budget at 0, so that both inputs are written to spool files and
read back by every pass, in a process of its own under `perf record -g` (Linux perf must be on
PATH and allowed to profile the process). Only the samples taken during the call count. Printed
for each run: wall and CPU time of the call with the kernel's share (from the process's own
rusage), the bytes it wrote and read through system calls, and the kernel's samples split by what
they were doing, each as a share of all samples of the call:

- write: writing spool and spill files (page cache allocation, the file system's bookkeeping and
  the copy in);
- pread: reading them back (the copy out of the page cache, readahead of evicted pages);
- pread fault: faults on fresh body storage taken inside those reads;
- fault: every other page fault (the engine's own fresh memory, huge pages included);
- close: closing the files, which drops their page cache (and, on a file system mounted with
  `discard`, waits for the freed blocks' discard once they were written back);
- munmap / madvise: handing memory back;
- other: the rest of the kernel's time (scheduling, futexes, thread creation).

The figures need a quiet machine; under load, memory pressure evicts spool pages (reads then wait
for the disk and readahead shows) and page allocation compacts memory.
"""
import argparse
import collections
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent

CALL = textwrap.dedent("""
    import json, os, resource, sys, time
    import pyarrow as pa
    import varnel
    left_path, right_path, shape, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    added_rows = int(sys.argv[5])
    varnel._set_held_bytes_budget(0)
    if shape == "stream":
        l, r = pa.ipc.open_stream(left_path), pa.ipc.open_stream(right_path)
    else:
        l = pa.ipc.open_stream(pa.OSFile(left_path)).read_all().combine_chunks()
        r = pa.ipc.open_stream(pa.OSFile(right_path)).read_all()
        kept = r.num_rows - added_rows
        r = pa.concat_tables([r.slice(0, kept).combine_chunks(), r.slice(kept).combine_chunks()])
    def io():
        with open("/proc/self/io") as f:
            return {k: int(v) for k, v in (line.split(":") for line in f)}
    usage0, io0, start = resource.getrusage(resource.RUSAGE_SELF), io(), time.monotonic()
    diff = varnel.diff_tables(l, r, key=["id"], threads=threads)
    members = [pa.table(m) for m in (diff.rows_added(), diff.rows_removed(), diff.cells_changed(),
                                     diff.duplicate_keys())]
    end, usage1, io1 = time.monotonic(), resource.getrusage(resource.RUSAGE_SELF), io()
    print(json.dumps({"start": start, "end": end,
                      "user": usage1.ru_utime - usage0.ru_utime,
                      "system": usage1.ru_stime - usage0.ru_stime,
                      "written": io1["wchar"] - io0["wchar"], "read": io1["rchar"] - io0["rchar"],
                      "cells": diff.summary()["cells_changed"]}))
""")

CATEGORIES = ["write", "pread", "pread fault", "fault", "close", "munmap / madvise", "other"]


def category(frames):
    """What a kernel sample was doing, from its call chain (innermost frame first)."""
    def has(name):
        return any(name in frame for frame in frames)
    if has("ksys_write"):
        return "write"
    if has("sys_pread64"):
        return "pread fault" if has("exc_page_fault") else "pread"
    if has("exc_page_fault"):
        return "fault"
    if has("sys_close"):
        return "close"
    if has("munmap") or has("madvise"):
        return "munmap / madvise"
    return "other"


def split_samples(script_output, start, end):
    """Samples of the call: (all, kernel ones by category)."""
    total = 0
    kernel = collections.Counter()
    header = None
    frames = []

    def flush():
        nonlocal total
        if header is None:
            return
        try:
            stamp = float(header.split()[-1].rstrip(":"))
        except ValueError:
            return
        if not start <= stamp <= end:
            return
        total += 1
        if frames and "kernel.kallsyms" in frames[0]:
            kernel[category(frames)] += 1

    for line in script_output.splitlines():
        if not line.strip():
            continue
        if line[0] in " \t":
            frames.append(line.strip())
        else:
            flush()
            header, frames = line, []
    flush()
    return total, kernel


def profile(perf, left, right, shape, threads, added_rows, work):
    data = work / "perf.data"
    run = subprocess.run(
        [perf, "record", "-q", "-g", "-k", "CLOCK_MONOTONIC", "-o", str(data), sys.executable,
         "-c", CALL, str(left), str(right), shape, str(threads), str(added_rows)],
        capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"the profiled call failed ({run.returncode}):\n{run.stderr}")
    call = json.loads(run.stdout.strip().splitlines()[-1])
    script = subprocess.run([perf, "script", "-i", str(data), "-F", "comm,time,ip,sym,dso"],
                            check=True, capture_output=True, text=True).stdout
    total, kernel = split_samples(script, call["start"], call["end"])
    return call, total, kernel


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--shapes", default="stream,one-batch")
    parser.add_argument("--rounds", type=int, default=1)
    # The inputs of table_diff_bench.py, which shares this default.
    parser.add_argument("--dir", type=pathlib.Path, default=pathlib.Path("/tmp/varnel-table-bench"))
    args = parser.parse_args()
    perf = shutil.which("perf")
    if perf is None:
        raise SystemExit("perf is not on PATH")
    args.dir.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, str(ROOT / "bench" / "table_diff_bench.py"), "--generate",
                    str(args.rows), "--dir", str(args.dir)], check=True)
    left, right = args.dir / f"left_{args.rows}.arrows", args.dir / f"right_{args.rows}.arrows"
    added_rows = args.rows // 200
    print(f"| shape | threads | time | CPU (kernel) | written / read | "
          f"{' | '.join(CATEGORIES)} | load |")
    print("|---" * (6 + len(CATEGORIES)) + "|")
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        for shape in args.shapes.split(","):
            for _ in range(args.rounds):
                call, total, kernel = profile(perf, left, right, shape, args.threads, added_rows,
                                              pathlib.Path(work))
                cpu = call["user"] + call["system"]
                shares = " | ".join(f"{100 * kernel[c] / max(total, 1):.1f} %" for c in CATEGORIES)
                print(f"| {shape} | {args.threads} | {call['end'] - call['start']:.2f} s | "
                      f"{cpu:.2f} s ({100 * call['system'] / max(cpu, 1e-9):.0f} %) | "
                      f"{call['written'] >> 20:,} / {call['read'] >> 20:,} MiB | {shares} | "
                      f"{os.getloadavg()[0]:.1f} |")


if __name__ == "__main__":
    main()
