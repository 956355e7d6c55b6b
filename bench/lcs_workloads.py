"""Workloads shared by the longest-match benchmark's two sides.

bench/lcs_bench.cpp builds the same sequences from the same splitmix64 stream; keep the two in
step when changing either.
"""

import datetime

MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


def item(kind, x):
    if kind == "ints":
        return x
    if kind == "strings":
        return "item-%x" % x
    # "mixed": ints, halves (the integral ones equal to ints), strings and dates.
    sel = x & 3
    y = x >> 2
    if sel == 0:
        return y
    if sel == 1:
        return y / 2
    if sel == 2:
        return "s%x" % y
    return datetime.date.fromordinal(1 + y % 3652059)


def workload(kind, n, distinct, seed=42):
    """a: n items drawn from `distinct` values (0 for 2**40); b: a with n // 100 edits."""
    rng = SplitMix64(seed)
    space = distinct or (1 << 40)
    a = [item(kind, rng.next() % space) for _ in range(n)]
    b = list(a)
    for _ in range(n // 100):
        op = rng.next() % 3
        pos = rng.next() % (len(b) + 1)
        value = item(kind, rng.next() % space)
        if op == 0 or not b:
            b.insert(pos, value)
        elif op == 1:
            del b[min(pos, len(b) - 1)]
        else:
            b[min(pos, len(b) - 1)] = value
    return a, b


# (name, kind, n, distinct values or 0 for unique, autojunk)
CASES = [
    ("ints-unique", "ints", 10_000, 0, False),
    ("ints-unique", "ints", 100_000, 0, False),
    ("strings-unique", "strings", 10_000, 0, False),
    ("strings-unique", "strings", 100_000, 0, False),
    ("mixed-unique", "mixed", 10_000, 0, False),
    ("mixed-unique", "mixed", 100_000, 0, False),
    ("ints-1000-distinct", "ints", 10_000, 1000, False),
    ("ints-1000-distinct", "ints", 100_000, 1000, False),
    ("lines-500-distinct-autojunk", "strings", 10_000, 500, True),
    ("lines-500-distinct-autojunk", "strings", 100_000, 500, True),
]
