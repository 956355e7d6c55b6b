"""Hand-run benchmark of one whole table diff against DuckDB, polars, pyarrow and datacompy.

Headline (the default): `varnel.diff_tables` end to end from Python, as a user calls it, against
DuckDB, polars and pyarrow computing the same answers on the same rows in the same run:

    .venv/bin/python bench/table_diff_bench.py [--rows 2000000] [--threads 1 8]
        [--shapes one-batch,64k,stream] [--contenders varnel,duckdb,polars,pyarrow] [--rounds R]
        [--held-budget BYTES]

`--held-budget` sets how many bytes of the inputs varnel keeps in memory instead of spooling them
(`varnel._set_held_bytes_budget`); 0 spools both inputs whole, so the diff reads them back from
their spool files.

Shapes (the same rows each time):
- one-batch: in-memory tables built the ordinary way, the left in one batch, the right in two
  (the changed and kept rows, then the added ones);
- 64k: in-memory tables of 65,536-row batches;
- stream: a record-batch reader over each IPC stream file, read inside the timed call (the others
  read the files into their own tables inside it too).

Every contender runs in its own process; reported are wall time, CPU time (user + system of every
thread) with its kernel share, peak RSS (VmHWM, reset just before the call, after the Arrow allocator
handed back what building the shapes freed, so it counts the inputs held by then, the interpreter
and its libraries, and the call's own memory), the growth of the anonymous memory over the call
(RssAnon: what the call allocates, without the page cache of files mapped by the producer or the
engine, so the figure that stays flat on inputs larger than memory) and the mean number of runnable
threads. A sampler process reads /proc/PID/task/*/stat and /proc/PID/status of the contender every
2 ms during the timed call (a Python
thread could not: the diff worker holds the interpreter lock for the whole diff); a thread counts
as runnable when its state is R, whether it holds a CPU or waits for one, so a loaded machine does
not lower the figure. For varnel the samples are cut into passes: every pool of the table engine
starts fresh threads, so a pass is a stretch of samples with one set of pool threads alive.

The C++ engine alone on two IPC stream files, against the same peers and datacompy,
`--engine-alone`:

    .venv/bin/python bench/table_diff_bench.py --engine-alone [--rows 1000000 10000000]
        [--threads 1 2 4 8] [--contenders varnel,varnel-py,duckdb,polars,pyarrow,datacompy] [--dir DIR]
    .venv/bin/python bench/table_diff_bench.py --engine-alone --rows 10000000 --threads 1 8 --overhead-rounds 5

datacompy is not a test dependency: `.venv/bin/pip install -r bench/requirements-bench.txt`.

For each size it writes two tables of N rows x 10 columns as Arrow IPC streams (batches of 65,536
rows): an int64 key, two integer, two float, two string, a timestamp and a dictionary column, and
one more integer; on the right 1 % of the rows changed in one or two columns, 0.5 % removed and
0.5 % added. Then, each in its own process and on the same files, at each thread count:

- varnel: build/bench/table_diff_bench (make bench) spools both files and runs the driver; the diff
  time excludes spooling, which is reported beside it; temporary disk is the peak held by its
  spool and spill files during the diff (input spools included);
- varnel-py: both files read into memory as pyarrow tables and handed to
  `varnel.diff_tables(..., threads=T)`, the four members then read back with pyarrow.table(); its
  time is the whole call (validation, spooling, the diff, export), and its overhead over the C++
  engine alone at the same thread count is printed after the table (wall and CPU seconds);
- DuckDB, SET threads = T: both files memory-mapped as Arrow tables; a FULL OUTER JOIN on the key
  whose matched rows are compared column by column with IS DISTINCT FROM, producing the changed
  cells (key, column, old and new value as text), the added and the removed rows;
- polars, POLARS_MAX_THREADS = T: the same with a full join and `ne_missing`;
- pyarrow (one thread only): the same with pyarrow's hash join (use_threads off) and compute
  kernels;
- datacompy (one thread only, it is pandas-based): `datacompy.PandasCompare` on the two tables converted
  to pandas beforehand (the conversion is not timed).

Time is the work after the inputs are available (for varnel: the diff after spooling); peak RSS is
the whole process's high-water mark (VmHWM), read by the process itself at its end: the rusage of
a child would report the parent's high-water mark from before the exec. The load average of the
shared machine is printed with every row.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import os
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


# Rows generated at a time, so that inputs larger than memory can be written.
CHUNK_ROWS = 5_000_000


def generate_chunk(first, n, seed):
    """Left and right rows for the keys first..first+n-1."""
    ids = pa.array(range(first, first + n), pa.int64())
    left = make_columns(ids, seed + 100)
    noise = make_columns(ids, seed + 200)
    pick = pc.random(n, initializer=seed + 300)
    changed = pc.less(pick, 0.01)
    removed = pc.and_(pc.greater_equal(pick, 0.01), pc.less(pick, 0.015))
    second = pc.less(pc.random(n, initializer=seed + 301), 0.2)
    column_of_row = pc.cast(pc.floor(pc.multiply(pc.random(n, initializer=seed + 302), len(COLUMNS))), pa.int64())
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
    return pa.table(left), pa.table(right).filter(pc.invert(removed))


def generate(n, directory):
    left_path = directory / f"left_{n}.arrows"
    right_path = directory / f"right_{n}.arrows"
    if left_path.exists() and right_path.exists():
        return left_path, right_path
    added_n = n // 200
    added = pa.table(make_columns(pa.array(range(n, n + added_n), pa.int64()), 400))
    added = added.set_column(8, "h", added["h"].cast(pa.string()).combine_chunks().dictionary_encode())
    left_writer = right_writer = None
    try:
        for chunk, first in enumerate(range(0, n, CHUNK_ROWS)):
            left, right = generate_chunk(first, min(CHUNK_ROWS, n - first), chunk * 1000)
            right = right.cast(added.schema)
            if left_writer is None:
                left_writer = pa.ipc.new_stream(left_path, left.schema)
                right_writer = pa.ipc.new_stream(right_path, right.schema)
            for writer, table in ((left_writer, left), (right_writer, right)):
                for batch in table.to_batches(max_chunksize=BATCH_ROWS):
                    writer.write_batch(batch)
        for batch in added.to_batches(max_chunksize=BATCH_ROWS):
            right_writer.write_batch(batch)
    finally:
        for writer in (left_writer, right_writer):
            if writer is not None:
                writer.close()
    return left_path, right_path


def input_bytes(path):
    """The Arrow buffer bytes of a stream file's batches, read one batch at a time."""
    with pa.ipc.open_stream(pa.memory_map(str(path))) as reader:
        return sum(batch.nbytes for batch in reader)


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
    con.execute(f"SET threads = {int(sys.argv[4])}")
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

