"""Hand-run benchmark of one whole table diff against DuckDB and a pyarrow-only join.

    .venv/bin/python bench/table_diff_bench.py [--rows 1000000 10000000] [--dir DIR]

For each size it writes two tables of N rows x 10 columns as Arrow IPC streams (batches of 65,536
rows): an int64 key, two integer, two float, two string, a timestamp and a dictionary column, and
one more integer; on the right 1 % of the rows changed in one or two columns, 0.5 % removed and
0.5 % added. Then, each in its own process and on the same files:

- varnel: build/bench/table_diff_bench (make bench) spools both files and runs the driver with one
  thread; the diff time excludes spooling, which is reported beside it;
- DuckDB, threads = 1: both files memory-mapped as Arrow tables; a FULL OUTER JOIN on the key whose
  matched rows are compared column by column with IS DISTINCT FROM, producing the changed cells
  (key, column, old and new value as text), the added and the removed rows;
- pyarrow: the same with pyarrow's hash join (use_threads off) and compute kernels;
- varnel through Python: both files read into memory as pyarrow tables and handed to
  varnel.diff_tables(..., threads=1), the four members then read back with pyarrow.table(); its
  time is the whole call (import, validation, spooling, the diff, export), and its overhead over
  the C++ engine alone (the first row's diff time) is printed after the table.

Time is the work after the inputs are available (for varnel: the diff after spooling); peak RSS is
the whole process's high-water mark (VmHWM), read by the process itself at its end: the rusage of
a child would report the parent's high-water mark from before the exec.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import textwrap

import pyarrow as pa
import pyarrow.compute as pc

BATCH_ROWS = 65_536
ROOT = pathlib.Path(__file__).resolve().parent.parent
COLUMNS = ["a", "b", "c", "d", "e", "f", "g", "h", "i"]


def random_ints(n, low, high, seed):
    values = pc.multiply(pc.random(n, initializer=seed), high - low)
    return pc.cast(pc.add(pc.floor(values), low), pa.int64())


def with_nulls(array, n, seed, rate=0.02):
    return pc.if_else(pc.less(pc.random(n, initializer=seed), rate), pa.scalar(None, array.type), array)


def make_columns(ids, seed):
    n = len(ids)
    words = pa.array([f"word-{i:05d}-{'x' * (i % 17)}" for i in range(5000)])
    cities = pa.array(["Amsterdam", "Berlin", "Lisbon", "Madrid", "Oslo", "Paris", "Rome", "Vienna"])
    return {
        "id": ids,
        "a": with_nulls(random_ints(n, -10**9, 10**9, seed + 1), n, seed + 2),
        "b": pc.cast(random_ints(n, 0, 1000, seed + 3), pa.int32()),
        "c": with_nulls(pc.multiply(pc.random(n, initializer=seed + 4), 1000.0), n, seed + 5),
        "d": pc.round(pc.multiply(pc.random(n, initializer=seed + 6), 100.0), 2),
        "e": with_nulls(words.take(random_ints(n, 0, 5000, seed + 7)), n, seed + 8),
        "f": words.take(random_ints(n, 0, 5000, seed + 9)),
        "g": pc.cast(random_ints(n, 1_500_000_000_000_000, 1_700_000_000_000_000, seed + 10),
                     pa.timestamp("us")),
        "h": pa.DictionaryArray.from_arrays(pc.cast(random_ints(n, 0, 8, seed + 11), pa.int32()), cities),
        "i": random_ints(n, 0, 100, seed + 12),
    }


def generate(n, directory):
    left_path = directory / f"left_{n}.arrows"
    right_path = directory / f"right_{n}.arrows"
    if left_path.exists() and right_path.exists():
        return left_path, right_path
    ids = pa.array(range(n), pa.int64())
    left = make_columns(ids, 100)
    noise = make_columns(ids, 200)
    pick = pc.random(n, initializer=300)
    changed = pc.less(pick, 0.01)
    removed = pc.and_(pc.greater_equal(pick, 0.01), pc.less(pick, 0.015))
    second = pc.less(pc.random(n, initializer=301), 0.2)
    column_of_row = pc.cast(pc.floor(pc.multiply(pc.random(n, initializer=302), len(COLUMNS))), pa.int64())
    right = {"id": ids}
    for index, name in enumerate(COLUMNS):
        this_column = pc.equal(column_of_row, index)
        next_column = pc.and_(second, pc.equal(column_of_row, (index + 1) % len(COLUMNS)))
        change = pc.and_(changed, pc.or_(this_column, next_column))
        source = noise[name]
        if name == "h":
            # A fresh category (the same one by chance in one case of eight: then no change).
            source = pc.if_else(change, source.cast(pa.string()), left[name].cast(pa.string()))
            right[name] = source.dictionary_encode()
            continue
        right[name] = pc.if_else(change, source, left[name])
    left_table = pa.table(left)
    right_table = pa.table(right).filter(pc.invert(removed))
    added_n = n // 200
    added = pa.table(make_columns(pa.array(range(n, n + added_n), pa.int64()), 400))
    added = added.set_column(8, "h", added["h"].cast(pa.string()).combine_chunks().dictionary_encode())
    right_table = pa.concat_tables([right_table.cast(added.schema), added])
    for path, table in ((left_path, left_table), (right_path, right_table)):
        with pa.ipc.new_stream(path, table.schema) as writer:
            for batch in table.to_batches(max_chunksize=BATCH_ROWS):
                writer.write_batch(batch)
    return left_path, right_path


PEAK_RSS = """
def peak_rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
"""

DUCKDB = PEAK_RSS + textwrap.dedent("""
    import json, sys, time
    import duckdb, pyarrow as pa
    def load(path):
        return pa.ipc.open_stream(pa.memory_map(path)).read_all()
    l, r = load(sys.argv[1]), load(sys.argv[2])
    columns = sys.argv[3].split(",")
    start = time.perf_counter()
    con = duckdb.connect()
    con.execute("SET threads = 1")
    con.register("l", l)
    con.register("r", r)
    pairs = ", ".join(f"l.{c} AS l_{c}, r.{c} AS r_{c}" for c in columns)
    cells = " UNION ALL ".join(
        f"SELECT id, '{c}' AS column_name, CAST(l_{c} AS VARCHAR) AS old_value, "
        f"CAST(r_{c} AS VARCHAR) AS new_value FROM j WHERE l_id IS NOT NULL AND r_id IS NOT NULL "
        f"AND l_{c} IS DISTINCT FROM r_{c}" for c in columns)
    con.execute(f"CREATE TEMP TABLE j AS SELECT coalesce(l.id, r.id) AS id, l.id AS l_id, "
                f"r.id AS r_id, {pairs} FROM l FULL OUTER JOIN r ON l.id = r.id")
    changed = con.sql(f"SELECT * FROM ({cells}) ORDER BY id, column_name").to_arrow_table()
    added = con.sql("SELECT r.* FROM r WHERE r.id IN (SELECT id FROM j WHERE l_id IS NULL)").to_arrow_table()
    removed = con.sql("SELECT l.* FROM l WHERE l.id IN (SELECT id FROM j WHERE r_id IS NULL)").to_arrow_table()
    print(json.dumps({"seconds": time.perf_counter() - start, "cells_changed": changed.num_rows,
                      "rows_added": added.num_rows, "rows_removed": removed.num_rows,
                      "peak_rss_bytes": peak_rss()}))
