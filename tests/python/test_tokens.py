"""Reports of inputs that held identity-only values: where a token the report must show is named,
which error is raised for it, and how tokens are answered from the inputs or on the worker."""

import datetime as dt
import decimal
import fractions

import pytest

import varnel

CANNOT_REPORT = (
    "cannot report the {} at {}: telva compares a value it does not convert (a type Varnel routes "
    "to a handler telva lacks, or a shared class attribute telva could not convert) only by "
    "identity, and cannot render it"
)

DEC = decimal.Decimal("1.5")
FRAC = fractions.Fraction(1, 3)
SURROGATE_KEY = "a\ud800"


class Holder:
    def __init__(self, value):
        self.value = value


def nested(levels, leaf):
    for _ in range(levels):
        leaf = [leaf]
    return leaf


@pytest.mark.parametrize(
    "t1, t2, name, path",
    [
        ([], [1, DEC], "Decimal", "root[1]"),
        ({}, {"x": [1, DEC]}, "Decimal", "root['x'][1]"),
        ({"x": DEC}, {"x": 2}, "Decimal", "root['x']"),
        ({"x": {"k": DEC}}, {"x": 2}, "Decimal", "root['x']['k']"),
        (Holder(1), Holder(b"raw"), "bytes", "root.value"),
        # the added item's category sorts before the type change of root['x']
        ({"x": 1}, {"a": FRAC, "x": DEC}, "Fraction", "root['a']"),
        # "new_value" is rendered before "old_value"
        ({"x": DEC}, {"x": FRAC}, "Fraction", "root['x']"),
        # a key that is not valid UTF-8 is named the way Python's lossy decoding shows it
        (
            {},
            {SURROGATE_KEY: DEC},
            "Decimal",
            "root['{}']".format(
                SURROGATE_KEY.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
            ),
        ),
        ({}, {"a\x00b": DEC}, "Decimal", "root['a\x00b']"),
        # rendered on the worker: the recorded value is far deeper than the calling thread takes
        ({}, {"k": nested(100, DEC)}, "Decimal", "root['k']" + "[0]" * 100),
    ],
    ids=[
        "added-item",
        "inside-added-value",
        "old-value",
        "inside-old-value",
        "attribute",
        "first-category",
        "new-before-old",
        "surrogate-key",
        "nul-key",
        "deep",
    ],
)
def test_a_token_the_report_must_show_is_named_by_its_full_path(t1, t2, name, path):
    with pytest.raises(TypeError) as caught:
        varnel.Varnel(t1, t2, max_depth=200)
    assert str(caught.value) == CANNOT_REPORT.format(name, path)


def test_deep_reports_drop_class_attributes_on_the_worker():
    class WithShared:
        shared = 1

        def __init__(self):
            self.own = 2

    report = varnel.Varnel({}, {"k": nested(100, WithShared())}, max_depth=200).to_dict()
    assert report == {"dictionary_item_added": {"root['k']": nested(100, {"own": 2})}}


def test_a_failure_token_raises_the_very_exception_stored_for_it():
    error = ValueError("no offset today")

    class Zone(dt.tzinfo):
        def utcoffset(self, when):
            raise error

    broken = Holder(dt.datetime(2020, 1, 1, tzinfo=Zone()))
    assert not varnel.Varnel([broken], [broken])
    with pytest.raises(ValueError) as caught:
        varnel.Varnel([broken], [1])
    assert caught.value is error


def class_with_shared(value):
    class Shared:
        shared = value

    return Shared


@pytest.mark.parametrize(
    "shared, error, message",
    [
        # the conversion on demand fails at its own root: nothing encloses the failing dict
        (
            {dt.time(1): 1},
            TypeError,
            CANNOT_REPORT.format("dict", "root.shared"),
        ),
        # the conversion on demand ends in the failure token of the very object asked about, so
        # the object stays a token and its own error is raised
        (
            Holder({dt.time(1): 1}),
            TypeError,
            "unsupported type for a dict key: time at root.value; a dict key must be "
            "None/bool/int/float/str/datetime/date, a tuple of those, or a tuple/datetime/date "
            "subclass (including a namedtuple)",
        ),
    ],
    ids=["failed-at-root", "own-failure-token"],
)
def test_a_class_attribute_that_cannot_be_converted_raises_when_shown(shared, error, message):
    cls = class_with_shared(shared)
    a, b = cls(), cls()
    assert not varnel.Varnel(a, b)
    b.shared = 5
    with pytest.raises(error) as caught:
        varnel.Varnel(a, b)
    assert str(caught.value) == message


