"""Conversion of Python objects into varnel's values and back, seen through Varnel(...).to_dict().

A value x compared against None is reported whole as the old value of a type change at the root,
so `converted(x)` is the result of converting x in and out again.
"""

import collections
import datetime as dt
import enum
import math
import struct
import sys

import pytest

import varnel
from support import converted


UTC_MINUS_1 = dt.timezone(dt.timedelta(hours=-1))
UTC_PLUS_530 = dt.timezone(dt.timedelta(hours=5, minutes=30))


ROUND_TRIPS = [
    0,
    1,
    -1,
    2**63 - 1,
    -(2**63),
    2**63,
    2**64 - 1,
    2**64,
    -(2**63) - 1,
    -(2**71),
    2**100,
    -(2**100) + 12345,
    10**400,
    1.5,
    float("inf"),
    float("-inf"),
    5e-324,
    True,
    False,
    "",
    "plain",
    "é ✓ 𝄞",
    "a\ud800",
    "\udfff\ud800b",
    "\ud83d\ude00",
    [],
    [None, 1, "x", [2, [3, []]]],
    (),
    (1, (2, 3)),
    set(),
    {1, 2, 3},
    {(1, 2), frozenset({3})},
    frozenset(),
    frozenset({"a", 1}),
    {},
    {"a": 1, "b": [1, {"c": None}]},
    {1: "int", 1.5: "float", None: "none", (1, "t"): "tuple", dt.date(2020, 1, 1): "date"},
    {"a\udc00": 1},
    dt.datetime(2020, 1, 2, 3, 4, 5, 6),
    dt.datetime(2020, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc),
    dt.datetime(2020, 1, 2, 3, 4, 5, tzinfo=UTC_MINUS_1),
    dt.datetime(1, 1, 1),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC_PLUS_530),
    dt.date(2024, 2, 29),
    dt.time(1, 2, 3, 4),
    dt.time(23, 59, tzinfo=UTC_PLUS_530),
    dt.timedelta(0),
    dt.timedelta(seconds=-1, microseconds=5),
    dt.timedelta(days=-999999999),
    dt.timedelta(days=999999999, seconds=86399, microseconds=999999),
]


