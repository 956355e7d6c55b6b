"""The same rows in any batch layout give the same diff at any thread count.

The engine cuts imported batches into slices of its own size, so one batch of 140,000 rows, batches
of 65,536, runs of single-row batches and uneven batches must all give byte-identical members,
cells, counts and JSON at 1, 2, 3, 8 and 64 threads.

A batch without rows is a layout too, and so is a member without rows: the engine builds the empty
arrays of such batches itself, which must be whole for every nested type (unions under an
extension type, run-end encoded arrays under a struct, list, map or union, unions without
members)."""

import bisect
import json
import math
import random

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import varnel
from support import extension_over_any_storage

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


Tagged = extension_over_any_storage("varnel_test.tagged")


@pytest.fixture(scope="module")
def tagged():
    pa.register_extension_type(Tagged(pa.null()))
    yield Tagged
    pa.unregister_extension_type("varnel_test.tagged")


@pytest.fixture
def budget():
    previous = varnel._set_held_bytes_budget(None)
    yield varnel._set_held_bytes_budget
    varnel._set_held_bytes_budget(previous)


def runs(values):
    """The values run-end encoded; every value is a function of its row's key, so both sides agree."""
    return pc.run_end_encode(pa.array(values, pa.string()))


def union_of(mode, ids, first):
    """A union whose member is `first(ids of its rows)` on even keys and a string on odd ones."""
    type_ids = pa.array([i % 2 for i in ids], pa.int8())
    if mode == "sparse":
        return pa.UnionArray.from_sparse(type_ids, [first(ids), pa.array([f"s{i}" for i in ids])], ["a", "b"])
    even, odd = [i for i in ids if i % 2 == 0], [i for i in ids if i % 2]
    seen = {0: 0, 1: 0}
    offsets = []
    for i in ids:
        offsets.append(seen[i % 2])
        seen[i % 2] += 1
    return pa.UnionArray.from_dense(type_ids, pa.array(offsets, pa.int32()),
                                    [first(even), pa.array([f"s{i}" for i in odd])], ["a", "b"])


def ints(ids):
    return pa.array(ids, pa.int64())


def ree_of(ids):
    return runs([f"r{i // 3}" for i in ids])


def list_of_runs(ids):
    offsets, values = [0], []
    for i in ids:
        values += [f"r{i // 3}"] * (i % 3)
        offsets.append(len(values))
    return pa.ListArray.from_arrays(pa.array(offsets, pa.int32()), runs(values))


def map_to_runs(ids):
    offsets, keys, values = [0], [], []
    for i in ids:
        keys += [f"k{j}" for j in range(i % 3)]
        values += [f"r{i // 3}"] * (i % 3)
        offsets.append(len(keys))
    return pa.MapArray.from_arrays(pa.array(offsets, pa.int32()), pa.array(keys), runs(values))


def tagged_union(mode, ids):
    storage = union_of(mode, ids, ints)
    return pa.ExtensionArray.from_storage(Tagged(storage.type), storage)


NESTED_COLUMNS = {
    "extension over a sparse union": lambda ids: tagged_union("sparse", ids),
    "extension over a dense union": lambda ids: tagged_union("dense", ids),
    "struct of run-end encoded": lambda ids: pa.StructArray.from_arrays([ree_of(ids)], names=["r"]),
    "list of run-end encoded": list_of_runs,
    "map to run-end encoded": map_to_runs,
    "sparse union of run-end encoded": lambda ids: union_of("sparse", ids, ree_of),
    "dense union of run-end encoded": lambda ids: union_of("dense", ids, ree_of),
}


def with_empty_batch_first(ids, column):
    batch = pa.record_batch({"id": pa.array(ids, pa.int64()), "c": column(ids)})
    table = pa.Table.from_batches([batch.slice(0, 0), batch])
    table.validate(full=True)
    return table


def members(result):
    return [pa.table(m) for m in (result.rows_added(), result.rows_removed(), result.cells_changed(),
                                  result.duplicate_keys())]


