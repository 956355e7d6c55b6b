"""One `diff_tables` call over the TPC-H lineitem table read through parquet record-batch readers.

The left side is the file as it is; the right is the same file read again with every 50th batch's
`l_quantity` raised by one and the last row of every 100th batch dropped. Both are read inside the
call, 65,536 rows a batch, as a user streaming two parquet files would. Prints the wall and CPU
time, the peak RSS of the call (VmHWM reset just before it), the memory available when the call
starts and the peak's share of it, the load, and the diff's summary.

The file comes from the TPC-H generator on PyPI (`pip install tpchgen-cli`, by hand, not a
dependency of the project):

    tpchgen-cli parquet -s 10 --tables=lineitem --output-dir=/tmp/tpch/sf10

and the run is

    .venv/bin/python bench/tpch_lineitem_diff.py /tmp/tpch/sf10/lineitem.parquet [--threads 8]
        [--held-budget BYTES]

`--held-budget 0` spools both inputs whole (`varnel._set_held_bytes_budget`); without it the
budget is the engine's own. Run one at a time: at scale factor 10 each input is 60M rows.
"""

import argparse
import os
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

import varnel


def reader(path, modify):
    file = pq.ParquetFile(path)

    def batches():
        for i, batch in enumerate(file.iter_batches(batch_size=65_536)):
            if modify:
                if i % 50 == 0:
                    at = batch.schema.get_field_index("l_quantity")
                    q = batch.column(at)
                    batch = batch.set_column(at, "l_quantity", pc.add(q, pa.scalar(1, q.type)))
                if i % 100 == 1:
                    batch = batch.slice(0, batch.num_rows - 1)
            yield batch

    return pa.RecordBatchReader.from_batches(file.schema_arrow, batches())


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("path")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--held-budget", type=int, default=None)
    args = parser.parse_args()
    if args.held_budget is not None:
        varnel._set_held_bytes_budget(args.held_budget)

    load = os.getloadavg()[0]
    available = available_bytes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    t0, c0 = time.perf_counter(), os.times()
    diff = varnel.diff_tables(reader(args.path, False), reader(args.path, True),
                              key=["l_orderkey", "l_linenumber"], threads=args.threads)
    t1, c1 = time.perf_counter(), os.times()
    peak = status_bytes("VmHWM:")
    cpu = (c1.user - c0.user) + (c1.system - c0.system)
    budget = "default" if args.held_budget is None else args.held_budget
    print(f"budget={budget} threads={args.threads} time={t1 - t0:.1f}s cpu={cpu:.1f}s "
          f"kernel={100 * (c1.system - c0.system) / max(cpu, 1e-9):.0f}% peak={peak / 2**30:.2f}GiB "
          f"available_at_start={available / 2**30:.1f}GiB peak/available={peak / available:.2f} "
          f"load_at_start={load:.1f} load_at_end={os.getloadavg()[0]:.1f}")
    print(diff.summary())


if __name__ == "__main__":
    main()