def same_object(a, b):
    """Equality that also tells apart types, float signs, NaN and tzinfo offsets, at any depth."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same_object(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_object(a[k], b[k]) for k in a)
    if isinstance(a, (dt.datetime, dt.time)):
        return a == b and a.utcoffset() == b.utcoffset() and a.isoformat() == b.isoformat()
    return a == b


@pytest.mark.parametrize("value", ROUND_TRIPS, ids=repr)
def test_round_trip(value):
    back = converted(value)
    if isinstance(value, dict):
        # Dicts come back in the value model's key order; the entries are what must survive.
        assert dict(back) == value and type(back) is dict
        for key in value:
            assert same_object(back[key], value[key])
    else:
        assert same_object(back, value)


@pytest.mark.parametrize(
    "value", [0.0, -0.0, float("nan"), -float("nan"), struct.unpack("<d", b"\x01\x00\x00\x00\x00\x00\xf8\x7f")[0]]
)
def test_float_bits_survive(value):
    assert struct.pack("<d", converted(value)) == struct.pack("<d", value)


def test_offsets_come_back_as_fixed_timezones():
    class Zone(dt.tzinfo):
        def utcoffset(self, when):
            return dt.timedelta(hours=2)

    back = converted([dt.datetime(2020, 1, 1, tzinfo=Zone()), dt.time(5, tzinfo=dt.timezone.utc)])
    assert back[0].tzinfo == dt.timezone(dt.timedelta(hours=2))
    assert type(back[0].tzinfo) is dt.timezone
    assert back[1].tzinfo is dt.timezone.utc
    assert converted(dt.datetime(2020, 1, 1)).tzinfo is None


Point = collections.namedtuple("Point", "x y")


class IntKind(enum.IntEnum):
    ONE = 1


class StrKind(str, enum.Enum):
    A = "a"


class MyList(list):
    pass


class MyDate(dt.date):
    pass


class MyFrozenSet(frozenset):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (MyList([1, 2]), [1, 2]),
        (Point(1, 2), (1, 2)),
        (collections.OrderedDict(b=1, a=2), {"a": 2, "b": 1}),
        (IntKind.ONE, 1),
        (StrKind.A, "a"),
        (MyDate(2020, 5, 6), dt.date(2020, 5, 6)),
        ({Point(1, 2): "k"}, {(1, 2): "k"}),
        ({MyDate(2020, 1, 1): 0}, {dt.date(2020, 1, 1): 0}),
    ],
    ids=repr,
)
def test_subclasses_come_back_as_builtin_types(value, expected):
    back = converted(value)
    assert back == expected
    assert type(back) is type(expected)
    if isinstance(back, dict):
        assert all(type(k) is type(e) for k, e in zip(sorted(back, key=repr), sorted(expected, key=repr)))


def test_keys_equal_in_the_value_model_keep_the_later_entry():
    nan1, nan2 = float("nan"), float("nan")
    back = converted({nan1: "first", nan2: "second", "k": 0})
    assert len(back) == 2 and back["k"] == 0
    [(key, value)] = [(k, v) for k, v in back.items() if k != "k"]
    assert math.isnan(key) and value == "second"


class _SameTextKey(str):
    # Equal to nothing but itself, so a dict keeps it beside the str of the same text.
    __eq__ = object.__eq__
    __hash__ = object.__hash__


def test_records_with_the_same_keys_in_turn_convert_as_each_alone():
    # Records that share their keys in one order are sorted the way the record before was; those in
    # another order, with other keys or with two keys of one text must not be.
    records = [
        {"b": 1, "a": 2, "c": 3},
        {"b": 4, "a": 5, "c": 6},
        {"a": 7, "b": 8, "c": 9},
        {"b": 10, "a": 11},
        {"b": 12, "a": 13, "c": 14},
        {_SameTextKey("a"): "first", "b": 15, "a": "second"},
        {_SameTextKey("a"): "first", "b": 16, "a": "second"},
        {"b": 17, "a": 18, "c": 19},
    ]
    # The tuple keeps the inputs from the conversion of plain trees.
    back = converted((records,))
    expected = [dict(r) for r in records]
    for r in expected[5:7]:
        del r[next(k for k in r if type(k) is _SameTextKey)]
    assert back == (expected,)
    assert [list(r) for r in back[0]] == [sorted(r) for r in expected]


def test_equal_set_members_are_kept_once():
    back = converted({float("nan"), float("nan"), 1})
    assert len(back) == 2


class _Point:
    def __init__(self, x):
        self.x = x


class _Items(list):
    pass


@pytest.mark.parametrize("container", [set, frozenset], ids=["set", "frozenset"])
@pytest.mark.parametrize(
    "make_next",
    [lambda x: _Point(x), lambda x: _Items([x]), lambda x: collections.OrderedDict(x=x)],
    ids=["custom-object", "list-subclass", "dict-subclass"],
)
def test_values_after_a_set_in_the_same_dict_are_no_set_members(container, make_next):
    # Members are the only place where objects like these are refused; the entry that follows a
    # set must be read as an ordinary value again.
    old = {"s": container({1, 2}), "next": make_next(1)}
    new = {"s": container({1, 2}), "next": make_next(2)}
    report = varnel.Varnel(old, new).to_dict()
    assert list(report) == ["values_changed"]
    assert all(path.startswith("root['next']") for path in report["values_changed"])


def test_deep_input_converts_without_native_recursion():
    deep = 1
    for _ in range(19990):
        deep = [deep]
    back = converted({"k": deep}, max_depth=20000)["k"]
    levels = 0
    while isinstance(back, list):
        back = back[0]
        levels += 1
    assert (levels, back) == (19990, 1)


def depth_message(max_depth, where):
    return (
        f"python object nesting exceeds the configured max_depth ({max_depth}) while converting "
        f"to telva's internal value model, at {where}"
    )


KEY_RULE = (
    "a dict key must be None/bool/int/float/str/datetime/date, a tuple of those, or a "
    "tuple/datetime/date subclass (including a namedtuple)"
)
MEMBER_RULE = (
    "a set member must be None/bool/int/float/str/tuple/frozenset/datetime/date/time/timedelta, "
    "or a datetime/date/time/timedelta subclass (a tuple/frozenset subclass, including a "
    "namedtuple, is not accepted as a set member)"
)


class HalfSecondZone(dt.tzinfo):
    def utcoffset(self, when):
        return dt.timedelta(seconds=5.5)


class FarDelta(dt.timedelta):
    @property
    def days(self):
        return 1_000_000_000


class Month13(dt.date):
    @property
    def month(self):
        return 13


class Month13DateTime(dt.datetime):
    @property
    def month(self):
        return 13


class HugeYear(dt.date):
    @property
    def year(self):
        return 2**40


class FloatHour(dt.time):
    @property
    def hour(self):
        return 1.5


class DayLong(dt.datetime):
    def utcoffset(self):
        return dt.timedelta(days=1)


@pytest.mark.parametrize(
    "value, options, error, message",
    [
        ([1], {"max_depth": 0}, varnel.MaxDepthError, depth_message(0, "root[0]")),
        ([[1]], {"max_depth": 1}, varnel.MaxDepthError, depth_message(1, "root[0][0]")),
        ({"a": {"b": 1}}, {"max_depth": 1}, varnel.MaxDepthError, depth_message(1, "root['a']['b']")),
        ({"it's": [{"q": [1]}]}, {"max_depth": 3}, varnel.MaxDepthError, depth_message(3, 'root["it\'s"][0][\'q\'][0]')),
        ({(1, "a"): {2.5: [[0]]}}, {"max_depth": 3}, varnel.MaxDepthError, depth_message(3, "root[1]['a'][2.5][0][0]")),
        ({frozenset({1}): [[0]]}, {}, TypeError, f"unsupported type for a dict key: frozenset at root; {KEY_RULE}"),
        ([{dt.time(1): 1}], {}, TypeError, f"unsupported type for a dict key: time at root[0]; {KEY_RULE}"),
        ({((1, 2), 3): 1}, {}, TypeError, f"unsupported type for a dict key: tuple at root; {KEY_RULE}"),
        ({1: {"x": 1, dt.timedelta(0): 2}}, {}, TypeError, f"unsupported type for a dict key: timedelta at root[1]; {KEY_RULE}"),
        ({Point(1, 2)}, {}, TypeError, f"unsupported type for a set member: Point at root[<set member>]; {MEMBER_RULE}"),
        ([{(Point(1, 2),)}], {}, TypeError, f"unsupported type for a set member: Point at root[0][<set member>][0]; {MEMBER_RULE}"),
        ({frozenset({MyFrozenSet({1})})}, {}, TypeError, f"unsupported type for a set member: MyFrozenSet at root[<set member>][<set member>]; {MEMBER_RULE}"),
        ({1: {(1, 2): [dt.datetime(2020, 1, 1, tzinfo=HalfSecondZone())]}}, {}, ValueError,
         "a tzinfo whose utcoffset() is not a whole number of seconds is not supported "
         "(at root[1][1][2][0]); telva stores a datetime's UTC offset in seconds"),
        (dt.time(1, tzinfo=HalfSecondZone()), {}, ValueError,
         "a tzinfo whose utcoffset() is not a whole number of seconds is not supported "
         "(at root); telva stores a time's UTC offset in seconds"),
        (DayLong(2020, 1, 1), {}, ValueError,
         "datetime at root is out of range for telva's internal value model"),
        (FarDelta(1), {}, ValueError, "timedelta at root is out of range for telva's internal value model"),
        (["x", Month13(2020, 1, 1)], {}, ValueError, "date at root[1] is out of range for telva's internal value model"),
        (Month13DateTime(2020, 1, 1), {}, ValueError, "date at root is out of range for telva's internal value model"),
        (HugeYear(2020, 1, 1), {}, OverflowError, "out of range integral type conversion attempted"),
        # Keys may hold NUL, which a C format string would cut the message at.
        ({"a\x00b": Month13(2020, 1, 1)}, {}, ValueError,
         "date at root['a\x00b'] is out of range for telva's internal value model"),
        ([{"\x00": dt.time(1, tzinfo=HalfSecondZone())}], {}, ValueError,
         "a tzinfo whose utcoffset() is not a whole number of seconds is not supported "
         "(at root[0]['\x00']); telva stores a time's UTC offset in seconds"),
        ({"\x00": [1]}, {"max_depth": 1}, varnel.MaxDepthError, depth_message(1, "root['\x00'][0]")),
        ({"\x00": {dt.time(1): 1}}, {}, TypeError, f"unsupported type for a dict key: time at root['\x00']; {KEY_RULE}"),
        ({"\x00": {Point(1, 2)}}, {}, TypeError, f"unsupported type for a set member: Point at root['\x00'][<set member>]; {MEMBER_RULE}"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_conversion_errors(value, options, error, message):
    with pytest.raises(error) as caught:
        varnel.Varnel(value, None, **options)
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_depth_limit_counts_levels_not_nodes():
    assert converted([[]], max_depth=1) == [[]]
    assert converted([1, 2, 3], max_depth=1) == [1, 2, 3]
    assert converted({"a": {}}, max_depth=1) == {"a": {}}
    with pytest.raises(varnel.MaxDepthError):
        varnel.Varnel(None, {"a": {"b": {}}}, max_depth=1)


def test_interpreter_errors_of_attribute_reads_pass_through():
    with pytest.raises(TypeError) as caught:
        varnel.Varnel(FloatHour(1), None)
    assert type(caught.value) is TypeError
    assert str(caught.value) == "'float' object cannot be interpreted as an integer"


def test_an_interrupt_from_python_code_propagates():
    class Zone(dt.tzinfo):
        def utcoffset(self, when):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        varnel.Varnel([dt.datetime(2020, 1, 1, tzinfo=Zone())], None)


def test_objects_of_other_types_are_refused():
    with pytest.raises(TypeError) as caught:
        varnel.Varnel(b"bytes", None)
    assert str(caught.value).startswith("unsupported type for diffing: bytes at root; ")
    assert str(caught.value).endswith("is not")


class OverridingDict(dict):
    def __iter__(self):
        return iter(["ghost"])

    def keys(self):
        return ["ghost"]

    def items(self):
        return [("ghost", 0)]

    def __getitem__(self, key):
        return 0


class EndlessSet(set):
    def __iter__(self):
        while True:
            yield "ghost"


class EndlessFrozenSet(frozenset):
    def __iter__(self):
        while True:
            yield "ghost"


class LyingStr(str):
    def encode(self, *args, **kwargs):
        return b"\xff\xfe not utf-8"


class LyingInt(int):
    def bit_length(self):
        return 1

    def to_bytes(self, *args, **kwargs):
        return b"\x00"


def test_overridden_methods_cannot_change_what_is_read():
    assert converted(OverridingDict(a=1, b=2)) == {"a": 1, "b": 2}
    assert converted(EndlessSet({1, 2})) == {1, 2}
    assert converted(EndlessFrozenSet({3})) == frozenset({3})
    assert converted([LyingStr("a\ud800"), LyingStr("b")]) == ["a\ud800", "b"]
    assert converted({LyingStr("k\udc00"): 1}) == {"k\udc00": 1}
    assert converted(LyingInt(2**100)) == 2**100
    assert converted(LyingInt(-(2**80))) == -(2**80)


def test_a_list_that_grows_while_converted_is_read_to_its_first_length():
    items = []

    class Growing(dt.date):
        @property
        def year(self):
            items.append(0)
            return 2020

    items.extend([Growing(2020, 1, 1), 1])
    back = converted(items)
    assert back == [dt.date(2020, 1, 1), 1]
    assert len(items) == 3


def test_a_dict_changed_while_converted_keeps_its_entries():
    data = {}

    class Mutating(dt.date):
        @property
        def year(self):
            data.clear()
            data["new"] = 1
            return 2020

    data.update(a=Mutating(2020, 1, 1), b=2)
    assert converted(data) == {"a": dt.date(2020, 1, 1), "b": 2}


def test_a_set_changed_while_converted_ends_the_conversion():
    members = set()

    class Mutating(dt.date):
        @property
        def year(self):
            members.update(range(100))
            return 2020

    members.update({Mutating(2020, 1, 1), -1, -2})
    with pytest.raises(RuntimeError):
        varnel.Varnel(members, None)


def test_no_reference_leaks():
    big, text, key = 2**100 + 1, "x\ud800y", "shared-key"
    data = {key: [big, text, (1.5, dt.datetime(2020, 1, 1)), {frozenset({2})}], (key, 1): {key: None}}
    failing = [({key: {dt.time(1): text}}, {}), ([[[text]]], {"max_depth": 2}), ([data, {dt.time(1): 0}], {})]
    watched = [data, big, text, key] + [value for value, _ in failing]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(2000):
        converted(data)
        for value, options in failing:
            with pytest.raises((TypeError, ValueError)):
                varnel.Varnel(value, None, **options)
    del value
    assert [sys.getrefcount(o) for o in watched] == before