# Past the read-ahead of the single-threaded path, so that 8 threads take the partitioned one.
NESTED_ROWS = 60_000


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("limit", [None, 0], ids=["held", "spooled"])
@pytest.mark.parametrize("shape", list(NESTED_COLUMNS))
def test_nested_columns_after_an_empty_batch_and_in_empty_members(tagged, budget, shape, limit, threads):
    column = NESTED_COLUMNS[shape]
    left = with_empty_batch_first(list(range(NESTED_ROWS)), column)
    right = with_empty_batch_first(list(range(7, NESTED_ROWS + 7)), column)
    budget(limit)

    result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    assert result.summary()["rows_changed"] == 0
    added, removed, cells, duplicates = members(result)
    for member in (added, removed, cells, duplicates):
        member.validate(full=True)
    assert added.schema == right.schema and added.equals(right.slice(NESTED_ROWS - 7))
    assert removed.schema == left.schema and removed.equals(left.slice(0, 7))
    assert cells.num_rows == 0 and duplicates.num_rows == 0
    document = json.loads(result.to_json())
    assert [row["id"] for row in document["rows_removed"]] == [str(i) for i in range(7)]

    # Equal sides: every member is empty, its columns whole.
    same = varnel.diff_tables(left, left, key=["id"], threads=threads)
    for member in members(same):
        member.validate(full=True)
        assert member.num_rows == 0
    assert members(same)[0].schema == members(same)[1].schema == left.schema
    document = json.loads(same.to_json())
    assert document["rows_added"] == document["rows_removed"] == []


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("limit", [None, 0], ids=["held", "spooled"])
@pytest.mark.parametrize("mode", ["sparse", "dense"])
def test_a_union_without_members_in_a_batch_without_rows(budget, mode, limit, threads):
    # Legal for no rows only: a union without members has no type code to give a row.
    union_type = pa.union([], mode)
    buffers = [None, pa.py_buffer(b"")] + ([pa.py_buffer(b"")] if mode == "dense" else [])
    column = pa.UnionArray.from_buffers(union_type, 0, buffers, children=[])
    table = pa.Table.from_batches([pa.record_batch({"id": pa.array([], pa.int64()), "u": column})])
    table.validate(full=True)
    budget(limit)
    result = varnel.diff_tables(table, table, key=["id"], threads=threads)
    assert set(result.summary().values()) == {0}
    added, removed = pa.table(result.rows_added()), pa.table(result.rows_removed())
    for member in (added, removed):
        member.validate(full=True)
        assert member.schema == table.schema and member.num_rows == 0
    assert json.loads(result.to_json())["rows_added"] == []


# --- Dictionaries holding a null entry -------------------------------------------------------------
# A dictionary may hold null as an entry (`dictionary_encode(null_encoding="encode")`, NaN beside
# null in a float dictionary). Rows of several batches, each with its own such dictionary, or of
# the engine's 65,536-row slices of one batch, must give the members and cells the same rows
# give when nothing is dictionary-encoded.

NULL_ENTRY_ROWS = 70_000  # more than one slice of the engine
OPAQUE = pa.opaque(pa.dictionary(pa.int64(), pa.string_view()), "tag", "varnel.tests")


def plain_sides_with_nulls():
    rng = random.Random(23)
    rows = NULL_ENTRY_ROWS
    left = {
        "id": [None if i % 7_001 == 3 else f"k{i}" for i in range(rows)],
        "s": [rng.choice(["red", "green", None]) for _ in range(rows)],
        "f": [rng.choice([1.5, float("nan"), None, -2.0]) for _ in range(rows)],
        "e": [rng.choice(["a value longer than a view holds inline", "short", None]) for _ in range(rows)],
        "n": [{"x": rng.choice(["p", None])} for _ in range(rows)],
    }
    right = {name: list(values) for name, values in left.items()}
    for i in range(0, rows, 97):
        right["s"][i] = "blue"
    for i in range(5, rows, 89):
        right["f"][i] = 3.25
    for i in range(11, rows, 101):
        right["e"][i] = None if right["e"][i] else "short"
    keep = [i for i in range(rows) if i % 211 != 0]
    right = {name: [values[i] for i in keep] for name, values in right.items()}
    for name in right:
        right[name].extend(right[name][-3:] if name != "id" else ["new-1", "new-2", "k17"])
    schema = pa.schema([("id", pa.string()), ("s", pa.string()), ("f", pa.float64()),
                        ("e", pa.string()), ("n", pa.struct([("x", pa.string())]))])
    return pa.Table.from_pydict(left, schema), pa.Table.from_pydict(right, schema)


def with_null_entries(table, sizes):
    """The table cut as `cut` cuts it, every batch encoding its own dictionaries, nulls as entries:
    a dictionary column, a float one with NaN under Int8 indices, an extension over a dictionary
    of views, and a dictionary inside a struct."""

    def encoded(array, index_type=pa.int32(), value_type=None):
        codes = array.dictionary_encode(null_encoding="encode")
        values = codes.dictionary if value_type is None else codes.dictionary.cast(value_type)
        return pa.DictionaryArray.from_arrays(codes.indices.cast(index_type), values)

    batches = []
    for batch in cut(table, sizes).to_batches():
        inner = encoded(batch["n"].field("x"), pa.int16())
        batches.append(pa.record_batch({
            "id": encoded(batch["id"]),
            "s": encoded(batch["s"]),
            "f": encoded(batch["f"], pa.int8()),
            "e": pa.ExtensionArray.from_storage(OPAQUE, encoded(batch["e"], pa.int64(), pa.string_view())),
            "n": pa.StructArray.from_arrays([inner], ["x"]),
        }))
    return pa.Table.from_batches(batches)


