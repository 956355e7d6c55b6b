"""diff_tables: argument rules, the TableDiff result and the errors of the table engine."""

import json
import threading

import pyarrow as pa
import pytest

import varnel

OLD = pa.table(
    {"id": [1, 2, 3], "name": ["a", "b", "c"], "score": [10, 20, 30]},
    metadata={"source": "old"},
)
NEW = pa.table({"id": [2, 3, 4], "name": ["b", "C", "d"], "score": [20, 30, 40], "extra": [1.5, 2.5, 3.5]})

SINGLE_STRING = 'key must be a list of column names, e.g. key=["id"], not a single string'


def diff(left=OLD, right=NEW, **options):
    options.setdefault("key", ["id"])
    return varnel.diff_tables(left, right, **options)


class LyingLength(list):
    def __len__(self):
        return 10**18


class BrokenLength(list):
    def __len__(self):
        raise RuntimeError("no length")


class FailingIteration:
    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise LookupError("iteration broke")


@pytest.mark.parametrize(
    "options, error, message, note",
    [
        ({"threads": 0}, ValueError, "threads must be a positive integer (or None for the default), got 0", None),
        ({"threads": -3}, ValueError, "threads must be a positive integer (or None for the default), got -3", None),
        ({"threads": 1025}, ValueError, "threads must not exceed 1024, got 1025", None),
        ({"threads": "4"}, TypeError, None, "threads"),
        ({"threads": 2.5}, TypeError, None, "threads"),
        ({"threads": 2**70}, OverflowError, None, "threads"),
        ({"key": "id"}, TypeError, SINGLE_STRING, None),
        ({"key": "id", "threads": 0}, TypeError, SINGLE_STRING, None),
        ({"key": "id", "threads": "x"}, TypeError, None, "threads"),
        ({"key": {"id"}}, TypeError, "'set' object is not an instance of 'Sequence'", None),
        ({"key": {"id": 1}}, TypeError, "'dict' object is not an instance of 'Sequence'", None),
        ({"key": None}, TypeError, "'None' is not an instance of 'Sequence'", None),
        ({"key": [1]}, TypeError, "'int' object is not an instance of 'str'", None),
        ({"key": ["id", None]}, TypeError, "'None' is not an instance of 'str'", None),
        # The length is only a capacity hint: a huge or lying one sizes nothing.
        ({"key": range(10**17)}, TypeError, "'int' object is not an instance of 'str'", None),
        ({"key": LyingLength([5])}, TypeError, "'int' object is not an instance of 'str'", None),
        ({"key": ["id", "\ud800"]}, UnicodeEncodeError, None, None),
        ({"key": FailingIteration()}, LookupError, "iteration broke", None),
    ],
)
def test_bad_arguments(options, error, message, note):
    with pytest.raises(error) as caught:
        diff(**options)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


@pytest.mark.parametrize(
    "call",
    [
        lambda: varnel.diff_tables(OLD, NEW),
        lambda: varnel.diff_tables(OLD, key=["id"]),
        lambda: varnel.diff_tables(OLD, NEW, ["id"]),
        lambda: varnel.diff_tables(OLD, NEW, key=["id"], thread=2),
    ],
)
def test_binding_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "options",
    [
        {"threads": 1024},
        {"threads": True},
        {"threads": None},
        {"key": ("id",)},
        {"key": LyingLength(["id"])},
        {"key": BrokenLength(["id"])},
    ],
)
def test_accepted_arguments(options):
    assert diff(**options).summary()["rows_added"] == 1


def test_arguments_are_checked_before_any_input_is_touched():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("touched")

    with pytest.raises(TypeError, match="single string"):
        varnel.diff_tables(Untouchable(), Untouchable(), key="id")


def test_inputs_without_the_interface_name_the_left_one_first():
    with pytest.raises(TypeError) as caught:
        varnel.diff_tables(5, "x", key=["id"])
    assert str(caught.value) == (
        "diff_tables input of type 'int' does not implement the Arrow PyCapsule interface; it must "
        "provide __arrow_c_stream__ (a pyarrow Table or RecordBatchReader, a polars DataFrame, a "
        "DuckDB relation) or __arrow_c_array__ (a pyarrow RecordBatch or StructArray)"
    )
    with pytest.raises(TypeError, match="of type 'str'"):
        varnel.diff_tables(OLD, "x", key=["id"])


@pytest.mark.parametrize(
    "key, message",
    [
        ([], "the key column set is empty; a table diff requires at least one key column"),
        (["nope"], 'key column "nope" is missing from the left table\'s schema'),
        (["extra"], 'key column "extra" is missing from the left table\'s schema'),
    ],
)
def test_engine_errors_are_value_errors_with_the_engine_message(key, message):
    with pytest.raises(ValueError) as caught:
        diff(key=key)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)


def test_key_type_mismatch_and_duplicate_columns():
    left = pa.table({"id": [1], "v": [1]})
    with pytest.raises(ValueError, match='key column "id" has a different type on each side'):
        diff(left, pa.table({"id": ["1"], "v": [1]}))
    twice = pa.Table.from_arrays([pa.array([1]), pa.array([2])], names=["id", "id"])
    with pytest.raises(ValueError, match='the right table has more than one column named "id"'):
        diff(left, twice)


