"""What the README and the docstrings tell a user holds: their examples run and give what they
show, the names they mention exist, and the limits the README states are the module's."""

import builtins
import datetime
import decimal
import importlib
import re
import signal
import threading
import time
import uuid

import numpy
import pyarrow as pa
import pytest

import varnel
from support import docstring_examples, documented_objects, readme_examples, run_example


def test_the_readme_examples_give_what_they_show():
    namespace = {}
    checked = [expression for block in readme_examples() for expression in run_example(block, namespace)]
    # Guards the example reader itself: the quick start shows the value of these calls.
    assert "diff.to_dict()" in checked
    assert "tables.summary()" in checked


@pytest.mark.parametrize("name, code", list(docstring_examples()), ids=lambda value: value if "\n" not in value else "")
def test_the_docstring_examples_run(name, code, capsys):
    run_example(code, {})


def test_the_docstrings_of_the_entry_points_carry_examples():
    assert {name for name, _ in docstring_examples()} >= {"Varnel", "diff_tables"}


def _prose(doc):
    """The docstring without its text signature and its example blocks."""
    doc = doc.split("--\n\n", 1)[1] if "\n--\n\n" in doc else doc
    return re.sub(r"Example::\n\n(?:(?: {4}.*)?\n)+", "", doc + "\n")


def _known_names():
    names = set(dir(builtins)) | set(dir(varnel))
    for owner in (varnel.Varnel, varnel.TableDiff, varnel.ArrowTable, pa.Table, datetime.datetime):
        names |= set(dir(owner))
    return names


def _resolves(dotted, known):
    head, *rest = dotted.split(".")
    if head in ("varnel", "pyarrow", "polars", "duckdb", "datetime"):
        obj = importlib.import_module(head)
        for part in rest:
            if not hasattr(obj, part):
                return False
            obj = getattr(obj, part)
        return True
    # A method called on a value of the text (t.to_pyarrow()): the method must exist somewhere.
    return all(part in known for part in (rest or [head]))


@pytest.mark.parametrize("name, doc", list(documented_objects()), ids=lambda value: value if "\n" not in value else "")
def test_the_names_a_docstring_mentions_exist(name, doc):
    prose = _prose(doc)
    known = _known_names()
    # Link markup of other documentation tools shows raw in help(). TableDiff's opening words are
    # a fixed text that callers match on, so they stay as they are.
    prose = prose.replace("The result of [`diff_tables`]:", "The result of diff_tables:")
    assert not re.search(r"\[`[^`\]]+`\]", prose)
    for constant in re.findall(r"\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b", prose):
        assert hasattr(varnel, constant), f"{name} names {constant}, which varnel does not have"
    for called in re.findall(r"\b([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)\(", prose):
        assert _resolves(called, known), f"{name} mentions {called}(...), which does not exist"


# --- The README's "What it does not do" --------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: bytes([1, 2]), id="bytes"),
        pytest.param(lambda: decimal.Decimal("1.5"), id="Decimal"),
        pytest.param(lambda: uuid.UUID(int=5), id="UUID"),
        pytest.param(lambda: numpy.int64(1), id="numpy-int64"),
        pytest.param(lambda: numpy.array([1, 2]), id="numpy-array"),
    ],
)
def test_values_of_other_types_are_compared_by_identity_alone(make):
    with pytest.raises(TypeError, match="^unsupported type for diffing: "):
        varnel.Varnel(make(), None)
    same = make()
    assert varnel.Varnel({"a": same}, {"a": same}).to_dict() == {}
    # Two equal objects that are not one object cannot be told apart from two different ones.
    with pytest.raises(TypeError, match=r"^cannot report the \w+ at root\['a'\]: "):
        varnel.Varnel({"a": make()}, {"a": make()})


def test_numpy_float64_is_a_float():
    assert varnel.Varnel([numpy.float64(1.5)], [2.5]).to_dict() == {
        "values_changed": {"root[0]": {"new_value": 2.5, "old_value": 1.5}}
    }


def test_a_naive_datetime_compares_as_utc_with_an_aware_one():
    naive = datetime.datetime(2020, 1, 1, 12)
    aware = datetime.datetime(2020, 1, 1, 12, tzinfo=datetime.timezone.utc)
    assert naive != aware
    assert varnel.Varnel(naive, aware).to_dict() == {}
    assert varnel.Varnel(naive.time(), aware.timetz()).to_dict() != {}


@pytest.mark.parametrize("max_depth", [None, 20000])
def test_diff_json_refuses_128_levels_whatever_max_depth(max_depth):
    deep = "[" * 127 + "]" * 127
    assert varnel.diff_json(deep, deep, max_depth=max_depth) == "{}"
    deeper = "[" * 128 + "]" * 128
    with pytest.raises(ValueError, match="^failed to parse argument"):
        varnel.diff_json(deeper, deeper, max_depth=max_depth)


