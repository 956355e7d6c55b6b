"""Ctrl-C and other signals during a long diff, and other threads running meanwhile.

The first slow inputs are slow by the algorithm's nature, not by accident of the implementation:
a longest-match alignment of two lists, or of the lines of two texts, made of a few values that
each occur many times compares every occurrence with every other one. The others are simply
large, each spending most of its time in one phase of the call: converting the inputs, keying
every item, digesting set members, recording millions of findings, making the report's Python
objects or its JSON text, reading two JSON texts. Each runs for several seconds when nothing
stops it.
"""

import gc
import json
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from varnel import Varnel, diff_json

pytestmark = pytest.mark.timing

# Builds the slow call of a workload in the child process.
WORKLOADS = textwrap.dedent(
    """
    import json
    from varnel import Varnel, diff_json

    def alternating(n, first):
        return [(k + first) % 2 for k in range(n)]

    def lines(n, offset, distinct=150):
        return "".join(f"line {(k + offset) % distinct}\\n" for k in range(n))

    def nested(value, depth, wrap=list):
        for _ in range(depth):
            value = wrap([value])
        return value

    def slow_call(workload):
        if workload == "ordered list":
            # Plain trees: settled pair by pair, the one differing pair diffed on the calling
            # thread.
            a, b = alternating(120_000, 0), alternating(120_000, 1)
            return lambda: Varnel(a, b)
        if workload == "plain walk":
            # Equal records walked pair by pair before anything is converted; only the last one
            # differs, so the walk itself is the long part. One record object, many times over.
            record = {f"f{j}": [j, {"v": j, "w": [j]}] for j in range(8)}
            a = [record] * 1_500_000
            b = a[:-1] + [dict(record, f0=None)]
            return lambda: Varnel(a, b)
        if workload == "ordered list, 40 levels down":
            # The same pair deep enough to be diffed on the worker.
            a, b = nested(alternating(120_000, 0), 40), nested(alternating(120_000, 1), 40)
            return lambda: Varnel(a, b)
        if workload == "tuples 40 levels deep":
            # Tuples take the full path: both trees converted, then diffed on the worker.
            a = nested(alternating(120_000, 0), 40, tuple)
            b = nested(alternating(120_000, 1), 40, tuple)
            return lambda: Varnel(a, b)
        if workload == "json list":
            a = json.dumps(alternating(120_000, 0))
            b = json.dumps(alternating(120_000, 1))
            return lambda: diff_json(a, b)
        if workload == "multi-line string":
            a, b = {"text": lines(700_000, 0)}, {"text": lines(700_000, 1)}
            return lambda: Varnel(a, b)
        if workload == "ignore_order pairing":
            # Changed items differ from every other one in "v" alone, so no bound rules out a
            # pair: every pair is measured, on the pairing's helper threads too.
            base = {f"f{j}": 0 for j in range(60)}
            a = [dict(base, v=k) for k in range(3000)]
            b = [dict(base, v=k + 3000 if k < 2000 else k) for k in range(3000)]
            return lambda: Varnel(a, b, ignore_order=True)
        if workload == "ignore_order":
            # The full path on the calling thread; the pairing is quick, the text diff of the
            # paired items is not.
            a, b = [{"text": lines(700_000, 0)}], [{"text": lines(700_000, 1)}]
            return lambda: Varnel(a, b, ignore_order=True)
        if workload == "conversion":
            # Tuples take the full path; against a scalar the diff itself is one type change.
            a = tuple((k, f"n{k}", (k, k + 1)) for k in range(1_000_000))
            return lambda: Varnel(a, 0)
        if workload == "identity keys":
            # Every record changed: every item is keyed, none is paired, each is recorded.
            a = [{"id": k, "name": f"n{k}", "tags": [k, k + 1]} for k in range(600_000)]
            b = [{"id": k, "name": f"m{k}", "tags": [k + 1, k]} for k in range(600_000)]
            return lambda: Varnel(a, b, ignore_order=True)
        if workload == "changed records":
            # Every record changed in two places: the walk keeps every pair, and the report holds
            # three findings per record, built into its output object and freed afterwards.
            a = [{"id": k, "name": f"n{k}", "tags": [k, k + 1]} for k in range(600_000)]
            b = [{"id": k, "name": f"m{k}", "tags": [k + 1, k]} for k in range(600_000)]
            return lambda: Varnel(a, b)
        if workload == "set members":
            a, b = set(range(2_000_000)), set(range(1_000_000, 3_000_000))
            return lambda: Varnel(a, b)
        if workload == "many findings":
            a = {f"k{k}": k for k in range(1_500_000)}
            b = {f"k{k}": k + 1 for k in range(1_500_000)}
            return lambda: Varnel(a, b)
        if workload == "to_dict":
            report = Varnel({f"k{k}": k for k in range(1_500_000)},
                            {f"k{k}": k + 1 for k in range(1_500_000)})
            return report.to_dict
        if workload == "json parse":
            a = json.dumps([{"id": k, "name": f"n{k}"} for k in range(1_000_000)])
            b = json.dumps([{"id": k, "name": f"m{k}"} for k in range(1_000_000)])
            return lambda: diff_json(a, b, ignore_order=True)
        raise ValueError(workload)
    """
)

