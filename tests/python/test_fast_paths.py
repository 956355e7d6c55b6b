"""The fast paths against the full path: every input gives the same report, or the same error, with
the fast paths on as with the full path forced. The inputs are pairs of trees that share most of
their structure, with the places that make settling equal parts subtle: NaN (the same NaN object
on both sides too), 2 against 2.0 against True in dicts and in lists, subclasses, custom objects,
sets, non-string keys, datetimes, big integers, lone surrogates, unsupported objects and subtrees
too deep for max_depth inside parts that look equal."""

import collections
import copy
import datetime as dt
import enum
import inspect
import json
import math
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import varnel

NAN = float("nan")


class Colour(enum.IntEnum):
    RED = 2


class Text(str):
    pass


class Items(list):
    pass


class Record:
    def __init__(self, a, b=None):
        self.a = a
        self.b = b


class full_path:
    def __enter__(self):
        self.previous = varnel._force_full_path(True)

    def __exit__(self, *exc):
        varnel._force_full_path(self.previous)


def outcome(call):
    """What a call gives: its texts, or its error's type and message."""
    try:
        result = call()
    except Exception as error:  # the comparison is the point: any error must be the same
        return ("error", type(error), str(error))
    if isinstance(result, str):
        return ("text", result)
    return ("report", result.to_json(), repr(result.to_dict()), bool(result), repr(result))


def both_paths(call):
    fast = outcome(call)
    with full_path():
        full = outcome(call)
    return fast, full


NUMBERS = [2, 2.0, True, 1, 1.0, False, 0, 0.0, -0.0, 2**64, -(2**63) - 1, 2**100]
plain_leaves = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**70), max_value=2**70)
    | st.floats(allow_nan=True, allow_infinity=True)
    | st.just(NAN)
    | st.sampled_from(NUMBERS)
    | st.text(alphabet="ab'\"é\ud800", max_size=4)
)
odd_leaves = st.sampled_from(
    [
        Colour.RED,
        Text("a"),
        dt.datetime(2020, 1, 2, 3, 4, 5),
        dt.date(2020, 1, 2),
        dt.timedelta(seconds=5),
        (1, 2),
        frozenset({1, 2}),
        {1, 2},
        Items([1]),
        collections.OrderedDict(a=1),
        Record(1),
        Record([NAN]),
        object(),
        b"bytes",
    ]
)
leaves = plain_leaves | plain_leaves | plain_leaves | odd_leaves
keys = st.text(alphabet="abc'", min_size=0, max_size=3) | st.sampled_from([1, 2.0, None, (1, "a")])


def containers(children):
    return st.lists(children, max_size=4) | st.dictionaries(keys, children, max_size=4)


trees = st.recursive(leaves, containers, max_leaves=20)


@st.composite
def changed(draw, tree, level=0):
    """A tree that shares most of `tree`: the same objects in places, equal copies in others, and
    a few changes."""
    choice = draw(st.integers(min_value=0, max_value=19))
    if choice == 0:
        return draw(trees)
    if choice == 1:
        return tree
    if type(tree) is dict:
        out = {}
        for key, child in tree.items():
            if draw(st.integers(min_value=0, max_value=15)) == 0:
                continue
            out[key] = draw(changed(child, level + 1))
        if draw(st.integers(min_value=0, max_value=7)) == 0:
            out[draw(keys)] = draw(leaves)
        if draw(st.booleans()):
            out = dict(reversed(list(out.items())))
        return out
    if type(tree) is list:
        out = [draw(changed(child, level + 1)) for child in tree]
        if out and draw(st.integers(min_value=0, max_value=7)) == 0:
            del out[draw(st.integers(min_value=0, max_value=len(out) - 1))]
        if draw(st.integers(min_value=0, max_value=7)) == 0:
            out.append(draw(leaves))
        return out
    if isinstance(tree, (int, float)) and not isinstance(tree, bool) and choice < 4:
        return draw(st.sampled_from(NUMBERS + [NAN]))
    if choice < 3:
        return draw(leaves)
    return tree


def deep(levels, leaf):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


@st.composite
def pairs(draw):
    t1 = draw(trees)
    if draw(st.integers(min_value=0, max_value=9)) == 0:
        # A subtree past max_depth, the same object on both sides, inside parts that look equal.
        hidden = deep(draw(st.integers(min_value=2, max_value=8)), draw(leaves))
        t1 = {"x": t1, "deep": hidden}
        t2 = {"x": draw(changed(t1["x"])), "deep": hidden}
    else:
        t2 = draw(changed(t1))
    return t1, t2