def nested_list(levels):
    t = pa.int64()
    for _ in range(levels):
        t = pa.list_(t)
    value = 7
    for _ in range(levels):
        value = [value]
    return t, value


def test_columns_nested_128_deep_are_diffed_and_129_deep_refused():
    t, value = nested_list(128)
    left = pa.table({"id": [1, 2], "deep": pa.array([value, value], type=t)})
    right = pa.table({"id": [2, 3], "deep": pa.array([value, value], type=t)})
    result = diff(left, right)
    assert result.summary()["rows_added"] == 1
    added = result.rows_added()
    assert len(added) == 1 and repr(added) == "ArrowTable(1 rows x 2 columns)"

    t, value = nested_list(129)
    deep = pa.table({"id": [1], "deep": pa.array([value], type=t)})
    for left, right in ((deep, OLD), (OLD, deep)):
        with pytest.raises(varnel.MaxDepthError) as caught:
            diff(left, right)
        assert isinstance(caught.value, ValueError)
        assert caught.value.args == (
            'column "deep" has an Arrow type nested deeper than the maximum of 128; diffing it '
            "could overflow the native stack, so it is refused",
        )


def test_too_deep_columns_are_refused_in_the_engines_order_of_checks():
    t, value = nested_list(129)
    deep = pa.table({"id": [1], "deep": pa.array([value], type=t)})
    # An empty key list is the first thing the diff refuses, whatever the schemas hold.
    with pytest.raises(ValueError) as caught:
        varnel.diff_tables(deep, deep, key=[])
    assert type(caught.value) is ValueError
    assert caught.value.args == (
        "the key column set is empty; a table diff requires at least one key column",
    )
    # The left side's columns are checked before the right side's.
    left = deep.rename_columns(["id", "left_deep"])
    right = deep.rename_columns(["id", "right_deep"])
    with pytest.raises(varnel.MaxDepthError, match='column "left_deep"'):
        varnel.diff_tables(left, right, key=["id"])
    # A column too deep to import at all is refused while the input is read.
    t, value = nested_list(300)
    deeper = pa.table({"id": [1], "deepest": pa.array([value], type=t)})
    with pytest.raises(varnel.MaxDepthError, match='column "deepest"'):
        varnel.diff_tables(OLD, deeper, key=["id"])


def uuids(*tails):
    return pa.ExtensionArray.from_storage(pa.uuid(), pa.array([t.encode() * 16 for t in tails], pa.binary(16)))


def jsons(*texts):
    return pa.ExtensionArray.from_storage(pa.json_(), pa.array(texts))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda values: pa.StructArray.from_arrays([values], names=["e"]), id="struct"),
        pytest.param(lambda values: pa.ListArray.from_arrays(list(range(len(values) + 1)), values), id="list"),
        pytest.param(lambda values: pa.MapArray.from_arrays(list(range(len(values) + 1)), pa.array(["k"] * len(values)),
                                                            values), id="map"),
        pytest.param(lambda values: pa.FixedSizeListArray.from_arrays(values, 1), id="fixed-size-list"),
    ],
)
@pytest.mark.parametrize("values", [uuids, jsons], ids=["uuid", "json"])
def test_nested_columns_holding_an_extension_type_are_diffed(make, values, threads):
    left = pa.table({"k": [1, 2], "c": make(values("a", "b"))})
    right = pa.table({"k": [2, 3], "c": make(values("b", "c"))})
    same = varnel.diff_tables(left, left, key=["k"], threads=threads)
    assert same.summary() == varnel.diff_tables(left.drop(["c"]), left.drop(["c"]), key=["k"]).summary()
    assert pa.table(same.rows_added()).schema == left.schema
    changed = varnel.diff_tables(left, right, key=["k"], threads=threads)
    assert pa.table(changed.rows_added()) == right.slice(1)
    assert pa.table(changed.rows_removed()) == left.slice(0, 1)
    assert json.loads(changed.to_json())["summary"]["rows_added"] == 1


def test_summary_repr_and_schema():
    result = diff()
    assert list(result.summary().items()) == [
        ("columns_added", 1),
        ("columns_removed", 0),
        ("columns_type_changed", 0),
        ("rows_added", 1),
        ("rows_removed", 1),
        ("rows_changed", 1),
        ("duplicate_keys", 0),
        ("null_keys", 0),
        ("cells_changed", 1),
    ]
    assert repr(result) == (
        "TableDiff(columns_added=1, columns_removed=0, columns_type_changed=0, rows_added=1, "
        "rows_removed=1, rows_changed=1, duplicate_keys=0)"
    )
    assert result.schema == [
        {
            "column": "extra",
            "change": "added",
            "left_type": None,
            "right_type": "Float64",
            "left_nullable": None,
            "right_nullable": True,
        }
    ]
    assert result.schema is not result.schema
    # A TableDiff has no length: it is true even when nothing differs.
    same = diff(OLD, OLD)
    assert bool(same) and repr(same) == (
        "TableDiff(columns_added=0, columns_removed=0, columns_type_changed=0, rows_added=0, "
        "rows_removed=0, rows_changed=0, duplicate_keys=0)"
    )


