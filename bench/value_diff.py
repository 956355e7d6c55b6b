"""Value-diff benchmark: Varnel and diff_json against Python's own floor and pure-Python peers.

Run by hand from a venv where varnel is installed (the peers dictdiffer and jsondiff are optional
and are skipped when missing):

    python bench/value_diff.py [--nodes 1000000] [--text-mb 50] [--no-peers]

Two JSON-like trees of about --nodes nodes each (every container and leaf counts as one node) are
built with a fixed seed; the second has 1 % of its leaves changed. Each contender runs on the same
inputs; the table shows the best wall time and its ratio to Python's `==` over two equal trees, one
complete C-level walk of both, which is the floor no diff can beat (`t1 == t2` itself stops at the
first difference, so it is shown but is no floor). A second table times diff_json on a pair of JSON texts
of about --text-mb megabytes against json.loads of both texts.
"""

import argparse
import copy
import gc
import json
import random
import time

import varnel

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


def best_time(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def report(title, rows, floor_name):
    floor = dict(rows)[floor_name]
    print(f"\n{title}")
    print(f"{'contender':<44} {'seconds':>10} {'x floor':>10}")
    for name, seconds in rows:
        print(f"{name:<44} {seconds:>10.4f} {seconds / floor:>10.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--text-mb", type=float, default=50.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()

    t1 = make_tree(args.nodes, seed=1)
    t2 = changed_copy(t1, 0.01, seed=2)
    a_text, b_text = json.dumps(t1), json.dumps(t2)
    print(f"trees: {count_nodes(t1):,} and {count_nodes(t2):,} nodes, 1 % of leaves changed; "
          f"texts {len(a_text) / 1e6:.1f} MB each")

    findings = varnel.Varnel(t1, t2).to_dict()
    print("findings:", {k: len(v) for k, v in findings.items()})

    t1_equal = copy.deepcopy(t1)
    rows = [
        ("t1 == copy of t1 (floor)", best_time(lambda: t1 == t1_equal, args.repeat)),
        ("t1 == t2", best_time(lambda: t1 == t2, args.repeat)),
        ("json.loads of both texts", best_time(lambda: (json.loads(a_text), json.loads(b_text)),
                                               args.repeat)),
        ("varnel.Varnel(t1, t2)", best_time(lambda: varnel.Varnel(t1, t2), args.repeat)),
        ("varnel.Varnel(t1, t2).to_json()",
         best_time(lambda: varnel.Varnel(t1, t2).to_json(), args.repeat)),
        ("varnel.Varnel(t1, t2, ignore_order=True)",
         best_time(lambda: varnel.Varnel(t1, t2, ignore_order=True), args.repeat)),
        ("varnel.diff_json(a, b)", best_time(lambda: varnel.diff_json(a_text, b_text), args.repeat)),
    ]
    if not args.no_peers and dictdiffer is not None:
        rows.append(("dictdiffer.diff (listed)", best_time(lambda: list(dictdiffer.diff(t1, t2)), 1)))
    if not args.no_peers and jsondiff is not None:
        rows.append(("jsondiff.diff", best_time(lambda: jsondiff.diff(t1, t2), 1)))
    report(f"value diff of two {args.nodes:,}-node trees", rows, "t1 == copy of t1 (floor)")
    del t1_equal

    if args.text_mb > 0:
        scale = max(1, int(args.nodes * args.text_mb * 1e6 / len(a_text)))
        big1 = make_tree(scale, seed=3)
        big2 = changed_copy(big1, 0.01, seed=4)
        big_a, big_b = json.dumps(big1), json.dumps(big2)
        del big1, big2
        rows = [
            ("json.loads of both texts (floor)",
             best_time(lambda: (json.loads(big_a), json.loads(big_b)), args.repeat)),
            ("varnel.diff_json(a, b)", best_time(lambda: varnel.diff_json(big_a, big_b), args.repeat)),
            ("varnel.Varnel(json.loads(a), json.loads(b))",
             best_time(lambda: varnel.Varnel(json.loads(big_a), json.loads(big_b)), 1)),
        ]
        report(f"JSON texts of {len(big_a) / 1e6:.1f} and {len(big_b) / 1e6:.1f} MB", rows,
               "json.loads of both texts (floor)")


if __name__ == "__main__":
    main()
