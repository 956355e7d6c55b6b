# Types of the `varnel` extension module, shipped as the stub-only package `varnel-stubs` next to
# the module (PEP 561). tests/python/test_typing.py checks them against the built module with
# mypy.stubtest and type-checks the README's examples against them under `mypy --strict`.
from typing import Any, Final, Protocol, SupportsIndex, TypedDict, final, type_check_only

from typing_extensions import CapsuleType

__all__ = [
    "Varnel",
    "TableDiff",
    "ArrowTable",
    "diff_tables",
    "diff_json",
    "MaxDepthError",
    "MAX_DEPTH_CEILING",
    "__version__",
]

__version__: Final[str]
MAX_DEPTH_CEILING: Final = 20000

class MaxDepthError(ValueError):
    """Raised when diffing two values would need to recurse past the configured `max_depth` (the same guard `telva_core` enforces natively, surfaced here as a catchable Python exception instead of a native crash). A `ValueError` subclass, so callers that only catch `ValueError` still catch this."""

@final
class Varnel:
    """The structural difference between two Python values, computed natively.

    Example::

        from varnel import Varnel

        diff = Varnel({"a": 1, "b": [1, 2]}, {"a": 2, "b": [1, 2, 3]})
        if diff:
            print(diff.to_json())

    Constructor
    -----------
    t1, t2
        The two values to compare. Accepted are None, bool, int of any size, float, str
        (lone surrogates included), dict, list, tuple, set, frozenset, datetime.datetime,
        datetime.date, datetime.time, datetime.timedelta and subclasses of all of these.
        Dict keys may be str, None, bool, int, float, datetime or date, or tuples of those;
        set members may be None, bool, int, float, str, tuple, frozenset, datetime, date,
        time or timedelta. Custom objects and enum members are compared by their attributes.
        Both values are read up front, holding the interpreter lock throughout, into
        varnel's own representation: no other Python thread runs meanwhile, and later
        changes to them do not affect the result (save the value of a class attribute
        shared by instances, read when the diff first compares it). A signal handler that
        fires while they are read runs once the reading has stopped, and the reading then
        starts over from the values as the handler left them. An unsupported object, dict
        key or set member raises TypeError; a value outside what can be represented (such
        as a datetime that cannot be normalised to UTC) raises ValueError; nesting deeper
        than max_depth raises MaxDepthError.
    ignore_order : bool, default False
        Compare lists and tuples without regard to the order or repetition of their items;
        removed items are paired with added ones by a distance measure. Only a real bool
        (or numpy's boolean scalar) is accepted.
    max_depth : int or None, default None
        The deepest nesting level that is compared (the roots are level 0). None means 512.
        A value above MAX_DEPTH_CEILING (20000) is refused with a plain ValueError before
        anything is converted. Deep inputs are diffed on a worker thread with a large native
        stack while the interpreter lock is released, so no accepted max_depth can overflow
        the native stack; nesting past max_depth raises MaxDepthError instead.

    The object is immutable: to_dict() and to_json() return the report, repr() shows its
    JSON text, and the object is false exactly when no difference was found.

    Only these options are offered; there are no hooks, exclusions or custom comparators.
    """
    def __new__(
        cls,
        t1: object,
        t2: object,
        ignore_order: bool = False,
        max_depth: SupportsIndex | None = None,
    ) -> Varnel: ...
    def to_json(self) -> str:
        """The report as compact JSON text.

        Tuples, sets and frozensets are written as arrays, dates, times and durations as their
        isoformat() and str() texts, and the two set categories as arrays of path strings. Set
        members come out in canonical order. A deeply nested report is serialised on the worker
        thread.
        """
    # The report: each non-empty category ("values_changed", "set_item_added", ...) maps to its
    # entries, a dict keyed by path text or, for the two set categories, a list of path texts.
    def to_dict(self) -> dict[str, Any]:
        """The report as a Python dict.

        Tuples, sets, frozensets and datetimes are restored; type names stay strings; aware
        datetimes carry a fixed-offset datetime.timezone. The conversion back is iterative and
        safe at any depth on the calling thread.
        """
    def __bool__(self) -> bool: ...

def diff_json(
    a: str,
    b: str,
    ignore_order: bool = False,
    max_depth: SupportsIndex | None = None,
) -> str:
    """Diff two JSON documents given as str and return the report as compact JSON text.

    The documents are parsed straight into varnel's own representation, without building
    Python objects for them. ignore_order and max_depth mean what they mean for Varnel.
    A text that is not one JSON value (optionally surrounded by white space), or that nests
    128 levels or more, raises ValueError.
    """

# The two halves of the Arrow PyCapsule interface a table input may offer. The requested schema is
# typed `object | None`, as the producers spell it, so that pyarrow, polars and DuckDB objects all
# match; a narrower parameter type would turn them away.
@type_check_only
class _ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

@type_check_only
class _ArrowArrayExportable(Protocol):
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...

