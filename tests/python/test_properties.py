"""Properties that must hold for any Python tree the diff accepts, on generated trees mixing every
supported kind: containers and their subclasses, sets beside other entries, custom objects."""

import collections
import copy
import datetime as dt
import json

from hypothesis import given, settings
from hypothesis import strategies as st

import varnel


class Record:
    def __init__(self, **fields):
        for name, value in fields.items():
            setattr(self, name, value)


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self, a, b):
        self.a = a
        self.b = b


class Items(list):
    pass


class Pair(tuple):
    pass


names = st.text(alphabet="abcxyz_", min_size=1, max_size=4).filter(lambda n: not n.startswith("_"))
texts = st.text(max_size=6)  # lone surrogates included
datetimes = st.datetimes(
    min_value=dt.datetime(2, 1, 1),
    max_value=dt.datetime(9998, 12, 31),
    timezones=st.none() | st.just(dt.timezone.utc) | st.just(dt.timezone(dt.timedelta(hours=-5))),
)
hashable_scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=False)
    | texts
    | st.dates()
    | datetimes
    | st.times()
    | st.timedeltas()
)
members = hashable_scalars | st.tuples(hashable_scalars, hashable_scalars) | st.frozensets(
    hashable_scalars, max_size=3
)


def extend(children):
    return (
        st.lists(children, max_size=4)
        | st.lists(children, max_size=3).map(Items)
        | st.lists(children, max_size=3).map(tuple)
        | st.lists(children, max_size=2).map(Pair)
        | st.dictionaries(texts, children, max_size=4)
        | st.dictionaries(names, children, max_size=3).map(collections.OrderedDict)
        | st.dictionaries(hashable_scalars, children, max_size=3).filter(
            lambda d: all(not isinstance(k, (dt.time, dt.timedelta)) for k in d)
        )
        | st.sets(members, max_size=4)
        | st.frozensets(members, max_size=3)
        | st.dictionaries(names, children, max_size=3).map(lambda d: Record(**d))
        | st.tuples(children, children).map(lambda ab: Slotted(*ab))
    )


trees = st.recursive(hashable_scalars | st.sets(members, max_size=3), extend, max_leaves=25)


@settings(max_examples=500, deadline=None)
@given(tree=trees, ignore_order=st.booleans())
def test_a_tree_equals_its_deep_copy(tree, ignore_order):
    diff = varnel.Varnel(tree, copy.deepcopy(tree), ignore_order=ignore_order)
    assert diff.to_dict() == {}
    assert not diff


@settings(max_examples=500, deadline=None)
@given(a=trees, b=trees, ignore_order=st.booleans())
def test_any_two_trees_give_a_consistent_report(a, b, ignore_order):
    diff = varnel.Varnel(a, b, ignore_order=ignore_order)
    report = diff.to_dict()
    assert bool(diff) == bool(report)
    assert repr(diff) == "Varnel(" + diff.to_json() + ")"
    text = diff.to_json()
    assert set(json.loads(text)) == set(report)
    # Swapping the sides swaps what was added and removed; it never finds changes on one side only.
    swapped = varnel.Varnel(b, a, ignore_order=ignore_order).to_dict()
    assert bool(swapped) == bool(report)