POLARS = PEAK_RSS + textwrap.dedent("""
    import json, sys, time
    import polars as pl, pyarrow as pa
    def load(path):
        return pl.from_arrow(pa.ipc.open_stream(pa.memory_map(path)).read_all())
    l, r = load(sys.argv[1]), load(sys.argv[2])
    columns = sys.argv[3].split(",")
    start = time.perf_counter()
    j = l.join(r, on="id", how="full", suffix="_r", coalesce=False)
    both = j.filter(pl.col("id").is_not_null() & pl.col("id_r").is_not_null())
    parts = [both.filter(pl.col(c).ne_missing(pl.col(c + "_r"))).select(
                 pl.col("id"), pl.lit(c).alias("column"), pl.col(c).cast(pl.String).alias("old"),
                 pl.col(c + "_r").cast(pl.String).alias("new")) for c in columns]
    changed = pl.concat(parts).sort("id", "column")
    added = r.join(j.filter(pl.col("id").is_null()).select(pl.col("id_r").alias("id")), on="id", how="semi")
    removed = l.join(j.filter(pl.col("id_r").is_null()).select("id"), on="id", how="semi")
    print(json.dumps({"seconds": time.perf_counter() - start, "cells_changed": changed.height,
                      "rows_added": added.height, "rows_removed": removed.height,
                      "peak_rss_bytes": peak_rss()}))
""")

DATACOMPY = PEAK_RSS + textwrap.dedent("""
    import json, sys, time
    import datacompy, pyarrow as pa
    def load(path):
        return pa.ipc.open_stream(pa.memory_map(path)).read_all().to_pandas()
    l, r = load(sys.argv[1]), load(sys.argv[2])
    start = time.perf_counter()
    compare = datacompy.PandasCompare(l, r, join_columns="id")
    cells = sum(stat["unequal_cnt"] for stat in compare.column_stats)
    print(json.dumps({"seconds": time.perf_counter() - start, "cells_changed": int(cells),
                      "rows_added": len(compare.df2_unq_rows), "rows_removed": len(compare.df1_unq_rows),
                      "peak_rss_bytes": peak_rss()}))
""")

