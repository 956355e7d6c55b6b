"""Times difflib.SequenceMatcher on the longest-match workloads and compares with the C++ side.

Run by hand from the repository root:
    make bench VENV=/work/venv
    /work/venv/bin/python bench/lcs_bench_difflib.py build/bench/lcs_bench

Without the path only the difflib side runs. The C++ program prints one line per case:
name n seconds opcode_count; the opcode counts of both sides must agree.
"""

import difflib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lcs_workloads import CASES, workload  # noqa: E402


def best_of(fn, repeats):
    best = None
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    native = {}
    if len(sys.argv) > 1:
        out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            name, n, seconds, count = line.split()
            native[(name, int(n))] = (float(seconds), int(count))
    print("%-28s %8s %12s %12s %8s" % ("case", "items", "difflib s", "native s", "ratio"))
    for name, kind, n, distinct, autojunk in CASES:
        a, b = workload(kind, n, distinct)
        seconds, ops = best_of(
            lambda: difflib.SequenceMatcher(None, a, b, autojunk=autojunk).get_opcodes(),
            1 if n >= 100_000 else 3)
        row = "%-28s %8d %12.4f" % (name, n, seconds)
        if (name, n) in native:
            nat_seconds, nat_count = native[(name, n)]
            if nat_count != len(ops):
                raise SystemExit("%s %d: opcode counts differ (%d native, %d difflib)"
                                 % (name, n, nat_count, len(ops)))
            row += " %12.4f %8.1f" % (nat_seconds, seconds / nat_seconds)
        print(row, flush=True)


main()