max_depths = st.sampled_from([None, None, None, 0, 1, 2, 3, 5])


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pair=pairs(), max_depth=max_depths)
def test_varnel_gives_the_full_paths_answer(pair, max_depth):
    t1, t2 = pair
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, max_depth=max_depth))
    assert fast == full


def json_text(tree):
    try:
        return json.dumps(tree)
    except (TypeError, ValueError):
        return None


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pair=pairs(), max_depth=max_depths, spaced=st.booleans())
def test_diff_json_gives_the_full_paths_answer(pair, max_depth, spaced):
    a, b = (json_text(tree) for tree in pair)
    if a is None or b is None:
        return
    if spaced:
        b = json.dumps(json.loads(b), indent=1)
    fast, full = both_paths(lambda: varnel.diff_json(a, b, max_depth=max_depth))
    assert fast == full


@pytest.mark.parametrize(
    "t1, t2",
    [
        # The same NaN object on both sides is still a change, in a dict and in a list.
        ({"x": NAN}, {"x": NAN}),
        ([NAN, 1], [NAN, 1]),
        ([[NAN]], [[NAN]]),
        # 2, 2.0 and True: a type change as dict values and next to containers, equal in a list
        # of scalars.
        ({"x": 2}, {"x": 2.0}),
        ([2, 3], [2.0, 3]),
        ([2, [3]], [2.0, [3]]),
        ([True, 1], [1, True]),
        ([0.0], [-0.0]),
        # Lists of different lengths, dicts with different keys, keys in another order.
        ({"a": [1, 2, 3]}, {"a": [1, 3]}),
        ({"a": 1, "b": {"c": 2}}, {"b": {"c": 3}, "a": 1}),
        ({"a": 1, "b": 2}, {"a": 1, "c": 2}),
        # A key that renders like a nested path, big integers.
        ({"a']['b": 1, "a": {"b": 1}}, {"a']['b": 2, "a": {"b": 2}}),
        ({"n": 2**100}, {"n": 2**100 + 1}),
    ],
)
def test_tricky_pairs(t1, t2):
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2))
    assert fast == full
    assert fast[0] == "report"


@pytest.mark.parametrize(
    "t1, t2, max_depth",
    [
        # Errors of t1 come before those of t2 and the converter's depth check before anything
        # the diff could report, even where the two sides look equal.
        ({"a": [[1]], "b": object()}, {"a": [[1]], "b": object()}, 1),
        ({"a": 1, "b": object()}, {"a": 2, "b": len}, None),
        ([1, [[[2]]]], [1, [[[2]]]], 2),
        ({"s": "\ud800"}, {"s": "\ud800"}, None),
        ({"s": {"\ud800": 1}}, {"s": {"\ud800": 2}}, None),
    ],
)
def test_errors_and_writers_are_the_full_paths(t1, t2, max_depth):
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, max_depth=max_depth))
    assert fast == full


def cycles():
    looped_list = [1]
    looped_list.append(looped_list)
    looped_dict = {"a": 1}
    looped_dict["self"] = looped_dict
    other_dict = {"a": 2}
    other_dict["self"] = other_dict
    return [
        (looped_list, looped_list),
        ([looped_list], [[1, [2]]]),
        (looped_dict, looped_dict),
        ({"x": looped_dict}, {"x": other_dict}),
    ]


@pytest.mark.parametrize("max_depth", [None, 3, 2000])
@pytest.mark.parametrize("t1, t2", cycles())
def test_trees_that_hold_themselves_are_the_full_paths(t1, t2, max_depth):
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, max_depth=max_depth))
    assert fast == full


def test_a_nan_in_an_identical_list_is_reported():
    shared = [1.5, NAN]
    report = varnel.Varnel({"x": shared}, {"x": shared}).to_dict()
    assert list(report) == ["values_changed"]
    assert math.isnan(report["values_changed"]["root['x'][1]"]["old_value"])