VARNEL_PY = PEAK_RSS + textwrap.dedent("""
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
    diff = varnel.diff_tables(l, r, key=["id"], threads=int(sys.argv[4]))
    members = [pa.table(m) for m in (diff.rows_added(), diff.rows_removed(), diff.cells_changed(),
                                     diff.duplicate_keys())]
    summary = diff.summary()
    print(json.dumps({"seconds": time.perf_counter() - start, "cpu_seconds": cpu_seconds() - cpu_start,
                      "cells_changed": summary["cells_changed"],
                      "rows_added": summary["rows_added"], "rows_removed": summary["rows_removed"],
                      "peak_rss_bytes": peak_rss()}))
""")



# The headline: each contender end to end on one shape of the same rows. argv: left path, right
# path, shape, threads, added rows (the right file's last rows), samples path.
HEADLINE_PRELUDE = PEAK_RSS + textwrap.dedent("""
    import json, os, resource, subprocess, sys, time
    import pyarrow as pa
    left_path, right_path, shape, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    added_rows, samples_path, bench = int(sys.argv[5]), sys.argv[6], sys.argv[7]
    COLUMNS = %r
    def read(path):
        return pa.ipc.open_stream(pa.OSFile(path)).read_all()
    def shaped():
        if shape == "stream":
            return None, None
        l, r = read(left_path), read(right_path)
        if shape == "one-batch":
            # As a user builds them: the left in one batch, the right in two (kept and changed rows,
            # then the added ones).
            l = l.combine_chunks()
            kept = r.num_rows - added_rows
            r = pa.concat_tables([r.slice(0, kept).combine_chunks(), r.slice(kept).combine_chunks()])
        return l, r
    def inputs(l, r):
        if shape == "stream":
            return read(left_path), read(right_path)
        return l, r
    def cpu():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime, u.ru_stime
    l, r = shaped()
    # Building the shapes leaves freed buffers that the Arrow allocator keeps until it decays them,
    # at a moment of its own choosing, possibly during the timed call; hand them back first, so that
    # the peak below counts what each contender holds, not the shape building's garbage.
    import gc
    gc.collect()
    pa.default_memory_pool().release_unused()
    sampler = subprocess.Popen([sys.executable, bench, "--sample", str(os.getpid()), samples_path],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    sampler.stdout.read(1)  # its first sample is taken
    try:
        # Peak RSS from here on: the high-water mark is reset to what the process holds now (the
        # inputs, for the in-memory shapes), so building the shapes does not count.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    mono, start, (user0, sys0) = time.monotonic(), time.perf_counter(), cpu()
    def finish(counts):
        seconds, (user1, sys1), mono_end = time.perf_counter() - start, cpu(), time.monotonic()
        sampler.stdin.close()
        sampler.wait()
        print(json.dumps(dict(counts, seconds=seconds, user_seconds=user1 - user0,
                              system_seconds=sys1 - sys0, start=mono, end=mono_end,
                              peak_rss_bytes=peak_rss())))
""")

