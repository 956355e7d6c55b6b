"""What a table diff does with its producers' memory and types while it reads the inputs.

A producer's memory is released only on the diff worker, which holds the interpreter lock: numpy
buffers need the lock to be released, and a helper thread that dropped one while the worker waited
for it would hang the call for good. Types defined in Python are displayed only there too. Both
are tried in child processes with a time limit, so that a hang fails the test. The memory budget
charges what a batch's rows reach without reading outside their windows. An input held in place
while the other input's producer runs Python code may be rewritten by that code; the diff then
refuses what can no longer be read safely instead of reading it.
"""

import json
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import varnel

# Seconds a child may take: a few diffs of 140,000 rows, on a loaded machine.
CHILD_SECONDS = 120


def run_child(script, *arguments):
    """The standard output of `script` run in a child interpreter; fails on a hang or an error."""
    try:
        child = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, arguments)],
                               capture_output=True, text=True, timeout=CHILD_SECONDS)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the diff did not return within {CHILD_SECONDS} s")
    assert child.returncode == 0, child.stderr
    return child.stdout


NUMPY_DICTIONARIES = """
    import json, sys
    import numpy as np
    import pyarrow as pa
    import varnel

    threads, held = int(sys.argv[1]), sys.argv[2]
    ROWS = 70_000
    schema = pa.schema({"id": pa.int64(), "n": pa.int64(), "d": pa.dictionary(pa.int32(), pa.int64())})

    def batch(number, changed):
        # Every buffer is a numpy array's, so releasing any of them takes the interpreter lock, and
        # every batch has a dictionary of its own, which replaces the one before in a spool file.
        ids = np.arange(number * ROWS, (number + 1) * ROWS, dtype=np.int64)
        n = ids * 2 + (ids % 1_000 == 0) * changed
        dictionary = np.arange(10 * number, 10 * number + 3, dtype=np.int64)
        codes = pa.DictionaryArray.from_arrays(pa.array((ids % 3).astype(np.int32)), pa.array(dictionary))
        return pa.record_batch([pa.array(ids), pa.array(n), codes], schema=schema)

    def reader(changed):
        return pa.RecordBatchReader.from_batches(schema, (batch(k, changed) for k in range(2)))

    # held: everything in place; spooled: nothing; respooled: the left's first batch held, then
    # written out after all once the right's rows count.
    budgets = {"held": None, "spooled": 0, "respooled": batch(0, 0).nbytes + ROWS * 48 + 1_024}
    varnel._set_held_bytes_budget(budgets[held])
    result = varnel.diff_tables(reader(0), reader(1), key=["id"], threads=threads)
    print(json.dumps(result.summary()))
"""


@pytest.mark.parametrize("held", ["held", "spooled", "respooled"])
@pytest.mark.parametrize("threads", [1, 3, 8])
def test_numpy_batches_with_replaced_dictionaries_are_released_on_the_worker(threads, held):
    summary = json.loads(run_child(NUMPY_DICTIONARIES, threads, held))
    changed = len(range(0, 140_000, 1_000))
    assert summary["rows_changed"] == changed and summary["cells_changed"] == changed
    assert summary["rows_added"] == summary["rows_removed"] == summary["duplicate_keys"] == 0


PYTHON_EXTENSION_IN_UNION = """
    import sys
    import pyarrow as pa
    import varnel

    class Tagged(pa.ExtensionType):
        # Its text (the type's display) is made by Python code.
        def __init__(self):
            super().__init__(pa.int64(), "test.tagged")

        def __arrow_ext_serialize__(self):
            return b""

        @classmethod
        def __arrow_ext_deserialize__(cls, storage_type, serialized):
            return cls()

    pa.register_extension_type(Tagged())
    rows = 200
    runs = pa.RunEndEncodedArray.from_arrays(pa.array(range(1, rows + 1), pa.int32()),
                                             pa.ExtensionArray.from_storage(Tagged(), pa.array(range(rows))))
    union = pa.UnionArray.from_dense(pa.array([i % 2 for i in range(rows)], pa.int8()),
                                     pa.array([i // 2 for i in range(rows)], pa.int32()),
                                     [pa.array(range(rows)), runs], ["i", "r"])
    table = pa.table({"id": range(rows), "u": union})
    varnel._set_held_bytes_budget(int(sys.argv[2]) if sys.argv[2] != "none" else None)
    try:
        # Sliced, so that spooling the union copies it; a copy that fails says the type's text.
        result = varnel.diff_tables(table.slice(3), table.slice(0, 150), key=["id"], threads=int(sys.argv[1]))
        print(result.summary())
    except ValueError as error:
        print("ValueError:", error)
"""


@pytest.mark.parametrize("budget", ["none", 0])
def test_a_python_defined_type_is_displayed_only_on_the_worker(budget):
    # A failure to spool such a column on the writer thread was formatted there with the type's
    # text, which needs the lock the waiting worker holds. Each thread count gives the answer
    # that one thread gives, whichever it is.
    alone = run_child(PYTHON_EXTENSION_IN_UNION, 1, budget)
    assert alone.startswith(("{", "ValueError:")), alone
    for threads in (2, 8):
        assert run_child(PYTHON_EXTENSION_IN_UNION, threads, budget) == alone, threads


def union_with_unchecked_type_ids(mode, rows, before):
    """A union whose window starts after `before` type ids that name no child, as uninitialised
    memory may: pyarrow's full validation looks only inside the window."""
    type_ids = pa.py_buffer(bytes([77] * before + [i % 2 for i in range(rows)]))
    children = [pa.array(range(before + rows), pa.int64()), pa.array([f"s{i}" for i in range(before + rows)])]
    buffers = [None, type_ids]
    if mode == "dense":
        buffers.append(pa.array([i // 2 for i in range(before + rows)], pa.int32()).buffers()[1])
    union_type = pa.union([pa.field("i", pa.int64()), pa.field("s", pa.string())], mode)
    union = pa.UnionArray.from_buffers(union_type, before + rows, buffers, children=children).slice(before)
    union.validate(full=True)
    return union


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("limit", [0, None])
@pytest.mark.parametrize("mode", ["dense", "sparse"])
def test_the_budget_reads_no_union_type_id_outside_the_window(mode, limit, threads):
    rows = 3_000
    union = union_with_unchecked_type_ids(mode, rows, 10)
    left = pa.table({"id": range(rows), "u": union})
    right = pa.table({"id": range(rows), "u": union_with_unchecked_type_ids(mode, rows, 10)}).slice(5)
    previous = varnel._set_held_bytes_budget(limit)
    try:
        result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    finally:
        varnel._set_held_bytes_budget(previous)
    assert result.summary()["rows_changed"] == 0
    assert pa.table(result.rows_removed()) == left.slice(0, 5)
