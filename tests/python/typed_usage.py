"""User code over the whole public surface, written as a strictly typed user would write it.

test_typing.py type-checks it under `mypy --strict` against the shipped stubs and runs it. The
lines marked `type: ignore[...]` are calls the types must refuse: with --strict an ignore that is
no longer needed is itself an error, so each one checks that the stubs still refuse the call.
"""

from typing import Any

import duckdb
import polars as pl
import pyarrow as pa

import varnel


def value_diffs() -> None:
    diff: varnel.Varnel = varnel.Varnel({"a": 1}, {"a": 2}, ignore_order=False, max_depth=None)
    report: dict[str, Any] = diff.to_dict()
    assert report["values_changed"]["root['a']"]["new_value"] == 2
    text: str = diff.to_json()
    changed: bool = bool(diff)
    assert changed and text.startswith("{") and repr(diff).startswith("Varnel(")
    assert not varnel.Varnel([1, 2], [2, 1], True, 8)
    json_report: str = varnel.diff_json("[1]", "[2]", max_depth=varnel.MAX_DEPTH_CEILING)
    assert json_report.startswith("{")
    try:
        varnel.Varnel([[1]], [[2]], max_depth=1)
    except varnel.MaxDepthError as error:
        assert isinstance(error, ValueError)
    version: str = varnel.__version__
    assert version
    try:
        varnel.diff_json(b"[1]", b"[2]")  # type: ignore[arg-type]
    except TypeError:
        pass


def table_diffs() -> None:
    old = pa.table({"id": [1, 2], "v": ["a", "b"], "l": [[1], [2]]})
    new = pa.table({"id": [2, 3], "v": ["B", "c"], "l": [[2], [3]]})
    result: varnel.TableDiff = varnel.diff_tables(old, new, key=["id"], threads=2)
    counts: dict[str, int] = result.summary()
    assert counts["rows_changed"] == 1
    for change in result.schema:
        column: str = change["column"]
        left_type: str | None = change["left_type"]
        nullable: bool | None = change["right_nullable"]
        assert column and (left_type is None or nullable is not None)
    document: str = result.to_json()
    assert document.startswith("{") and repr(result).startswith("TableDiff(")
    members: list[varnel.ArrowTable] = [
        result.rows_added(),
        result.rows_removed(),
        result.cells_changed(),
        result.duplicate_keys(),
        result.schema_arrow,
    ]
    rows: int = sum(len(member) for member in members)
    assert rows == 3

    # Every consumer takes an ArrowTable, and polars and DuckDB objects are accepted as inputs.
    changed = result.cells_changed()
    frame: pl.DataFrame = pl.DataFrame(changed)
    assert frame.height == 1
    assert pl.from_arrow(changed) is not None
    relation: duckdb.DuckDBPyRelation = duckdb.from_arrow(changed)
    assert relation.fetchall() == [(2, "v", "b", "B", "value_changed")]
    assert pa.table(changed).num_rows == changed.to_pyarrow().num_rows == 1
    again = varnel.diff_tables(pl.from_arrow(old), duckdb.from_arrow(new), key=("id",))
    assert again.summary() == counts
    changed.__arrow_c_stream__(changed.__arrow_c_schema__())

    try:
        varnel.diff_tables(old, new, key="id")  # type: ignore[arg-type]
    except TypeError:
        pass
    try:
        varnel.diff_tables(old, new, ["id"])  # type: ignore[call-arg]
    except TypeError:
        pass
    try:
        varnel.diff_tables(object(), new, key=["id"])  # type: ignore[arg-type]
    except TypeError:
        pass


value_diffs()
table_diffs()