CHILD = WORKLOADS + textwrap.dedent(
    """
    import os, signal, sys, time

    class Stop(Exception):
        pass

    def raise_stop(signum, frame):
        raise Stop("asked to stop")

    def workers_left():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as comm:
                    names.append(comm.read().strip())
            except OSError:
                pass
        return names.count("varnel-diff")

    workload, handler = sys.argv[1], sys.argv[2]
    if handler == "custom":
        signal.signal(signal.SIGINT, raise_stop)
    call = slow_call(workload)
    if handler == "none":
        started = time.monotonic()
        call()
        print(time.monotonic() - started, flush=True)
        sys.exit(0)
    print("ready", flush=True)
    try:
        call()
    except BaseException as error:
        arrived = time.monotonic()
        outcome = type(error).__name__ + ": " + str(error)
    else:
        arrived = time.monotonic()
        outcome = "finished"
    # The call is over and so is its worker; the interpreter still diffs afterwards.
    after = Varnel({"a": [1, 2]}, {"a": [1, 3]}).to_dict()
    print(arrived, workers_left(), after == {"values_changed": {"root['a'][1]": {
        "new_value": 3, "old_value": 2}}}, outcome, sep="|", flush=True)
    """
)


def interrupt_child(workload, handler, after=1.0):
    """Runs the workload in a child, sends SIGINT `after` seconds into the call and returns what
    the call ended with, the seconds from the signal to its arrival, the worker threads left and
    whether a diff after it was right."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, workload, handler],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(after)
        # Both processes read the same monotonic clock.
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().rstrip("\n")
        assert line, child.stderr.read()
        arrived, workers, after_ok, outcome = line.split("|", 3)
    finally:
        child.kill()
        child.wait()
    return outcome, float(arrived) - sent, int(workers), after_ok == "True"


def uninterrupted_seconds(workload):
    """How long the workload's call runs in a child when nothing stops it."""
    done = subprocess.run(
        [sys.executable, "-c", CHILD, workload, "none"], capture_output=True, text=True, check=True
    )
    return float(done.stdout.splitlines()[-1])


# Far above the latency bench/interrupt_latency.py measures; an interrupt that waits for the diff
# to end arrives seconds late.
LATENCY_BOUND = 2.0


def assert_heard_early(workload, latency, after=1.0):
    if latency < LATENCY_BOUND:
        return
    # A loaded machine slows the whole call, not only the stop: an interrupt not heard until the
    # end arrives after all the time the call still had to run.
    remaining = uninterrupted_seconds(workload) - after
    assert latency < 0.5 * remaining, f"heard {latency:.2f} s late of {remaining:.2f} s left"

ALL_WORKLOADS = [
    "ordered list",
    "plain walk",
    "ordered list, 40 levels down",
    "tuples 40 levels deep",
    "json list",
    "multi-line string",
    "ignore_order",
    "ignore_order pairing",
    "conversion",
    "identity keys",
    "set members",
    "many findings",
    "to_dict",
    "json parse",
]


@pytest.mark.parametrize("workload", ALL_WORKLOADS)
def test_ctrl_c_stops_a_long_diff(workload):
    outcome, latency, workers, after_ok = interrupt_child(workload, "default")
    assert outcome == "KeyboardInterrupt: ", f"the diff ended with {outcome} before the signal"
    assert_heard_early(workload, latency)
    assert workers == 0
    assert after_ok


