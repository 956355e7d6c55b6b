"""What a table diff keeps of its inputs once it returns: nothing.

Every release callback of a producer (the stream's and each array's) runs during the call, on the
diff worker, which holds the interpreter; no member of the result shares memory with an input, so
the caller's buffers are freed when the caller drops them, and what the caller writes into them
afterwards does not change the result."""

import array
import ctypes
import gc
import threading

import pyarrow as pa
import pytest

import varnel
from c_data_structs import RELEASE_ARRAY, CArray, CStream, capsule_struct

GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
        return comm.read().strip()


class ReleaseLog:
    """Producers whose release callbacks note the thread they run on, then hand over to pyarrow's:
    a stream's own and that of every array it hands out, or the one array of the single-batch
    form."""

    def __init__(self):
        self.threads = []
        self._callbacks = []

    def _keep(self, callback):
        self._callbacks.append(callback)
        return ctypes.cast(callback, ctypes.c_void_p).value

    def _recording(self, release, struct):
        def record(pointer):
            self.threads.append(thread_name())
            struct.from_address(pointer).release = release
            RELEASE_ARRAY(release)(pointer)

        return self._keep(RELEASE_ARRAY(record))

    def stream(self, table):
        log = self

        class Stream:
            def __arrow_c_stream__(self, requested_schema=None):
                capsule = table.__arrow_c_stream__()
                stream = capsule_struct(capsule, b"arrow_array_stream", CStream)
                get_next = GET_NEXT(stream.get_next)

                def next_array(pointer, out):
                    code = get_next(pointer, out)
                    array = CArray.from_address(out)
                    if code == 0 and array.release:
                        array.release = log._recording(array.release, CArray)
                    return code

                stream.get_next = log._keep(GET_NEXT(next_array))
                stream.release = log._recording(stream.release, CStream)
                return capsule

        return Stream()

    def single(self, batch):
        log = self

        class Single:
            def __arrow_c_array__(self, requested_schema=None):
                schema, array = batch.__arrow_c_array__()
                root = capsule_struct(array, b"arrow_array", CArray)
                root.release = log._recording(root.release, CArray)
                return schema, array

        return Single()


