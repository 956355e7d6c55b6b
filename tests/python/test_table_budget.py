"""Inputs kept in memory within the diff's budget and spooled past it give the same diff.

`_set_held_bytes_budget` lowers the budget: with none left every slice is spooled as before, with a
little the first batches are kept in place and the rest spooled. Either way the results are equal,
nothing remains on disk or open, and a failing producer or a full spool disk is reported as
before."""

import gc
import os
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import varnel

ROWS = 150_000


def tables():
    ids = pa.array(range(ROWS), pa.int64())
    text = pa.array([f"v{i % 1_013}" for i in range(ROWS)])
    left = pa.table({"id": ids, "v": text, "n": pa.array(range(ROWS), pa.int64())})
    changed = pa.array([f"w{i}" if i % 50 == 0 else f"v{i % 1_013}" for i in range(ROWS)])
    right = pa.table({"id": ids, "v": changed, "n": pa.array(range(ROWS), pa.int64())}).slice(100)
    # Left in batches of 40,000 rows, right in one batch plus a second, small one.
    left = pa.Table.from_batches(left.to_batches(max_chunksize=40_000))
    right = pa.concat_tables([right.slice(0, 120_000).combine_chunks(), right.slice(120_000).combine_chunks()])
    return left, right


@pytest.fixture
def budget():
    previous = varnel._set_held_bytes_budget(None)
    yield varnel._set_held_bytes_budget
    varnel._set_held_bytes_budget(previous)


@pytest.fixture
def spool_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


def outcome(left, right, threads):
    result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    members = [pa.table(m) for m in (result.rows_added(), result.rows_removed(), result.cells_changed(),
                                     result.duplicate_keys())]
    return result.summary(), result.to_json(), [(m.schema, m.to_pylist()) for m in members]


def test_within_past_and_without_a_budget_the_diff_is_the_same(budget, spool_dir):
    left, right = tables()
    expected = outcome(left, right, 1)
    assert expected[0]["rows_changed"] > 0 and expected[0]["rows_removed"] > 0
    descriptors = len(os.listdir("/proc/self/fd"))
    one_batch = left.to_batches()[0].nbytes
    # The engine's share of the rows: 48 bytes a left row, 32 a right one.
    rows = left.num_rows * 48 + right.num_rows * 32
    # Nothing held; the first left batch held, then spooled after all as later rows count; both
    # inputs held but the right's second batch; all.
    for limit in (0, one_batch + 40_000 * 48 + 1, left.nbytes + right.nbytes + rows - 1, None):
        budget(limit)
        for threads in (1, 2, 8):
            assert outcome(left, right, threads) == expected, (limit, threads)
    gc.collect()
    assert len(os.listdir("/proc/self/fd")) == descriptors
    assert list(spool_dir.iterdir()) == []


