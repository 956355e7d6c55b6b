"""What a table diff leaves behind: spool files, descriptors, references; and diffs from many threads."""

import gc
import os
import sys
import threading

import pyarrow as pa
import pytest

import varnel

OLD = pa.table({"id": [1, 2, 3], "v": ["a", "b", "c"]})
NEW = pa.table({"id": [2, 3, 4], "v": ["b", "C", "d"]})


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


class Producer:
    """Hands out a pyarrow reader whose batches come from `batches`, or runs `before` first."""

    def __init__(self, batches=None, before=None, schema=OLD.schema):
        self.batches = batches
        self.before = before
        self.schema = schema

    def __arrow_c_stream__(self, requested_schema=None):
        if self.before is not None:
            self.before()
        return pa.RecordBatchReader.from_batches(self.schema, self.batches()).__arrow_c_stream__()


def failing_batches():
    yield OLD.to_batches()[0]
    yield OLD.to_batches()[0]
    raise RuntimeError("broke after two batches")


def interrupting():
    raise KeyboardInterrupt


def spooled_left_then(check):
    """A right input that runs `check` once the left input sits in its spool file."""
    return Producer(lambda: iter(NEW.to_batches()), before=check, schema=NEW.schema)


def nullable_struct():
    return pa.array([{"id": 1, "v": "a"}, None], pa.struct([("id", pa.int64()), ("v", pa.string())]))


@pytest.fixture
def spool_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


@pytest.mark.parametrize(
    "left, right, key, error",
    [
        (OLD, NEW, ["id"], None),
        (Producer(failing_batches), NEW, ["id"], ValueError),
        (OLD, Producer(failing_batches), ["id"], ValueError),
        (OLD, NEW, ["missing"], ValueError),
        (OLD, nullable_struct(), ["id"], ValueError),
        (OLD, 5, ["id"], TypeError),
        (OLD, spooled_left_then(interrupting), ["id"], KeyboardInterrupt),
        (Producer(lambda: iter(OLD.to_batches()), before=interrupting), NEW, ["id"], KeyboardInterrupt),
    ],
)
def test_nothing_remains_after_success_or_any_error(spool_dir, left, right, key, error):
    before = open_descriptors()
    if error is None:
        varnel.diff_tables(left, right, key=key).to_json()
    else:
        with pytest.raises(error):
            varnel.diff_tables(left, right, key=key)
    gc.collect()
    assert open_descriptors() == before
    assert list(spool_dir.iterdir()) == []


def test_spool_files_are_open_but_nameless_while_the_diff_runs(spool_dir):
    seen = []

    def look():
        seen.append((open_descriptors(), list(spool_dir.iterdir())))

    before = open_descriptors()
    varnel.diff_tables(OLD, spooled_left_then(look), key=["id"])
    (during, names), = seen
    assert during > before
    assert names == []
    assert open_descriptors() == before


def test_an_unusable_temporary_directory_is_a_value_error(tmp_path, monkeypatch):
    missing = tmp_path / "missing"
    monkeypatch.setenv("TMPDIR", str(missing))
    with pytest.raises(ValueError) as caught:
        varnel.diff_tables(OLD, NEW, key=["id"])
    assert str(caught.value).startswith(
        f"failed to read table data: could not create a spool file in the temporary directory "
        f"({missing}, overridable with "
        "TMPDIR); it may be out of space: "
    )


def test_a_keyboard_interrupt_from_the_key_stops_the_call():
    class Interrupting(list):
        def __iter__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        varnel.diff_tables(OLD, NEW, key=Interrupting(["id"]))


def test_eight_threads_at_once_get_the_sequential_results():
    tables = [
        pa.table({"id": list(range(i, 300 + i)), "v": [f"v{(j * (i + 1)) % 7}" for j in range(300)]})
        for i in range(8)
    ]
    pairs = [(tables[i], tables[(i + 1) % 8]) for i in range(8)]
    expected = [varnel.diff_tables(left, right, key=["id"]).to_json() for left, right in pairs]
    results = [None] * 8
    errors = []
    start = threading.Barrier(8)

    def run(i):
        try:
            start.wait()
            for _ in range(5):
                results[i] = varnel.diff_tables(*pairs[i], key=["id"]).to_json()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert results == expected


def test_inputs_keep_their_reference_counts():
    producer = Producer(lambda: iter(OLD.to_batches()))
    key = ["id"]
    counts = [sys.getrefcount(x) for x in (OLD, NEW, producer, key)]
    for _ in range(1000):
        varnel.diff_tables(OLD, NEW, key=key)
        varnel.diff_tables(producer, NEW, key=key)
    with pytest.raises(ValueError):
        varnel.diff_tables(OLD, NEW, key=["missing"])
    gc.collect()
    assert [sys.getrefcount(x) for x in (OLD, NEW, producer, key)] == counts


def blocks_left_per_call(call, calls=1000):
    """The interpreter's memory blocks still allocated after `call` ran, per call."""
    for _ in range(50):
        call()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(calls):
        call()
    gc.collect()
    return (sys.getallocatedblocks() - before) / calls


def test_a_failing_producer_leaves_nothing_but_what_its_own_readers_see_left():
    # pyarrow's C stream over a generator that raises formats the traceback into the stream's error
    # text on every failure, and leaves two of its lines alive whoever reads the stream: pyarrow's
    # own import of the capsule leaves them too. The diff adds nothing of its own.
    def through_the_diff():
        with pytest.raises(ValueError, match="broke after two batches"):
            varnel.diff_tables(Producer(failing_batches), NEW, key=["id"])

    def through_pyarrow():
        stream = Producer(failing_batches).__arrow_c_stream__()
        with pytest.raises(pa.ArrowException, match="broke after two batches"):
            pa.RecordBatchReader._import_from_c_capsule(stream).read_all()

    assert blocks_left_per_call(through_the_diff) < blocks_left_per_call(through_pyarrow) + 0.2


def test_an_empty_temporary_directory_is_the_working_directory(tmp_path, monkeypatch):
    # No unnamed file can be made in "": the fallback joins it to the working directory and
    # removes the file's name at once, so the spool files are open there but nothing remains.
    monkeypatch.setenv("TMPDIR", "")
    monkeypatch.chdir(tmp_path)
    spooled = []

    def deleted_files():
        targets = (os.readlink(f"/proc/self/fd/{fd}") if os.path.exists(f"/proc/self/fd/{fd}") else ""
                   for fd in os.listdir("/proc/self/fd"))
        return {target for target in targets if target.endswith("(deleted)")}

    before = deleted_files()

    def look():
        names = list(tmp_path.iterdir())
        spooled.extend((target, names) for target in deleted_files() - before)

    varnel.diff_tables(OLD, spooled_left_then(look), key=["id"])
    assert spooled and all(target.startswith(f"{tmp_path}/") and names == [] for target, names in spooled), spooled
    assert list(tmp_path.iterdir()) == []

    # A working directory that is gone fails the fallback too; the message shows the empty text.
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(ValueError) as caught:
        varnel.diff_tables(OLD, NEW, key=["id"])
    assert str(caught.value) == (
        "failed to read table data: could not create a spool file in the temporary directory (, overridable with "
        "TMPDIR); it may be out of space: No such file or directory (errno 2)")
