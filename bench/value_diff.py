"""Value-diff benchmark: Varnel and diff_json side by side with Python's own floors.

Run by hand from a venv where varnel is installed (orjson comes with requirements-dev.txt; the
pure-Python peers dictdiffer and jsondiff are optional and skipped when missing):

    python bench/value_diff.py [--nodes 1000000] [--rounds 7] [--ignore-order [--list-top]]
                               [--ignore-order-only] [--peers]

Two JSON-like trees of about --nodes nodes each (every container and leaf counts as one node) are
built with a fixed seed; the second has 1 % of its leaves changed. Every contender runs on the same
inputs, round after round in turn (interleaved), with the cyclic garbage collector off while
timing; the tables show medians. The goals:

- `Varnel(t1, t2)` against Python's full `t1 == copy of t1` walk (one complete C-level walk of
  both trees; `t1 == t2` itself stops at the first difference): at most 3x.
- `diff_json(a, b)` against `orjson.loads` of both texts: at most 1.0x; against `json.loads` of
  both texts: at most 0.5x.
- with --ignore-order: `ignore_order=True` on the same trees (time, and peak RSS of a process that
  runs it against one that runs the ordered diff: at most 2x), on 100k-node trees against the
  ordered diff there (at most 10x), and two lists nested 512 deep that differ at the bottom. With
  --list-top the ignore-order rows take the records as a list instead of a dict, so that every
  changed record of one side is a candidate partner of every changed record of the other.

The rows "full path" run the same call with varnel's fast paths switched off (a test aid of the
module), so that both paths are seen side by side.
"""

import argparse
import copy
import gc
import json
import random
import statistics
import subprocess
import sys
import time

import varnel

try:
    import orjson
except ImportError:  # requirements-dev.txt brings it; the rows are skipped without it
    orjson = None
try:
    import dictdiffer
except ImportError:  # optional peer
    dictdiffer = None
try:
    import jsondiff
except ImportError:  # optional peer
    jsondiff = None

WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"]


def record(rng, i):
    return {
        "id": i,
        "name": f"{rng.choice(WORDS)}-{i}",
        "active": rng.random() < 0.5,
        "score": round(rng.uniform(0, 1000), 3),
        "tags": [rng.choice(WORDS) for _ in range(3)],
        "owner": None,
        "address": {
            "street": f"{rng.randrange(1, 999)} {rng.choice(WORDS)} road",
            "city": rng.choice(WORDS).title(),
            "zip": f"{rng.randrange(10000, 99999)}",
            "geo": {"lat": rng.uniform(-90, 90), "lon": rng.uniform(-180, 180)},
        },
        "history": [{"at": rng.randrange(10**9), "delta": rng.randrange(-50, 50)} for _ in range(3)],
    }


def count_nodes(value):
    count = 0
    stack = [value]
    while stack:
        node = stack.pop()
        count += 1
        if isinstance(node, dict):
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    return count


