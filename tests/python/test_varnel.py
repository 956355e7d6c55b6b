"""The Varnel class as a user sees it: construction, to_dict, to_json, repr and truth."""

import datetime as dt
import json
import math

import pytest

import varnel
from varnel import Varnel


def normalised(value):
    """What json.dumps makes of a to_dict() result, read back: the oracle for to_json()."""
    return json.loads(json.dumps(value, default=str_of, allow_nan=True))


def str_of(value):
    if isinstance(value, (set, frozenset)):
        return sorted(value)
    if isinstance(value, (dt.datetime, dt.date, dt.time)):
        return value.isoformat()
    if isinstance(value, dt.timedelta):
        return str(value)
    raise TypeError(type(value))


def added(**entries):
    """A diff whose only findings are the given entries, added to a dict that keeps one key."""
    return Varnel({"keep": 0}, {"keep": 0, **entries})


def test_equal_inputs():
    diff = Varnel({"a": [1, 2, {"b": None}]}, {"a": [1, 2, {"b": None}]})
    assert not diff
    assert diff.to_json() == "{}"
    assert repr(diff) == "Varnel({})"
    assert diff.to_dict() == {}


def test_simple_change():
    diff = Varnel({"a": 1}, {"a": 2})
    assert diff
    assert diff.to_dict() == {"values_changed": {"root['a']": {"new_value": 2, "old_value": 1}}}
    assert json.loads(diff.to_json()) == diff.to_dict()


def test_ignore_order_false_is_the_default():
    for options in ({}, {"ignore_order": False}, {"max_depth": None}, {"max_depth": 512}):
        assert Varnel([1, 2], [2, 1], **options).to_json() == Varnel([1, 2], [2, 1]).to_json()
    assert not Varnel([1, 2], [2, 1], ignore_order=True)
    assert Varnel([1, 2], [2, 1])


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "max_depth, accepted",
    [(0, True), (True, True), (False, True), (Index(5), True), (20000, True), (None, True)],
)
def test_max_depth_values_accepted(max_depth, accepted):
    diff = Varnel(1, 2, max_depth=max_depth)
    assert diff.to_dict() == {"values_changed": {"root": {"new_value": 2, "old_value": 1}}}


def test_max_depth_true_means_one():
    Varnel([1], [2], max_depth=True)
    with pytest.raises(varnel.MaxDepthError):
        Varnel([[1]], [[2]], max_depth=True)


def test_numpy_style_bool_is_accepted():
    # A stand-in with numpy's module and type name: recognised without importing numpy.
    numpy_bool = type("bool_", (), {"__bool__": lambda self: True, "__module__": "numpy"})
    assert not Varnel([1, 2], [2, 1], ignore_order=numpy_bool())
    falsy = type("bool", (), {"__bool__": lambda self: False, "__module__": "numpy"})
    assert Varnel([1, 2], [2, 1], ignore_order=falsy())
    other = type("bool_", (), {"__bool__": lambda self: True, "__module__": "elsewhere"})
    with pytest.raises(TypeError, match="'bool_' object is not an instance of 'bool'"):
        Varnel(1, 2, ignore_order=other())


SCALARS = [
    2**63 - 1,
    -(2**63),
    2**64 - 1,
    2**64,
    -(2**71),
    2**100,
    float("nan"),
    -0.0,
    float("inf"),
    "a\ud800",
    "\udfff",
    dt.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
    dt.datetime(2020, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc),
    dt.datetime(1, 1, 1),
    dt.date(9999, 12, 31),
    dt.time(23, 59, 59, 999999, tzinfo=dt.timezone(-dt.timedelta(hours=3))),
    dt.timedelta(days=-3, seconds=5, microseconds=7),
    dt.timedelta(microseconds=-1),
    (1, "a", None),
    {1, 2, 3},
    frozenset({"x", (1, 2)}),
    [True, False, None],
]


def same(a, b):
    """Equality that also compares NaN, float signs and the types of containers."""
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a):
            return math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (dt.datetime, dt.time)):
        return a == b and a.utcoffset() == b.utcoffset() and type(a.tzinfo) is type(b.tzinfo)
    return a == b


@pytest.mark.parametrize("value", SCALARS, ids=repr)
def test_to_dict_round_trips_recorded_values(value):
    diff = added(k=value)
    restored = diff.to_dict()["dictionary_item_added"]["root['k']"]
    assert same(restored, value)


