"""Reading inputs through the Arrow PyCapsule interface and exporting results as ArrowTables.

pyarrow, polars, DuckDB and nanoarrow are the independent producers and consumers."""

import ctypes
import sys

import duckdb
import nanoarrow as na
import polars as pl
import pyarrow as pa
import pytest

import varnel

FIELD_META = {"unit": "cm"}
TABLE_META = {"origin": "tests"}

SCHEMA = pa.schema(
    [
        pa.field("id", pa.int64(), nullable=False),
        pa.field("name", pa.string(), metadata=FIELD_META),
        pa.field("tags", pa.list_(pa.string())),
        pa.field("size", pa.int32()),
    ],
    metadata=TABLE_META,
)
OLD = pa.table(
    {"id": [1, 2, 3, 4], "name": ["a", "b", "c", "d"], "tags": [["x"], [], None, ["y", "z"]], "size": [1, 2, 3, 4]},
    schema=SCHEMA,
)
NEW = pa.table(
    {"id": [6, 2, 3, 5], "name": ["f", "b", "C", "e"], "tags": [None, [], None, ["q"]], "size": [6, 2, 3, 5]},
    schema=SCHEMA,
)


def diff(left, right, **options):
    options.setdefault("key", ["id"])
    return varnel.diff_tables(left, right, **options)


def stream_of(*batches, schema=None):
    schema = schema or batches[0].schema
    return pa.RecordBatchReader.from_batches(schema, iter(batches))


class StreamOnly:
    """A producer that offers only __arrow_c_stream__, returning whatever it is given."""

    def __init__(self, result):
        self.result = result

    def __arrow_c_stream__(self, requested_schema=None):
        assert requested_schema is None
        return self.result() if callable(self.result) else self.result


class ArrayOnly:
    def __init__(self, result):
        self.result = result

    def __arrow_c_array__(self, requested_schema=None):
        assert requested_schema is None
        return self.result() if callable(self.result) else self.result


class MyTuple(tuple):
    pass


class RowType(pa.ExtensionType):
    """A registered extension type over a struct."""

    def __init__(self, storage=pa.struct([("id", pa.int64())])):
        super().__init__(storage, "varnel_tests.row")

    def __arrow_ext_serialize__(self):
        return b""

    @classmethod
    def __arrow_ext_deserialize__(cls, storage, serialized):
        return cls(storage)


pa.register_extension_type(RowType())


def extension_root_stream():
    # Its root is a struct that names the registered extension: an extension, which is no table.
    rows = pa.StructArray.from_arrays([pa.array([1, 2])], names=["id"])
    return pa.chunked_array([pa.ExtensionArray.from_storage(RowType(), rows)]).__arrow_c_stream__()


def consumed_stream_capsule():
    capsule = OLD.__arrow_c_stream__()
    pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
    return capsule


def failing_stream():
    batch = OLD.to_batches()[0]

    def batches():
        yield batch
        yield batch
        raise RuntimeError("the producer broke on batch three")

    return pa.RecordBatchReader.from_batches(OLD.schema, batches()).__arrow_c_stream__()


def invalid_strings():
    # Bytes that are not UTF-8: only a full validation reads the characters.
    offsets = pa.array([0, 2], pa.int32()).buffers()[1]
    names = pa.Array.from_buffers(pa.string(), 1, [None, offsets, pa.py_buffer(b"\xff\xfe")])
    return pa.StructArray.from_arrays([pa.array([1]), names], names=["id", "name"]).__arrow_c_array__()


@pytest.mark.parametrize(
    "producer, error, message",
    [
        (StreamOnly(5), TypeError, "'int' object is not an instance of 'PyCapsule'"),
        (StreamOnly(None), TypeError, "'None' is not an instance of 'PyCapsule'"),
        (StreamOnly(lambda: OLD.schema.__arrow_c_schema__()), ValueError, None),
        (StreamOnly(consumed_stream_capsule), ValueError, "Invalid: Cannot import released Arrow Stream"),
        (
            StreamOnly(lambda: pa.chunked_array([[1, 2]]).__arrow_c_stream__()),
            ValueError,
            "Invalid: Cannot import schema: ArrowSchema describes non-struct type Int64",
        ),
        (
            StreamOnly(extension_root_stream),
            ValueError,
            "Invalid: Cannot import schema: ArrowSchema describes non-struct type "
            "Extension(varnel_tests.row, Struct(id: Int64))",
        ),
        (ArrayOnly(lambda: list(OLD.to_batches()[0].__arrow_c_array__())), TypeError,
         "Expected __arrow_c_array__ to return a tuple."),
        (ArrayOnly(lambda: (OLD.schema.__arrow_c_schema__(),)), IndexError, None),
        (ArrayOnly(lambda: (5, None)), TypeError, "'int' object is not an instance of 'PyCapsule'"),
        (ArrayOnly(lambda: tuple(reversed(OLD.to_batches()[0].__arrow_c_array__()))), ValueError, None),
        (ArrayOnly(lambda: pa.array([1, 2]).__arrow_c_array__()), ValueError, "Unexpected data type Int64"),
        (
            ArrayOnly(lambda: pa.array([{"id": 1}, None], pa.struct([("id", pa.int64())])).__arrow_c_array__()),
            ValueError,
            "Cannot convert nullable StructArray to RecordBatch",
        ),
        (ArrayOnly(invalid_strings), ValueError, None),
    ],
)
def test_import_errors(producer, error, message):
    with pytest.raises(error) as caught:
        diff(producer, NEW)
    assert type(caught.value) is error
    if message is not None:
        assert caught.value.args == (message,)