""")

PYARROW = PEAK_RSS + textwrap.dedent("""
    import json, sys, time
    import pyarrow as pa, pyarrow.compute as pc
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    def load(path):
        return pa.ipc.open_stream(pa.memory_map(path)).read_all()
    l, r = load(sys.argv[1]), load(sys.argv[2])
    columns = sys.argv[3].split(",")
    start = time.perf_counter()
    def plain(t):
        # The hash join carries no dictionary payloads.
        return t.cast(pa.schema([pa.field(f.name, f.type.value_type if pa.types.is_dictionary(f.type) else f.type) for f in t.schema]))
    lt = plain(l).append_column("l_present", pa.array([True] * l.num_rows))
    rt = plain(r).append_column("r_present", pa.array([True] * r.num_rows))
    j = lt.join(rt, keys="id", join_type="full outer", left_suffix="_l", right_suffix="_r", use_threads=False)
    both = pc.and_(pc.is_valid(j["l_present"]), pc.is_valid(j["r_present"]))
    cells = 0
    parts = []
    for c in columns:
        a, b = j[c + "_l"], j[c + "_r"]
        distinct = pc.or_kleene(pc.fill_null(pc.not_equal(a, b), False), pc.xor(pc.is_null(a), pc.is_null(b)))
        mask = pc.and_(both, distinct)
        picked = j.filter(mask)
        parts.append(pa.table({"id": picked["id"], "old": pc.cast(picked[c + "_l"], pa.string()),
                               "new": pc.cast(picked[c + "_r"], pa.string())}))
        cells += picked.num_rows
    added = r.filter(pc.is_in(r["id"], value_set=j.filter(pc.is_null(j["l_present"]))["id"]))
    removed = l.filter(pc.is_in(l["id"], value_set=j.filter(pc.is_null(j["r_present"]))["id"]))
    print(json.dumps({"seconds": time.perf_counter() - start, "cells_changed": cells,
                      "rows_added": added.num_rows, "rows_removed": removed.num_rows,
                      "peak_rss_bytes": peak_rss()}))