# The later phases of a call with millions of findings: pairing what is left and recording it,
# building the report's output object, and freeing what the call built, which a stop must not
# wait for either.
@pytest.mark.parametrize("share", [0.5, 0.7])
@pytest.mark.parametrize("workload", ["identity keys", "changed records"])
def test_ctrl_c_late_in_a_call_with_every_record_changed(workload, share):
    whole = uninterrupted_seconds(workload)
    outcome, latency, workers, after_ok = interrupt_child(workload, "default", after=share * whole)
    assert outcome == "KeyboardInterrupt: "
    # Relative to the time the call still had to run, which a loaded machine stretches alike: an
    # interrupt not heard until the end arrives after all of it, and the teardown besides.
    remaining = whole - share * whole
    assert latency < 0.5 * remaining, f"heard {latency:.2f} s late of {remaining:.2f} s left"
    assert workers == 0
    assert after_ok


@pytest.mark.parametrize("workload", ["ordered list", "plain walk", "tuples 40 levels deep"])
def test_the_handlers_own_exception_is_raised(workload):
    # On the calling thread and while waiting for the worker alike.
    outcome, latency, workers, after_ok = interrupt_child(workload, "custom")
    assert outcome == "Stop: asked to stop"
    assert_heard_early(workload, latency)
    assert workers == 0
    assert after_ok


def nested(value, depth):
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("depth", [0, 40], ids=["calling thread", "worker"])
def test_a_handler_that_does_not_raise_runs_during_the_diff_and_changes_nothing(depth):
    # A second or two of diffing.
    n = 60_000
    a = nested([k % 2 for k in range(n)], depth)
    b = nested([(k + 1) % 2 for k in range(n)], depth)
    calls = []
    # The kernel's timer sends the signals: a thread of this process could not while the diff
    # holds the interpreter lock.
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: calls.append(time.monotonic()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        started = time.monotonic()
        result = Varnel(a, b).to_dict()
        ended = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    at = "root" + "[0]" * depth
    assert result == {
        "iterable_item_added": {f"{at}[0]": 1},
        "iterable_item_removed": {f"{at}[{n - 1}]": 1},
    }
    # The handler ran while the diff was still going, not only once it had returned.
    assert ended - started > 0.3
    assert calls and calls[0] < ended - 0.1


# Each call below spends most of its time in one phase and runs for about a second on a quiet
# machine. Built in the test process, where the handlers and the thread are watched directly.
def conversion():
    a = tuple((k, f"n{k}", (k, k + 1)) for k in range(400_000))
    return lambda: Varnel(a, 0)


def identity_keys():
    a = [{"id": k, "name": f"n{k}", "tags": [k, k + 1]} for k in range(120_000)]
    b = [{"id": k, "name": f"m{k}", "tags": [k + 1, k]} for k in range(120_000)]
    return lambda: Varnel(a, b, ignore_order=True)


def set_members():
    a, b = set(range(400_000)), set(range(200_000, 600_000))
    return lambda: Varnel(a, b)


def mapping_keys():
    # One large dict whose keys arrive out of order: converted on the full path (inside a tuple),
    # where its entries are sorted by key.
    keys = [f"k{k}" for k in range(600_000)]
    random.Random(5).shuffle(keys)
    mapping = dict.fromkeys(keys, 0)
    return lambda: Varnel((mapping,), 0)


def report_building():
    # Every record changed in two places: the report holds three findings per record, whose
    # output object is built and sorted by path.
    a = [{"id": k, "name": f"n{k}", "tags": [k, k + 1]} for k in range(150_000)]
    b = [{"id": k, "name": f"m{k}", "tags": [k + 1, k]} for k in range(150_000)]
    return lambda: Varnel(a, b)


def changed_values():
    return {f"k{k}": k for k in range(500_000)}, {f"k{k}": k + 1 for k in range(500_000)}


def many_findings():
    a, b = changed_values()
    return lambda: Varnel(a, b)


def report_objects():
    return Varnel(*changed_values()).to_dict


def report_text():
    a, b = changed_values()
    report = Varnel({k: [v, str(v)] for k, v in a.items()}, {k: [v, str(v)] for k, v in b.items()})
    return report.to_json


def json_texts(n, last):
    rows = [{"id": k, "name": f"name {k}", "tags": [k, k + 1]} for k in range(n)]
    a = json.dumps(rows)
    rows[-1]["id"] = last
    return a, json.dumps(rows)


def json_scan():
    a, b = json_texts(1_200_000, -1)
    return lambda: diff_json(a, b)


def json_parse():
    a, b = json_texts(250_000, -1)
    return lambda: diff_json(a, b, ignore_order=True)


def worker_run():
    a = nested([k % 2 for k in range(40_000)], 40)
    b = nested([(k + 1) % 2 for k in range(40_000)], 40)
    return lambda: Varnel(a, b)


PHASES = {
    "conversion": conversion,
    "mapping keys": mapping_keys,
    "identity keys": identity_keys,
    "set members": set_members,
    "many findings": many_findings,
    "report building": report_building,
    "to_dict": report_objects,
    "to_json": report_text,
    "diff_json scan": json_scan,
    "diff_json parse": json_parse,
    "the worker": worker_run,
}


def longest_wait(started, ended, times):
    """The longest stretch of the call in which nothing of `times` happened."""
    during = [started] + [t for t in times if started < t < ended] + [ended]
    return max(later - earlier for earlier, later in zip(during, during[1:]))


@pytest.mark.parametrize("phase", list(PHASES))
def test_handlers_and_other_threads_run_throughout_every_phase(phase):
    call = PHASES[phase]()
    handled = []
    ticks = []
    running = threading.Event()
    running.set()

    def tick():
        while running.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    ticker = threading.Thread(target=tick)
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: handled.append(time.monotonic()))
    ticker.start()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        started = time.monotonic()
        call()
        ended = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        running.clear()
        ticker.join()
    duration = ended - started
    assert duration > 0.2, "too quick to tell; make the input larger"
    if phase in ("conversion", "mapping keys"):
        # Converting the inputs keeps the lock, and no handler runs while they are read: the first
        # one runs once the conversion has let go of them, which then starts over, and the others
        # wait until it is done.
        assert handled and handled[0] - started < 0.5 * duration
        return
    # A phase that neither runs handlers nor lets the thread in would show as a wait about as
    # long as the call; the bound leaves room for a loaded machine and for short stretches that
    # cannot look (one large allocation, freeing what the call built).
    assert longest_wait(started, ended, handled) < 0.5 * duration
    assert longest_wait(started, ended, ticks) < 0.5 * duration


