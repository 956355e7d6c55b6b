"""Argument handling shared by Varnel(...) and diff_json(...): binding, options and notes."""

import pytest

import varnel

CEILING_MESSAGE = (
    "max_depth 20001 exceeds varnel's ceiling of 20000; diffing values nested that deep cannot be "
    "done without risking a native stack overflow that would crash the interpreter, so it is "
    "refused up front. Reduce max_depth to at most 20000."
)


def call_varnel(**options):
    return varnel.Varnel(1, 2, **options)


def call_diff_json(**options):
    return varnel.diff_json("1", "2", **options)


CALLS = [pytest.param(call_varnel, id="Varnel"), pytest.param(call_diff_json, id="diff_json")]


class Indexable:
    def __index__(self):
        return 3


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize(
    "options, error, message, note",
    [
        ({"ignore_order": 1}, TypeError, "'int' object is not an instance of 'bool'", "ignore_order"),
        ({"ignore_order": 0}, TypeError, "'int' object is not an instance of 'bool'", "ignore_order"),
        ({"ignore_order": None}, TypeError, "'None' is not an instance of 'bool'", "ignore_order"),
        ({"ignore_order": "yes"}, TypeError, "'str' object is not an instance of 'bool'", "ignore_order"),
        ({"max_depth": -1}, OverflowError, None, "max_depth"),
        ({"max_depth": 2**64}, OverflowError, None, "max_depth"),
        ({"max_depth": 1.5}, TypeError, None, "max_depth"),
        ({"max_depth": "3"}, TypeError, None, "max_depth"),
        ({"max_depth": 20001}, ValueError, CEILING_MESSAGE, None),
    ],
)
def test_bad_options(call, options, error, message, note):
    with pytest.raises(error) as caught:
        call(**options)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    if note is None:
        assert not getattr(caught.value, "__notes__", [])
    else:
        assert caught.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("bad", [1.5, "3", None.__class__, [1]])
def test_max_depth_type_errors_are_the_index_protocol_s(call, bad):
    import operator

    with pytest.raises(TypeError) as expected:
        operator.index(bad)
    with pytest.raises(TypeError) as caught:
        call(max_depth=bad)
    assert str(caught.value) == str(expected.value)


@pytest.mark.parametrize("call", CALLS)
def test_ceiling_is_checked_before_anything_else(call):
    with pytest.raises(ValueError) as caught:
        call(max_depth=20001)
    assert not isinstance(caught.value, varnel.MaxDepthError)


def test_ceiling_comes_before_parsing_and_conversion():
    with pytest.raises(ValueError, match="exceeds varnel's ceiling"):
        varnel.diff_json("not json", "[", max_depth=20001)
    with pytest.raises(ValueError, match="exceeds varnel's ceiling"):
        varnel.Varnel(object(), object(), max_depth=10**6)


@pytest.mark.parametrize(
    "call",
    [
        lambda: varnel.Varnel(1),
        lambda: varnel.Varnel(),
        lambda: varnel.Varnel(1, 2, False, None, 5),
        lambda: varnel.Varnel(1, 2, colour=True),
        lambda: varnel.Varnel(1, 2, t1=3),
        lambda: varnel.diff_json("1"),
        lambda: varnel.diff_json("1", "2", False, None, 5),
        lambda: varnel.diff_json("1", "2", c=1),
        lambda: varnel.diff_json("1", "2", a="3"),
    ],
)
def test_binding_errors(call):
    with pytest.raises(TypeError) as caught:
        call()
    assert not getattr(caught.value, "__notes__", [])


def test_varnel_binding_errors_name_new():
    with pytest.raises(TypeError, match=r"__new__\(\)"):
        varnel.Varnel(1)
    with pytest.raises(TypeError, match=r"diff_json\(\)"):
        varnel.diff_json("1")


@pytest.mark.parametrize(
    "a, b, name, error, message",
    [
        (b"{}", "{}", "a", TypeError, "'bytes' object is not an instance of 'str'"),
        ("{}", 1, "b", TypeError, "'int' object is not an instance of 'str'"),
        (None, "{}", "a", TypeError, "'NoneType' object is not an instance of 'str'"),
        ("\ud800", "{}", "a", UnicodeEncodeError, None),
        ("{}", '"\udfff"', "b", UnicodeEncodeError, None),
    ],
)
def test_diff_json_text_arguments(a, b, name, error, message):
    with pytest.raises(error) as caught:
        varnel.diff_json(a, b)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{name}'"]


def test_diff_json_reads_texts_before_options():
    with pytest.raises(TypeError) as caught:
        varnel.diff_json(1, "{}", ignore_order=1)
    assert caught.value.__notes__ == ["while processing 'a'"]


def test_exception_without_add_note_is_raised_unchanged():
    class NoNotes(Exception):
        def __getattribute__(self, name):
            if name == "add_note":
                raise AttributeError(name)
            return super().__getattribute__(name)

    class BadIndex:
        def __index__(self):
            raise NoNotes("no index here")

    with pytest.raises(NoNotes, match="no index here") as caught:
        varnel.Varnel(1, 2, max_depth=BadIndex())
    assert not getattr(caught.value, "__notes__", [])