def test_a_producer_error_midway_is_a_value_error_with_its_text():
    with pytest.raises(ValueError) as caught:
        diff(StreamOnly(failing_stream), NEW)
    assert "the producer broke on batch three" in str(caught.value)
    assert not str(caught.value).startswith("failed to read table data")


def test_invalid_data_is_refused_with_arrows_message():
    with pytest.raises(ValueError) as caught:
        diff(ArrayOnly(invalid_strings), NEW)
    assert "utf8" in str(caught.value).lower()


def test_lookup_errors_propagate_and_the_stream_is_preferred():
    class Broken:
        @property
        def __arrow_c_stream__(self):
            raise RuntimeError("property broke")

        def __arrow_c_array__(self):
            raise AssertionError("must not be consulted")

    with pytest.raises(RuntimeError, match="property broke"):
        diff(Broken(), NEW)

    class Both:
        def __arrow_c_stream__(self, requested_schema=None):
            return OLD.__arrow_c_stream__()

        def __arrow_c_array__(self, requested_schema=None):
            raise AssertionError("must not be called")

    assert diff(Both(), OLD).summary()["rows_changed"] == 0


def test_single_batch_forms():
    batch = OLD.to_batches()[0]
    pair = batch.__arrow_c_array__()
    three = ArrayOnly(lambda: MyTuple((*batch.__arrow_c_array__(), "ignored")))
    assert diff(three, OLD).summary() == diff(OLD, OLD).summary()
    assert diff(batch, NEW).summary() == diff(OLD, NEW).summary()
    struct = OLD.to_batches()[0].to_struct_array()
    assert diff(struct, NEW).summary() == diff(OLD, NEW).summary()
    del pair


def test_streams_without_batches_and_with_many():
    empty = stream_of(schema=OLD.schema)
    result = diff(empty, NEW)
    assert result.summary()["rows_added"] == 4
    assert pa.table(result.rows_removed()).schema.equals(OLD.schema, check_metadata=True)
    chunks = stream_of(*OLD.to_batches(max_chunksize=1))
    assert diff(chunks, NEW).summary() == diff(OLD, NEW).summary()


@pytest.mark.parametrize("held_bytes", [None, 0], ids=["held", "spooled"])
@pytest.mark.parametrize(
    "key_type", [pa.string(), pa.binary(), pa.large_string(), pa.large_binary(), pa.string_view(), pa.binary_view()]
)
def test_an_empty_batch_at_an_offset_is_no_row(key_type, held_bytes):
    # A table with an empty middle chunk gives a stream whose empty batch sits at an offset past
    # the data its columns hold.
    values = ["a", "b", "a string longer than twelve bytes"]
    batch = pa.record_batch({"k": pa.array(values).cast(key_type), "n": [1, 2, 3]})
    reader = stream_of(batch.slice(0, 2), batch.slice(2, 0), batch.slice(2, 1))
    right = pa.table({"k": pa.array(values[1:] + ["d"]).cast(key_type), "n": [2, 4, 5]})
    previous = varnel._set_held_bytes_budget(held_bytes)
    try:
        result = diff(reader, right, key=["k"])
    finally:
        varnel._set_held_bytes_budget(previous)
    assert pa.table(result.rows_removed()).to_pylist() == batch.slice(0, 1).to_pylist()
    assert pa.table(result.rows_added()).to_pylist() == right.slice(2).to_pylist()
    assert pa.table(result.cells_changed())["new_value"].to_pylist() == ["4"]


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda t: t, id="pyarrow-table"),
        pytest.param(lambda t: pa.RecordBatchReader.from_batches(t.schema, t.to_batches()), id="pyarrow-reader"),
        pytest.param(lambda t: pl.from_arrow(t), id="polars"),
        pytest.param(lambda t: duckdb.sql("select * from t order by id"), id="duckdb"),
        pytest.param(lambda t: na.c_array_stream(t), id="nanoarrow"),
    ],
)
def test_every_producer_gives_the_same_diff(convert):
    expected = diff(OLD, NEW)
    result = diff(convert(OLD), convert(NEW))
    assert result.summary() == expected.summary()
    assert pa.table(result.cells_changed()).to_pylist() == pa.table(expected.cells_changed()).to_pylist()


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([None, None, None], id="null"),
        pytest.param([[None], [], None], id="list-of-null"),
        pytest.param([{"a": None, "b": 1}, {"a": None, "b": 2}, None], id="struct-holding-null"),
    ],
)
def test_polars_null_columns_are_read(values):
    # polars hands a Null array over with one buffer, which Arrow C++'s importer takes.
    left = pl.DataFrame({"id": [1, 2, 3], "n": values})
    right = pl.DataFrame({"id": [1, 3, 4], "n": values[:2] + [values[0]]})
    result = diff(left, right)
    expected = diff(pa.table(left), pa.table(right))
    assert result.to_json() == expected.to_json()
    assert pa.table(result.rows_removed()).to_pylist() == pa.table(left).slice(1, 1).to_pylist()
    assert pa.table(result.rows_removed()).schema == pa.table(left).schema


