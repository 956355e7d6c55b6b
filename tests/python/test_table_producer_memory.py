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

import numpy as np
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
    import resource, signal, sys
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
    rows = 2_000
    runs = pa.RunEndEncodedArray.from_arrays(pa.array(range(1, rows + 1), pa.int32()),
                                             pa.ExtensionArray.from_storage(Tagged(), pa.array(range(rows))))
    union = pa.UnionArray.from_dense(pa.array([i % 2 for i in range(rows)], pa.int8()),
                                     pa.array([i // 2 for i in range(rows)], pa.int32()),
                                     [pa.array(range(rows)), runs], ["i", "r"])
    table = pa.table({"id": range(rows), "u": union, "t": pa.ExtensionArray.from_storage(Tagged(), pa.array(range(rows)))})
    varnel._set_held_bytes_budget(int(sys.argv[2]) if sys.argv[2] != "none" else None)
    if sys.argv[3] == "full":
        # A file-size limit stands for a full disk: a write past it fails (SIGXFSZ ignored).
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (16 * 1024, resource.RLIM_INFINITY))
    try:
        # Sliced, so that spooling the union copies it; a copy that fails says the type's text.
        result = varnel.diff_tables(table.slice(3), table.slice(0, 150), key=["id"], threads=int(sys.argv[1]))
        print(result.summary())
    except ValueError as error:
        print("ValueError:", error)
"""


@pytest.mark.parametrize("disk", ["room", "full"])
@pytest.mark.parametrize("budget", ["none", 0])
def test_a_python_defined_type_is_displayed_only_on_the_worker(budget, disk, tmp_path, monkeypatch):
    # Spooling such columns on the writer thread copied the union there, and a failure of that
    # copy was formatted with the type's text, which needs the lock the waiting worker holds; a
    # failed write must not need it either. Each thread count gives the answer that one thread
    # gives, whichever it is.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    alone = run_child(PYTHON_EXTENSION_IN_UNION, 1, budget, disk)
    assert alone.startswith(("{", "ValueError:")), alone
    if disk == "full" and budget == 0:
        assert alone.startswith("ValueError: failed to read table data: could not write table data to a spool file")
    for threads in (2, 8):
        assert run_child(PYTHON_EXTENSION_IN_UNION, threads, budget, disk) == alone, threads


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


# An input held in place while the other one's producer runs: that producer rewrites the held
# input's buffers, as any Python code may while it runs. Each case: the held column, and the write
# that leaves it unreadable (offsets past the data, an index past the dictionary, ...).
ROWS = 1_000


def strings():
    offsets = np.arange(ROWS + 1, dtype=np.int32)
    column = pa.Array.from_buffers(pa.string(), ROWS, [None, pa.py_buffer(offsets),
                                                        pa.py_buffer(np.full(ROWS, ord("a"), np.uint8))])
    return column, lambda: offsets.__setitem__(slice(ROWS // 2, None), 1 << 30)


def large_strings():
    offsets = np.arange(ROWS + 1, dtype=np.int64)
    column = pa.Array.from_buffers(pa.large_string(), ROWS, [None, pa.py_buffer(offsets),
                                                              pa.py_buffer(np.full(ROWS, ord("a"), np.uint8))])
    return column, lambda: offsets.__setitem__(3, -5)


def lists():
    offsets = np.arange(ROWS + 1, dtype=np.int32)
    column = pa.ListArray.from_buffers(pa.list_(pa.int64()), ROWS, [None, pa.py_buffer(offsets)],
                                       children=[pa.array(range(ROWS), pa.int64())])
    return column, lambda: offsets.__setitem__(-1, ROWS * 50)


def dictionary_indices():
    indices = np.zeros(ROWS, dtype=np.int32)
    column = pa.DictionaryArray.from_arrays(pa.array(indices), pa.array(["x", "y"]))
    return column, lambda: indices.__setitem__(7, 1 << 20)


def dictionary_offsets():
    offsets = np.array([0, 1, 2], dtype=np.int32)
    values = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(offsets), pa.py_buffer(b"xy")])
    column = pa.DictionaryArray.from_arrays(pa.array([i % 2 for i in range(ROWS)], pa.int32()), values)
    return column, lambda: offsets.__setitem__(2, 1 << 24)


def union_type_ids():
    type_ids = np.array([i % 2 for i in range(ROWS)], dtype=np.int8)
    union_type = pa.union([pa.field("i", pa.int64()), pa.field("s", pa.string())], "sparse")
    column = pa.UnionArray.from_buffers(union_type, ROWS, [None, pa.py_buffer(type_ids)],
                                        children=[pa.array(range(ROWS)), pa.array(["s"] * ROWS)])
    return column, lambda: type_ids.__setitem__(11, 99)


def dense_union_offsets():
    offsets = np.array([i // 2 for i in range(ROWS)], dtype=np.int32)
    union_type = pa.union([pa.field("i", pa.int64()), pa.field("s", pa.string())], "dense")
    type_ids = pa.array([i % 2 for i in range(ROWS)], pa.int8()).buffers()[1]
    column = pa.UnionArray.from_buffers(union_type, ROWS, [None, type_ids, pa.py_buffer(offsets)],
                                        children=[pa.array(range(ROWS // 2)), pa.array(["s"] * (ROWS // 2))])
    return column, lambda: offsets.__setitem__(9, 1 << 28)


def run_ends():
    ends = np.arange(1, ROWS + 1, dtype=np.int32)
    column = pa.RunEndEncodedArray.from_arrays(pa.array(ends), pa.array(range(ROWS), pa.int64()))
    return column, lambda: ends.__setitem__(slice(ROWS // 2, None), 3)


def string_views():
    values = pa.array([f"a fairly long text number {i}" for i in range(ROWS)], pa.string_view())
    views = np.frombuffer(values.buffers()[1], dtype=np.int32).reshape(-1, 4).copy()
    column = pa.Array.from_buffers(pa.string_view(), ROWS, [None, pa.py_buffer(views), *values.buffers()[2:]])
    # The third word of a long value's view names its data buffer.
    return column, lambda: views.__setitem__((5, 2), 40)


LAYOUTS = [strings, large_strings, lists, dictionary_indices, dictionary_offsets, union_type_ids,
           dense_union_offsets, run_ends, string_views]


def rewriting_producer(table, rewrite):
    """The rows of `table`, from a generator that first runs `rewrite`."""
    def batches():
        rewrite()
        yield from table.to_batches()
    return pa.RecordBatchReader.from_batches(table.schema, batches())


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__)
def test_a_held_input_rewritten_by_the_other_producer_is_refused(layout, threads):
    column, rewrite = layout()
    column.validate(full=True)
    left = pa.table({"id": pa.array(range(ROWS), pa.int64()), "c": column})
    right = pa.table({"id": pa.array(range(ROWS), pa.int64()), "c": layout()[0]})
    with pytest.raises(ValueError, match=r'^column "c" is not valid Arrow data: .*; it passed its checks when it '
                                         r'was read, so its memory was changed while the diff ran'):
        varnel.diff_tables(left, rewriting_producer(right, rewrite), key=["id"], threads=threads)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_held_input_spooled_after_all_is_checked_again_first(threads):
    # The left's batch is held, then spooled once the right's rows count: the rewrite comes between.
    column, rewrite = strings()
    left = pa.table({"id": pa.array(range(ROWS), pa.int64()), "c": column})
    right = pa.table({"id": pa.array(range(ROWS), pa.int64()), "c": strings()[0]})
    previous = varnel._set_held_bytes_budget(left.nbytes + ROWS * 48 + 64)
    try:
        with pytest.raises(ValueError, match=r'^column "c" is not valid Arrow data: .*memory was changed'):
            varnel.diff_tables(left, rewriting_producer(right, rewrite), key=["id"], threads=threads)
    finally:
        varnel._set_held_bytes_budget(previous)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_producer_refilling_one_buffer_for_every_batch_is_refused_not_read(threads):
    # Its first batch is held while it writes the second into the same offsets: the first batch's
    # offsets then reach past its own text.
    offsets = np.zeros(ROWS + 1, dtype=np.int32)
    schema = pa.schema({"id": pa.int64(), "c": pa.string()})

    def batches():
        for number, width in enumerate((1, 9)):
            offsets[:] = np.arange(ROWS + 1, dtype=np.int32) * width
            text = pa.py_buffer(b"b" * (ROWS * width))
            column = pa.Array.from_buffers(pa.string(), ROWS, [None, pa.py_buffer(offsets), text])
            yield pa.record_batch([pa.array(range(number * ROWS, (number + 1) * ROWS), pa.int64()), column],
                                  schema=schema)

    with pytest.raises(ValueError, match=r'^column "c" is not valid Arrow data: .*memory was changed'):
        varnel.diff_tables(pa.table({"id": [0], "c": ["b"]}), pa.RecordBatchReader.from_batches(schema, batches()),
                           key=["id"], threads=threads)