class Stop(Exception):
    pass


# Stops sent later into a phase than the first 0.15 s, when what the call built and must drop is
# large: into diff_json's reading of the second text, the first one read (a loaded machine may
# still be reading the first). Given as a share of the call's own time on this machine, so that a
# fast machine does not see the call end before the stop is sent.
LATE_STOPS = [("diff_json scan", 0.7), ("diff_json parse", 0.45)]


def fastest_run(call, runs=3):
    """The shortest of a few uninterrupted runs: a stop sent at a share of it falls inside the call
    unless that run is quicker still."""
    times = []
    for _ in range(runs):
        started = time.monotonic()
        call()
        times.append(time.monotonic() - started)
    return min(times)


@pytest.mark.parametrize(
    ("phase", "after", "share"),
    [(phase, 0.15, None) for phase in PHASES] + [(phase, None, share) for phase, share in LATE_STOPS],
    ids=list(PHASES) + [f"{phase}, late" for phase, _ in LATE_STOPS],
)
def test_a_raising_handler_ends_every_phase(phase, after, share):
    call = PHASES[phase]()
    if share is not None:
        after = share * fastest_run(call)
    fired = []

    def stop(signum, frame):
        fired.append(time.monotonic())
        raise Stop

    previous = signal.signal(signal.SIGALRM, stop)
    # A garbage collection run by the objects the call makes may call Python callbacks (the test
    # tools install one), and a handler raising inside those is only reported, not raised.
    gc.disable()
    try:
        # A shared machine runs one call quicker than another: a call that ends before its timer
        # expires has not been stopped, and is run again with an earlier stop.
        for _ in range(4):
            # From the timer's expiry: a phase that never looks runs the handler only at its end.
            due = time.monotonic() + after
            signal.setitimer(signal.ITIMER_REAL, after)
            try:
                call()
            except Stop:
                arrived = time.monotonic()
                break
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            assert not fired, "the handler raised, and the call went on to return"
            after *= 0.6
        else:
            pytest.fail(f"the call always ended before its stop was sent (last after {after:.2f} s)")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        gc.enable()
    assert fired
    latency = arrived - due
    if latency >= LATENCY_BOUND:
        # Loaded machine: compare with the time the call still had to run when nothing stops it.
        call = PHASES[phase]()
        started = time.monotonic()
        call()
        remaining = time.monotonic() - started - after
        assert latency < 0.5 * remaining, f"heard {latency:.2f} s late of {remaining:.2f} s left"
    # The interpreter still diffs afterwards.
    assert Varnel({"a": [1, 2]}, {"a": [1, 3]}).to_dict() == {
        "values_changed": {"root['a'][1]": {"new_value": 3, "old_value": 2}}
    }
