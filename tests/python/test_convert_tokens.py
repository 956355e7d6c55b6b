"""Values the diff compares only by identity: shared class attributes, refused types below the root,
objects that could not be read, cycles, and the errors raised when a report has to show them."""

import datetime as dt
import subprocess
import sys

import pytest

import varnel
from test_convert_objects import REFUSED, Plain


class WithShared(Plain):
    shared = 10


class Unreadable:
    def __init__(self):
        self.raw = 7

    @property
    def boom(self):
        raise AttributeError("nope")


def test_a_shared_class_attribute_is_compared_on_demand():
    a, b = WithShared(), WithShared()
    assert varnel.Varnel(a, None).to_dict()["type_changes"]["root"]["old_value"] == {
        "a": 1,
        "b": [1, {"c": 2}],
    }
    assert not varnel.Varnel(a, b)
    b.shared = 11
    report = varnel.Varnel(a, b).to_dict()
    assert report == {"values_changed": {"root.shared": {"new_value": 11, "old_value": 10}}}


@pytest.mark.parametrize("value", REFUSED, ids=lambda v: type(v).__name__)
def test_refused_types_below_the_root_compare_by_identity(value):
    assert not varnel.Varnel({"k": value}, {"k": value})
    assert varnel.Varnel({"k": value}, {"k": value, "other": 1}).to_dict() == {
        "dictionary_item_added": {"root['other']": 1}
    }


def test_a_refused_value_the_report_must_show_raises():
    with pytest.raises(TypeError):
        varnel.Varnel({"k": b"x"}, {"k": bytes(b"y")}).to_dict()


def test_an_object_whose_attributes_cannot_be_read_is_compared_by_identity():
    first = Unreadable()
    assert not varnel.Varnel(first, first)
    with pytest.raises(TypeError) as caught:
        varnel.Varnel(first, Unreadable()).to_dict()
    assert str(caught.value) == (
        "could not read the attributes of Unreadable at root: AttributeError: nope; "
        "Varnel reports such an object as unprocessed"
    )


def test_an_added_object_whose_attributes_cannot_be_read_shows_its_raw_items():
    unreadable = Unreadable()
    unreadable.__dict__["__hidden"] = 1
    # a name holding a lone surrogate does not read as text, so it is not taken for a dunder name
    unreadable.__dict__["__\ud800"] = 2
    assert varnel.Varnel([], [unreadable]).to_dict() == {
        "iterable_item_added": {"root[0]": {"raw": 7, "__\ud800": 2}}
    }


def test_an_error_below_an_object_is_raised_only_if_the_report_shows_it():
    class Holder:
        def __init__(self, value):
            self.value = value

    bad = Holder({dt.time(1): 1})
    assert not varnel.Varnel([bad], [bad])
    with pytest.raises(TypeError) as caught:
        varnel.Varnel([bad], [Holder(1)])
    assert str(caught.value).startswith("unsupported type for a dict key: time at root[0].value;")
    deep = Holder([[[1]]])
    assert not varnel.Varnel(deep, deep, max_depth=2)
    with pytest.raises(varnel.MaxDepthError):
        varnel.Varnel(deep, Holder(2), max_depth=2)


def test_a_cycle_token_answered_from_the_inputs_does_not_overflow_the_stack():
    class D:
        pass

    D.ref = D()
    a, b = D(), D()
    b.ref = b
    # The two chains never end, so the diff reaches the depth limit: an error, not a crash.
    with pytest.raises(varnel.MaxDepthError):
        varnel.Varnel(a, b, max_depth=20000)


def test_an_on_demand_conversion_that_fails_on_its_own_object_stays_a_token():
    class Cfg:
        pass

    shared = Cfg()
    shared.t = {dt.time(1): 1}

    class D:
        setting = shared

    a, b = D(), D()
    b.setting = 5
    with pytest.raises(TypeError) as caught:
        varnel.Varnel(a, b)
    assert "unsupported type for a dict key: time" in str(caught.value)