def test_key_columns_must_have_one_type_on_both_sides():
    left = pa.table({"id": pa.array([1], pa.int32()), "v": [1]})
    right = pa.table({"id": pa.array([1], pa.int64()), "v": [1]})
    with pytest.raises(ValueError, match='key column "id" has a different type on each side'):
        varnel.diff_tables(left, right, key=["id"])
    assert varnel.diff_tables(left.cast(right.schema), right, key=["id"]).summary()["cells_changed"] == 0


def _union(value):
    return pa.UnionArray.from_sparse(pa.array([0], pa.int8()), [pa.array([value]), pa.array(["s"])])


@pytest.mark.parametrize(
    "old, new",
    [
        pytest.param(pa.array([[1]]), pa.array([[9]]), id="list"),
        pytest.param(pa.array([[1]], pa.large_list(pa.int64())), pa.array([[9]], pa.large_list(pa.int64())), id="large-list"),
        pytest.param(pa.array([[1]], pa.list_(pa.int64(), 1)), pa.array([[9]], pa.list_(pa.int64(), 1)), id="fixed-size-list"),
        pytest.param(pa.array([{"x": 1}]), pa.array([{"x": 9}]), id="struct"),
        pytest.param(
            pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int64())),
            pa.array([[("k", 9)]], pa.map_(pa.string(), pa.int64())),
            id="map",
        ),
        pytest.param(_union(1), _union(9), id="union"),
    ],
)
def test_nested_non_key_columns_are_not_compared(old, new):
    result = varnel.diff_tables(pa.table({"id": [1], "n": old}), pa.table({"id": [1], "n": new}), key=["id"])
    assert set(result.summary().values()) == {0}


def test_a_nested_columns_type_change_still_shows_in_the_schema():
    result = varnel.diff_tables(
        pa.table({"id": [1], "n": [[1]]}), pa.table({"id": [1], "n": [["1"]]}), key=["id"]
    )
    assert [change["change"] for change in result.schema] == ["type_changed"]
    assert result.summary()["cells_changed"] == 0


def test_rows_with_a_duplicate_key_are_set_aside_and_counted():
    left = pa.table({"id": [1, 1, 2, 4, 4], "v": [1, 2, 3, 5, 5]})
    right = pa.table({"id": [1, 3, 3, 4], "v": [9, 3, 4, 6]})
    result = varnel.diff_tables(left, right, key=["id"])
    assert sorted(pa.table(result.duplicate_keys()).to_pylist(), key=lambda row: row["id"]) == [
        {"id": 1, "left_count": 2, "right_count": 1},
        {"id": 3, "left_count": 0, "right_count": 2},
        {"id": 4, "left_count": 2, "right_count": 1},
    ]
    assert result.summary()["duplicate_keys"] == 3
    # Only the key seen once on one side is diffed.
    assert pa.table(result.rows_removed()).to_pylist() == [{"id": 2, "v": 3}]
    assert len(result.rows_added()) == len(result.cells_changed()) == 0


def test_a_null_key_is_matched_like_any_other_and_counted():
    left = pa.table({"id": [1, None], "v": [1, 2]})
    right = pa.table({"id": [None, 1], "v": [5, 1]})
    result = varnel.diff_tables(left, right, key=["id"])
    assert pa.table(result.cells_changed()).to_pylist() == [
        {"id": None, "column": "v", "old_value": "2", "new_value": "5", "change": "value_changed"}
    ]
    assert result.summary()["null_keys"] == 1
    assert result.summary()["rows_added"] == result.summary()["rows_removed"] == 0


def test_a_table_diff_holds_the_interpreter_lock_until_it_returns():
    rows = 100_000
    left = pa.table({"id": range(rows), **{f"c{i}": range(rows) for i in range(4)}})
    right = pa.table({"id": range(rows), **{f"c{i}": range(1, rows + 1) for i in range(4)}})
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    handled = []
    previous = signal.signal(signal.SIGALRM, lambda *_: handled.append(time.monotonic()))
    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.01)
        # The kernel raises the signal 20 ms into the diff, whatever the interpreter does.
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        start = time.monotonic()
        varnel.diff_tables(left, right, key=["id"], threads=2)
        end = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop.set()
        ticker.join()
        signal.signal(signal.SIGALRM, previous)
    # Neither the handler nor the other thread ran Python code while the worker held the lock:
    # the handler runs once the call has returned, and the other thread stands still for the
    # run (it may tick while the call hands the lock to its worker and back). Were the lock let
    # go, both would run within milliseconds.
    assert handled and handled[0] > (start + end) / 2
    longest_pause = max(later - earlier for earlier, later in zip(ticks, ticks[1:]))
    assert longest_pause > (end - start) / 2