def rows_read(result):
    """Each member's rows as Python reads them (NaN compared by its text)."""
    return [repr(pa.table(getattr(result, m)()).to_pylist())
            for m in ("rows_added", "rows_removed", "cells_changed", "duplicate_keys")]


@pytest.fixture(scope="module")
def plain_null_entry_diff():
    left, right = plain_sides_with_nulls()
    return left, right, varnel.diff_tables(left, right, key=["id"], threads=1)


@pytest.mark.parametrize("left_sizes, right_sizes", [([], [20_000, 1, 30_000]), ([1, 30_000, 7], [])],
                         ids=["one batch against batches", "batches against one batch"])
@pytest.mark.parametrize("held", [True, False], ids=["held", "spooled"])
@pytest.mark.parametrize("threads", [1, 8])
def test_dictionaries_with_null_entries_read_as_their_values_in_every_member(
        plain_null_entry_diff, budget, left_sizes, right_sizes, held, threads):
    plain_left, plain_right, plain = plain_null_entry_diff
    summary = plain.summary()
    assert min(summary[k] for k in ("rows_added", "rows_removed", "rows_changed", "duplicate_keys",
                                     "null_keys")) > 0
    left, right = with_null_entries(plain_left, left_sizes), with_null_entries(plain_right, right_sizes)
    budget(None if held else 0)
    result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    assert result.to_json() == plain.to_json()
    assert rows_read(result) == rows_read(plain)
    assert pa.table(result.rows_removed()).schema == left.schema
    assert pa.table(result.rows_added()).schema == right.schema
    for member in ("cells_changed", "duplicate_keys"):
        assert pa.table(getattr(result, member)()).schema == pa.table(getattr(plain, member)()).schema


# --- Float dictionaries, bit for bit ---------------------------------------------------------------
# -0.0 equals 0.0 and one NaN any other by value. Batches that each encode their own float
# dictionary, joined into one member, held or through a spool file, must still read every value
# with the bits its batch gave it, as the same rows read when nothing is dictionary-encoded.

BIT_ROWS = 60_000  # past the read-ahead, so that 8 threads take the partitioned path
BITS_OF = {pa.float16(): pa.uint16(), pa.float32(): pa.uint32(), pa.float64(): pa.uint64()}
ZERO, NEG_ZERO, NAN, NAN_PAYLOAD, NEG_NAN, ONE_HALF = (
    0x0, 0x8000_0000_0000_0000, 0x7FF8_0000_0000_0000, 0x7FF8_0000_0000_0123, 0xFFF8_0000_0000_0000,
    0x3FF8_0000_0000_0000)

# Each batch's dictionary as bit patterns (None: a null entry).
FLOAT_DICTIONARIES = {
    "-0.0 after 0.0": (pa.float64(), [[ZERO], [NEG_ZERO]]),
    "0.0 after -0.0 beside another entry": (pa.float64(), [[ONE_HALF, NEG_ZERO], [ONE_HALF, ZERO]]),
    "NaN payloads and signs": (pa.float64(), [[NAN], [NAN_PAYLOAD], [NEG_NAN]]),
    "unified, each zero and NaN its own entry": (
        pa.float64(), [[ZERO, ONE_HALF], [NEG_ZERO, NAN_PAYLOAD], [ZERO, NAN], [NAN, ZERO, NEG_NAN]]),
    "null entries": (pa.float64(), [[ZERO, None, NAN], [NEG_ZERO, None, NAN_PAYLOAD]]),
    "float32": (pa.float32(), [[0x0, 0x7FC0_0000], [0x8000_0000, 0x7FC0_0123]]),
    "float16": (pa.float16(), [[0x0, 0x7E00], [0x8000, 0x7E01]]),
}