def test_the_class_attribute_wrapper_warns_about_nothing():
    code = (
        "import warnings, varnel\n"
        "warnings.simplefilter('error')\n"
        "class C:\n"
        "    shared = 1\n"
        "    def __init__(self): self.x = 1\n"
        "assert varnel.Varnel(C(), 1).to_dict()['type_changes']['root']['old_value'] == {'x': 1}\n"
    )
    subprocess.run([sys.executable, "-W", "error", "-c", code], check=True)


def test_a_deep_class_attribute_is_compared_on_the_worker():
    deep, other = 1, 2
    for _ in range(40):
        deep, other = [deep], [other]

    class Holder:
        shared = deep

        def __init__(self):
            self.x = 1

    a, b = Holder(), Holder()
    b.shared = other
    expected = varnel.Varnel({"shared": deep, "x": 1}, {"shared": other, "x": 1}).to_dict()
    changed = expected["values_changed"]
    expected["values_changed"] = {k.replace("root['shared']", "root.shared"): v for k, v in changed.items()}
    assert varnel.Varnel(a, b).to_dict() == expected


def test_a_class_attribute_nested_past_max_depth_cannot_be_shown():
    class Holder:
        shared = [[[1]]]

    a, b = Holder(), Holder()
    b.shared = 5
    assert not varnel.Varnel(a, Holder(), max_depth=2)
    with pytest.raises(varnel.MaxDepthError) as caught:
        varnel.Varnel(a, b, max_depth=2)
    assert str(caught.value) == (
        "the list class attribute at root.shared is nested past the configured max_depth (2)"
    )


def test_an_interrupt_while_converting_on_demand_is_raised_after_the_diff():
    class Zone(dt.tzinfo):
        def utcoffset(self, when):
            raise KeyboardInterrupt

    class Holder:
        shared = [dt.datetime(2020, 1, 1, tzinfo=Zone())]

    a, b = Holder(), Holder()
    b.shared = [1]
    with pytest.raises(KeyboardInterrupt):
        varnel.Varnel(a, b)


def test_a_class_attribute_the_report_cannot_convert_names_the_value():
    class Holder:
        shared = b"bytes"

    a, b = Holder(), Holder()
    b.shared = 1
    with pytest.raises(TypeError) as caught:
        varnel.Varnel(a, b)
    assert str(caught.value) == (
        "cannot report the bytes at root.shared: telva compares a value it does not convert (a "
        "type Varnel routes to a handler telva lacks, or a shared class attribute telva could not "
        "convert) only by identity, and cannot render it"
    )


def test_class_attributes_are_dropped_from_reported_objects():
    report = varnel.Varnel([], [WithShared()]).to_dict()
    assert report == {"iterable_item_added": {"root[0]": {"a": 1, "b": [1, {"c": 2}]}}}

    # a name holding a NUL is dropped whole, and the instance's own a, its prefix, stays
    class WithOddName(Plain):
        pass

    setattr(WithOddName, "a\0b", 5)
    report = varnel.Varnel([], [WithOddName()]).to_dict()
    assert report == {"iterable_item_added": {"root[0]": {"a": 1, "b": [1, {"c": 2}]}}}


def test_tokens_answered_on_the_worker_from_several_threads():
    import threading

    class Node:
        pass

    def reports():
        out = []
        for i in range(50):
            a, b = Node(), Node()
            a.me, b.me = a, b  # cycle tokens: the pass runs on the worker
            a.value, b.value = i, i + 1
            first, second = WithShared(), WithShared()
            second.shared = [i]  # the class attribute is converted on demand
            out.append((varnel.Varnel(a, b).to_json(), varnel.Varnel(first, second).to_json()))
        return out

    expected = reports()
    results = [None] * 8

    def run(n):
        results[n] = reports()

    threads = [threading.Thread(target=run, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [expected] * 8
