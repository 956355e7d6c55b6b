"""Helpers shared by the Python tests."""

import ast
import io
import pathlib
import re
import textwrap
import tokenize
import types

import pyarrow as pa

import varnel


def converted(obj, **options):
    """obj converted into varnel's values and back: compared against None, a value is reported
    whole as the old value of a type change at the root."""
    report = varnel.Varnel(obj, None, **options).to_dict()
    return report["type_changes"]["root"]["old_value"]


def extension_over_any_storage(name):
    """A Python-defined extension type, registered as `name`, that wraps any storage type: each
    test module takes a name of its own, so that one module's registration never meets another's."""

    class Tagged(pa.ExtensionType):
        def __init__(self, storage):
            super().__init__(storage, name)

        def __arrow_ext_serialize__(self):
            return b""

        @classmethod
        def __arrow_ext_deserialize__(cls, storage_type, serialized):
            return cls(storage_type)

    return Tagged


# --- The examples of the README and of the docstrings ----------------------------------------

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def readme_examples():
    """The README's Python code blocks, in order; each builds on the ones before it."""
    text = README.read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, re.MULTILINE | re.DOTALL)


def documented_objects():
    """(name, docstring) of the module and of every public object and member it documents."""
    yield "varnel", varnel.__doc__
    for name in varnel.__all__:
        obj = getattr(varnel, name)
        if isinstance(obj, (type, types.BuiltinFunctionType)):
            yield name, obj.__doc__
        if isinstance(obj, type) and obj.__module__ == "varnel":
            for member, value in vars(obj).items():
                if value.__doc__ and (not member.startswith("_") or member.startswith("__arrow")):
                    yield f"{name}.{member}", value.__doc__


def docstring_examples():
    """(name, code) of every block introduced by a line ending in "Example::" in a docstring."""
    for name, doc in documented_objects():
        for block in re.findall(r"Example::\n\n((?:(?: {4}.*)?\n)+)", doc + "\n"):
            yield name, textwrap.dedent(block)


def _expected_value(lines, comments, last_line):
    """The value an example says its expression statement on lines ..last_line gives: a comment
    that is a Python literal, either on that line or on the comment lines right after it."""
    if last_line in comments:
        text = comments[last_line]
    else:
        following = []
        line = last_line + 1
        while line <= len(lines) and lines[line - 1].lstrip().startswith("#"):
            following.append(comments[line])
            line += 1
        text = "\n".join(following)
    try:
        return True, ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return False, None


def run_example(source, namespace):
    """Runs the code of an example statement by statement and checks each expression statement
    whose comment shows a value (`expr  # {}` or `expr` over `# {'a': 1}` lines) against what it
    gives. Returns the sources of the expressions checked."""
    lines = source.splitlines()
    comments = {
        token.start[0]: token.string[1:]
        for token in tokenize.generate_tokens(io.StringIO(source).readline)
        if token.type == tokenize.COMMENT
    }
    checked = []
    for statement in ast.parse(source).body:
        if not isinstance(statement, ast.Expr):
            exec(compile(ast.Module([statement], []), "<example>", "exec"), namespace)
            continue
        value = eval(compile(ast.Expression(statement.value), "<example>", "eval"), namespace)
        shown, expected = _expected_value(lines, comments, statement.end_lineno)
        if shown:
            expression = ast.get_source_segment(source, statement)
            assert value == expected, f"{expression} gives {value!r}, the example shows {expected!r}"
            checked.append(expression)
    return checked
