"""Deep inputs, the worker thread, concurrent callers and reference counts."""

import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import varnel
from varnel import Varnel, diff_json


def nested_list(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def nested_text(depth, leaf):
    return "[" * depth + leaf + "]" * depth


def path_of(depth):
    return "root" + "[0]" * depth


def test_ceiling_deep_inputs_diff_convert_back_and_serialise():
    depth = varnel.MAX_DEPTH_CEILING
    # The leaves differ at the very bottom: the walk reaches the ceiling.
    diff = Varnel(nested_list(depth, 1), nested_list(depth, 2), max_depth=depth)
    assert diff.to_dict() == {"values_changed": {path_of(depth): {"new_value": 2, "old_value": 1}}}
    # A removed value that is itself nested almost to the ceiling makes the report deep.
    deep = nested_list(depth - 1, "x")
    diff = Varnel({"a": deep}, {}, max_depth=depth)
    text = diff.to_json()
    assert text == '{"dictionary_item_removed":{"root[\'a\']":' + nested_text(depth - 1, '"x"') + "}}"
    assert repr(diff) == "Varnel(" + text + ")"
    restored = diff.to_dict()["dictionary_item_removed"]["root['a']"]
    for _ in range(depth - 1):
        assert type(restored) is list and len(restored) == 1
        restored = restored[0]
    assert restored == "x"


def test_ceiling_deep_documents():
    depth = 126
    a = nested_text(depth, "1")
    b = nested_text(depth, "2")
    assert json.loads(diff_json(a, b, max_depth=depth)) == {
        "values_changed": {path_of(depth): {"new_value": 2, "old_value": 1}}
    }


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: Varnel([1], [2], max_depth=0),
            "python object nesting exceeds the configured max_depth (0) while converting to "
            "telva's internal value model, at root[0]",
        ),
        (
            lambda: Varnel({"a": [1]}, {"a": [2]}, max_depth=1),
            "python object nesting exceeds the configured max_depth (1) while converting to "
            "telva's internal value model, at root['a'][0]",
        ),
        (
            lambda: diff_json('{"a": 1}', '{"a": 2}', max_depth=0),
            "diffing at root['a'] would exceed the configured maximum recursion depth (0), "
            "counting both the traversal needed to reach it and the nesting of any value "
            "recorded there",
        ),
        (
            lambda: diff_json('{"x": 1}', '{"y": 1}', max_depth=0),
            "diffing at root would exceed the configured maximum recursion depth (0), counting "
            "both the traversal needed to reach it and the nesting of any value recorded there",
        ),
        (
            lambda: diff_json("[[1]]", "[[2]]", max_depth=1),
            "diffing at root[0][0] would exceed the configured maximum recursion depth (1), "
            "counting both the traversal needed to reach it and the nesting of any value "
            "recorded there",
        ),
        (
            lambda: diff_json(nested_text(40, "1"), nested_text(40, "2"), max_depth=35),
            "diffing at " + path_of(36) + " would exceed the configured maximum recursion depth "
            "(35), counting both the traversal needed to reach it and the nesting of any value "
            "recorded there",
        ),
        (
            lambda: Varnel(nested_list(40, 1), nested_list(40, 2), max_depth=39),
            "python object nesting exceeds the configured max_depth (39) while converting to "
            "telva's internal value model, at " + path_of(40),
        ),
    ],
)
def test_max_depth_errors(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    # Every raising path uses the one class found on the module.
    assert type(caught.value) is varnel.MaxDepthError
    assert str(caught.value) == message


@pytest.mark.parametrize("depth", [31, 32, 33, 40, 100])
def test_worker_and_inline_agree(depth):
    # Beyond 32 levels the diff runs on the worker; the findings must not depend on where.
    t1 = {"a": nested_list(depth, {"x": 1, "y": [1, 2, 3]}), "b": 1}
    t2 = {"a": nested_list(depth, {"x": 2, "y": [1, 3]}), "b": 2}
    diff = Varnel(t1, t2)
    inner = "root['a']" + "[0]" * depth
    assert diff.to_dict() == {
        "iterable_item_removed": {inner + "['y'][1]": 2},
        "values_changed": {
            inner + "['x']": {"new_value": 2, "old_value": 1},
            "root['b']": {"new_value": 2, "old_value": 1},
        },
    }
    assert diff_json(json.dumps(t1), json.dumps(t2)) == diff.to_json()


def run_within(seconds, code):
    """Runs `code` in a child interpreter and returns what it printed; fails when it has not ended
    after `seconds` (a bound far above the work's own time, which only a blow-up would pass)."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                           text=True, timeout=seconds)
    assert child.returncode == 0, child.stderr
    return child.stdout.strip()


def test_ignore_order_over_thousands_of_nested_single_item_lists():
    # Every level measures the pair one level down in a nested run and then diffs it again as the
    # chosen pair; when that second diff replayed nothing past a fixed number of kept reports, each
    # level above repeated the whole chain below it and 2,000 levels took minutes.
    out = run_within(120, """
        from varnel import Varnel
        a, b = 1, 2
        for _ in range(2_000):
            a, b = [a], [b]
        print(Varnel(a, b, ignore_order=True, max_depth=20_000).to_json())
        """)
    assert out == '{"values_changed":{"' + path_of(2_000) + '":{"new_value":2,"old_value":1}}}'


def worker_names_seen_during(action):
    seen = set()
    done = threading.Event()

    def sample():
        while not done.is_set():
            for task in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{task}/comm") as comm:
                        seen.add(comm.read().strip())
                except OSError:
                    pass

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        time.sleep(0.01)
        action()
    finally:
        done.set()
        sampler.join()
    return seen


def test_deep_diff_runs_on_the_named_worker():
    # Wide leaves keep the worker busy long enough for the sampler to see it by name.
    wide = list(range(200_000))
    t1 = nested_list(40, wide)
    t2 = nested_list(40, wide[::-1])
    assert "varnel-diff" in worker_names_seen_during(lambda: Varnel(t1, t2))


def test_spawn_failure_raises_runtime_error():
    code = textwrap.dedent(
        """
        import resource, sys
        import varnel
        deep = [1]
        for _ in range(40):
            deep = [deep]
        with open("/proc/self/statm") as statm:
            pages = int(statm.read().split()[0])
        size = pages * resource.getpagesize() + 64 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size, size))
        try:
            varnel.Varnel(deep, [2])
        except RuntimeError as error:
            message = str(error)
        else:
            sys.exit("no error")
        assert message.startswith("varnel could not spawn its diff worker thread: "), message
        # The interpreter lock is held again: Python keeps running normally.
        assert varnel.Varnel(1, 2)
        print("ok")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.stdout.strip() == "ok", result.stderr