def float_columns(dictionary, indices, encoded):
    """A float column, dictionary-encoded or decoded, alone, under an extension type, in a struct,
    in a list and as the values of a run-end encoded array in a struct."""
    values = pa.DictionaryArray.from_arrays(indices, dictionary) if encoded else dictionary.take(indices)
    rows = len(indices)
    return {
        "v": values,
        "e": pa.ExtensionArray.from_storage(pa.opaque(values.type, "tag", "varnel.tests"), values),
        "s": pa.StructArray.from_arrays([values], ["x"]),
        "l": pa.ListArray.from_arrays(pa.array(range(rows + 1), pa.int32()), values),
        "r": pa.StructArray.from_arrays(
            [pa.RunEndEncodedArray.from_arrays(pa.array(range(1, rows + 1), pa.int32()), values)], ["x"]),
    }


def float_dictionary_sides(value_type, dictionaries, encoded):
    """Left: BIT_ROWS rows cut into one batch per dictionary, each row an entry of its batch's
    dictionary. Right: the same batches, with 1.0 added to each dictionary, a key in 1,000 removed,
    one changed to 1.0 and one added under a new key with its left value."""
    bits = BITS_OF[value_type]
    step = BIT_ROWS // len(dictionaries)
    left, right = [], []
    for b, entries in enumerate(dictionaries):
        ids = list(range(b * step, (b + 1) * step))
        dictionary = pa.array(entries, bits).view(value_type)
        indices = pa.array([i % len(entries) for i in ids], pa.int32())
        left.append((ids, float_columns(dictionary, indices, encoded)))
        one = len(entries)
        rows = [(i, one if i % 1_000 == 1 else i % len(entries)) for i in ids if i % 1_000 != 0]
        rows += [(i + BIT_ROWS, i % len(entries)) for i in ids if i % 1_000 == 2]
        with_one = pa.concat_arrays([dictionary, pa.array([1.0], value_type)])
        right.append(([i for i, _ in rows],
                      float_columns(with_one, pa.array([k for _, k in rows], pa.int32()), encoded)))
    return [pa.Table.from_batches([pa.record_batch({"id": pa.array(ids, pa.int64()), **columns})
                                   for ids, columns in side]) for side in (left, right)]


def float_bits(array):
    """The bits of every float `array` holds, row by row (None for a null), through dictionaries,
    extension types, structs, lists and run-end encoded arrays."""
    if isinstance(array, pa.ChunkedArray):
        return [bits for chunk in array.chunks for bits in float_bits(chunk)]
    if isinstance(array, pa.ExtensionArray):
        array = array.storage
    if pa.types.is_run_end_encoded(array.type):
        # Arrow's decode takes no dictionary values: each row's run found by its end.
        ends = array.run_ends.to_pylist()
        array = array.values.take([bisect.bisect_right(ends, array.offset + i) for i in range(len(array))])
    if pa.types.is_dictionary(array.type):
        array = array.dictionary_decode()
    if pa.types.is_struct(array.type):
        return list(zip(*(float_bits(child) for child in array.flatten())))
    if pa.types.is_list(array.type):
        return float_bits(array.flatten())
    return array.view(BITS_OF[array.type]).to_pylist()


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("held", [True, False], ids=["held", "spooled"])
@pytest.mark.parametrize("case", list(FLOAT_DICTIONARIES))
def test_float_dictionaries_of_every_batch_read_bit_for_bit_in_every_member(budget, case, held, threads):
    value_type, dictionaries = FLOAT_DICTIONARIES[case]
    plain_left, plain_right = float_dictionary_sides(value_type, dictionaries, encoded=False)
    plain = varnel.diff_tables(plain_left, plain_right, key=["id"], threads=1)
    left, right = float_dictionary_sides(value_type, dictionaries, encoded=True)
    budget(None if held else 0)
    result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    assert result.summary() == plain.summary()
    assert min(plain.summary()[k] for k in ("rows_added", "rows_removed", "cells_changed")) > 0
    assert pa.table(result.cells_changed()).to_pylist() == pa.table(plain.cells_changed()).to_pylist()
    assert result.to_json() == plain.to_json()
    for member, schema in (("rows_removed", left.schema), ("rows_added", right.schema)):
        got, expected = pa.table(getattr(result, member)()), pa.table(getattr(plain, member)())
        assert got.schema == schema
        assert got["id"] == expected["id"]
        for name in got.column_names[1:]:
            assert float_bits(got[name]) == float_bits(expected[name]), f"{member}.{name}"


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("held", [True, False], ids=["held", "spooled"])
def test_minus_zero_in_the_second_batchs_dictionary_reads_minus_zero(budget, held, threads):
    left = pa.Table.from_batches([
        pa.record_batch({"id": pa.array([1]), "v": pa.array([0.0]).dictionary_encode()}),
        pa.record_batch({"id": pa.array([2]), "v": pa.array([-0.0]).dictionary_encode()})])
    right = pa.table({"id": [1, 2], "v": pa.array([1.0, 1.0]).dictionary_encode()})
    budget(None if held else 0)
    cells = pa.table(varnel.diff_tables(left, right, key=["id"], threads=threads).cells_changed())
    assert [(c["id"], c["old_value"]) for c in cells.to_pylist()] == [(1, "0"), (2, "-0")]
    removed = varnel.diff_tables(left, right.slice(0, 0), key=["id"], threads=threads).rows_removed()
    assert [math.copysign(1.0, v) for v in pa.table(removed)["v"].to_pylist()] == [1.0, -1.0]