def make_tree(nodes, seed):
    rng = random.Random(seed)
    per_record = count_nodes(record(rng, 0))
    records = max(1, nodes // per_record)
    # Records keyed by id: a dict at the top keeps every contender on its keyed path (some peers
    # match list items quadratically).
    return {f"r{i}": record(rng, i) for i in range(records)}


def leaf_slots(tree):
    """Every (container, key) whose value is a leaf."""
    slots = []
    stack = [tree]
    while stack:
        node = stack.pop()
        items = node.items() if isinstance(node, dict) else enumerate(node)
        for key, child in items:
            if isinstance(child, (dict, list)):
                stack.append(child)
            else:
                slots.append((node, key))
    return slots


def changed_copy(tree, fraction, seed):
    rng = random.Random(seed)
    other = copy.deepcopy(tree)
    slots = leaf_slots(other)
    for container, key in rng.sample(slots, int(len(slots) * fraction)):
        old = container[key]
        if isinstance(old, bool) or old is None:
            container[key] = not old
        elif isinstance(old, (int, float)):
            container[key] = old + 1
        else:
            container[key] = old + "~"
    return other


def nested_lists(depth, bottom):
    value = [bottom]
    for _ in range(depth - 1):
        value = [value]
    return value


class full_path:
    """Runs the body with varnel's fast paths switched off (when the module has the switch)."""

    def __enter__(self):
        switch = getattr(varnel, "_force_full_path", None)
        self.previous = switch(True) if switch else None
        return self

    def __exit__(self, *exc):
        if self.previous is not None:
            varnel._force_full_path(self.previous)


def on_full_path(function):
    def run():
        with full_path():
            return function()

    return run


CLOCK = time.perf_counter


def interleaved_medians(contenders, rounds):
    """Median seconds per contender; each round runs every contender once, in turn."""
    times = {name: [] for name, _ in contenders}
    enabled = gc.isenabled()
    try:
        for _ in range(rounds):
            for name, function in contenders:
                gc.collect()
                gc.disable()
                start = CLOCK()
                function()
                times[name].append(CLOCK() - start)
                gc.enable()
    finally:
        if enabled:
            gc.enable()
        else:
            gc.disable()
    return {name: statistics.median(samples) for name, samples in times.items()}


def show(title, medians, ratios):
    print(f"\n{title}")
    print(f"{'contender':<52} {'median s':>10}")
    for name, seconds in medians.items():
        print(f"{name:<52} {seconds:>10.4f}")
    for numerator, denominator, goal in ratios:
        if numerator in medians and denominator in medians:
            ratio = medians[numerator] / medians[denominator]
            verdict = "met" if ratio <= goal else "NOT met"
            print(f"  {numerator} / {denominator}: {ratio:.2f}x (goal <= {goal}x, {verdict})")


def value_rows(t1, t2, a_text, b_text, rounds):
    t1_equal = copy.deepcopy(t1)
    contenders = [
        ("t1 == copy of t1 (floor)", lambda: t1 == t1_equal),
        ("Varnel(t1, t2)", lambda: varnel.Varnel(t1, t2)),
        ("Varnel(t1, t2), full path", on_full_path(lambda: varnel.Varnel(t1, t2))),
        ("json.loads of both texts", lambda: (json.loads(a_text), json.loads(b_text))),
        ("diff_json(a, b)", lambda: varnel.diff_json(a_text, b_text)),
        ("diff_json(a, b), full path", on_full_path(lambda: varnel.diff_json(a_text, b_text))),
    ]
    if orjson is not None:
        contenders.insert(3, ("orjson.loads of both texts",
                              lambda: (orjson.loads(a_text), orjson.loads(b_text))))
    medians = interleaved_medians(contenders, rounds)
    show(f"value diff of two {count_nodes(t1):,}-node trees (1 % of leaves changed), "
         f"texts {len(a_text) / 1e6:.1f} MB each", medians,
         [("Varnel(t1, t2)", "t1 == copy of t1 (floor)", 3.0),
          ("diff_json(a, b)", "orjson.loads of both texts", 1.0),
          ("diff_json(a, b)", "json.loads of both texts", 0.5)])


# The ignore-order rows. Each is a plain function so that its measurement can be changed on its
# own; they are opt-in (--ignore-order) because the 1M-node row takes minutes before that work.

def as_list(tree, top_list):
    """With --list-top, the records as a list: under ignore_order every record of one side is then
    a candidate partner of every record of the other, the shape where pairing cost grows fastest."""
    return list(tree.values()) if top_list else tree


def ignore_order_peak_rss_row(nodes, top_list):
    """Time and peak RSS of ignore_order=True on the 1M-node trees, each diff in its own process
    (the trees themselves included in both peaks)."""
    results = {}
    for mode in ("ordered", "ignore_order"):
        command = [sys.executable, __file__, "--child", mode, "--nodes", str(nodes)]
        out = subprocess.run(command + (["--list-top"] if top_list else []),
                             check=True, capture_output=True, text=True).stdout.split()
        results[mode] = (float(out[0]), int(out[1]))
    shape = "lists of records" if top_list else "trees"
    print(f"\nignore_order=True on two {nodes:,}-node {shape}, one process each")
    for mode, (seconds, kib) in results.items():
        print(f"  {mode:<14} {seconds:>10.3f} s   peak RSS {kib / 1024:>8.1f} MiB")
    ratio = results["ignore_order"][1] / results["ordered"][1]
    print(f"  peak RSS ignore_order / ordered: {ratio:.2f}x (goal <= 2x); "
          f"time goal <= 30 s: {'met' if results['ignore_order'][0] <= 30 else 'NOT met'}")


def ignore_order_ratio_row(nodes, rounds, top_list):
    t1 = make_tree(nodes, seed=5)
    t2 = as_list(changed_copy(t1, 0.01, seed=6), top_list)
    t1 = as_list(t1, top_list)
    medians = interleaved_medians([
        ("Varnel(t1, t2)", lambda: varnel.Varnel(t1, t2)),
        ("Varnel(t1, t2, ignore_order=True)", lambda: varnel.Varnel(t1, t2, ignore_order=True)),
    ], rounds)
    show(f"ignore_order on two {count_nodes(t1):,}-node trees", medians,
         [("Varnel(t1, t2, ignore_order=True)", "Varnel(t1, t2)", 10.0)])


def nested_lists_row(rounds):
    t1 = nested_lists(512, 1)
    t2 = nested_lists(512, 2)
    medians = interleaved_medians([
        ("Varnel(512 nested lists, ignore_order=True)",
         lambda: varnel.Varnel(t1, t2, ignore_order=True)),
    ], rounds)
    show("two lists nested 512 deep, differing at the bottom", medians, [])
    seconds = medians["Varnel(512 nested lists, ignore_order=True)"]
    print(f"  goal <= 0.5 s: {'met' if seconds <= 0.5 else 'NOT met'}")


def peak_rss_kib():
    """This process's resident high-water mark. getrusage's ru_maxrss would not do: Linux carries
    it over from the parent through fork and exec, so every child would report the parent's peak
    (which holds the trees and texts of all the other rows)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def child(mode, nodes, top_list):
    t1 = make_tree(nodes, seed=1)
    t2 = as_list(changed_copy(t1, 0.01, seed=2), top_list)
    t1 = as_list(t1, top_list)
    gc.collect()
    gc.disable()
    start = time.perf_counter()
    varnel.Varnel(t1, t2, ignore_order=(mode == "ignore_order"))
    seconds = time.perf_counter() - start
    print(seconds, peak_rss_kib())


def peer_rows(t1, t2):
    rows = {}
    if dictdiffer is not None:
        rows["dictdiffer.diff (listed)"] = interleaved_medians(
            [("d", lambda: list(dictdiffer.diff(t1, t2)))], 1)["d"]
    if jsondiff is not None:
        rows["jsondiff.diff"] = interleaved_medians([("j", lambda: jsondiff.diff(t1, t2))], 1)["j"]
    if rows:
        show("pure-Python peers (one run each)", rows, [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--ignore-order", action="store_true", help="also run the ignore-order rows")
    parser.add_argument("--ignore-order-nodes", type=int, default=100_000)
    parser.add_argument("--list-top", action="store_true",
                        help="ignore-order rows on lists of the records instead of dicts of them")
    parser.add_argument("--ignore-order-only", action="store_true",
                        help="run the ignore-order rows alone, without the value and JSON rows")
    parser.add_argument("--peers", action="store_true", help="also run dictdiffer and jsondiff")
    parser.add_argument("--cpu", action="store_true",
                        help="time with the process's CPU clock (all threads) instead of the wall "
                        "clock, for machines loaded by other work")
    parser.add_argument("--child", choices=["ordered", "ignore_order"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cpu:
        global CLOCK
        CLOCK = time.process_time
    if args.child:
        child(args.child, args.nodes, args.list_top)
        return

    if not args.ignore_order_only:
        t1 = make_tree(args.nodes, seed=1)
        t2 = changed_copy(t1, 0.01, seed=2)
        a_text, b_text = json.dumps(t1), json.dumps(t2)
        findings = varnel.Varnel(t1, t2).to_dict()
        print("findings:", {k: len(v) for k, v in findings.items()})
        value_rows(t1, t2, a_text, b_text, args.rounds)
        if args.peers:
            peer_rows(t1, t2)
    if args.ignore_order or args.ignore_order_only:
        ignore_order_ratio_row(args.ignore_order_nodes, args.rounds, args.list_top)
        nested_lists_row(args.rounds)
        ignore_order_peak_rss_row(args.nodes, args.list_top)


if __name__ == "__main__":
    main()