def test_aware_datetimes_come_back_with_fixed_offsets():
    class Zone(dt.tzinfo):
        def utcoffset(self, when):
            return dt.timedelta(hours=2)

        def dst(self, when):
            return None

    value = dt.datetime(2020, 1, 1, 12, tzinfo=Zone())
    restored = added(k=value).to_dict()["dictionary_item_added"]["root['k']"]
    assert restored == value
    assert restored.tzinfo == dt.timezone(dt.timedelta(hours=2))


def test_subclasses_come_back_as_builtins():
    class MyList(list):
        pass

    class MyDict(dict):
        pass

    restored = added(k=MyList([1]), d=MyDict(a=1)).to_dict()["dictionary_item_added"]
    assert type(restored["root['k']"]) is list
    assert type(restored["root['d']"]) is dict


REPORTS = [
    ({"a": 1}, {"a": 2}),
    ({"a": 1}, {"a": "1"}),
    ([1, 2, 3], [1, 3]),
    ({1, 2}, {2, 3}),
    ({"a": {None: 1, True: 2, 1.5: 3}}, {}),
    ({"a": (1, 2)}, {"a": [1, 2]}),
    ("line one\nline two\n", "line one\nline 2\n"),
    ({"t": dt.datetime(2020, 1, 1)}, {"t": dt.datetime(2020, 1, 2)}),
    ({"d": dt.timedelta(days=-1)}, {"d": dt.date(2020, 1, 1)}),
    ({"n": float("nan")}, {"n": 1.0}),
    ({"b": 2**70}, {"b": -(2**80)}),
    ({"s": "\ud800"}, {"s": "x"}),
    ({"\udc00": 1}, {}),
    ([{"x": {1, 2}}], [{"x": frozenset({1, 2})}]),
]


@pytest.mark.parametrize("t1, t2", REPORTS)
def test_json_matches_dict_and_repr(t1, t2):
    diff = Varnel(t1, t2)
    text = diff.to_json()
    assert same(json.loads(text), normalised(diff.to_dict()))
    assert repr(diff) == "Varnel(" + text + ")"
    assert diff.to_json() == text
    assert bool(diff) == (diff.to_dict() != {})


def test_own_writer_keeps_what_the_tree_would_lose():
    assert '"new_value":NaN' in Varnel({"n": 1.0}, {"n": float("nan")}).to_json()
    assert "[Infinity]" in added(k=[float("inf")]).to_json()
    assert "-Infinity" in added(k=float("-inf")).to_json()
    assert "1180591620717411303424" in added(k=2**70).to_json()
    assert "-1208925819614629174706176" in added(k=-(2**80)).to_json()
    text = Varnel({"s": "x"}, {"s": "a\ud800"}).to_json()
    assert '"a\\ud800"' in text
    assert json.loads(text)["values_changed"]["root['s']"]["new_value"] == "a\ud800"


def test_duplicate_member_names():
    # Without other triggers the tree writer collapses equal member names, the later entry
    # (the int key, stored after string keys) winning.
    plain = added(k={1: "a", "1": "b"}).to_json()
    assert plain == '{"dictionary_item_added":{"root[\'k\']":{"1":"a"}}}'
    # With the own writer, every entry stays in stored order: string keys first.
    forced = added(k={1: "a", "1": "b"}, z="\ud800").to_json()
    assert '{"1":"b","1":"a"}' in forced


def test_non_finite_key_does_not_select_the_own_writer():
    text = added(k={float("nan"): 1}).to_json()
    assert text == '{"dictionary_item_added":{"root[\'k\']":{"NaN":1}}}'


def test_object_is_immutable():
    diff = Varnel(1, 2)
    with pytest.raises(AttributeError):
        diff.extra = 1
    assert not hasattr(diff, "__dict__")


def test_unsupported_input_raises_type_error():
    with pytest.raises(TypeError):
        Varnel(object(), object())


@pytest.mark.parametrize("depth", [0, 1, 40])
def test_datetimes_outside_the_utc_range(depth):
    early = dt.datetime(1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))
    later = dt.datetime(1, 1, 1, 5, tzinfo=dt.timezone.utc)
    # Python itself cannot express the first one in UTC.
    with pytest.raises(OverflowError):
        early.astimezone(dt.timezone.utc)
    t1, t2, path = early, later, "root"
    for _ in range(depth):
        t1, t2, path = [t1], [t2], path + "[0]"
    with pytest.raises(ValueError) as caught:
        Varnel(t1, t2)
    assert type(caught.value) is ValueError
    assert str(caught.value) == (
        f"comparing the datetimes at {path} needs both normalized to UTC, and the result falls "
        "outside the year range a datetime can hold (1 through 9999)"
    )
