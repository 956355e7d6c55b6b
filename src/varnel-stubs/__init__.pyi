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

class MaxDepthError(ValueError): ...

@final
class Varnel:
    def __new__(
        cls,
        t1: object,
        t2: object,
        ignore_order: bool = False,
        max_depth: SupportsIndex | None = None,
    ) -> Varnel: ...
    def to_json(self) -> str: ...
    # The report: each non-empty category ("values_changed", "set_item_added", ...) maps to its
    # entries, a dict keyed by path text or, for the two set categories, a list of path texts.
    def to_dict(self) -> dict[str, Any]: ...
    def __bool__(self) -> bool: ...

def diff_json(
    a: str,
    b: str,
    ignore_order: bool = False,
    max_depth: SupportsIndex | None = None,
) -> str: ...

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
) -> TableDiff: ...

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
    @property
    def schema(self) -> list[_SchemaChange]: ...
    @property
    def schema_arrow(self) -> ArrowTable: ...
    def summary(self) -> dict[str, int]: ...
    def to_json(self) -> str: ...
    def rows_added(self) -> ArrowTable: ...
    def rows_removed(self) -> ArrowTable: ...
    def cells_changed(self) -> ArrowTable: ...
    def duplicate_keys(self) -> ArrowTable: ...

@final
class ArrowTable:
    # Parameter types as in the interface's published protocols, so that a consumer typed against
    # them (polars.DataFrame, pyarrow.table, duckdb) accepts an ArrowTable.
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType: ...
    def __arrow_c_schema__(self) -> CapsuleType: ...
    # A pyarrow.Table; pyarrow ships no types, so it is Any here.
    def to_pyarrow(self) -> Any: ...
    def __len__(self) -> int: ...