def test_schema_of_removed_and_type_changed_columns():
    left = pa.table(
        {"id": [1], "gone": [1], "kind": [1]},
        schema=pa.schema([("id", pa.int64()), pa.field("gone", pa.int64(), nullable=False), ("kind", pa.int64())]),
    )
    right = pa.table({"id": [1], "kind": ["x"]})
    result = diff(left, right)
    assert result.schema == [
        {"column": "gone", "change": "removed", "left_type": "Int64", "right_type": None,
         "left_nullable": False, "right_nullable": None},
        {"column": "kind", "change": "type_changed", "left_type": "Int64", "right_type": "Utf8",
         "left_nullable": True, "right_nullable": True},
    ]
    schema_table = pa.table(result.schema_arrow)
    assert schema_table.to_pylist() == result.schema
    assert schema_table.schema.metadata is None
    summary = result.summary()
    assert (summary["columns_removed"], summary["columns_type_changed"]) == (1, 1)


def test_to_json_is_the_engine_document():
    document = json.loads(diff().to_json())
    assert list(document) == ["schema", "summary", "rows_added", "rows_removed", "cells_changed", "duplicate_keys"]
    assert document["summary"] == diff().summary()
    assert document["rows_added"] == [{"extra": "3.5", "id": "4", "name": "d", "score": "40"}]
    assert document["cells_changed"] == [
        {"change": "value_changed", "column": "name", "id": "3", "new_value": "C", "old_value": "c"}
    ]


def test_to_json_caps_the_row_objects():
    ids = pa.array(range(10_000))
    at_cap = diff(pa.table({"id": pa.array([], pa.int64())}), pa.table({"id": ids}))
    assert len(json.loads(at_cap.to_json())["rows_added"]) == 10_000
    over = diff(pa.table({"id": [-1]}), pa.table({"id": ids}))
    with pytest.raises(ValueError) as caught:
        over.to_json()
    assert caught.value.args == (
        "to_json() would embed 10001 row objects, more than the 10000-row cap; use the "
        "Arrow-returning members (rows_added(), rows_removed(), cells_changed(), duplicate_keys()) "
        "or export the batches directly for a diff this large",
    )


def test_result_objects_are_frozen_and_not_constructible():
    result = diff()
    with pytest.raises(AttributeError):
        result.schema = []
    with pytest.raises(AttributeError):
        result.anything = 1
    with pytest.raises(TypeError):
        varnel.TableDiff.summary = None
    with pytest.raises(TypeError, match="cannot create 'varnel.TableDiff' instances"):
        varnel.TableDiff()
    with pytest.raises(TypeError, match="cannot create 'varnel.ArrowTable' instances"):
        varnel.ArrowTable()
    added = result.rows_added()
    with pytest.raises(AttributeError):
        added.anything = 1


def test_members_are_new_objects_that_outlive_the_result():
    result = diff()
    first, second = result.rows_added(), result.rows_added()
    assert first is not second
    del result
    assert pa.table(first).equals(pa.table(second))
    assert pa.table(first).to_pylist() == [{"id": 4, "name": "d", "score": 40, "extra": 3.5}]


def test_docstrings_and_signatures():
    assert varnel.diff_tables.__text_signature__ == "(left, right, *, key, threads=None)"
    assert varnel.diff_tables.__doc__.startswith("Diffs two Arrow tables.")
    assert varnel.TableDiff.__doc__.startswith(
        "The result of [`diff_tables`]: the schema diff and the row-level members"
    )
    assert varnel.ArrowTable.__doc__.startswith(
        "An Arrow record batch exposed to Python through the Arrow `PyCapsule`"
    )
    for name in ("summary", "to_json", "rows_added", "rows_removed", "cells_changed", "duplicate_keys"):
        assert getattr(varnel.TableDiff, name).__text_signature__ == "($self)"
    assert varnel.ArrowTable.__arrow_c_stream__.__text_signature__ == "($self, requested_schema=None)"
    assert varnel.TableDiff.schema.__doc__.startswith("The schema changes as a list of dicts")


def test_the_diff_runs_on_the_named_worker_thread():
    seen = []

    class Probe:
        def __arrow_c_stream__(self, requested_schema=None):
            import ctypes

            libc = ctypes.CDLL(None)
            libc.pthread_self.restype = ctypes.c_ulong
            libc.pthread_getname_np.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_size_t]
            name = ctypes.create_string_buffer(16)
            libc.pthread_getname_np(libc.pthread_self(), name, 16)
            seen.append((threading.get_ident(), name.value))
            return OLD.__arrow_c_stream__()

    diff(Probe(), NEW)
    assert seen[0][0] != threading.get_ident()
    assert seen[0][1] == b"varnel-diff"