class FailingProducer:
    """Two good batches, then the producer's error."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        batches = self.table.to_batches(max_chunksize=40_000)

        def generate():
            yield batches[0]
            yield batches[1]
            raise RuntimeError("the producer broke on its third batch")

        return pa.RecordBatchReader.from_batches(self.table.schema, generate()).__arrow_c_stream__()


@pytest.mark.parametrize("limit", [0, 1_000_000, None])
def test_a_producer_failing_midway_is_reported_as_before(budget, spool_dir, limit):
    left, right = tables()
    budget(limit)
    descriptors = len(os.listdir("/proc/self/fd"))
    with pytest.raises(ValueError, match="the producer broke on its third batch"):
        varnel.diff_tables(left, FailingProducer(right), key=["id"], threads=4)
    gc.collect()
    assert len(os.listdir("/proc/self/fd")) == descriptors
    assert list(spool_dir.iterdir()) == []


def text_column(rows, offsets, data):
    return pa.Array.from_buffers(pa.string(), rows, [None, pa.array(offsets, pa.int32()).buffers()[1],
                                                     pa.py_buffer(data)])


def not_utf8(rows, at):
    # Text that is not UTF-8 passes pyarrow's export and is refused by the diff's own check.
    data = b"a" * at + b"\xff" + b"a" * (rows - at - 1)
    return pa.string(), lambda n: pa.array(["a"] * n), text_column(rows, range(rows + 1), data)


def offsets_back(rows, at):
    offsets = list(range(rows + 1))
    offsets[at] += 2  # row `at` ends before it starts
    return pa.string(), lambda n: pa.array(["a"] * n), text_column(rows, offsets, b"a" * rows)


def index_past_dictionary(rows, at):
    kind = pa.dictionary(pa.int32(), pa.string())
    indices = pa.array([7 if i == at else 0 for i in range(rows)], pa.int32())
    return (kind, lambda n: pa.DictionaryArray.from_arrays(pa.array([0] * n, pa.int32()), ["a"]),
            pa.DictionaryArray.from_arrays(indices, ["a"], safe=False))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("limit", [0, None])
@pytest.mark.parametrize("fault", [not_utf8, offsets_back, index_past_dictionary])
@pytest.mark.parametrize("k, rows, at", [(1, 3, 1), (2, 3, 2), (4, 3, 0), (2, 40_000, 35_000)])
def test_a_producer_is_read_no_further_than_its_first_refused_batch(budget, spool_dir, limit, threads,
                                                                     fault, k, rows, at):
    kind, good, bad = fault(rows, at)
    schema = pa.schema({"id": pa.int64(), "n": pa.int64(), "v": kind})

    def batch(number, values):
        ids = pa.array(range(number * rows, (number + 1) * rows), pa.int64())
        return pa.record_batch([ids, ids, values], schema=schema)

    pulled = []

    def batches():
        for number in range(1, 50):
            pulled.append(number)
            yield batch(number, bad if number == k else good(rows))

    budget(limit)
    with pytest.raises(ValueError, match='^column "v" is not valid Arrow data') as refused:
        varnel.diff_tables(pa.RecordBatchReader.from_batches(schema, batches()), pa.table({"id": [1]}),
                           key=["id"], threads=threads)
    assert pulled == list(range(1, k + 1))
    # The message is the one the refused batch gets on its own.
    with pytest.raises(ValueError) as alone:
        varnel.diff_tables(pa.RecordBatchReader.from_batches(schema, [batch(k, bad)]), pa.table({"id": [1]}),
                           key=["id"], threads=1)
    assert str(refused.value) == str(alone.value)
    gc.collect()
    assert list(spool_dir.iterdir()) == []


def test_a_full_spool_disk_fails_only_what_is_spooled(tmp_path):
    # A file-size limit stands for a full disk: a write past it fails (SIGXFSZ ignored).
    script = textwrap.dedent("""
        import resource, signal, sys
        import pyarrow as pa, varnel
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        left = pa.table({"id": list(range(20_000)), "v": ["x" * 20] * 20_000})
        right = pa.table({"id": list(range(20_000)), "v": ["y" * 20] * 20_000})
        varnel._set_held_bytes_budget(int(sys.argv[1]) if sys.argv[1] != "none" else None)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
        try:
            print(varnel.diff_tables(left, right, key=["id"], threads=1).summary()["rows_changed"])
        except ValueError as error:
            print(str(error))
    """)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    held = subprocess.run([sys.executable, "-c", script, "none"], env=env, capture_output=True, text=True)
    assert held.stdout.strip() == "20000", held.stderr
    spooled = subprocess.run([sys.executable, "-c", script, "0"], env=env, capture_output=True, text=True)
    assert spooled.stdout.startswith(
        f"failed to read table data: could not write table data to a spool file in the temporary "
        f"directory ({tmp_path}, overridable with TMPDIR); it may be out of space: "), spooled.stdout
    assert list(tmp_path.iterdir()) == []


def spool_traces(directory):
    """The descriptors and memory mappings of this process that lead into `directory`."""
    traces = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # the listing's own descriptor, closed by now
            continue
        if target.startswith(str(directory)):
            traces.append(("fd", target))
    with open("/proc/self/maps") as maps:
        traces += [("map", line.strip()) for line in maps if str(directory) in line]
    return traces


@pytest.mark.parametrize("threads", [1, 8])
def test_a_result_outlives_the_spool_files_it_was_read_from(budget, spool_dir, threads):
    # Both inputs spooled whole, so every member is made from batches read back from spool files:
    # the first left slice (65,536 rows) is removed whole, the dictionary columns' dictionaries are
    # shared by every batch read and by the rows filtered from them, and the key is a dictionary
    # too, which duplicate_keys and cells_changed decode.
    rows = 150_000
    ids = pa.array([f"k{i:06}" for i in range(rows)]).dictionary_encode()
    colours = pa.array([["red", "green", "blue"][i % 3] for i in range(rows)]).dictionary_encode()
    tags = pa.array([[i, i + 1] if i % 5 else None for i in range(rows)], pa.list_(pa.int64()))
    left = pa.table({"id": ids, "colour": colours, "tags": tags, "n": pa.array(range(rows), pa.int64())})
    changed = pa.array([i + 1 if i % 97 == 0 else i for i in range(rows)], pa.int64())
    right = pa.table({"id": ids, "colour": colours, "tags": tags, "n": changed}).slice(65_536)
    # A key duplicated on the right, and rows only the right has.
    right = pa.concat_tables([right, right.slice(0, 1), pa.table({
        "id": pa.array([f"new{i}" for i in range(3_000)]).dictionary_encode(),
        "colour": pa.array(["red"] * 3_000).dictionary_encode(),
        "tags": pa.array([[7]] * 3_000, pa.list_(pa.int64())),
        "n": pa.array(range(3_000), pa.int64())})]).unify_dictionaries()

    def members(result):
        return [pa.table(m) for m in (result.rows_added(), result.rows_removed(), result.cells_changed(),
                                      result.duplicate_keys())]

    held = varnel.diff_tables(left, right, key=["id"], threads=threads)
    budget(0)
    result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    gc.collect()
    assert spool_traces(spool_dir) == []
    assert list(spool_dir.iterdir()) == []
    assert result.summary() == held.summary()
    for got, want in zip(members(result), members(held)):
        assert got.schema == want.schema and got.equals(want)
    assert members(result)[1].equals(left.slice(0, 65_536))
    summary = result.summary()
    assert summary["rows_removed"] == 65_536 and summary["rows_added"] == 3_000
    assert summary["duplicate_keys"] == 1 and summary["rows_changed"] > 0


def left_spool_file(directory):
    """The descriptor of the largest spool file in `directory`: the finished left input's."""
    files = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(directory)):
            files.append((os.fstat(int(fd)).st_size, int(fd)))
    return max(files)[1]


