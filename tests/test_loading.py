"""Loading: one module per process, what a failed load leaves behind, and
the entries that loading adds to tracebacks."""

import ctypes
import importlib
import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

import quillon

PRELUDE = """
import json, sys, warnings
warnings.simplefilter("ignore", DeprecationWarning)
warnings.filterwarnings("ignore", "Python 3.* is no longer supported")

def entries(exc):
    # Walked by hand: the traceback module reads source files with `open`,
    # which some of these tests take away.
    found, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "src\\\\quillon":
            found.append([tb.tb_lineno, code.co_name])
        tb = tb.tb_next
    return found

def attempt():
    try:
        import quillon
    except BaseException as exc:
        return {"type": type(exc).__name__, "message": str(exc), "entries": entries(exc),
                "listed": "quillon" in sys.modules}
    return {"loaded": sorted(vars(quillon)) == sorted(EXPECTED), "module": quillon}
"""


def run(code):
    """Runs `code` in a new interpreter; it prints one JSON value."""
    expected = sorted(vars(quillon))
    source = PRELUDE + "EXPECTED = %r\n" % (expected,) + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def without_module(result):
    result.pop("module", None)
    return result


def test_import_again_after_removal_gives_the_same_module():
    quillon.host_mark = 1
    del sys.modules["quillon"]
    again = importlib.import_module("quillon")
    assert again is quillon
    assert again.host_mark == 1
    assert sys.modules["quillon"] is quillon


def test_reload_keeps_the_namespace():
    quillon.json = "rebound"
    assert importlib.reload(quillon) is quillon
    assert quillon.json == "rebound"


