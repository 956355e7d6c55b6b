"""Inputs changed while a `Varnel` call reads them, by another Python thread or by a signal handler.

The call reads both inputs (the fast paths' walks over the Python objects, the conversion of the
full path) holding the interpreter lock throughout, so no other thread runs meanwhile; a signal
handler of the program's own runs only once the reading has let go of what it read, and the
reading then starts over from the inputs as the handler left them. The report is therefore always
of one state of the inputs, and nothing a handler does to them frees memory the reading still
uses. The children with signal handlers run in subprocesses, where a fault could crash or hang.
"""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from varnel import Varnel

# Each shape reads its inputs on a path of its own: the ordered pair walk, the plain lists under
# ignore_order, and the full path's conversion (tuples are never walked).
SHAPES = {
    "pair walk": ("list", False),
    "ignore_order lists": ("list", True),
    "full path": ("tuple", False),
}

# Builds the inputs of a shape: a million single-item lists on each side, equal at the start.
INPUTS = textwrap.dedent(
    """
    import signal, sys, time
    from varnel import Varnel

    def inputs(kind, n=1_000_000):
        t1 = [[k] for k in range(n)]
        t2 = [[k] for k in range(n)]
        if kind == "tuple":
            t1, t2 = tuple(t1), tuple(t2)
        return t1, t2
    """
)


def run_child(code, timeout=300):
    """Runs `code` after INPUTS in a child interpreter and returns its last line of output. The
    child's allocations go through malloc, so that an AddressSanitizer build sees every free."""
    env = dict(os.environ, PYTHONMALLOC="malloc")
    child = subprocess.run([sys.executable, "-c", INPUTS + textwrap.dedent(code)], env=env,
                           capture_output=True, text=True, timeout=timeout)
    assert child.returncode == 0, child.stderr
    return child.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("shape", list(SHAPES))
def test_another_thread_waits_until_the_inputs_are_read(shape):
    kind, ignore_order = SHAPES[shape]
    t1 = [[k] for k in range(1_000_000)]
    t2 = [[k] for k in range(1_000_000)]
    if kind == "tuple":
        t1, t2 = tuple(t1), tuple(t2)
    go = threading.Event()

    def change():
        go.wait()
        t2[0][0] = -1
        t2[-1][0] = -2

    thread = threading.Thread(target=change)
    # The thread asks for the lock once it has waited this long; a call that lends the lock hands
    # it over then. Far longer than the step from go.set() into the call, far shorter than the
    # reading.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.02)
    thread.start()
    try:
        go.set()
        report = Varnel(t1, t2, ignore_order=ignore_order).to_dict()
    finally:
        thread.join()
        sys.setswitchinterval(interval)
    assert t2[-1] == [-2]
    # The inputs were equal when the call began; what the thread changed later does not count.
    assert report == {}


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_handler_that_keeps_changing_an_input_never_shows_a_state_it_never_had(shape):
    # Every 2 ms through a reading of tens of milliseconds and more, the handler lowers the first
    # and the last item of t1 by one: in every state t1 has, the two are lowered alike. The first
    # call stops the reading, which starts over from t1 as the handler left it; the calls after
    # that wait until the reading is done, so it cannot start over again and again.
    kind, ignore_order = SHAPES[shape]
    out = run_child(
        f"""
        t1, t2 = inputs({kind!r})
        calls = []

        def lower(signum, frame):
            calls.append(signum)
            t1[0][0] -= 1
            t1[-1][0] -= 1

        signal.signal(signal.SIGALRM, lower)
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        report = Varnel(t1, t2, ignore_order={ignore_order}).to_dict()
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert calls, "the handler never ran"
        assert signal.getsignal(signal.SIGALRM) is lower
        # The state the report shows, by how far its first item was lowered.
        lowered = -report.get("values_changed", {{}}).get("root[0][0]", {{}}).get("old_value", 0)
        t1[0][0], t1[-1][0] = -lowered, len(t1) - 1 - lowered
        print(report == Varnel(t1, t2, ignore_order={ignore_order}).to_dict(), lowered, report)
        """
    )
    assert out.startswith("True"), out


def test_a_handler_that_adds_a_key_comparing_equal_to_one_being_looked_up_frees_nothing():
    # The two dicts store their keys in different orders, so the walk looks t1's keys up in t2. The
    # handler adds to t2 a key whose hash is that of t1's last key, which t2 lacks, and whose
    # __eq__ empties t1: had the walk gone on with it, the lookup of that last key would have run
    # __eq__ while the walk held t1's value for it borrowed, and read it freed.
    out = run_child(
        """
        n = 1_000_000
        t1 = {f"k{i}": [i] for i in range(n)}
        last = f"k{n - 1}"
        t2 = {f"k{i}": [i] for i in reversed(range(n - 1))}
        t2["other"] = [0]

        class Clashing:
            def __hash__(self):
                return hash(last)

            def __eq__(self, other):
                t1.clear()
                return True

        def add(signum, frame):
            t2[Clashing()] = [0]

        signal.signal(signal.SIGALRM, add)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            Varnel(t1, t2)
        except TypeError as error:
            outcome = str(error).split(";")[0]
        else:
            outcome = "no error"
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(len(t1), outcome)
        """
    )
    # Read again from the start, t2 holds a key no conversion accepts.
    assert out == "1000000 unsupported type for a dict key: Clashing at root"


def test_a_handler_that_repairs_an_object_midway_counts_for_every_occurrence():
    # The same custom object many times over; its attribute holds a dict keyed by a time, which no
    # conversion accepts, until the handler replaces it. Read again once the handler has run, every
    # occurrence is the repaired object, equal to its counterpart.
    out = run_child(
        """
        import datetime

        class Record:
            pass

        broken, fine = Record(), Record()
        broken.attribute = {datetime.time(1): 1}
        fine.attribute = {"ok": 1}
        t1, t2 = [broken] * 20_000, [fine] * 20_000

        def repair(signum, frame):
            broken.attribute = {"ok": 1}

        signal.signal(signal.SIGALRM, repair)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            report = Varnel(t1, t2).to_dict()
        except TypeError as error:
            report = str(error).split(";")[0]
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(report)
        """
    )
    assert out == "{}"


def test_handlers_are_put_back_when_the_reading_fails():
    # A handler every 20 ms while the conversion reads an input it refuses at its very end: the
    # call raises its own error, and the program's handler is its own again.
    out = run_child(
        """
        import datetime

        calls = []

        def tick(signum, frame):
            calls.append(signum)

        signal.signal(signal.SIGALRM, tick)
        t1 = tuple([k] for k in range(1_000_000)) + ({datetime.time(1): 1},)
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        try:
            Varnel(t1, None)
        except TypeError as error:
            outcome = str(error).split(":")[0]
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(outcome, bool(calls), signal.getsignal(signal.SIGALRM) is tick)
        """
    )
    assert out == "unsupported type for a dict key True True"


def test_a_call_on_another_thread_leaves_the_handlers_to_the_main_thread():
    # Only the main thread runs handlers, and the call on another thread holds the lock while it
    # reads: it wraps nothing, and the main thread's handler is never touched.
    calls = []

    def tick(signum, frame):
        calls.append(signum)

    previous = signal.signal(signal.SIGUSR1, tick)
    reports = []
    try:
        thread = threading.Thread(
            target=lambda: reports.append(Varnel({"a": [1, 2]}, {"a": [1, 3]}).to_dict()))
        thread.start()
        thread.join()
        assert signal.getsignal(signal.SIGUSR1) is tick
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert reports == [{"values_changed": {"root['a'][1]": {"new_value": 3, "old_value": 2}}}]
