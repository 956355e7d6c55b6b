"""diff_json: parsing, errors and agreement with Varnel over json.loads."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import varnel
from varnel import Varnel, diff_json


def test_equal_documents():
    assert diff_json('{"a": [1, 2]}', '{"a":[1,2]}') == "{}"


def test_simple_change():
    text = diff_json('{"a": 1}', '{"a": 2}')
    assert json.loads(text) == {"values_changed": {"root['a']": {"new_value": 2, "old_value": 1}}}
    assert text == '{"values_changed":{"root[\'a\']":{"new_value":2,"old_value":1}}}'


def test_str_subclass_is_accepted():
    class Text(str):
        pass

    assert diff_json(Text("[1]"), Text("[2]")) == diff_json("[1]", "[2]")


@pytest.mark.parametrize(
    "a, b, name, problem",
    [
        ("[1, 2]", "[1, 2] x", "b", "trailing"),
        ("", "{}", "a", None),
        ("{}", "{", "b", None),
        ("[1,]", "[]", "a", None),
        ("1e400", "1", "a", None),
        ('"\\ud800"', "1", "a", None),
        ("{} \f", "{}", "a", None),
        ("nul", "{}", "a", None),
        ("[" * 128 + "]" * 128, "[]", "a", None),
    ],
)
def test_parse_errors(a, b, name, problem):
    with pytest.raises(ValueError) as caught:
        diff_json(a, b)
    message = str(caught.value)
    assert message.startswith(f'failed to parse argument "{name}" as JSON: ')
    assert "line" in message and "column" in message
    if problem:
        assert problem in message
    assert not isinstance(caught.value, varnel.MaxDepthError)


def test_first_text_error_wins():
    with pytest.raises(ValueError, match='argument "a"'):
        diff_json("[", "]")


@pytest.mark.parametrize("space", [" ", "\t", "\n", "\r", " \n\t\r "])
def test_trailing_and_leading_white_space(space):
    assert diff_json(space + "[1]" + space, "[1]") == "{}"


def test_nesting_limit():
    assert diff_json("[" * 127 + "]" * 127, "[" * 127 + "]" * 127) == "{}"


def test_numbers_as_the_reader_gives_them():
    # Integers beyond 64 bits and -0 arrive as floats, so 2**64 equals 2**64 as floats.
    assert diff_json("18446744073709551616", "18446744073709551616.0") == "{}"
    assert diff_json("[-0]", "[0]") == Varnel([-0.0], [0]).to_json()
    text = diff_json("[-0]", '["x"]')
    assert json.loads(text)["type_changes"]["root[0]"]["old_type"] == "float"
    assert diff_json("18446744073709551616", '"x"') == Varnel(2.0**64, "x").to_json()


def test_max_depth_from_the_engine():
    with pytest.raises(varnel.MaxDepthError) as caught:
        diff_json("[[[[[[[[[[1]]]]]]]]]]", "[[[[[[[[[[2]]]]]]]]]]", max_depth=5)
    assert str(caught.value).startswith(
        "diffing at root[0][0][0][0][0][0] would exceed the configured maximum recursion depth (5)"
    )


# JSON documents that json.loads and the reader see alike: no integers beyond 64 bits, no "-0"
# and no repeated member names.
scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(st.characters(blacklist_categories=("Cs",)), max_size=8)
    | st.sampled_from(["a\nb\nc", "a\nb\nd\n", "x\ny"])
)
documents = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=5)
    | st.dictionaries(
        st.sampled_from(["a", "b", "c", "é", "\"'"]) | st.text(max_size=3), children, max_size=5
    ),
    max_leaves=30,
)


@settings(max_examples=300, deadline=None)
@given(a=documents, b=documents, ignore_order=st.booleans())
def test_diff_json_agrees_with_varnel(a, b, ignore_order):
    a_text = json.dumps(a)
    b_text = json.dumps(b)
    expected = Varnel(json.loads(a_text), json.loads(b_text), ignore_order=ignore_order).to_json()
    assert diff_json(a_text, b_text, ignore_order=ignore_order) == expected


@settings(max_examples=200, deadline=None)
@given(a=documents, data=st.data())
def test_diff_json_agrees_with_varnel_on_near_documents(a, data):
    # Independent documents rarely share structure; small edits exercise the nested findings.
    b = json.loads(json.dumps(a))
    if isinstance(b, dict) and b:
        key = data.draw(st.sampled_from(sorted(b)))
        b[key] = data.draw(documents)
    elif isinstance(b, list) and b:
        index = data.draw(st.integers(0, len(b) - 1))
        b[index] = data.draw(documents)
    a_text, b_text = json.dumps(a), json.dumps(b)
    expected = Varnel(json.loads(a_text), json.loads(b_text)).to_json()
    assert diff_json(a_text, b_text) == expected
