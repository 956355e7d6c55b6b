"""Objects that are none of the builtin kinds: attribute capture, refused types and cycles."""

import decimal
import enum
import fractions
import ipaddress
import sys
import types
import uuid

import pytest

import varnel
from support import converted


def public_members(obj):
    """What the members strategy reads, computed by the interpreter itself."""
    out = {}
    for name in dir(obj):
        if name.startswith("__") and len(name) >= 2:
            continue
        value = getattr(obj, name)
        if not callable(value):
            out[name] = value
    return out


class Plain:
    def __init__(self):
        self.a = 1
        self.b = [1, {"c": 2}]


class Slotted:
    __slots__ = ("x", "__hidden", "unset")

    def __init__(self):
        self.x = 1
        self.__hidden = 2


class Colour(enum.Enum):
    RED = "r"
    GREEN = (1, 2)


class WithProperty:
    def __init__(self):
        self.stored = 1

    @property
    def computed(self):
        return self.stored + 1


def test_objects_are_captured_by_their_attributes():
    plain = Plain()
    plain.__dict__["__private"] = 3
    assert converted(plain) == {"a": 1, "b": [1, {"c": 2}]}
    assert converted(Slotted()) == {"x": 1}
    assert converted(WithProperty()) == {"stored": 1, "computed": 2}
    for member in Colour:
        assert converted(member) == {"name": member.name, "value": member.value}
    sl = slice(1, 2, 3)
    assert converted(sl) == public_members(sl)


def test_objects_nested_in_containers_and_each_other():
    outer = Plain()
    outer.b = [Plain(), {"k": Slotted()}]
    assert converted([outer]) == [{"a": 1, "b": [{"a": 1, "b": [1, {"c": 2}]}, {"k": {"x": 1}}]}]


def unsupported(type_name, where):
    return (
        f"unsupported type for diffing: {type_name} at {where}; a custom object is diffed by its "
        "attributes, but a value Varnel routes to a handler telva lacks (bytes/bytearray/memoryview "
        "or another iterable, a number such as complex/Decimal/Fraction, uuid, ipaddress, a "
        "pydantic model, a class or module) is not"
    )


class Permission(enum.Flag):
    READ = 1
    WRITE = 2


class TaggedDecimal(decimal.Decimal):
    """Has an instance __dict__, yet is refused as a Decimal before any capture is chosen."""


REFUSED = [
    b"bytes",
    bytearray(b"x"),
    memoryview(b"x"),
    range(3),
    (i for i in range(3)),
    {}.keys(),
    1 + 2j,
    decimal.Decimal("1.5"),
    fractions.Fraction(1, 3),
    uuid.UUID(int=5),
    ipaddress.ip_address("10.0.0.1"),
    ipaddress.ip_network("10.0.0.0/8"),
    ipaddress.ip_interface("::1/128"),
    Plain,
    types,
    object(),
    Permission.READ,  # an enum member that is also iterable is refused before the enum capture
    TaggedDecimal("2.5"),
]


@pytest.mark.parametrize("value", REFUSED, ids=lambda v: type(v).__name__)
def test_refused_types_at_the_root(value):
    with pytest.raises(TypeError) as caught:
        varnel.Varnel(value, None)
    assert str(caught.value) == unsupported(type(value).__name__, "root")


def test_numpy_scalars_are_refused_only_when_numpy_is_loaded(monkeypatch):
    class FakeGeneric:
        pass

    class FakeInt(FakeGeneric):
        pass

    fake_numpy = types.ModuleType("numpy")
    fake_numpy.generic = FakeGeneric
    monkeypatch.setitem(sys.modules, "numpy", fake_numpy)
    with pytest.raises(TypeError) as caught:
        varnel.Varnel(FakeInt(), None)
    assert str(caught.value) == unsupported("FakeInt", "root")
    monkeypatch.delitem(sys.modules, "numpy")
    assert converted(FakeInt()) == {}


