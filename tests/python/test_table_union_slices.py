"""Rows of a column holding a union, or run-end encoded values of an extension type, selected as
many short slices of one batch.

A column holding a run-end encoded array is selected as slices of its runs of selected rows, which
are then joined. A slice of a dense union keeps its children whole, and Arrow's concatenation
copies the children of every slice whole: removing every other row of 70,000 would copy a child
once per removed row, quadratic in time and memory and refused past 2 GiB of one child's values
("offset overflow", "Capacity error"). Run-end encoded values of an extension type have no
builder in Arrow's concatenation, and its error names the type, whose text a Python-defined type
makes under the interpreter lock that the diff's worker holds while a helper thread joins the
slices. Each case therefore runs in a child with a timeout, and checks its members against
pyarrow's reading of the input rows: held and spooled, at 1 thread and at 8, past the read-ahead,
so that 8 threads take the partitioned path."""

import json
import os
import subprocess
import sys

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import varnel
from support import extension_over_any_storage

ROWS = 70_000


Tagged = extension_over_any_storage("varnel_test.union_slices_tagged")


def texts(ids):
    # Long enough that a copy of the whole child per removed row passes 2 GiB within a few
    # thousand rows: the faulty concatenation is refused at once instead of running for minutes.
    return pa.array([f"text {i:06d}, a value long enough to weigh on every copy" for i in ids])


def runs(ids):
    return pc.run_end_encode(pa.array([f"r{i // 4}" for i in ids], pa.string()))


def tagged_runs(ids):
    plain = runs(ids)
    return pa.RunEndEncodedArray.from_arrays(
        plain.run_ends, pa.ExtensionArray.from_storage(Tagged(pa.string()), plain.values))


def is_run(i):
    return i % 3 == 0


# A dictionary holding a null entry, which the concatenation settles itself rather than Arrow's:
# every row taken keeps this very dictionary.
WORDS = pa.array(["x", None, "y"])


def words(ids):
    return pa.DictionaryArray.from_arrays(pa.array([i % 3 for i in ids], pa.int8()), WORDS)


def is_word(i):
    return i % 3 == 1


def dense(ids, member, with_words=False):
    """A dense union of the texts (first, so that a copy of the whole children is refused before
    the runs are copied) and `member` on every third key; with `with_words`, of the words on
    another third."""
    codes = [1 if is_run(i) else 2 if with_words and is_word(i) else 0 for i in ids]
    offsets, seen = [], [0, 0, 0]
    for code in codes:
        offsets.append(seen[code])
        seen[code] += 1
    children = [texts([i for i, code in zip(ids, codes) if code == 0]),
                member([i for i in ids if is_run(i)])]
    if with_words:
        children.append(words([i for i, code in zip(ids, codes) if code == 2]))
    return pa.UnionArray.from_dense(pa.array(codes, pa.int8()), pa.array(offsets, pa.int32()), children,
                                    ["s", "r", "w"][:len(children)])


def sparse(ids, member):
    return pa.UnionArray.from_sparse(pa.array([1 if is_run(i) else 0 for i in ids], pa.int8()),
                                     [texts(ids), member(ids)], ["s", "r"])


def in_struct(union):
    return lambda ids: pa.StructArray.from_arrays([union(ids), pa.array(ids, pa.int64())], ["u", "n"])


def tagged(union):
    return lambda ids: (lambda storage: pa.ExtensionArray.from_storage(Tagged(storage.type), storage))(
        union(ids))


def list_of_dense(ids):
    """Row i holds i % 3 items, item j of the rows' items being a dense union of item j."""
    offsets, items = [0], []
    for i in ids:
        items += [3 * i + k for k in range(i % 3)]
        offsets.append(len(items))
    return pa.ListArray.from_arrays(pa.array(offsets, pa.int32()), dense(items, runs))


# Each shape builds the column of the rows `ids`, a function of each row's key.
SHAPES = {
    "dense union of runs": lambda ids: dense(ids, runs),
    "dense union of runs and a dictionary": lambda ids: dense(ids, runs, with_words=True),
    "sparse union of runs": lambda ids: sparse(ids, runs),
    "struct of a dense union of runs": in_struct(lambda ids: dense(ids, runs)),
    "struct of a sparse union of runs": in_struct(lambda ids: sparse(ids, runs)),
    "extension over a dense union of runs": tagged(lambda ids: dense(ids, runs)),
    "extension over a sparse union of runs": tagged(lambda ids: sparse(ids, runs)),
    "list of dense unions of runs": list_of_dense,
    "dense union of extension runs": lambda ids: dense(ids, tagged_runs),
    "sparse union of extension runs": lambda ids: sparse(ids, tagged_runs),
    "struct of extension runs": lambda ids: pa.StructArray.from_arrays(
        [tagged_runs(ids), pa.array(ids, pa.int64())], ["r", "n"]),
}

# Which keys the right side lacks: the rows rows_removed selects from the left's one batch.
SELECTIONS = {
    "every other row": lambda i: i % 2 == 1,
    "blocks of seven rows": lambda i: i // 7 % 3 == 0,
    "every other row of the first 8,000": lambda i: i < 8_000 and i % 2 == 1,
}


def table(ids, column):
    return pa.table({"id": pa.array(ids, pa.int64()), "c": column(ids)})


def check_case(shape, selection):
    """Runs the case's diffs and asserts on their members; prints "same" when every one held."""
    pa.register_extension_type(Tagged(pa.null()))
    column = SHAPES[shape]
    ids = list(range(ROWS))
    removed_ids = [i for i in ids if SELECTIONS[selection](i)]
    left = table(ids, column)
    right = table([i for i in ids if not SELECTIONS[selection](i)], column)
    left.validate(full=True)
    # pyarrow's own reading of the removed rows, and the same rows built as a table of their own.
    left_values = left.column("c").to_pylist()
    expected_values = [left_values[i] for i in removed_ids]
    expected = table(removed_ids, column)
    rendered = None
    if len(removed_ids) <= 10_000:
        # The rows rendered where nothing is sliced: every row of a table of its own removed.
        alone = varnel.diff_tables(expected, expected.slice(0, 0), key=["id"], threads=1)
        rendered = json.loads(alone.to_json())["rows_removed"]
    for limit in (None, 0):
        for threads in (1, 8):
            where = f"{'held' if limit is None else 'spooled'}, {threads} threads"
            varnel._set_held_bytes_budget(limit)
            result = varnel.diff_tables(left, right, key=["id"], threads=threads)
            summary = result.summary()
            assert (summary["rows_removed"], summary["rows_added"], summary["rows_changed"]) == (
                len(removed_ids), 0, 0), (where, summary)
            removed = pa.table(result.rows_removed())
            removed.validate(full=True)
            assert removed.schema == left.schema, where
            assert removed.column("id").to_pylist() == removed_ids, where
            assert removed.equals(expected), where
            assert removed.column("c").to_pylist() == expected_values, where
            if rendered is not None:
                assert json.loads(result.to_json())["rows_removed"] == rendered, where
    print("same")


@pytest.mark.parametrize("selection", list(SELECTIONS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_rows_of_a_union_selected_as_many_slices_cost_what_they_reach(shape, selection, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    child = subprocess.run([sys.executable, __file__, shape, selection], env=env, capture_output=True,
                           text=True, timeout=180)
    assert (child.returncode, child.stdout.strip()) == (0, "same"), child.stderr[-3000:]
    assert list(tmp_path.iterdir()) == []


if __name__ == "__main__":
    check_case(*sys.argv[1:])
