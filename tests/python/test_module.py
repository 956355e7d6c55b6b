import importlib
import inspect
import subprocess
import sys

import pytest

import varnel

EXPECTED_ALL = [
    "Varnel",
    "TableDiff",
    "ArrowTable",
    "diff_tables",
    "diff_json",
    "MaxDepthError",
    "MAX_DEPTH_CEILING",
    "__version__",
]

MAX_DEPTH_ERROR_DOC = (
    "Raised when diffing two values would need to recurse past the configured `max_depth` (the "
    "same guard `telva_core` enforces natively, surfaced here as a catchable Python exception "
    "instead of a native crash). A `ValueError` subclass, so callers that only catch "
    "`ValueError` still catch this."
)


def test_module_attributes():
    assert varnel.__all__ == EXPECTED_ALL
    assert varnel.__doc__ == ""
    assert type(varnel.MAX_DEPTH_CEILING) is int and varnel.MAX_DEPTH_CEILING == 20000
    assert type(varnel.__version__) is str and varnel.__version__ == "0.14.0"
    for name in EXPECTED_ALL:
        assert hasattr(varnel, name)


def test_max_depth_error_class():
    error = varnel.MaxDepthError
    assert issubclass(error, ValueError)
    assert error.__bases__ == (ValueError,)
    assert error.__module__ == "varnel"
    assert error.__name__ == "MaxDepthError"
    assert error.__doc__ == MAX_DEPTH_ERROR_DOC
    assert str(error("message")) == "message"


@pytest.mark.parametrize(
    "target, signature",
    [
        (lambda: varnel.Varnel, "(t1, t2, ignore_order=False, max_depth=None)"),
        (lambda: varnel.Varnel.to_json, "(self, /)"),
        (lambda: varnel.Varnel.to_dict, "(self, /)"),
        (lambda: varnel.diff_json, "(a, b, ignore_order=False, max_depth=None)"),
        (lambda: varnel.diff_tables, "(left, right, *, key, threads=None)"),
    ],
)
def test_signatures(target, signature):
    assert str(inspect.signature(target())) == signature


def test_text_signatures():
    assert varnel.Varnel.__text_signature__ == "(t1, t2, ignore_order=False, max_depth=None)"
    assert varnel.Varnel.to_json.__text_signature__ == "($self)"
    assert varnel.Varnel.to_dict.__text_signature__ == "($self)"
    # The signature line is not repeated in the documentation itself.
    assert not varnel.Varnel.__doc__.startswith("Varnel(")
    assert varnel.Varnel.to_json.__doc__.strip()
    assert varnel.Varnel.to_dict.__doc__.strip()


def test_classes_belong_to_the_module():
    for cls in (varnel.Varnel, varnel.TableDiff, varnel.ArrowTable):
        assert cls.__module__ == "varnel"
    assert varnel.diff_json.__module__ == "varnel"
    assert varnel.diff_json.__self__ is varnel


@pytest.mark.parametrize("cls", ["TableDiff", "ArrowTable"])
def test_table_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        getattr(varnel, cls)()


def test_reimport_reuses_the_process_wide_objects():
    code = (
        "import sys, varnel\n"
        "first = (varnel.Varnel, varnel.MaxDepthError, varnel.TableDiff)\n"
        "del sys.modules['varnel']\n"
        "import varnel as again\n"
        "assert again is not None\n"
        "assert (again.Varnel, again.MaxDepthError, again.TableDiff) == first\n"
        "assert again.__all__ == " + repr(EXPECTED_ALL) + "\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