def last_batch_start(data):
    """Where the last record batch message of an IPC stream starts."""
    source = pa.BufferReader(data)
    reader = pa.ipc.MessageReader.open_stream(source)
    starts = []
    while True:
        start = source.tell()
        try:
            message = reader.read_next_message()
        except StopIteration:
            break
        if message.type == "record batch":
            starts.append(start)
    return starts[-1]


@pytest.mark.parametrize("cut", ["inside a body", "before the last batch"])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_spool_file_cut_short_under_the_diff_is_a_value_error(budget, spool_dir, cut, threads):
    # Another process can reach the unnamed spool file through /proc and cut it short; the right
    # input's producer does it here, once the left input lies in its spool file. Cut between two
    # messages, the file would read as a shorter table.
    left, right = tables()
    budget(0)

    def batches():
        fd = left_spool_file(spool_dir)
        with open(f"/proc/self/fd/{fd}", "rb") as spooled:
            data = spooled.read()
        size = len(data) // 2 if cut == "inside a body" else last_batch_start(data)
        os.truncate(f"/proc/self/fd/{fd}", size)
        yield from right.to_batches()

    producer = pa.RecordBatchReader.from_batches(right.schema, batches())
    with pytest.raises(ValueError, match=r"^failed to read table data: IOError: the spool file ends at byte \d+"):
        varnel.diff_tables(left, producer, key=["id"], threads=threads)
    gc.collect()
    assert list(spool_dir.iterdir()) == []