def test_concurrent_callers_get_sequential_results():
    cases = []
    for i in range(16):
        t1 = {"k": list(range(i, i + 50)), "deep": nested_list(35 + i, i), "s": "a\nb\n" * i}
        t2 = {"k": list(range(i + 1, i + 52)), "deep": nested_list(35 + i, -i), "s": "a\nc\n" * i}
        cases.append((t1, t2, i % 2 == 0))
    expected = [
        (Varnel(a, b, ignore_order=o).to_json(), diff_json(json.dumps(a), json.dumps(b)))
        for a, b, o in cases
    ]
    results = [None] * 8
    barrier = threading.Barrier(8)

    def work(slot):
        barrier.wait()
        out = []
        for _ in range(5):
            for a, b, o in cases:
                out.append((Varnel(a, b, ignore_order=o).to_json(), diff_json(json.dumps(a), json.dumps(b))))
        results[slot] = out

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for out in results:
        assert out == expected * 5


def test_deep_report_serialised_from_two_threads():
    diff = Varnel({"a": nested_list(5000, 1)}, {}, max_depth=5001)
    expected = diff.to_json()
    texts = [None, None]

    def work(slot):
        texts[slot] = diff.to_json()

    threads = [threading.Thread(target=work, args=(slot,)) for slot in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert texts == [expected, expected]


def test_input_reference_counts_are_unchanged():
    t1 = {"a": [1, 2, {"b": (3, 4)}], "c": {5, 6}, "n": 2**80, "s": "x\ud800"}
    t2 = {"a": [1, 3, {"b": (3, 5)}], "c": {6, 7}, "n": 2**81, "s": "y"}
    deep1 = nested_list(40, t1)
    deep2 = nested_list(40, t2)
    a_text = json.dumps({"a": [1, 2, {"b": [3, 4]}], "n": 2**60})
    b_text = json.dumps({"a": [1, 3, {"b": [3, 5]}], "n": 2**61})
    watched = [t1, t2, t1["a"], t1["c"], t1["n"], t1["s"], deep1, deep2, a_text, b_text]
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(10_000):
        Varnel(t1, t2).to_dict()
        diff_json(a_text, b_text)
    for _ in range(200):
        Varnel(deep1, deep2, ignore_order=True).to_json()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == before


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_native_memory_stays_flat_over_many_calls():
    # Reference counts only see Python objects; a value, report or text the native side forgot to
    # free shows up as resident memory growing with the number of calls.
    class Point:
        def __init__(self, x):
            self.x = x

    t1 = {"a": [1, 2, {"b": (3, 4)}], "c": {5, 6}, "n": 2**80, "s": "x\ud800", "p": Point(1)}
    t2 = {"a": [1, 3, {"b": (3, 5)}], "c": {6, 7}, "n": 2**81, "s": "y", "p": Point(2)}
    a_text = json.dumps({"a": [1, 2, {"b": [3, 4]}], "k": "x" * 200})
    b_text = json.dumps({"a": [2, 1, {"b": [3, 5]}], "k": "y" * 200})

    def calls(count):
        for _ in range(count):
            Varnel(t1, t2).to_json()
            Varnel(t1, t2, ignore_order=True).to_dict()
            diff_json(a_text, b_text, ignore_order=True)

    calls(2_000)
    gc.collect()
    before = resident_bytes()
    calls(20_000)
    gc.collect()
    # 20,000 rounds leaking even 200 bytes each would add 4 MB per call kind.
    assert resident_bytes() - before < 4 * 1024 * 1024