def test_an_interrupt_from_a_property_of_a_class_attribute_is_raised_after_the_diff():
    class Interrupting:
        @property
        def boom(self):
            raise KeyboardInterrupt

    cls = class_with_shared(Interrupting())
    a, b = cls(), cls()
    b.shared = 5
    with pytest.raises(KeyboardInterrupt):
        varnel.Varnel(a, b)


class Node:
    def __init__(self, value, following):
        self.value = value
        self.next = following


@pytest.mark.parametrize(
    "wrap, prefix",
    [
        (lambda v: v, "root"),
        (lambda v: [v], "root[0]"),
        # the target is looked for in the inputs through lists and objects only; below a dict it
        # is converted again on demand, with the same outcome
        (lambda v: {"k": v}, "root['k']"),
    ],
    ids=["root", "in-list", "in-dict"],
)
def test_a_cycle_on_the_t2_side_is_answered_with_its_target(wrap, prefix):
    a = Node(1, Node(1, None))
    b = Node(1, None)
    b.next = b
    # root.next is answered with b itself; one level further b's own cycle meets None, which is
    # not of b's class, so the cycle stays a token there.
    assert varnel.Varnel(wrap(a), wrap(b)).to_dict() == {
        "type_changes": {
            prefix + ".next.next": {
                "new_type": "Node",
                "new_value": {},
                "old_type": "NoneType",
                "old_value": None,
            }
        }
    }
    # a cycle on the t1 side is never followed
    assert not varnel.Varnel(wrap(b), wrap(a))


@pytest.mark.parametrize("other", [5, None, [1], {"k": 1}], ids=["int", "none", "list", "dict"])
def test_a_cycle_against_something_that_is_no_object_is_a_type_change_either_way(other):
    # A back-reference is not followed again, but a plain value in its place is still a change,
    # whichever side the back-reference is on.
    looped = Node(1, None)
    looped.next = looped
    plain = Node(1, other)
    token_change = {"type": "Node", "value": {}}
    other_change = {"type": type(other).__name__, "value": other}

    def change(old, new):
        return {
            "type_changes": {
                "root.next": {
                    "old_type": old["type"],
                    "old_value": old["value"],
                    "new_type": new["type"],
                    "new_value": new["value"],
                }
            }
        }

    assert varnel.Varnel(looped, plain).to_dict() == change(token_change, other_change)
    assert varnel.Varnel(plain, looped).to_dict() == change(other_change, token_change)


def test_inputs_with_cycles_answer_deep_class_attributes_in_one_pass():
    deep, other = nested(40, 1), nested(40, 2)

    class Looped(Node):
        shared = deep

    a, b = Looped(1, None), Looped(1, None)
    a.next, b.next = a, b
    b.shared = other
    expected = varnel.Varnel({"shared": deep}, {"shared": other}).to_dict()
    assert varnel.Varnel(a, b).to_dict() == {
        "values_changed": {
            path.replace("root['shared']", "root.shared"): change
            for path, change in expected["values_changed"].items()
        }
    }




def chain_against_input_cycle():
    # The class attribute's value holds itself as the same class attribute; b holds itself.
    class Chain:
        pass

    Chain.ref = Chain()
    a, b = Chain(), Chain()
    b.ref = b
    return a, b


def chain_against_cycle_met_on_demand():
    # The inputs hold no cycle, so the pass starts inline: b.n is converted on demand and holds
    # itself, while a.n.me is a class attribute whose value holds itself as that class attribute.
    class Inner:
        pass

    Inner.me = Inner()
    looped = Inner()
    looped.me = looped

    class Outer:
        n = looped

    a, b = Outer(), Outer()
    a.n = Inner()
    return a, b


@pytest.mark.parametrize("ignore_order", [False, True], ids=["ordered", "ignore-order"])
@pytest.mark.parametrize("make", [chain_against_input_cycle, chain_against_cycle_met_on_demand])
def test_answers_that_lead_back_to_themselves_stop_at_max_depth(make, ignore_order):
    a, b = make()
    with pytest.raises(varnel.MaxDepthError):
        varnel.Varnel([a], [b], ignore_order=ignore_order, max_depth=20000)


def test_a_shared_object_holding_class_attributes_is_compared_on_demand():
    class Settings:
        level = 1
        limits = [1, 2]

        def __init__(self, name):
            self.name = name

    class Service:
        settings = Settings("x")

    a, b = Service(), Service()
    b.settings = Settings("y")
    b.settings.limits = [1, 3]
    assert varnel.Varnel(a, b).to_dict() == {
        "values_changed": {
            "root.settings.limits[1]": {"new_value": 3, "old_value": 2},
            "root.settings.name": {"new_value": "y", "old_value": "x"},
        }
    }
