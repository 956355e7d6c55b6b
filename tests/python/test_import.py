import subprocess
import sys

import varnel


def test_version():
    assert varnel.__version__ == "0.14.0"


def test_imports_without_pyarrow():
    # The module finds the Arrow libraries through its run path, so it must import even when
    # pyarrow itself cannot be imported.
    code = (
        "import sys; sys.modules['pyarrow'] = None\n"
        "import varnel\n"
        "assert 'pyarrow' not in sys.modules or sys.modules['pyarrow'] is None\n"
        "print(varnel.__version__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "0.14.0"


def test_module_is_built_for_the_stable_abi():
    assert varnel.__file__.endswith(".abi3.so")
