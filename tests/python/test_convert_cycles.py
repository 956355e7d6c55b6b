"""Cyclic data through custom objects that fails at max_depth.

Such data is met again at every level; the conversion reuses the failure of an object it converted
before only while no Python code of the program's own has run. Classes whose attribute lookup runs
Python code keep it from reusing anything, so they give the answer of converting every meeting
anew: the two must agree in every report and every error, down to the error kept for a failed
object that a report shows.
"""

import subprocess
import sys
import textwrap

from hypothesis import given, settings
from hypothesis import strategies as st

import varnel


class Quiet:
    pass


class Loud:
    # Called only for attributes that are missing, which the capture never reads; its presence
    # alone makes every attribute lookup go through Python code.
    def __getattr__(self, name):
        raise AttributeError(name)


Quiet.__name__ = Quiet.__qualname__ = Loud.__name__ = Loud.__qualname__ = "Node"


def counting_class(name):
    """A class whose property gives a new number at every read: Python code with an effect."""
    reads = [0]

    class Counting:
        @property
        def count(self):
            reads[0] += 1
            return reads[0]

    Counting.__name__ = Counting.__qualname__ = name
    return Counting


slots = st.one_of(
    st.tuples(st.just("ref"), st.integers(0, 4)),
    st.tuples(st.just("int"), st.integers(0, 2)),
    st.tuples(st.just("text"), st.sampled_from(["a", "b", "a\ud800"])),
    st.tuples(st.just("nan")),
    st.tuples(st.just("chain"), st.integers(1, 8)),
    # Integer keys are written in another order once a lone surrogate chooses the own writer.
    st.tuples(st.just("int keys")),
)
nodes = st.lists(
    st.tuples(st.sampled_from(["dict", "list", "object", "object", "counting"]),
              st.lists(slots, min_size=1, max_size=3)),
    min_size=1,
    max_size=5,
)


def build(spec, cls):
    counting = counting_class("Counting")
    made = []
    for kind, _ in spec:
        made.append({} if kind == "dict" else [] if kind == "list" else
                    counting() if kind == "counting" else cls())

    def value(slot):
        if slot[0] == "ref":
            return made[slot[1] % len(made)]
        if slot[0] == "chain":
            inner = 0
            for _ in range(slot[1]):
                inner = [inner]
            return inner
        if slot[0] == "nan":
            return float("nan")
        if slot[0] == "int keys":
            return {10: 0, 2: 1}
        return slot[1]

    for node, (kind, entries) in zip(made, spec):
        for position, slot in enumerate(entries):
            if kind == "dict":
                node[f"k{position}"] = value(slot)
            elif kind == "list":
                node.append(value(slot))
            else:
                setattr(node, f"a{position}", value(slot))
    return made[0]


def outcome(t1, t2, max_depth):
    try:
        diff = varnel.Varnel(t1, t2, max_depth=max_depth)
        return "report", diff.to_json()
    except Exception as error:  # every error counts, by its type and message
        return "error", type(error).__name__, str(error)


@settings(max_examples=300, deadline=None)
@given(first=nodes, second=st.one_of(st.none(), nodes), max_depth=st.integers(1, 9))
def test_reusing_failures_gives_what_converting_anew_gives(first, second, max_depth):
    def both(cls):
        return build(first, cls), None if second is None else build(second, cls)

    assert outcome(*both(Quiet), max_depth) == outcome(*both(Loud), max_depth)


def test_a_dict_holding_itself_and_objects_that_point_back_fails_at_the_default_max_depth():
    # Every object's conversion reaches max_depth through the dict's self-reference and fails;
    # converted anew at each of the dict's levels, three objects took about max_depth^4 steps.
    code = textwrap.dedent(
        """
        import varnel

        class O:
            pass

        root = {}
        objs = [O(), O(), O()]
        for o in objs:
            o.parent = root
        root["d"] = [objs]
        root["self"] = root
        try:
            varnel.Varnel(root, None)
        except varnel.MaxDepthError as error:
            print(error)
        """
    )
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    # The first error no object encloses: the first object of the dict at level 510, one level
    # too deep; every object met higher up became a failure token.
    assert child.stdout.strip() == (
        "python object nesting exceeds the configured max_depth (512) while converting to telva's "
        "internal value model, at root" + "['self']" * 510 + "['d'][0][0]"
    )