def shifted_tables(rows):
    """Left and right of `rows` ids, the right shifted by one (the first left row removed, a last
    right row added), with a dictionary column whose dictionary a member taking rows would share;
    on the right, one value changed and one key repeated, so that every member has a row."""
    codes = [0] * rows
    codes[rows // 2] = 1

    def table(ids, codes):
        dictionary = pa.DictionaryArray.from_arrays(pa.array(codes, pa.int32()), ["k", "x"])
        return pa.table({"id": pa.array(ids, pa.int64()), "d": dictionary})

    left = table(range(rows), [0] * rows)
    right = table([*range(1, rows + 1), 7], [*codes, 0])
    return left, right


@pytest.fixture
def budget():
    previous = varnel._set_held_bytes_budget(None)
    yield varnel._set_held_bytes_budget
    varnel._set_held_bytes_budget(previous)


@pytest.mark.parametrize("form", ["stream", "single batch"])
@pytest.mark.parametrize("held", [True, False])
@pytest.mark.parametrize("threads", [1, 8])
def test_every_producer_release_runs_on_the_worker_before_the_call_returns(budget, form, held, threads):
    left, right = shifted_tables(200_000)
    log = ReleaseLog()
    if form == "stream":
        inputs = [log.stream(pa.Table.from_batches(t.to_batches(max_chunksize=50_000))) for t in (left, right)]
        releases = 5 + 6  # the arrays of each stream, then the stream
    else:
        inputs = [log.single(t.combine_chunks().to_batches()[0]) for t in (left, right)]
        releases = 2
    budget(None if held else 0)
    result = varnel.diff_tables(*inputs, key=["id"], threads=threads)
    assert log.threads == ["varnel-diff"] * releases
    summary = result.summary()
    assert (summary["rows_added"], summary["rows_removed"], summary["rows_changed"]) == (1, 1, 1)
    members = [getattr(result, m)() for m in ("rows_added", "rows_removed", "cells_changed", "duplicate_keys")]
    del result
    gc.collect()
    assert [pa.table(m).num_rows for m in members] == [1, 1, 1, 1]
    assert len(log.threads) == releases


@pytest.mark.parametrize("member", ["rows_added", "rows_removed", "cells_changed", "duplicate_keys"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_one_row_member_keeps_none_of_the_inputs_memory(budget, member, threads):
    gc.collect()
    before = pa.total_allocated_bytes()
    left, right = shifted_tables(1_000_000)
    left, right = left.combine_chunks(), right.combine_chunks()
    assert pa.total_allocated_bytes() - before > 20 << 20
    kept = getattr(varnel.diff_tables(left, right, key=["id"], threads=threads), member)()
    del left, right
    gc.collect()
    assert pa.table(kept).num_rows == 1
    assert pa.total_allocated_bytes() - before < 1 << 20


@pytest.mark.parametrize("threads", [1, 8])
def test_writing_into_the_inputs_after_the_call_changes_no_member(budget, threads):
    # The caller's own memory, taken in place; the removed and the added rows are whole batches.
    rows = 100_000

    def table(start):
        memory = bytearray(array.array("q", range(start, start + rows)).tobytes())
        ids = pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(memory)])
        return memory, pa.Table.from_batches(pa.table({"id": ids, "v": ids}).to_batches(max_chunksize=rows // 2))

    (left_memory, left), (right_memory, right) = table(0), table(rows // 2)
    result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    expected = [pa.table(m).to_pydict() for m in (result.rows_removed(), result.rows_added())]
    left_memory[:] = b"\xff" * len(left_memory)
    right_memory[:] = b"\xff" * len(right_memory)
    assert [pa.table(m).to_pydict() for m in (result.rows_removed(), result.rows_added())] == expected
    assert expected[0]["id"] == list(range(rows // 2))


def extension_over_dictionary_tables(rows):
    """Left and right of `rows` ids, the right shifted by one, with an extension column over a
    dictionary of views whose long values lie in the caller's own memory (returned too)."""
    storage = pa.dictionary(pa.int64(), pa.string_view())
    extension = pa.opaque(storage, "tag", "varnel.tests")
    values = pa.array(["a value longer than a view holds inline", "another value held out of line"],
                      pa.string_view())
    views, data = bytearray(values.buffers()[1]), bytearray(values.buffers()[2])
    dictionary = pa.Array.from_buffers(pa.string_view(), len(values),
                                       [None, pa.py_buffer(views), pa.py_buffer(data)])

    def table(ids):
        indices = pa.array([i % 2 for i in ids], pa.int64())
        column = pa.ExtensionArray.from_storage(extension, pa.DictionaryArray.from_arrays(indices, dictionary))
        return pa.table({"id": pa.array(ids, pa.int64()), "d": column})

    return data, table(range(rows)), table(range(1, rows + 1))


@pytest.mark.parametrize("held", [True, False])
@pytest.mark.parametrize("threads", [1, 8])
def test_an_extension_over_a_dictionary_shares_nothing_with_the_inputs(budget, held, threads):
    data, left, right = extension_over_dictionary_tables(1_000)
    log = ReleaseLog()
    budget(None if held else 0)
    result = varnel.diff_tables(log.stream(left), log.stream(right), key=["id"], threads=threads)
    # One array and the stream of each side, all released before the call returned.
    assert log.threads == ["varnel-diff"] * 4
    members = [pa.table(getattr(result, m)()) for m in ("rows_removed", "rows_added")]
    expected = [m.to_pylist() for m in members]
    assert expected == [[{"id": 0, "d": "a value longer than a view holds inline"}],
                        [{"id": 1_000, "d": "a value longer than a view holds inline"}]]
    data[:] = b"z" * len(data)
    assert [m.to_pylist() for m in members] == expected
    assert [pa.table(getattr(result, m)()).to_pylist() for m in ("rows_removed", "rows_added")] == expected
