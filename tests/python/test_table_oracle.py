"""diff_tables against DuckDB on generated tables.

Each case draws two tables with keys from a small domain (so keys repeat on either side and some
are null), value columns in several physical encodings (dictionary, large and view strings), a
nested column that is never compared, and schema changes. DuckDB computes, from the plain form of
the same data, which keys are added, removed, changed or duplicated and which cells changed; the
orders the diff promises (input order, first occurrence, rendered key then column) are applied to
DuckDB's answer in Python."""

import random

import duckdb
import pyarrow as pa
import pytest

import varnel

VALUE_COLUMNS = ["a", "s", "d", "l", "vw", "retyped"]


def draw_rows(rng, count, domain, composite, side):
    rows = []
    for _ in range(count):
        key = rng.randrange(domain)
        row = {
            "id": None if rng.random() < 0.08 else key % max(1, domain // 2) if composite else key,
            "part": (None if rng.random() < 0.1 else f"p{key % 3}") if composite else None,
            # Values repeat often, so that a key present on both sides is often unchanged.
            "a": None if rng.random() < 0.15 else rng.randrange(4),
            "s": None if rng.random() < 0.15 else rng.choice(["x", "y", "", "zz"]),
            "d": rng.choice(["red", "green", None]),
            "l": rng.choice(["long", "longer", None]),
            "vw": rng.choice(["a view string longer than twelve bytes", "short", None]),
            "nested": None if rng.random() < 0.2 else [rng.randrange(3) for _ in range(rng.randrange(3))],
        }
        if side == "left":
            row["only_left"] = rng.randrange(10)
            row["retyped"] = None if rng.random() < 0.3 else rng.randrange(3)
        else:
            row["retyped"] = None if rng.random() < 0.3 else str(rng.randrange(3))
            row["only_right"] = rng.choice(["u", "v"])
        rows.append(row)
    return rows


def plain_table(rows, composite, side):
    columns = ["id"] + (["part"] if composite else []) + ["a", "s", "d", "l", "vw", "nested"]
    columns += ["only_left", "retyped"] if side == "left" else ["retyped", "only_right"]
    types = {
        "id": pa.int64(), "part": pa.string(), "a": pa.int64(), "s": pa.string(), "d": pa.string(),
        "l": pa.string(), "vw": pa.string(), "nested": pa.list_(pa.int64()), "only_left": pa.int64(),
        "retyped": pa.int64() if side == "left" else pa.string(), "only_right": pa.string(),
    }
    return pa.table({c: pa.array([r[c] for r in rows], types[c]) for c in columns})


def encoded(table, side):
    """The same data in other physical types, which must diff exactly like the plain form."""
    out = table
    for name, make in (
        ("d", lambda c: c.dictionary_encode() if side == "left" else c),
        ("l", lambda c: c.cast(pa.large_string()) if side == "left" else c),
        ("vw", lambda c: c.cast(pa.string_view()) if side == "right" else c),
        ("part", lambda c: c.cast(pa.large_string()) if side == "right" else c),
    ):
        if name in out.column_names:
            i = out.column_names.index(name)
            out = out.set_column(i, name, make(out.column(name)))
    return out


def text(value):
    return None if value is None else str(value)


def key_order(key_texts):
    return tuple((0, b"") if t is None else (1, t.encode()) for t in key_texts)


def oracle(left, right, keys):
    con = duckdb.connect()
    con.register("l_in", left)
    con.register("r_in", right)
    con.execute("create table l as select *, row_number() over () - 1 as row_index from l_in")
    con.execute("create table r as select *, row_number() over () - 1 as row_index from r_in")
    key_list = ", ".join(keys)
    join = " and ".join(f"lc.{k} is not distinct from rc.{k}" for k in keys)
    # One row per distinct key (NULLs group together): its row counts and first row on each side.
    counted = con.execute(
        f"""
        with lc as (select {key_list}, count(*) n, min(row_index) first from l group by {key_list}),
             rc as (select {key_list}, count(*) n, min(row_index) first from r group by {key_list})
        select {", ".join(f"coalesce(lc.{k}, rc.{k})" for k in keys)},
               coalesce(lc.n, 0), coalesce(rc.n, 0), lc.first, rc.first
        from lc full outer join rc on {join}
        """
    ).fetchall()
    k = len(keys)
    by_key = [(row[:k], row[k], row[k + 1], row[k + 2], row[k + 3]) for row in counted]
    removed_rows = sorted(first_l for _, nl, nr, first_l, _ in by_key if nl == 1 and nr == 0)
    added_rows = sorted(first_r for _, nl, nr, _, first_r in by_key if nl == 0 and nr == 1)
    duplicates = [entry for entry in by_key if entry[1] >= 2 or entry[2] >= 2]
    duplicates.sort(key=lambda e: (0, e[3]) if e[1] > 0 else (1, e[4]))

    # Compared columns: left columns that are not keys, exist on the right and are scalar on both
    # sides, in left order (their ordinal). retyped compares across domains: any non-null pair
    # differs.
    compared = [c for c in left.column_names if c in right.column_names and c not in keys and c != "nested"]
    differs = {
        c: (f"(lr.{c} is null) <> (rr.{c} is null) or (lr.{c} is not null and rr.{c} is not null)"
            if c == "retyped" else f"lr.{c} is distinct from rr.{c}")
        for c in compared
    }
    single = " and ".join(f"lr.{k2} is not distinct from rr.{k2}" for k2 in keys)
    pairs = f"""
        from l lr join r rr on {single}
        where (select count(*) from l x where {" and ".join(f"x.{k2} is not distinct from lr.{k2}" for k2 in keys)}) = 1
          and (select count(*) from r x where {" and ".join(f"x.{k2} is not distinct from rr.{k2}" for k2 in keys)}) = 1
    """
    changed = con.execute(
        f"select count(*) {pairs} and ({' or '.join(differs.values())})"
    ).fetchone()[0]
    cells = []
    for ordinal, c in enumerate(compared):
        kind = "type_changed" if c == "retyped" else "value_changed"
        found = con.execute(
            f"""select {", ".join(f"lr.{k2}" for k2 in keys)}, lr.row_index,
                       cast(lr.{c} as varchar), cast(rr.{c} as varchar),
                       case when lr.{c} is null then 'became_non_null'
                            when rr.{c} is null then 'became_null' else '{kind}' end
                {pairs} and ({differs[c]})"""
        ).fetchall()
        for row in found:
            key_values, row_index, old, new, change = row[:k], row[k], row[k + 1], row[k + 2], row[k + 3]
            cells.append((key_order(text(v) for v in key_values), ordinal, row_index,
                          {**dict(zip(keys, key_values)), "column": c, "old_value": old, "new_value": new,
                           "change": change}))
    cells.sort(key=lambda cell: cell[:3])
    null_keys = sum(1 for key, *_ in by_key if any(v is None for v in key))
    return {
        "summary": {
            "columns_added": 1, "columns_removed": 1, "columns_type_changed": 1,
            "rows_added": len(added_rows), "rows_removed": len(removed_rows), "rows_changed": changed,
            "duplicate_keys": len(duplicates), "null_keys": null_keys, "cells_changed": len(cells),
        },
        "rows_removed": left.take(removed_rows).to_pylist() if removed_rows else [],
        "rows_added": right.take(added_rows).to_pylist() if added_rows else [],
        "duplicate_keys": [{**dict(zip(keys, key)), "left_count": nl, "right_count": nr}
                           for key, nl, nr, _, _ in duplicates],
        "cells_changed": [cell[3] for cell in cells],
    }


def check_case(seed, rows, threads):
    rng = random.Random(seed)
    composite = seed % 2 == 1
    keys = ["id", "part"] if composite else ["id"]
    n_left = rng.randrange(rows)
    n_right = rng.randrange(rows)
    domain = max(2, int(max(n_left, n_right) * 1.3))
    left_rows = draw_rows(rng, n_left, domain, composite, "left")
    right_rows = draw_rows(rng, n_right, domain, composite, "right")
    # Some right rows repeat a left row, so that matched keys are also found unchanged.
    for row in right_rows:
        if left_rows and rng.random() < 0.25:
            twin = rng.choice(left_rows)
            row.update({c: twin[c] for c in ("id", "part", "a", "s", "d", "l", "vw", "nested")})
            row["retyped"] = twin["retyped"] = None
    left = plain_table(left_rows, composite, "left")
    right = plain_table(right_rows, composite, "right")
    expected = oracle(left, right, keys)

    result = varnel.diff_tables(encoded(left, "left"), encoded(right, "right"), key=keys, threads=threads)
    assert result.summary() == expected["summary"]
    assert [(c["column"], c["change"]) for c in result.schema] == [
        ("only_left", "removed"), ("retyped", "type_changed"), ("only_right", "added")
    ]
    assert pa.table(result.rows_removed()).to_pylist() == expected["rows_removed"]
    assert pa.table(result.rows_added()).to_pylist() == expected["rows_added"]
    assert pa.table(result.duplicate_keys()).to_pylist() == expected["duplicate_keys"]
    assert pa.table(result.cells_changed()).to_pylist() == expected["cells_changed"]
    # The members keep each side's own encodings.
    assert pa.table(result.rows_removed()).schema == encoded(left, "left").schema
    assert pa.table(result.rows_added()).schema == encoded(right, "right").schema


@pytest.mark.parametrize("seed", range(40))
def test_generated_tables_match_duckdb(seed):
    check_case(seed, rows=60, threads=1 + seed % 3)


@pytest.mark.parametrize("seed", [100, 101])
def test_large_generated_tables_match_duckdb_at_any_thread_count(seed):
    check_case(seed, rows=80_000, threads=4)
