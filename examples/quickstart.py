"""Quick start: diff two Python values, two JSON texts and two Arrow tables."""
import datetime
import json

import pyarrow as pa

import varnel

print(f"varnel {varnel.__version__}")

before = {
    "name": "pipeline",
    "steps": ["extract", "load"],
    "owners": {"ana", "bo"},
    "started": datetime.date(2026, 1, 5),
    "limits": {"rows": 1000, "retries": 3},
}
after = {
    "name": "pipeline",
    "steps": ["extract", "transform", "load"],
    "owners": {"ana", "cy"},
    "started": datetime.date(2026, 1, 6),
    "limits": {"rows": 1000.0, "retries": "3"},
}

diff = varnel.Varnel(before, after)
print("\nVarnel(before, after).to_dict():")
for category, findings in diff.to_dict().items():
    print(f"  {category}: {findings}")

print("\nignore_order=True over lists:")
print(" ", varnel.Varnel([1, 2, 3, 3], [3, 1, 2], ignore_order=True).to_dict() or "no differences")

a = json.dumps({"id": 7, "tags": ["x", "y"], "price": 9.5})
b = json.dumps({"id": 7, "tags": ["y", "x", "z"], "price": 10})
print("\ndiff_json(a, b):")
print(" ", varnel.diff_json(a, b))
print("diff_json(a, b, ignore_order=True):")
print(" ", varnel.diff_json(a, b, ignore_order=True))

old = pa.table({"id": [1, 2, 3], "city": ["Oslo", "Lima", "Pune"], "visits": [4, 7, 1]})
new = pa.table({"id": [2, 3, 4], "city": ["Lima", "Pune", "Kyiv"], "visits": [7, 2, 5]})
tables = varnel.diff_tables(old, new, key=["id"])
print("\ndiff_tables(old, new, key=['id']):")
print(" ", tables)
print("  summary:", tables.summary())
print("  rows added:", pa.table(tables.rows_added()).to_pylist())
print("  rows removed:", pa.table(tables.rows_removed()).to_pylist())
print("  cells changed:", pa.table(tables.cells_changed()).to_pylist())
