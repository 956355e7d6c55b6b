"""The types the package ships: the stubs agree with the built module (mypy.stubtest), and user
code written from the README, the docstrings and typed_usage.py passes `mypy --strict` with them.

Both tools run in a subprocess against the module this process imported, so the checks hold for
whichever build the tests run on (the installed wheel, or a sanitizer build ahead of it on
PYTHONPATH)."""

import ast
import importlib.metadata
import inspect
import os
import pathlib
import runpy
import shutil
import subprocess
import sys

import pyarrow
import pytest

import varnel
from support import ROOT, docstring_examples, documented_objects, readme_examples

STUB = ROOT / "src" / "varnel-stubs" / "__init__.pyi"
STUB_IN_WHEEL = "varnel-stubs/__init__.pyi"
TYPED_USAGE = pathlib.Path(__file__).with_name("typed_usage.py")

# pyarrow ships no types: a strictly typed user tells mypy so, and its objects are Any.
MYPY_CONFIG = """\
[mypy]
strict = True

[mypy-pyarrow.*]
ignore_missing_imports = True
"""


def installed_stub():
    """The stub file of the installed distribution, or None when varnel is not pip-installed."""
    try:
        files = importlib.metadata.files("varnel") or []
    except importlib.metadata.PackageNotFoundError:
        return None
    for file in files:
        if file.as_posix() == STUB_IN_WHEEL:
            return pathlib.Path(file.locate())
    return None


def run_tool(arguments, cwd, mypy_path=None):
    env = dict(os.environ)
    # The module under test is the one imported here; when it is a build directory's, the Arrow
    # libraries it links are found in pyarrow's directory (the installed module finds them itself).
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(varnel.__file__).parent)] + env.get("PYTHONPATH", "").split(os.pathsep)
    ).rstrip(os.pathsep)
    env["LD_LIBRARY_PATH"] = os.pathsep.join(
        [pyarrow.get_library_dirs()[0]] + env.get("LD_LIBRARY_PATH", "").split(os.pathsep)
    ).rstrip(os.pathsep)
    env.pop("MYPYPATH", None)
    if mypy_path is not None:
        env["MYPYPATH"] = str(mypy_path)
    return subprocess.run(
        [sys.executable, "-m", *arguments], cwd=cwd, env=env, capture_output=True, text=True, timeout=600
    )


@pytest.fixture(scope="module")
def checkout_stubs(tmp_path_factory):
    """A directory that makes mypy read this checkout's stubs as the package `varnel` (MYPYPATH
    comes before site-packages)."""
    root = tmp_path_factory.mktemp("stubs")
    (root / "varnel").mkdir()
    shutil.copy(STUB, root / "varnel" / "__init__.pyi")
    return root


def test_the_installed_package_ships_the_stubs():
    stub = installed_stub()
    if stub is None:
        pytest.skip("varnel is not installed with pip here")
    assert stub.read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")


def stub_docstrings():
    """{qualified name: docstring} of every class, function, method and property of the stubs that
    has one, cleaned as editors show them."""
    found = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                name = prefix + node.name
                doc = ast.get_docstring(node, clean=True)
                if doc is not None:
                    found[name] = doc
                if isinstance(node, ast.ClassDef):
                    visit(node.body, name + ".")

    visit(ast.parse(STUB.read_text(encoding="utf-8")).body, "")
    return found


def test_the_stubs_carry_the_module_docstrings():
    # Editors show the stubs' docstrings on hover, so every docstring of the module is there, as it
    # is, and nothing else is.
    module = {name: inspect.cleandoc(doc) for name, doc in documented_objects() if doc}
    assert stub_docstrings() == module


def test_the_stubs_match_the_built_module(checkout_stubs, tmp_path):
    result = run_tool(
        ["mypy.stubtest", "--strict-type-check-only", "varnel"], cwd=tmp_path, mypy_path=checkout_stubs
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_user_code_passes_mypy_strict(checkout_stubs, tmp_path):
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG, encoding="utf-8")
    # The README's blocks make one script, as a reader runs them one after the other; each
    # docstring example is a script of its own.
    scripts = {"readme_examples.py": "\n".join(readme_examples())}
    for index, (name, code) in enumerate(docstring_examples()):
        scripts[f"docstring_example_{index}_{name.replace('.', '_')}.py"] = code
    for name, code in scripts.items():
        (tmp_path / name).write_text(code, encoding="utf-8")
    shutil.copy(TYPED_USAGE, tmp_path / TYPED_USAGE.name)
    # The installed distribution's stubs are found the way a user's mypy finds them, in
    # site-packages; without one (a build directory only), this checkout's stand in.
    mypy_path = None if installed_stub() is not None else checkout_stubs
    result = run_tool(
        ["mypy", "--config-file", "mypy.ini", "--cache-dir", str(tmp_path / "cache"), *scripts, TYPED_USAGE.name],
        cwd=tmp_path,
        mypy_path=mypy_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_typed_usage_runs():
    runpy.run_path(str(TYPED_USAGE), run_name="__main__")