def deep_pairs(levels):
    """Plain trees that differ at every level, down to `levels` levels or without end."""
    looped1 = [[1]]
    looped1.append(looped1)
    looped2 = [[2]]
    looped2.append(looped2)
    keyed1 = {"k": 1}
    keyed1["self"] = keyed1
    keyed2 = {"k": 2}
    keyed2["self"] = keyed2
    # One object on both sides, unequal to itself through its NaN.
    nan_loop = [math.nan]
    nan_loop.append(nan_loop)
    nested1, nested2 = 1, 2
    for _ in range(levels):
        nested1, nested2 = [[1], nested1], [[2], nested2]
    return {
        "list cycle": (looped1, looped2),
        "dict cycle": (keyed1, keyed2),
        "same cyclic object": (nan_loop, nan_loop),
        "acyclic nesting": (nested1, nested2),
    }


@pytest.mark.parametrize("max_depth", [512, 5_000, 20_000])
@pytest.mark.parametrize("case", ["list cycle", "dict cycle", "same cyclic object", "acyclic nesting"])
def test_trees_that_differ_at_every_level_past_max_depth_are_the_full_paths(case, max_depth):
    t1, t2 = deep_pairs(max_depth + 10)[case]
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, max_depth=max_depth))
    assert fast == full
    assert fast[:2] == ("error", varnel.MaxDepthError)


@pytest.mark.parametrize("max_depth", [512, 2_000])
def test_a_cycle_under_a_long_chain_is_the_full_paths(max_depth):
    # Every turn of the cycle first walks a long chain that differs at its bottom; the walk gives up
    # on seeing the cycle instead of keeping a pair per turn down to max_depth.
    sides = []
    for leaf in (1, 2):
        tail = leaf
        for _ in range(376):
            tail = {"x": tail}
        chained = {"tail": tail}
        chained["self"] = chained
        sides.append(chained)
    fast, full = both_paths(lambda: varnel.Varnel(*sides, max_depth=max_depth))
    assert fast == full
    assert fast[:2] == ("error", varnel.MaxDepthError)


@pytest.mark.parametrize("levels, max_depth", [(1_500, 5_000), (5_000, 5_000)])
def test_trees_that_differ_at_every_level_within_max_depth_are_the_full_paths(levels, max_depth):
    # Every level keeps a pair, each one level deeper than the one before.
    t1, t2 = deep_pairs(levels)["acyclic nesting"]
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, max_depth=max_depth))
    assert fast == full
    if levels < max_depth:
        assert fast[0] == "report" and fast[1].count('"new_value"') == levels + 1