HEADLINE = {
    "varnel": textwrap.dedent("""
        import varnel
        if os.environ.get("VARNEL_BENCH_HELD_BUDGET"):
            varnel._set_held_bytes_budget(int(os.environ["VARNEL_BENCH_HELD_BUDGET"]))
        if shape == "stream":
            l, r = pa.ipc.open_stream(left_path), pa.ipc.open_stream(right_path)
        diff = varnel.diff_tables(l, r, key=["id"], threads=threads)
        members = [pa.table(m) for m in (diff.rows_added(), diff.rows_removed(), diff.cells_changed(),
                                         diff.duplicate_keys())]
        summary = diff.summary()
        finish({k: summary[k] for k in ("cells_changed", "rows_added", "rows_removed")})
    """),
    "duckdb": textwrap.dedent("""
        import duckdb
        l, r = inputs(l, r)
        con = duckdb.connect()
        con.execute(f"SET threads = {threads}")
        con.register("l", l)
        con.register("r", r)
        pairs = ", ".join(f"l.{c} AS l_{c}, r.{c} AS r_{c}" for c in COLUMNS)
        cells = " UNION ALL ".join(
            f"SELECT id, '{c}' AS column_name, CAST(l_{c} AS VARCHAR) AS old_value, "
            f"CAST(r_{c} AS VARCHAR) AS new_value FROM j WHERE l_id IS NOT NULL AND r_id IS NOT NULL "
            f"AND l_{c} IS DISTINCT FROM r_{c}" for c in COLUMNS)
        con.execute(f"CREATE TEMP TABLE j AS SELECT coalesce(l.id, r.id) AS id, l.id AS l_id, "
                    f"r.id AS r_id, {pairs} FROM l FULL OUTER JOIN r ON l.id = r.id")
        changed = con.sql(f"SELECT * FROM ({cells}) ORDER BY id, column_name").to_arrow_table()
        added = con.sql("SELECT r.* FROM r WHERE r.id IN (SELECT id FROM j WHERE l_id IS NULL)").to_arrow_table()
        removed = con.sql("SELECT l.* FROM l WHERE l.id IN (SELECT id FROM j WHERE r_id IS NULL)").to_arrow_table()
        finish({"cells_changed": changed.num_rows, "rows_added": added.num_rows,
                "rows_removed": removed.num_rows})
    """),
    "polars": textwrap.dedent("""
        import polars as pl
        l, r = inputs(l, r)
        l, r = pl.from_arrow(l), pl.from_arrow(r)
        j = l.join(r, on="id", how="full", suffix="_r", coalesce=False)
        both = j.filter(pl.col("id").is_not_null() & pl.col("id_r").is_not_null())
        parts = [both.filter(pl.col(c).ne_missing(pl.col(c + "_r"))).select(
                     pl.col("id"), pl.lit(c).alias("column"), pl.col(c).cast(pl.String).alias("old"),
                     pl.col(c + "_r").cast(pl.String).alias("new")) for c in COLUMNS]
        changed = pl.concat(parts).sort("id", "column")
        added = r.join(j.filter(pl.col("id").is_null()).select(pl.col("id_r").alias("id")), on="id", how="semi")
        removed = l.join(j.filter(pl.col("id_r").is_null()).select("id"), on="id", how="semi")
        finish({"cells_changed": changed.height, "rows_added": added.height,
                "rows_removed": removed.height})
    """),
    "pyarrow": textwrap.dedent("""
        import pyarrow.compute as pc
        pa.set_cpu_count(max(threads, 1))
        l, r = inputs(l, r)
        def plain(t):
            # The hash join carries no dictionary payloads.
            return t.cast(pa.schema([pa.field(f.name, f.type.value_type if pa.types.is_dictionary(f.type)
                                              else f.type) for f in t.schema]))
        lt = plain(l).append_column("l_present", pa.array([True] * l.num_rows))
        rt = plain(r).append_column("r_present", pa.array([True] * r.num_rows))
        j = lt.join(rt, keys="id", join_type="full outer", left_suffix="_l", right_suffix="_r",
                    use_threads=threads > 1)
        both = pc.and_(pc.is_valid(j["l_present"]), pc.is_valid(j["r_present"]))
        cells = 0
        for c in COLUMNS:
            a, b = j[c + "_l"], j[c + "_r"]
            distinct = pc.or_kleene(pc.fill_null(pc.not_equal(a, b), False), pc.xor(pc.is_null(a), pc.is_null(b)))
            picked = j.filter(pc.and_(both, distinct))
            pa.table({"id": picked["id"], "old": pc.cast(picked[c + "_l"], pa.string()),
                      "new": pc.cast(picked[c + "_r"], pa.string())})
            cells += picked.num_rows
        added = r.filter(pc.is_in(r["id"], value_set=j.filter(pc.is_null(j["l_present"]))["id"]))
        removed = l.filter(pc.is_in(l["id"], value_set=j.filter(pc.is_null(j["r_present"]))["id"]))
        finish({"cells_changed": cells, "rows_added": added.num_rows, "rows_removed": removed.num_rows})
    """),
}