""")


VARNEL = PEAK_RSS + textwrap.dedent("""
    import json, resource, sys, time
    import pyarrow as pa, varnel
    def cpu_seconds():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime
    def load(path):
        # Read into memory, as tables a user holds are: mapped pages would be faulted in, from the
        # page cache, during the timed call.
        return pa.ipc.open_stream(pa.OSFile(path)).read_all()
    l, r = load(sys.argv[1]), load(sys.argv[2])
    start, cpu_start = time.perf_counter(), cpu_seconds()
    diff = varnel.diff_tables(l, r, key=["id"], threads=int(sys.argv[3]))
    members = [pa.table(m) for m in (diff.rows_added(), diff.rows_removed(), diff.cells_changed(),
                                     diff.duplicate_keys())]
    summary = diff.summary()
    print(json.dumps({"seconds": time.perf_counter() - start, "cpu_seconds": cpu_seconds() - cpu_start,
                      "cells_changed": summary["cells_changed"],
                      "rows_added": summary["rows_added"], "rows_removed": summary["rows_removed"],
                      "peak_rss_bytes": peak_rss()}))
""")


def run(command):
    """Runs one contender in its own process and returns its JSON line."""
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--dir", type=pathlib.Path, default=pathlib.Path("/tmp/varnel-table-bench"))
    parser.add_argument("--generate", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.dir.mkdir(parents=True, exist_ok=True)
    if args.generate:
        generate(args.generate, args.dir)
        return
    engine = ROOT / "build" / "bench" / "table_diff_bench"
    if not engine.exists():
        raise SystemExit("build the benchmarks first: make bench")
    print("| rows | contender | time | peak RSS | spool bytes | one input in memory | cells | added | removed |")
    print("|---|---|---|---|---|---|---|---|---|")
    overhead = []
    for n in args.rows:
        # Generated in a child process, so that this one stays small.
        subprocess.run([sys.executable, __file__, "--generate", str(n), "--dir", str(args.dir)], check=True)
        left, right = args.dir / f"left_{n}.arrows", args.dir / f"right_{n}.arrows"
        one_input = pa.ipc.open_stream(pa.memory_map(str(left))).read_all().nbytes
        columns = ",".join(COLUMNS)
        results = [
            ("varnel, 1 thread", run([str(engine), str(left), str(right), "id", "1"])),
            ("DuckDB, threads=1", run([sys.executable, "-c", DUCKDB, str(left), str(right), columns])),
            ("pyarrow join", run([sys.executable, "-c", PYARROW, str(left), str(right), columns])),
            ("varnel.diff_tables, 1 thread", run([sys.executable, "-c", VARNEL, str(left), str(right), "1"])),
        ]
        for name, r in results:
            seconds = r.get("diff_seconds", r.get("seconds"))
            spool = r.get("spool_bytes")
            extra = f" (+{r['spool_seconds']:.2f} s spooling)" if "spool_seconds" in r else ""
            print(f"| {n:,} | {name} | {seconds:.2f} s{extra} | {r['peak_rss_bytes'] / 2**20:,.0f} MiB | "
                  f"{'' if spool is None else f'{spool / 2**20:,.0f} MiB'} | {one_input / 2**20:,.0f} MiB | "
                  f"{r['cells_changed']:,} | {r['rows_added']:,} | {r['rows_removed']:,} |", flush=True)
        engine, python = results[0][1], results[-1][1]
        for what, ours, theirs in (("time", python["seconds"], engine["diff_seconds"]),
                                   ("CPU", python["cpu_seconds"], engine["diff_cpu_seconds"])):
            overhead.append(f"{n:,} rows, {what}: diff_tables {ours:.2f} s against the engine's "
                            f"{theirs:.2f} s, overhead {ours - theirs:.2f} s "
                            f"({100 * (ours - theirs) / theirs:.0f} %)")
    print()
    for line in overhead:
        print(line)


if __name__ == "__main__":
    main()