def test_walking_trees_that_differ_at_every_level_holds_memory_linear_in_depth():
    # A copy of the path at every level would hold about 20,000^2 / 2 segments (gigabytes).
    code = "import math\n" + inspect.getsource(deep_pairs) + textwrap.dedent(
        """
        import resource, sys
        import varnel

        cases = deep_pairs(20_010)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for name, (t1, t2) in cases.items():
            try:
                varnel.Varnel(t1, t2, max_depth=20_000)
            except varnel.MaxDepthError:
                pass
            else:
                sys.exit(name + ": no MaxDepthError")
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 256, "MiB of peak memory grown during the walks"


# JSON texts written directly, so that they can hold what json.dumps never writes: repeated member
# names (the last one wins), escapes that decode alike, numbers that read alike or not, and
# different white space.
LITERALS = ["0", "-0", "0.0", "-0.0", "1", "1.0", "1e0", "2", "2.0", "true", "false", "null",
            "18446744073709551615", "18446744073709551616", "-9223372036854775808",
            "-9223372036854775809", '"a"', '"\\u0061"', '"\\u00e9"', '"\u00e9"', '""', '"a\\nb\\n"']
NAMES = ['"a"', '"\\u0061"', '"b"', '"c"', '"\\u00e9"', '"\u00e9"', '"q\\"\'"']
# Tokens the reader refuses, put in place of one literal so that the error can lie inside parts
# that are equal in both texts, before or after the first difference.
SPOILS = ["NaN", "-Infinity", "1e400", "01", '"\\ud800"', '"\\x"', "tru", "[1,]", '{"a" 1}']

literals = st.sampled_from(LITERALS)
json_asts = st.recursive(
    literals.map(lambda text: ("lit", text)),
    lambda children: st.lists(children, max_size=4).map(lambda items: ("arr", items))
    | st.lists(st.tuples(st.sampled_from(NAMES), children), max_size=4).map(
        lambda members: ("obj", members)
    ),
    max_leaves=20,
)


@st.composite
def changed_ast(draw, ast):
    kind, body = ast
    choice = draw(st.integers(min_value=0, max_value=15))
    if choice == 0:
        return draw(json_asts)
    if kind == "lit":
        return ("lit", draw(literals)) if choice < 3 else ast
    if kind == "arr":
        items = [draw(changed_ast(item)) for item in body]
        if items and choice == 1:
            del items[draw(st.integers(min_value=0, max_value=len(items) - 1))]
        if choice == 2:
            items.append(draw(json_asts))
        return ("arr", items)
    members = [(name, draw(changed_ast(value))) for name, value in body]
    if members and choice == 1:
        members.append(members[draw(st.integers(min_value=0, max_value=len(members) - 1))])
    if choice == 2:
        members.reverse()
    if choice == 3:
        members.append((draw(st.sampled_from(NAMES)), draw(json_asts)))
    return ("obj", members)


def render(ast, space, spoil=None):
    """The text of `ast`; `spoil` = (n, token) writes token in place of the n-th literal (counted
    modulo their number)."""
    literals = []

    def collect(node):
        kind, body = node
        if kind == "lit":
            literals.append(node)
        else:
            for child in body:
                collect(child if kind == "arr" else child[1])

    collect(ast)
    spoiled = literals[spoil[0] % len(literals)] if spoil and literals else None

    def write(node):
        kind, body = node
        if kind == "lit":
            return spoil[1] if node is spoiled else body
        sep = "," + space
        if kind == "arr":
            return "[" + space + sep.join(write(item) for item in body) + space + "]"
        return "{" + sep.join(name + ":" + space + write(value) for name, value in body) + "}"

    return write(ast)


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data(), max_depth=max_depths, ignore_order=st.booleans())
def test_diff_json_of_raw_texts_gives_the_full_paths_answer(data, max_depth, ignore_order):
    first = data.draw(json_asts)
    second = data.draw(changed_ast(first))
    a = render(first, data.draw(st.sampled_from(["", " "])))
    b = render(second, data.draw(st.sampled_from(["", "\n", " "])))
    fast, full = both_paths(lambda: varnel.diff_json(a, b, ignore_order, max_depth))
    assert fast == full


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data(), spoil_first=st.booleans(), spoil_second=st.booleans())
def test_diff_json_of_invalid_texts_gives_the_full_paths_error(data, spoil_first, spoil_second):
    first = data.draw(json_asts)
    second = data.draw(changed_ast(first))
    spoils = st.tuples(st.integers(min_value=0, max_value=40), st.sampled_from(SPOILS))
    a = render(first, "", data.draw(spoils) if spoil_first else None)
    b = render(second, " ", data.draw(spoils) if spoil_second else None)
    fast, full = both_paths(lambda: varnel.diff_json(a, b))
    assert fast == full


@pytest.mark.parametrize(
    "a, b",
    [
        # A change under a member whose name repeats later: the parse keeps only the last one.
        ('{"a": {"x": 1}, "a": 2}', '{"a": {"x": 3}, "a": 2}'),
        ('{"a": 2, "a": {"x": 1}}', '{"a": 2, "a": {"x": 3}}'),
        ('{"k": {"a": [1], "\\u0061": [2]}}', '{"k": {"a": [5], "\\u0061": [2]}}'),
        (
            "{" + "".join(f'"k{i}": [{i}], ' for i in range(30)) + '"k\\u0037": [1]}',
            "{" + "".join(f'"k{i}": [{i + 1}], ' for i in range(30)) + '"k\\u0037": [1]}',
        ),
        (
            "{" + "".join(f'"k{i}": [{i}], ' for i in range(30)) + '"last": [1]}',
            "{" + "".join(f'"k{i}": [{i % 3}], ' for i in range(30)) + '"last": [1]}',
        ),
        # Member names in another order, escapes that decode alike, numbers that read alike.
        ('{"a": 1, "b": [1, 2]}', '{"b": [1, 3], "a": 1}'),
        ('["\\u00e9", 1e0]', '["\u00e9", 1.0]'),
        ('[0, -0, 0.0]', '[0, 0, -0.0]'),
        ('{"a": 1}', '{"a": 1.0}'),
        # Whole documents that differ, scalars at the root, deep documents run on the worker.
        ('[1, 2]', '{"a": 1}'),
        ("1", "2"),
        ("[" * 40 + "1" + "]" * 40, "[" * 40 + "2" + "]" * 40),
        # The first text's parse error comes first, wherever the second one's lies, also when
        # it follows parts equal in both texts or the first difference.
        ('{"a": [1, 2, 3], "b": tru}', '[}'),
        ('[1, 2]', '[1, 2] x'),
        ('[1, 2, NaN]', '[1, 2, NaN]'),
        ('[{"a": 1}, {"b": Infinity}]', '[{"a": 2}, {"b": Infinity}]'),
        ('[1, "\\ud800"]', '[2, "\\ud800"]'),
        ('{"a": 1, "b": 1e400}', '{"a": 1, "b": 1e400}'),
        ('[1, 2]', '[1, 3'),
        ("[" * 127 + "]" * 127, "[" * 128 + "]" * 128),
        ("[" * 128 + "1" + "]" * 128, "[" * 128 + "1" + "]" * 128),
        # Strings and names whose escapes decode to what the other text writes plainly, big and
        # tiny numbers that read as the same float.
        ('{"\\"q\\"": ["\\t\\/"]}', '{"\\u0022q\\u0022": ["\\u0009/"]}'),
        ('[1e-400, 123456789012345678901234567890]', '[0.0, 123456789012345678901234567891]'),
    ],
)
def test_tricky_json_pairs(a, b):
    fast, full = both_paths(lambda: varnel.diff_json(a, b))
    assert fast == full


@pytest.mark.parametrize("max_depth", [0, 1, 2, 3])
@pytest.mark.parametrize(
    "a, b",
    [
        # Nodes past max_depth in parts equal in both texts, beside a difference or alone.
        ('{"x": 1, "deep": [[[1]]]}', '{"x": 2, "deep": [[[1]]]}'),
        ('{"x": 1, "deep": [[[1]]]}', '{"x": 1, "deep": [[[1]]]}'),
        ('[[[[1]]], {"a": [1]}]', '[[[[1]]], {"a": [2]}]'),
        ('{"a": {"b": {"c": 1}}}', '{"a": {"b": {"c": 2}}}'),
    ],
)
def test_json_depth_limits_are_the_full_paths(a, b, max_depth):
    fast, full = both_paths(lambda: varnel.diff_json(a, b, max_depth=max_depth))
    assert fast == full


# Scalars from small pools, so that many pairs of records differ in the same number of leaves and
# sit near the distance below which the ignore-order pairing takes a pair.
record_leaves = st.sampled_from([0, 1, 2, 2.0, True, False, None, NAN, -0.0, "x", "y", 2**70])
plain_values = record_leaves | record_leaves | record_leaves | st.lists(record_leaves, max_size=3)
# Values that keep a list on the search that measures every pair (tuples, unsupported objects) or
# are compared in a way of their own (sets, objects, dates).
odd_values = st.sampled_from([(1, 2), (1.0, 2.0), {1, 2}, Record(1), dt.date(2020, 1, 2), object()])


def records(values):
    return st.fixed_dictionaries(
        {"a": values, "b": values, "c": record_leaves},
        optional={"d": st.dictionaries(keys, record_leaves, max_size=2), "e": values},
    )


@st.composite
def record_lists(draw):
    """Two lists of records long enough that the pairing skips pairs: the second keeps, changes,
    drops and adds records, in another order. One list in four holds odd values too."""
    values = plain_values | odd_values if draw(st.integers(0, 3)) == 0 else plain_values
    t1 = draw(st.lists(records(values), min_size=12, max_size=30))
    t1 += draw(st.lists(values, max_size=3))
    t2 = []
    for item in t1:
        fate = draw(st.integers(min_value=0, max_value=9))
        if fate < 5 and type(item) is dict:
            changed_item = dict(item)
            for key in draw(st.lists(st.sampled_from("abce"), min_size=1, max_size=3)):
                changed_item[key] = draw(values)
            t2.append(changed_item)
        elif fate < 8:
            t2.append(item)
        elif fate < 9:
            t2.append(draw(records(values)))
    return t1, draw(st.permutations(t2))


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pair=record_lists(), max_depth=st.sampled_from([None, None, 1, 2, 3]), nest=st.booleans())
def test_ignore_order_pairs_as_when_every_pair_is_measured(pair, max_depth, nest):
    t1, t2 = pair
    if nest:
        t1, t2 = {"k": [t1, 1]}, {"k": [t2, 2]}
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, ignore_order=True, max_depth=max_depth))
    assert fast == full


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pair=pairs(), max_depth=max_depths)
def test_ignore_order_gives_the_full_paths_answer(pair, max_depth):
    # The varied trees above, compared as collections: the bounded pairing and the replayed list
    # reports against measuring every pair and diffing every list afresh.
    t1, t2 = pair
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, ignore_order=True, max_depth=max_depth))
    assert fast == full


def alike(item):
    """An item of the same identity under ignore_order that is not alike position by position: its
    lists reversed and repeated, its dicts' keys stored in reverse order, at every level."""
    if type(item) is list:
        return [alike(child) for child in reversed(item)] + item[:1]
    if type(item) is dict:
        return {key: alike(child) for key, child in reversed(list(item.items()))}
    return item


def holding_itself():
    cycle = [1]
    cycle.append(cycle)
    return cycle


CYCLE = holding_itself()


@pytest.mark.parametrize(
    "t1, t2",
    [
        # An item of a settled item's identity that is not alike: neither added nor removed.
        ([{"a": [1, 2]}, "x"], [{"a": [1, 2]}, {"a": [2, 1]}]),
        ([{"a": [1, 2]}, "x"], [{"a": [2, 1, 1]}, "y", {"a": [1, 2]}]),
        # Repeated identities, on one side and on both.
        ([{"a": 1}, {"a": 1}, 2], [{"a": 1}, 3]),
        ([[1, 1], [1], "x"], [[1], "y", [1]]),
        # NaN (the same object and two), -0.0 against 0.0, 1 against 1.0 and True, big ints.
        ([NAN, [NAN], 1], [NAN, [NAN], 2]),
        ([float("nan"), "x"], [float("nan"), "y"]),
        ([0.0, 1, True, 2**70, "x"], [-0.0, 1.0, 1, 2**70, "y"]),
        # Dicts storing their keys in another order.
        ([{"a": 1, "b": 2}, "x"], [{"b": 2, "a": 1}, "y"]),
        # Shared identities count towards the share of unmatched ones that allows pairing.
        ([1, 2, 3, 4, 5, "s", "t"], [1, 6, 7, 8, 9, "t", "s"]),
        # Outside plain data, or past the walk's reach: the full path answers.
        ([deep(40, 1), "x"], [deep(40, 1), "y"]),
        ([(1, 2), "x"], [(1.0, 2.0), "y"]),
        ([Items([1]), "x"], [[1], "y"]),
        (["\ud800", 1], ["\ud800", 2]),
        ([{"k": "\ud800"}, 1], [{"k": "\ud800"}, 2]),
        ([{1: 2}, 1], [{1: 2}, 2]),
        ([CYCLE, "x"], [CYCLE, "y"]),
    ],
)
@pytest.mark.parametrize("max_depth", [None, 0, 1, 2, 3])
def test_ignore_order_lists_are_the_full_paths(t1, t2, max_depth):
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, ignore_order=True, max_depth=max_depth))
    assert fast == full