def anonymous_kib(pid):
    """The process's resident anonymous memory (RssAnon), in KiB: its own heap and mappings,
    without the page cache of files it maps."""
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(b"RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sample_tasks(pid, out):
    """The sampler process: every 2 ms, the state of every thread of `pid` and its anonymous
    memory, until stdin closes."""
    import select
    import time
    task_dir = f"/proc/{pid}/task"
    samples = []
    while True:
        now = time.monotonic()
        tasks = []
        try:
            tids = os.listdir(task_dir)
        except FileNotFoundError:
            break
        for tid in tids:
            try:
                fd = os.open(f"{task_dir}/{tid}/stat", os.O_RDONLY)
                try:
                    data = os.read(fd, 512)
                finally:
                    os.close(fd)
            except OSError:
                continue
            close = data.rindex(b")")
            tasks.append((int(tid), data[data.index(b"(") + 1:close].decode(errors="replace"),
                          data[close + 2:close + 3].decode()))
        samples.append((now, tasks, anonymous_kib(pid)))
        if len(samples) == 1:
            sys.stdout.write("s")
            sys.stdout.flush()
        if select.select([sys.stdin], [], [], 0.002)[0]:
            break
    with open(out, "w") as f:
        json.dump(samples, f)


def runnable_summary(samples, start, end):
    """Mean runnable threads over the call, and for varnel its passes: stretches of samples with one
    set of pool threads alive (threads born during the call, the diff worker excepted)."""
    baseline = {tid for tid, _, _ in samples[0][1]}
    inside = [(t, tasks) for t, tasks, _ in samples if start <= t <= end]
    if not inside:
        return 0.0, []
    overall = sum(sum(state == "R" for _, _, state in tasks) for _, tasks in inside) / len(inside)
    # Pool threads inherit the diff worker's name; the worker is the new thread seen longest.
    seen = {}
    for _, tasks in inside:
        for tid, _, _ in tasks:
            if tid not in baseline:
                seen[tid] = seen.get(tid, 0) + 1
    worker = max(seen, key=seen.get) if seen else None
    passes = []
    for t, tasks in inside:
        pool = frozenset(tid for tid, _, _ in tasks if tid not in baseline and tid != worker)
        runnable = sum(state == "R" for _, _, state in tasks)
        if passes and passes[-1]["pool"] == pool:
            passes[-1]["end"] = t
            passes[-1]["samples"].append(runnable)
        else:
            passes.append({"pool": pool, "start": t, "end": t, "samples": [runnable]})
    return overall, [
        {"threads": len(p["pool"]), "seconds": p["end"] - p["start"],
         "runnable": sum(p["samples"]) / len(p["samples"]), "n": len(p["samples"])} for p in passes]


def anonymous_growth(samples, start, end):
    """The largest growth of the anonymous memory during the call over its first sample: what the
    call itself allocated, without the page cache of mapped files (the inputs' or a spool's)."""
    inside = [anon for t, _, anon in samples if start <= t <= end]
    return max(inside) - inside[0] if inside else 0


def describe_passes(passes, minimum=0.02):
    """Passes that lasted at least `minimum` seconds: pool size, mean runnable threads, duration."""
    return ", ".join(f"{'worker' if p['threads'] == 0 else str(p['threads']) + ' thr'}: "
                     f"{p['runnable']:.1f} runnable, {p['seconds']:.2f} s"
                     for p in passes if p["seconds"] >= minimum)


def headline(args):
    shapes = args.shapes.split(",")
    contenders = args.contenders.split(",")
    unknown = [c for c in contenders if c not in HEADLINE]
    if unknown:
        raise SystemExit(f"the headline runs {', '.join(HEADLINE)}; for {', '.join(unknown)} use --engine-alone")
    print("| rows | shape | contender | threads | time | CPU (kernel) | peak RSS | inputs | runnable "
          "threads: call / parallel passes (min) | cells | added | removed | load | anonymous growth |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    details = []
    for n in args.rows:
        subprocess.run([sys.executable, __file__, "--generate", str(n), "--dir", str(args.dir)], check=True)
        left, right = args.dir / f"left_{n}.arrows", args.dir / f"right_{n}.arrows"
        one_input = input_bytes(left) + input_bytes(right)
        samples_path = args.dir / "samples.json"
        for shape in shapes:
            for threads in args.threads:
                for _ in range(args.rounds):
                    for contender in contenders:
                        script = HEADLINE_PRELUDE % (COLUMNS,) + HEADLINE[contender]
                        env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
                        if args.held_budget is not None:
                            env["VARNEL_BENCH_HELD_BUDGET"] = str(args.held_budget)
                        command = [sys.executable, "-c", script, str(left), str(right), shape, str(threads),
                                   str(n // 200), str(samples_path), __file__]
                        try:
                            r = run(command, env)
                        except subprocess.CalledProcessError as error:
                            print(f"| {n:,} | {shape} | {contender} | {threads} | failed ({error.returncode}) |",
                                  flush=True)
                            continue
                        with open(samples_path) as f:
                            samples = json.load(f)
                        overall, passes = runnable_summary(samples, r["start"], r["end"])
                        anonymous = anonymous_growth(samples, r["start"], r["end"])
                        parallel = [p for p in passes if p["threads"] > 1 and p["seconds"] >= 0.02]
                        spread = ""
                        if contender == "varnel" and parallel:
                            weighted = (sum(p["runnable"] * p["seconds"] for p in parallel)
                                        / sum(p["seconds"] for p in parallel))
                            spread = f" / {weighted:.1f} ({min(p['runnable'] for p in parallel):.1f})"
                        cpu = r["user_seconds"] + r["system_seconds"]
                        print(f"| {n:,} | {shape} | {contender} | {threads} | {r['seconds']:.2f} s | "
                              f"{cpu:.2f} s ({100 * r['system_seconds'] / max(cpu, 1e-9):.0f} %) | "
                              f"{r['peak_rss_bytes'] / 2**20:,.0f} MiB | {one_input / 2**20:,.0f} MiB | "
                              f"{overall:.1f}{spread} | {r['cells_changed']:,} | {r['rows_added']:,} | "
                              f"{r['rows_removed']:,} | {os.getloadavg()[0]:.1f} | {anonymous / 2**10:,.0f} MiB |",
                              flush=True)
                        if contender == "varnel":
                            details.append(f"{n:,} rows, {shape}, {threads} threads, {r['seconds']:.2f} s: "
                                           + describe_passes(passes))
    print()
    print("varnel's passes (at least 20 ms; 'worker' = the diff worker alone):")
    for line in details:
        print("- " + line)


def run(command, env=None):
    """Runs one contender in its own process and returns its JSON line."""
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True, env=env)
    return json.loads(done.stdout.strip().splitlines()[-1])


def compare_overhead(engine, args):
    """The engine alone and diff_tables on the same files, alternately, so that both meet the
    machine's load alike; the minimum and the median of each."""
    for n in args.rows:
        subprocess.run([sys.executable, __file__, "--generate", str(n), "--dir", str(args.dir)], check=True)
        files = [str(args.dir / f"left_{n}.arrows"), str(args.dir / f"right_{n}.arrows")]
        for threads in args.threads:
            runs = []
            for _ in range(args.overhead_rounds):
                alone = run([str(engine), *files, "id", str(threads)])
                python = run([sys.executable, "-c", VARNEL_PY, *files, ",".join(COLUMNS), str(threads)])
                runs.append((alone["diff_seconds"], python["seconds"], alone["diff_cpu_seconds"],
                             python["cpu_seconds"]))
            for what, a, b in (("time", 0, 1), ("CPU", 2, 3)):
                for name, pick in (("min", min), ("median", lambda v: sorted(v)[len(v) // 2])):
                    theirs, ours = pick([r[a] for r in runs]), pick([r[b] for r in runs])
                    print(f"{n:,} rows, {threads} threads, {what} {name}: engine {theirs:.2f} s, "
                          f"diff_tables {ours:.2f} s, overhead {ours - theirs:.2f} s "
                          f"({100 * (ours - theirs) / theirs:.0f} %)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine-alone", action="store_true",
                        help="the engine alone on spooled IPC files, and the older contenders")
    parser.add_argument("--rows", type=int, nargs="+")
    parser.add_argument("--threads", type=int, nargs="+")
    parser.add_argument("--contenders")
    parser.add_argument("--shapes", default="one-batch,64k,stream")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--held-budget", type=int, metavar="BYTES",
                        help="the bytes of input varnel may keep in memory (0: spool both inputs whole)")
    parser.add_argument("--sample", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--dir", type=pathlib.Path, default=pathlib.Path("/tmp/varnel-table-bench"))
    parser.add_argument("--generate", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--overhead-rounds", type=int, metavar="R",
                        help="only time the engine and diff_tables, alternately, R times at each thread count")
    args = parser.parse_args()
    if args.sample:
        sample_tasks(int(args.sample[0]), args.sample[1])
        return
    args.dir.mkdir(parents=True, exist_ok=True)
    if args.generate:
        generate(args.generate, args.dir)
        return
    if not args.engine_alone and not args.overhead_rounds:
        args.rows = args.rows or [2_000_000]
        args.threads = args.threads or [1, 8]
        args.contenders = args.contenders or "varnel,duckdb,polars,pyarrow"
        headline(args)
        return
    args.rows = args.rows or [1_000_000, 10_000_000]
    args.threads = args.threads or [1, 2, 4, 8]
    args.contenders = args.contenders or "varnel,varnel-py,duckdb,polars,pyarrow,datacompy"
    contenders = args.contenders.split(",")
    engine = ROOT / "build" / "bench" / "table_diff_bench"
    if ("varnel" in contenders or args.overhead_rounds) and not engine.exists():
        raise SystemExit("build the benchmarks first: make bench")
    if args.overhead_rounds:
        compare_overhead(engine, args)
        return
    print("| rows | contender | threads | time | peak RSS | temp disk | one input in memory | cells "
          "| added | removed | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    overhead = []
    for n in args.rows:
        # Generated in a child process, so that this one stays small.
        subprocess.run([sys.executable, __file__, "--generate", str(n), "--dir", str(args.dir)], check=True)
        left, right = args.dir / f"left_{n}.arrows", args.dir / f"right_{n}.arrows"
        one_input = input_bytes(left)
        columns = ",".join(COLUMNS)
        files = [str(left), str(right)]
        engine_results = {}
        for contender in contenders:
            for threads in args.threads:
                if contender in ("pyarrow", "datacompy") and threads != 1:
                    continue
                env = dict(os.environ, POLARS_MAX_THREADS=str(threads))
                command = {
                    "varnel": [str(engine), *files, "id", str(threads)],
                    "varnel-py": [sys.executable, "-c", VARNEL_PY, *files, columns, str(threads)],
                    "duckdb": [sys.executable, "-c", DUCKDB, *files, columns, str(threads)],
                    "polars": [sys.executable, "-c", POLARS, *files, columns],
                    "pyarrow": [sys.executable, "-c", PYARROW, *files, columns],
                    "datacompy": [sys.executable, "-c", DATACOMPY, *files, columns],
                }[contender]
                try:
                    r = run(command, env)
                except subprocess.CalledProcessError as error:
                    print(f"| {n:,} | {contender} | {threads} | failed ({error.returncode}) |", flush=True)
                    continue
                if contender == "varnel":
                    engine_results[threads] = r
                elif contender == "varnel-py" and threads in engine_results:
                    ours, theirs = r, engine_results[threads]
                    for what, a, b in (("time", ours["seconds"], theirs["diff_seconds"]),
                                       ("CPU", ours["cpu_seconds"], theirs["diff_cpu_seconds"])):
                        overhead.append(f"{n:,} rows, {threads} threads, {what}: diff_tables {a:.2f} s "
                                        f"against the engine's {b:.2f} s, overhead {a - b:.2f} s "
                                        f"({100 * (a - b) / b:.0f} %)")
                seconds = r.get("diff_seconds", r.get("seconds"))
                temp = r.get("temp_peak_bytes")
                extra = f" (+{r['spool_seconds']:.2f} s spooling)" if "spool_seconds" in r else ""
                print(f"| {n:,} | {contender} | {threads} | {seconds:.2f} s{extra} | "
                      f"{r['peak_rss_bytes'] / 2**20:,.0f} MiB | "
                      f"{'' if temp is None else f'{temp / 2**20:,.0f} MiB'} | {one_input / 2**20:,.0f} MiB | "
                      f"{r['cells_changed']:,} | {r['rows_added']:,} | {r['rows_removed']:,} | "
                      f"{os.getloadavg()[0]:.1f} |", flush=True)
    print()
    for line in overhead:
        print(line)


if __name__ == "__main__":
    main()