def test_members_keep_the_input_schemas_metadata_and_row_order():
    result = diff(OLD, NEW)
    removed = pa.table(result.rows_removed())
    added = pa.table(result.rows_added())
    assert removed.schema.equals(OLD.schema, check_metadata=True)
    assert added.schema.equals(NEW.schema, check_metadata=True)
    assert removed.to_pylist() == [OLD.slice(0, 1).to_pylist()[0], OLD.slice(3, 1).to_pylist()[0]]
    assert added.to_pylist() == [NEW.slice(0, 1).to_pylist()[0], NEW.slice(3, 1).to_pylist()[0]]


@pytest.mark.parametrize(
    "read",
    [
        pytest.param(lambda t: pa.table(t), id="pyarrow"),
        pytest.param(lambda t: t.to_pyarrow(), id="to_pyarrow"),
        pytest.param(lambda t: pl.DataFrame(t).to_arrow(), id="polars"),
        pytest.param(lambda t: duckdb.sql("select * from t").to_arrow_table(), id="duckdb"),
        pytest.param(lambda t: pa.table(na.ArrayStream(t).read_all()), id="nanoarrow"),
    ],
)
def test_every_consumer_reads_the_members(read):
    result = diff(OLD, NEW)
    for member, expected in ((result.rows_added(), [6, 5]), (result.rows_removed(), [1, 4])):
        table = read(member)
        assert table.num_rows == len(member)
        assert table.column("id").to_pylist() == expected
        assert table.column_names == OLD.column_names
    removed = pa.table(result.rows_removed())
    assert read(result.rows_removed()).column("tags").to_pylist() == removed.column("tags").to_pylist()


def test_polars_from_arrow_reads_a_member_as_a_struct_series():
    member = diff(OLD, NEW).rows_added()
    series = pl.from_arrow(member)
    assert series.struct.unnest()["id"].to_list() == [6, 5]


def test_length_repr_and_truth():
    result = diff(OLD, NEW)
    cells = result.cells_changed()
    assert len(cells) == 1 and repr(cells) == "ArrowTable(1 rows x 5 columns)" and cells
    dups = result.duplicate_keys()
    assert len(dups) == 0 and repr(dups) == "ArrowTable(0 rows x 3 columns)" and not dups


def read_stream(capsule):
    return pa.RecordBatchReader._import_from_c_capsule(capsule)


def test_stream_export_without_a_request():
    member = diff(OLD, NEW).rows_added()
    tables = [
        read_stream(member.__arrow_c_stream__()).read_all(),
        read_stream(member.__arrow_c_stream__(None)).read_all(),
        read_stream(member.__arrow_c_stream__(requested_schema=None)).read_all(),
    ]
    assert all(t.equals(tables[0], check_metadata=True) for t in tables)
    reader = read_stream(member.__arrow_c_stream__())
    assert len(list(reader)) == 1
    # A stream dropped unread, and streams that outlive the table and the result.
    member.__arrow_c_stream__()
    streams = [member.__arrow_c_stream__() for _ in range(3)]
    del member
    for capsule in streams:
        assert read_stream(capsule).read_all().equals(tables[0])


