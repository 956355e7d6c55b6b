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
    # Nothing held; the first left batch held; both inputs held but the right's second batch; all.
    for limit in (0, one_batch + 1, left.nbytes + right.nbytes - 1, None):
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
