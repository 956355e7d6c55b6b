"""The same rows in any batch layout give the same diff at any thread count.

The engine cuts imported batches into slices of its own size, so one batch of 140,000 rows, batches
of 65,536, runs of single-row batches and uneven batches must all give byte-identical members,
cells, counts and JSON at 1, 2, 3, 8 and 64 threads."""

import random

import pyarrow as pa
import pytest

import varnel

ROWS = 140_000


def sides():
    rng = random.Random(5)
    ids = list(range(ROWS))
    words = ["alpha", "beta", "gamma", "", "delta-epsilon"]
    left = {
        "id": ids,
        "n": [rng.randrange(1000) for _ in ids],
        "s": [rng.choice(words) for _ in ids],
        "d": [rng.choice(["red", "green", None]) for _ in ids],
        "f": [rng.random() for _ in ids],
    }
    right = {name: list(values) for name, values in left.items()}
    for i in range(0, ROWS, 97):
        right["s"][i] = "changed"
    for i in range(0, ROWS, 389):
        right["n"][i] = None
    # Removed rows, added rows, a duplicated key on each side and null keys.
    keep = [i for i in range(ROWS) if i % 211 != 0]
    right = {name: [values[i] for i in keep] for name, values in right.items()}
    for name in right:
        right[name].extend(right[name][-3:] if name != "id" else [ROWS + 1, ROWS + 2, 17])
    left["id"][100] = None
    left["id"][101] = 55
    right["id"][5] = None
    schema = pa.schema([("id", pa.int64()), ("n", pa.int64()), ("s", pa.string()),
                        ("d", pa.dictionary(pa.int32(), pa.string())), ("f", pa.float64())])
    return (pa.Table.from_pydict(left, schema).combine_chunks(),
            pa.Table.from_pydict(right, schema).combine_chunks())


def cut(table, sizes):
    """The table's rows as consecutive batches of the given sizes, the last one taking the rest."""
    batches, start = [], 0
    for size in sizes:
        if start >= table.num_rows:
            break
        batches.append(table.slice(start, size).combine_chunks().to_batches()[0])
        start += size
    if start < table.num_rows:
        batches.append(table.slice(start).combine_chunks().to_batches()[0])
    return pa.Table.from_batches(batches, table.schema)


def layouts(table):
    rng = random.Random(table.num_rows)
    return {
        "one batch": cut(table, []),
        "64K batches": cut(table, [65_536] * 3),
        "single rows, then the rest": cut(table, [1] * 2_000),
        "uneven": cut(table, [rng.choice([1, 7, 3_000, 70_000, 131_072]) for _ in range(40)]),
    }


def fingerprint(result):
    members = [pa.table(m) for m in (result.rows_added(), result.rows_removed(), result.cells_changed(),
                                     result.duplicate_keys())]
    return result.summary(), result.to_json(), [(m.schema, m.to_pylist()) for m in members]


@pytest.fixture(scope="module")
def expected_and_layouts():
    left, right = sides()
    expected = fingerprint(varnel.diff_tables(left, right, key=["id"], threads=1))
    return expected, layouts(left), layouts(right)


@pytest.mark.parametrize(
    "left_layout, right_layout",
    [
        ("one batch", "64K batches"),
        ("64K batches", "one batch"),
        ("single rows, then the rest", "uneven"),
        ("uneven", "single rows, then the rest"),
    ],
)
def test_every_layout_gives_the_same_diff_at_every_thread_count(expected_and_layouts, left_layout,
                                                                right_layout):
    expected, left, right = expected_and_layouts
    summary = expected[0]
    assert min(summary[k] for k in ("rows_added", "rows_removed", "rows_changed", "duplicate_keys",
                                     "null_keys")) > 0
    for threads in (1, 2, 3, 8, 64):
        got = fingerprint(varnel.diff_tables(left[left_layout], right[right_layout], key=["id"],
                                             threads=threads))
        assert got == expected, f"{left_layout} against {right_layout} at {threads} threads"


def test_single_row_batches_on_both_sides():
    left, right = sides()
    left, right = left.slice(0, 3_000), right.slice(0, 2_990)
    expected = fingerprint(varnel.diff_tables(left, right, key=["id"], threads=1))
    for threads in (1, 2, 3, 8, 64):
        got = fingerprint(varnel.diff_tables(cut(left, [1] * 3_000), cut(right, [1] * 2_990),
                                             key=["id"], threads=threads))
        assert got == expected, f"{threads} threads"