plain_trees = st.recursive(
    plain_leaves,
    lambda children: st.lists(children, max_size=4)
    | st.dictionaries(st.text(alphabet="abc", max_size=2), children, max_size=4),
    max_leaves=12,
)


@st.composite
def unordered_lists(draw):
    """Two lists whose items share identities in every way the fast path must tell apart: the same
    objects, equal copies, items alike only as collections, repeated items, a few changes, odd
    values now and then, in another order."""
    items = draw(st.lists(plain_trees | plain_trees | trees, max_size=12))
    t2 = []
    for item in items:
        fate = draw(st.integers(min_value=0, max_value=9))
        if fate < 3:
            t2.append(item)
        elif fate < 5:
            t2.append(copy.deepcopy(item))
        elif fate < 7:
            t2.append(alike(item))
        elif fate < 8:
            t2 += [item, alike(item)]
        elif fate < 9:
            t2.append(draw(changed(item)))
    return items + draw(st.lists(plain_trees, max_size=2)), draw(st.permutations(t2))


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pair=unordered_lists(), max_depth=max_depths)
def test_ignore_order_lists_give_the_full_paths_answer(pair, max_depth):
    t1, t2 = pair
    fast, full = both_paths(lambda: varnel.Varnel(t1, t2, ignore_order=True, max_depth=max_depth))
    assert fast == full