# `key` is a list or tuple: a single str is refused at run time, so it is refused here too.
def diff_tables(
    left: _ArrowStreamExportable | _ArrowArrayExportable,
    right: _ArrowStreamExportable | _ArrowArrayExportable,
    *,
    key: list[str] | tuple[str, ...],
    threads: SupportsIndex | None = None,
) -> TableDiff:
    """Diffs two Arrow tables.

    Example::

        import pyarrow as pa, varnel

        old = pa.table({"id": [1, 2], "v": ["a", "b"]})
        new = pa.table({"id": [2, 3], "v": ["B", "c"]})
        diff = varnel.diff_tables(old, new, key=["id"])
        diff.summary()   # rows_added 1, rows_removed 1, rows_changed 1, ...

    left, right
        The old and the new table: any objects implementing the Arrow PyCapsule interface
        (__arrow_c_stream__ or __arrow_c_array__): pyarrow Tables, RecordBatches and
        RecordBatchReaders, polars DataFrames, DuckDB relations, nanoarrow streams. Each is read
        once and kept in place while the memory the kept batches take (what their producer
        allocated around them included) plus what the diff builds per row (48 bytes for every
        left row, 32 for every right one) stays within half the memory available to the process
        when the call starts (its control group's limit included, and less when other programs
        take memory meanwhile). The rest goes to an anonymous temporary file (in TMPDIR, else
        /tmp) that is gone when the call returns, and kept batches are written there too, the
        last ones first, as soon as rows read later or the memory leave no room for them, so
        tables larger than memory can be diffed. A reader (a RecordBatchReader or any other
        stream) is consumed by the diff: one that was already read reads as an empty table, and
        one reader passed as both sides gives the right side nothing.
    key : list of str
        The primary-key column names, required and non-empty; every key column must exist on
        both sides with the same type. A single string is refused: write key=["id"].
    threads : int or None, default None
        The number of worker threads of the row diff. None means the machine's available
        parallelism, 1 runs single-threaded, and a value below 1 or above 1024 (the most the
        table engine runs) is a ValueError. The diff runs single-threaded (ignoring threads)
        only when both sides stay under 50,000 rows and under 64 MB of decoded data; either
        bound reached first uses the requested threads. The output is identical at any thread
        count.

    Returns a TableDiff. A column nested more than 128 levels deep raises MaxDepthError;
    every other failure of the diff (a missing key column, key types that differ, table data
    that cannot be read) raises ValueError with a message that names the column at fault or
    says what could not be read. An exception raised by an input's own __arrow_c_stream__
    call propagates unchanged.
    """

# One entry of TableDiff.schema; a fresh dict with these six keys, None for the side that lacks
# the column.
@type_check_only
class _SchemaChange(TypedDict):
    column: str
    change: str
    left_type: str | None
    right_type: str | None
    left_nullable: bool | None
    right_nullable: bool | None

@final
class TableDiff:
    """The result of [`diff_tables`]: the schema diff and the row-level members.

    rows_added() and rows_removed() hold the rows whose key is on one side only, in that
    side's schema; cells_changed() holds one row per changed cell of a row present on both
    sides; duplicate_keys() holds the keys that occur more than once on either side, with their
    counts. Each is an ArrowTable; schema and schema_arrow describe the changed columns,
    summary() counts everything and to_json() writes the whole diff. The object never changes.
    """
    @property
    def schema(self) -> list[_SchemaChange]:
        """The schema changes as a list of dicts, one per changed column, each with "column",
        "change" ("added", "removed" or "type_changed"), "left_type", "right_type",
        "left_nullable" and "right_nullable"; None stands for the side that lacks the column.
        """
    @property
    def schema_arrow(self) -> ArrowTable:
        """The schema diff as an Arrow-exportable table: it implements __arrow_c_stream__, with one
        row per changed column and the columns of the schema property.
        """
    def summary(self) -> dict[str, int]:
        """Counts of each kind of change: the schema counts (`columns_added`,
        `columns_removed`, `columns_type_changed`), then rows_added, rows_removed, rows_changed,
        duplicate_keys, null_keys (distinct keys with a null component) and cells_changed, as a
        dict of ints.
        """
    def to_json(self) -> str:
        """The full diff as a JSON string: the schema diff, the summary, and
        the rows of the four members as objects of strings (null for a null cell). The document
        holds at most 10,000 row objects; a larger diff raises ValueError naming the count and the
        cap, and its members are read through the Arrow-returning methods instead.
        """
    def rows_added(self) -> ArrowTable:
        """Rows present only on the right (added), in the right table's schema and
        metadata, as an ArrowTable.
        """
    def rows_removed(self) -> ArrowTable:
        """Rows present only on the left (removed), in the left table's schema and
        metadata, as an ArrowTable.
        """
    def cells_changed(self) -> ArrowTable:
        """Per-cell changes for rows present on both sides with differing non-key
        values: the key columns, then the column name, the old and new values as text and the
        kind of change, one row per changed cell, as an ArrowTable.
        """
    def duplicate_keys(self) -> ArrowTable:
        """Keys appearing more than once on either side: the key columns, then
        left_count and right_count, as an ArrowTable. Rows with such keys are not diffed.
        """

@final
class ArrowTable:
    """An Arrow record batch exposed to Python through the Arrow `PyCapsule`
    interface (__arrow_c_stream__ and __arrow_c_schema__): pyarrow.table(t),
    polars.DataFrame(t) and, with pyarrow installed, pandas (t.to_pyarrow().to_pandas()) can
    consume it; len(t) is its row count and to_pyarrow() makes a pyarrow.Table of it.
    """
    # Parameter types as in the interface's published protocols, so that a consumer typed against
    # them (polars.DataFrame, pyarrow.table, duckdb) accepts an ArrowTable.
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType:
        """Exports this table as an Arrow C stream (one record batch) in a
        PyCapsule named "arrow_array_stream". A requested_schema capsule is honoured when the
        table can be cast to it, and ignored otherwise.
        """
    def __arrow_c_schema__(self) -> CapsuleType:
        """Exports the schema of this table as an Arrow C schema in a `PyCapsule`."""
    # A pyarrow.Table; pyarrow ships no types, so it is Any here.
    def to_pyarrow(self) -> Any:
        """This table as a `pyarrow.Table`."""
    def __len__(self) -> int: ...