def test_requested_schemas():
    result = diff(OLD, NEW)
    member = result.rows_added()
    own = pa.table(member)
    widened = pa.schema([f.with_type(pa.int64()) if f.name == "size" else f for f in own.schema], metadata={"other": "x"})
    cast = read_stream(member.__arrow_c_stream__(widened.__arrow_c_schema__())).read_all()
    assert cast.schema.field("size").type == pa.int64()
    assert cast.schema.metadata == {b"origin": b"tests"}
    assert cast.column("size").to_pylist() == own.column("size").to_pylist()
    # Not castable at all, and castable by type id only (Arrow's can-cast test says yes for any
    # struct, the cast itself fails): both ignored.
    for request in (pa.field("x", pa.int64()), pa.schema([pa.field("other", pa.int64(), nullable=False)])):
        unchanged = read_stream(member.__arrow_c_stream__(request.__arrow_c_schema__())).read_all()
        assert unchanged.equals(own, check_metadata=True)

    with pytest.raises(TypeError) as caught:
        member.__arrow_c_stream__(5)
    assert caught.value.args == ("'int' object is not an instance of 'PyCapsule'",)
    assert caught.value.__notes__ == ["while processing 'requested_schema'"]
    array_capsule = pa.array([1]).__arrow_c_array__()[1]
    with pytest.raises(ValueError):
        member.__arrow_c_stream__(array_capsule)


def test_schema_export():
    member = diff(OLD, NEW).rows_removed()
    assert pa.schema(member).equals(OLD.schema, check_metadata=True)
    capsule = member.__arrow_c_schema__()
    assert pa.schema(na.c_schema(capsule)).equals(OLD.schema, check_metadata=True)


def test_an_empty_schema_table_still_exports_one_batch():
    schema_table = diff(OLD, OLD).schema_arrow
    batches = list(read_stream(schema_table.__arrow_c_stream__()))
    assert len(batches) == 1
    assert batches[0].num_rows == 0
    assert batches[0].schema.names == ["column", "change", "left_type", "right_type", "left_nullable", "right_nullable"]


def test_to_pyarrow_without_pyarrow(monkeypatch):
    member = diff(OLD, NEW).rows_added()
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError) as caught:
        member.to_pyarrow()
    assert type(caught.value) is ImportError
    assert caught.value.args == (
        "pyarrow is required for to_pyarrow(); install it with 'pip install varnel[arrow]'. "
        "Consuming this result with polars needs no pyarrow at all; pandas needs pyarrow too, "
        "for its own reasons.",
    )
    assert isinstance(caught.value.__cause__, ModuleNotFoundError)


def test_to_pyarrow_passes_other_import_errors_on(monkeypatch):
    member = diff(OLD, NEW).rows_added()

    class Refusing:
        def find_spec(self, name, path=None, target=None):
            if name == "pyarrow":
                raise ImportError("pyarrow is broken here")
            return None

    monkeypatch.delitem(sys.modules, "pyarrow")
    monkeypatch.setattr(sys, "meta_path", [Refusing(), *sys.meta_path])
    with pytest.raises(ImportError) as caught:
        member.to_pyarrow()
    assert caught.value.args == ("pyarrow is broken here",)


RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class CSchema(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_char_p),
        ("name", ctypes.c_char_p),
        ("metadata", ctypes.c_char_p),
        ("flags", ctypes.c_int64),
        ("n_children", ctypes.c_int64),
        ("children", ctypes.c_void_p),
        ("dictionary", ctypes.c_void_p),
        ("release", RELEASE),
        ("private_data", ctypes.c_void_p),
    ]


@RELEASE
def release_nothing(pointer):
    ctypes.cast(pointer, ctypes.POINTER(CSchema)).contents.release = RELEASE()


def schema_capsule(schema):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(ctypes.addressof(schema), b"arrow_schema", None)


@pytest.mark.parametrize(
    "fields, error, message",
    [
        # Malformed trees never reach an importer.
        ({"format": None}, ValueError, "the requested_schema passed to __arrow_c_stream__ is not a valid Arrow C schema"),
        ({"format": b"+s", "n_children": 1}, ValueError,
         "the requested_schema passed to __arrow_c_stream__ is not a valid Arrow C schema"),
        # Well-formed ones that cannot be imported are Arrow's errors, as the base Exception.
        ({"format": b"zz"}, Exception, "Invalid: Invalid or unsupported format string: 'zz'"),
        ({"format": b"+s", "release": RELEASE()}, Exception, "Invalid: Cannot import released ArrowSchema"),
    ],
)
def test_requested_schemas_that_cannot_be_used(fields, error, message):
    schema = CSchema(**{"format": b"+s", "name": b"", "release": release_nothing, **fields})
    member = diff(OLD, NEW).rows_added()
    with pytest.raises(Exception) as caught:
        member.__arrow_c_stream__(schema_capsule(schema))
    assert type(caught.value) is error
    assert caught.value.args == (message,)


def test_a_reader_is_consumed_by_the_diff():
    # The producer of a reader that was read already hands over an empty stream, which the diff
    # cannot tell from an empty table.
    reader = stream_of(*OLD.to_batches())
    reader.read_all()
    assert diff(reader, OLD).summary()["rows_added"] == OLD.num_rows
    once = stream_of(*OLD.to_batches())
    assert diff(once, once).summary()["rows_removed"] == OLD.num_rows