# --- Dictionaries with null entries beside run-end encoded arrays and in unions ----------------------
# Rows of a column holding a run-end encoded array are selected as slices of their runs of rows
# and joined; the dictionaries the slices share, null entries and NaN included, must be kept as
# they are.

RUN_ROWS = 35_001  # two such batches pass the read-ahead; one is cut into two slices


def encoded_values(values, encoded):
    array = pa.array(values, pa.float64())
    return array.dictionary_encode(null_encoding="encode") if encoded else array


def runs_of(ids):
    return pc.run_end_encode(pa.array([f"r{i // 3}" for i in ids], pa.string()))


def dense_union_of(ids, first):
    type_ids = [i % 2 for i in ids]
    even, odd = [i for i in ids if i % 2 == 0], [i for i in ids if i % 2]
    offsets, seen = [], [0, 0]
    for t in type_ids:
        offsets.append(seen[t])
        seen[t] += 1
    return pa.UnionArray.from_dense(pa.array(type_ids, pa.int8()), pa.array(offsets, pa.int32()),
                                    [first(even), runs_of(odd)], ["d", "r"])


# Each shape builds a column of the rows `ids` from `dictionary(ids)`, the rows' values.
NULL_ENTRY_SHAPES = {
    "struct of runs and a dictionary": lambda ids, dictionary: pa.StructArray.from_arrays(
        [runs_of(ids), dictionary(ids)], ["r", "d"]),
    "sparse union of a dictionary and runs": lambda ids, dictionary: pa.UnionArray.from_sparse(
        pa.array([i % 2 for i in ids], pa.int8()), [dictionary(ids), runs_of(ids)], ["d", "r"]),
    "dense union of a dictionary and runs": dense_union_of,
}
# NaN, which Arrow's concatenation never takes for equal to itself, beside a null entry.
NULL_ENTRY_CYCLE = [1.5, None, float("nan"), -0.0, 1.5]


def null_entry_sides(shape, encoded, batches):
    """Left: 2 * RUN_ROWS rows, in two batches or one. Right: every other block of 1,000 keys,
    then the other blocks under new keys, so that rows_removed and rows_added take runs of rows
    of both halves."""
    cycle = NULL_ENTRY_CYCLE

    def column(ids):
        return NULL_ENTRY_SHAPES[shape](
            ids, lambda rows: encoded_values([cycle[i % len(cycle)] for i in rows], encoded))

    def batch(keys, ids):
        return pa.record_batch({"id": pa.array(keys, pa.int64()), "c": column(ids)})

    ids = list(range(2 * RUN_ROWS))
    halves = [ids[:RUN_ROWS], ids[RUN_ROWS:]] if batches == 2 else [ids]
    left = pa.Table.from_batches([batch(half, half) for half in halves])
    kept = [i for i in ids if i // 1_000 % 2 == 0]
    moved = [i for i in ids if i // 1_000 % 2]
    right = pa.Table.from_batches([batch(kept, kept), batch([i + len(ids) for i in moved], moved)])
    return left, right


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("held", [True, False], ids=["held", "spooled"])
@pytest.mark.parametrize("batches", [2, 1], ids=["two batches", "two slices of one batch"])
@pytest.mark.parametrize("shape", list(NULL_ENTRY_SHAPES))
def test_null_entries_beside_run_end_encoded_arrays_and_in_unions_read_as_their_values(
        budget, shape, batches, held, threads):
    plain = varnel.diff_tables(*null_entry_sides(shape, False, batches), key=["id"], threads=1)
    left, right = null_entry_sides(shape, True, batches)
    budget(None if held else 0)
    result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    assert result.summary() == plain.summary()
    for member, schema in (("rows_removed", left.schema), ("rows_added", right.schema)):
        got, expected = pa.table(getattr(result, member)()), pa.table(getattr(plain, member)())
        got.validate(full=True)
        assert got.schema == schema and got.num_rows == expected.num_rows > 0
        assert repr(got.to_pylist()) == repr(expected.to_pylist()), member