def test_exec_on_another_module_is_refused():
    pythonapi = ctypes.pythonapi
    pythonapi.PyModule_GetDef.restype = ctypes.c_void_p
    pythonapi.PyModule_GetDef.argtypes = [ctypes.py_object]
    pythonapi.PyModule_ExecDef.restype = ctypes.c_int
    pythonapi.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = pythonapi.PyModule_GetDef(quillon)
    other = types.ModuleType("quillon")
    with pytest.raises(RuntimeError) as info:
        pythonapi.PyModule_ExecDef(other, definition)
    assert str(info.value) == "Module 'quillon' has already been imported. Re-initialisation is not supported."
    assert "json" not in vars(other)
    assert quillon.get_password_hash("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def test_second_interpreter_is_refused(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    out = tmp_path / "out.json"
    code = textwrap.dedent("""
        import json
        try:
            import quillon
            result = "loaded"
        except ImportError as exc:
            result = [type(exc).__name__, str(exc)]
        with open(%r, "w") as f:
            json.dump(result, f)
    """ % str(out))
    for _ in range(2):
        assert testcapi.run_in_subinterp(code) == 0
        assert json.loads(out.read_text()) == [
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        ]
    assert sys.modules["quillon"] is quillon


def test_no_warning_for_the_interpreter_it_was_built_for():
    code = """
    import warnings
    warnings.simplefilter("error", RuntimeWarning)
    print(json.dumps(without(attempt())))
    """
    assert run("def without(r):\n    r.pop('module', None)\n    return r\n" + textwrap.dedent(code)) == {"loaded": True}


# Everything that loading imports, imported beforehand, so that a name
# removed afterwards is missed by the module alone.
# Every module that loading imports, imported before the host breaks one
# (older releases of the package import cryptography.exceptions from their
# hashes and ec modules: loaded already, they leave line 16 the first to
# need it).
LOADED = "import cryptography.exceptions, cryptography.hazmat.primitives.serialization, " \
         "cryptography.hazmat.primitives.ciphers, cryptography.hazmat.backends, " \
         "cryptography.hazmat.primitives.hashes, cryptography.hazmat.primitives.asymmetric.ec\n"

FAILED_LOADS = [
    # in the order of loading: what the host breaks, how it repairs it, what
    # loading raises, its message, its entry
    (
        "import builtins; saved = builtins.open; del builtins.open",
        "builtins.open = saved",
        "NameError", "name 'open' is not defined", 193,
    ),
    (
        "saved = sys.modules['json']; sys.modules['json'] = None",
        "sys.modules['json'] = saved",
        "ModuleNotFoundError", "import of json halted; None in sys.modules", 3,
    ),
    (
        "sys.modules['base64'] = None",
        "del sys.modules['base64']",
        "ModuleNotFoundError", "import of base64 halted; None in sys.modules", 5,
    ),
    (
        "class Hide:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'cryptography':\n"
        "            raise ModuleNotFoundError('No module named %r' % name, name=name)\n"
        "sys.meta_path.insert(0, Hide())",
        "del sys.meta_path[0]",
        "ModuleNotFoundError", "No module named 'cryptography'", 10,
    ),
    (
        LOADED + "import cryptography.hazmat.primitives.hashes as saved\n"
        "from cryptography.hazmat import primitives; del primitives.hashes",
        "primitives.hashes = saved",
        "ImportError", "cannot import name hashes", 11,
    ),
    (
        LOADED + "import cryptography.hazmat.primitives.asymmetric.ec as saved\n"
        "from cryptography.hazmat.primitives import asymmetric; del asymmetric.ec",
        "asymmetric.ec = saved",
        "ImportError", "cannot import name ec", 12,
    ),
    (
        LOADED + "from cryptography.hazmat.primitives import serialization as s; saved = s.load_pem_public_key; "
        "del s.load_pem_public_key",
        "s.load_pem_public_key = saved",
        "ImportError", "cannot import name load_pem_public_key", 13,
    ),
    (
        LOADED + "from cryptography.hazmat.primitives import ciphers; saved = ciphers.Cipher; del ciphers.Cipher",
        "ciphers.Cipher = saved",
        "ImportError", "cannot import name Cipher", 14,
    ),
    (
        LOADED + "from cryptography.hazmat.primitives import serialization as s; saved = s.PublicFormat; "
        "del s.PublicFormat",
        "s.PublicFormat = saved",
        "ImportError", "cannot import name PublicFormat", 15,
    ),
    (
        LOADED + "saved = sys.modules['cryptography.exceptions']; sys.modules['cryptography.exceptions'] = None",
        "sys.modules['cryptography.exceptions'] = saved",
        "ModuleNotFoundError", "import of cryptography.exceptions halted; None in sys.modules", 16,
    ),
    (
        "from cryptography.hazmat import backends; saved = backends.default_backend\n"
        "def broken():\n    raise OSError('no backend')\n"
        "backends.default_backend = broken",
        "backends.default_backend = saved",
        "OSError", "no backend", 23,
    ),
]


@pytest.mark.parametrize("breakage, repair, exc_type, message, line", FAILED_LOADS,
                         ids=["no open", "no json", "no base64", "no cryptography", "no hashes", "no ec",
                              "no load_pem_public_key", "no Cipher", "no PublicFormat", "no cryptography.exceptions",
                              "backend raises"])
def test_failed_load_then_full_load(breakage, repair, exc_type, message, line):
    code = breakage + "\nfirst = attempt()\n" + repair + "\nsecond = attempt()\n" + textwrap.dedent("""
        second.pop("module", None)
        print(json.dumps([first, second]))
    """)
    first, second = run(code)
    assert first == {"type": exc_type, "message": message, "entries": [[line, "init quillon"]], "listed": False}
    assert second == {"loaded": True}


# Exec run by the host on a module object of its own, with the definition
# that the init function hands over (as an importer would use it): the
# steps at line 1 that only such a module can make fail.
HOST_EXEC = """
import ctypes, importlib.util, types
init = ctypes.PyDLL(importlib.util.find_spec("quillon").origin).PyInit_quillon
init.restype = ctypes.c_void_p
definition = init()
exec_def = ctypes.pythonapi.PyModule_ExecDef
exec_def.restype = ctypes.c_int
exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]

def host_exec(module):
    try:
        exec_def(module, definition)
    except BaseException as exc:
        return {"type": type(exc).__name__, "message": str(exc), "entries": entries(exc),
                "listed": "quillon" in sys.modules}
    return "loaded"
"""

HOST_MODULES = [
    # the module, what exec raises, its message
    (
        "class Locked(types.ModuleType):\n"
        "    def __setattr__(self, name, value):\n"
        "        raise AttributeError('locked')\n"
        "module = Locked('quillon')",
        "AttributeError", "locked",
    ),
    (
        "class Unhashable(str):\n"
        "    def __hash__(self):\n"
        "        raise TypeError('no hash')\n"
        "module = types.ModuleType('quillon'); vars(module)['__name__'] = Unhashable('quillon')",
        # From 3.14 the interpreter says which key a dictionary could not use.
        "TypeError", "no hash" if sys.version_info < (3, 14) else "cannot use 'Unhashable' as a dict key (no hash)",
    ),
]


@pytest.mark.parametrize("module, exc_type, message", HOST_MODULES,
                         ids=["`__builtins__` not settable", "name not hashable"])
def test_failed_exec_of_a_hosts_module_then_full_load(module, exc_type, message):
    code = HOST_EXEC + module + "\nfirst = host_exec(module)\nsecond = attempt()\n" + textwrap.dedent("""
        second.pop("module", None)
        print(json.dumps([first, second]))
    """)
    first, second = run(code)
    assert first == {"type": exc_type, "message": message, "entries": [[1, "init quillon"]], "listed": False}
    assert second == {"loaded": True}


def test_entries_after_a_failed_load_name_the_function():
    """A failed load and a later body failure at the same line each name
    their own function."""
    code = """
    import builtins
    saved = builtins.open
    del builtins.open
    first = attempt()
    builtins.open = saved
    quillon = attempt()["module"]
    try:
        quillon.rest_decrypt("/nonexistent/key.pem", {})
    except Exception as exc:
        second = entries(exc)
    print(json.dumps([first["entries"], second]))
    """
    assert run(code) == [[[193, "init quillon"]], [[193, "quillon.rest_decrypt"]]]


def test_module_table_entry_is_kept():
    code = """
    import importlib.util
    spec = importlib.util.find_spec("quillon")
    module = importlib.util.module_from_spec(spec)
    placeholder = object()
    sys.modules["quillon"] = placeholder
    spec.loader.exec_module(module)
    print(json.dumps([sys.modules["quillon"] is placeholder, module.__name__, module.__file__ == spec.origin]))
    """
    assert run(code) == [True, "quillon", True]