def test_an_interrupt_while_capturing_propagates():
    class Interrupting:
        @property
        def boom(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        varnel.Varnel([Interrupting()], None)


def test_cycles_through_objects_become_tokens():
    class Node:
        pass

    a, b = Node(), Node()
    a.me, b.me = a, b
    a.value, b.value = 1, 2
    assert varnel.Varnel(a, b).to_dict() == {
        "values_changed": {"root.value": {"new_value": 2, "old_value": 1}}
    }


def as_attribute_paths(report):
    """The report of two dicts, with their string keys written as the attribute paths of objects."""
    out = {}
    for category, entries in report.items():
        out[category] = {path.replace("root['", "root.").replace("']", ""): v for path, v in entries.items()}
    return out


def attributes_of(member):
    return {"name": member.name, "value": member.value}


@pytest.mark.parametrize(
    "make_a, make_b, change",
    [
        (Plain, Plain, lambda o: setattr(o, "a", 2)),
        (Plain, Plain, lambda o: o.b.append(3)),
        (Slotted, Slotted, lambda o: setattr(o, "x", "text")),
        (WithProperty, WithProperty, lambda o: setattr(o, "stored", 5)),
    ],
    ids=["plain", "plain-nested", "slotted", "property"],
)
def test_objects_compare_by_their_attributes(make_a, make_b, change):
    a, b = make_a(), make_b()
    assert not varnel.Varnel(a, b)
    change(b)
    expected = varnel.Varnel(converted(a), converted(b)).to_dict()
    assert varnel.Varnel(a, b).to_dict() == as_attribute_paths(expected)


def test_enum_members_compare_by_name_and_value():
    expected = varnel.Varnel(attributes_of(Colour.RED), attributes_of(Colour.GREEN)).to_dict()
    assert varnel.Varnel(Colour.RED, Colour.GREEN).to_dict() == as_attribute_paths(expected)
    assert not varnel.Varnel(Colour.RED, Colour.RED)


def test_objects_of_different_classes_are_a_type_change():
    change = varnel.Varnel(Plain(), Slotted()).to_dict()["type_changes"]["root"]
    assert (change["old_type"], change["new_type"]) == ("Plain", "Slotted")
    assert (change["old_value"], change["new_value"]) == ({"a": 1, "b": [1, {"c": 2}]}, {"x": 1})


def capture_lengths(obj):
    """item_length, rough_length_base and type_change_base of a captured object, read from the
    interpreter: the members' own __dict__ for an enum member, the instance __dict__ otherwise."""

    def dict_len(o):
        return len(getattr(o, "__dict__", ()))

    if isinstance(obj, enum.Enum):
        keys = list(obj.__dict__)
        weights = [0 if k in ("_value_", "_name_") else 1 if k.startswith("__") else 2 for k in keys]
        return len(keys), sum(weights), sum(dict_len(m) for m in type(obj))
    if "__dict__" in dir(obj):
        own = obj.__dict__
        return len(own), sum(1 for k in own if len(k) >= 2 and k.startswith("__")), 1
    return dict_len(obj), 0, 1


class Tagged(enum.Enum):
    A = 1
    B = 2

    def __init__(self, value):
        self.extra = value


class Dunders:
    def __init__(self):
        self.a = 1
        self.__dict__["__x"] = 2
        self.__dict__["__y"] = 3


class OneSlot:
    __slots__ = ("a",)

    def __init__(self):
        self.a = 1


@pytest.mark.parametrize(
    "obj", [Colour.RED, Tagged.B, Dunders(), OneSlot()], ids=lambda o: type(o).__name__
)
def test_the_lengths_an_ignore_order_pairing_reads(obj):
    # A list of n ints against the object is a type change whose weight is the object's
    # type_change_base plus its item_length, over the two rough lengths: 1 + n for the list, and
    # for the object its rough_length_base + 1 + (1 + 1) per scalar entry. The pair is reported as
    # one type change only while that distance stays below 0.3, so sweeping n pins all three.
    item, rough_base, change_base = capture_lengths(obj)
    entries = len(converted(obj))
    rough = rough_base + 1 + 2 * entries
    for n in range(60):
        expected = (change_base + item) / (1 + n + rough) < 0.3
        report = varnel.Varnel([list(range(100, 100 + n))], [obj], ignore_order=True).to_dict()
        assert ("type_changes" in report) == expected, n


class Secretive:
    __secret = 1  # stored on the class as _Secretive__secret

    def __init__(self):
        self.shown = 1


def test_private_names_are_read_from_the_instance_only():
    a, b = Secretive(), Secretive()
    assert not varnel.Varnel(a, b)
    b._Secretive__secret = 5
    assert varnel.Varnel(a, b).to_dict() == {"attribute_added": {"root._Secretive__secret": 5}}