def union_column(mode, rows):
    # Buffers of exactly their size: a read past the type ids shows under the sanitizer build.
    type_ids = pa.py_buffer(bytes(i % 2 for i in range(rows)))
    children = [pa.array(range(rows), pa.int64()), pa.array([f"s{i}" for i in range(rows)])]
    union_type = pa.union([pa.field("i", pa.int64()), pa.field("s", pa.string())], mode)
    buffers = [None, type_ids]
    if mode == "dense":
        buffers.append(pa.py_buffer(b"".join((i // 2).to_bytes(4, "little") for i in range(rows))))
    return pa.UnionArray.from_buffers(union_type, rows, buffers, children=children)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("mode", ["sparse", "dense"])
def test_sliced_union_columns_are_spooled_whole(budget, spool_dir, mode, threads):
    rows = 3_000
    union = union_column(mode, rows)
    table = pa.table({"id": range(rows), "u": union, "s": pa.StructArray.from_arrays([union], names=["u"])})
    left, right = table.slice(23), table.slice(0, 2_000)
    budget(0)
    result = varnel.diff_tables(left, right, key=["id"], threads=threads)
    assert pa.table(result.rows_added()) == right.slice(0, 23)
    assert pa.table(result.rows_removed()) == left.slice(2_000 - 23)
    assert result.summary()["rows_changed"] == 0


# A dense union cut into slices holding run-end encoded values of a Python-defined extension type:
# spooled, the slices are written whole (as above), through the storage types, and the answer is
# the held one. Run in a child interpreter: a spool writer that failed on this column once formatted
# its error with the extension type's text, which needs the lock the diff's worker holds.
SLICED_UNION_OF_EXTENSION_RUNS = textwrap.dedent("""
    import sys
    import pyarrow as pa
    import varnel

    class Counted(pa.ExtensionType):
        def __init__(self):
            super().__init__(pa.int64(), "varnel_test.counted")

        def __arrow_ext_serialize__(self):
            return b""

        @classmethod
        def __arrow_ext_deserialize__(cls, storage_type, serialized):
            return cls()

    pa.register_extension_type(Counted())
    rows, threads = 3_000, int(sys.argv[1])
    values = pa.ExtensionArray.from_storage(Counted(), pa.array([i // 3 for i in range(rows)], pa.int64()))
    runs = pa.RunEndEncodedArray.from_arrays(pa.array(range(1, rows + 1), pa.int32()), values)
    union = pa.UnionArray.from_dense(pa.array([i % 2 for i in range(rows)], pa.int8()),
                                     pa.array([i // 2 for i in range(rows)], pa.int32()),
                                     [runs, pa.array([f"s{i}" for i in range(rows)])], ["r", "s"])
    table = pa.table({"id": pa.array(range(rows), pa.int64()), "u": union})
    table.validate(full=True)
    left, right = table.slice(23), table.slice(0, 2_000)

    def outcome():
        result = varnel.diff_tables(left, right, key=["id"], threads=threads)
        members = [pa.table(m) for m in (result.rows_added(), result.rows_removed())]
        for member in members:
            member.validate(full=True)
        return result.summary(), result.to_json(), members

    held = outcome()
    varnel._set_held_bytes_budget(0)
    spooled = outcome()
    assert spooled[:2] == held[:2], (spooled[:2], held[:2])
    assert all(s.equals(h) and s.schema == h.schema for s, h in zip(spooled[2], held[2]))
    added, removed = spooled[2]
    assert added.equals(right.slice(0, 23)) and removed.equals(left.slice(2_000 - 23))
    assert spooled[0]["rows_changed"] == 0
    print("same")
""")


@pytest.mark.parametrize("threads", [1, 8])
def test_a_sliced_union_of_extension_runs_is_spooled_as_it_is_held(spool_dir, threads):
    env = dict(os.environ, TMPDIR=str(spool_dir))
    child = subprocess.run([sys.executable, "-c", SLICED_UNION_OF_EXTENSION_RUNS, str(threads)], env=env,
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout.strip()) == (0, "same"), child.stderr
    assert list(spool_dir.iterdir()) == []
