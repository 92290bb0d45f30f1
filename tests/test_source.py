"""Source checks: every version fork and every use of the interpreter's
private, unstable or newer-than-3.7 API stays in the compatibility header,
so that the rest of the sources read the same on every version; the bodies
own their references through `Ref`; and each layer includes only the
layers below it (docs/architecture.md)."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
COMPAT = {"compat.h", "compat.cpp"}
pytestmark = pytest.mark.skipif(not SRC.is_dir(), reason="the sources are not here: the suite runs without the "
                                "source tree")

# Public API that CPython 3.7 does not have.
NEWER_THAN_37 = [
    "Py_NewRef", "Py_XNewRef", "Py_IsNone", "Py_IsTrue", "Py_IsFalse", "Py_IS_TYPE", "Py_SET_TYPE",
    "PyModule_AddObjectRef", "PyModule_Add", "PyObject_CallOneArg", "PyObject_CallNoArgs",
    "PyObject_CallMethodOneArg", "PyObject_CallMethodNoArgs", "PyObject_Vectorcall", "PyObject_VectorcallMethod",
    "PyObject_VectorcallDict", "PyVectorcall_NARGS", "PyErr_GetRaisedException", "PyErr_SetRaisedException",
    "PyErr_GetHandledException", "PyErr_SetHandledException", "PyDict_GetItemRef", "PyDict_GetItemStringRef",
    "PyDict_AddWatcher", "PyDict_Watch", "PyType_AddWatcher", "PyType_Watch", "PyFunction_AddWatcher",
    "PyType_GetDict", "PyType_GetModule", "PyType_GetName", "PyType_GetQualName", "PyInterpreterState_Get",
    "PyThreadState_GetInterpreter", "PyThreadState_GetFrame", "PyFrame_GetCode", "PyCode_GetCode",
    "PyImport_AddModuleRef", "PyLong_AsInt", "PyUnicode_EqualToUTF8",
]

SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp") and p.name not in COMPAT)


def code_of(path):
    """The text of a source without its comments and string literals."""
    text = path.read_text()
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_no_version_fork_outside_the_compatibility_header(path):
    code = code_of(path)
    assert "PY_VERSION_HEX" not in code
    assert re.findall(r"\b_Py[A-Za-z]\w*", code) == [], "private interpreter API"
    assert re.findall(r"\bPyUnstable_\w+", code) == [], "unstable interpreter API"
    newer = [name for name in NEWER_THAN_37 if re.search(r"\b%s\b" % name, code)]
    assert newer == [], "interpreter API newer than 3.7"



SERVICES = sorted((SRC / "services").glob("*.cpp"))


@pytest.mark.parametrize("path", SERVICES, ids=lambda p: p.name)
def test_bodies_own_references_through_ref(path):
    """The service bodies hold every reference they make in a `Ref`: no
    reference count is moved by hand there."""
    code = code_of(path)
    assert re.findall(r"\bPy_X?(?:DECREF|INCREF|CLEAR|SETREF)\b", code) == []


# The layers and what each may include of the module's own headers: the
# layers below it and its own, never one above.  Kernels touch the
# interpreter only through its C API and `Ref`, so of the frame they include
# `frame/ref.h` alone.
MAY_INCLUDE = {
    "compat": {"compat"},
    "frame": {"compat", "frame"},
    "kernels": {"compat", "frame/ref.h", "kernels"},
    "guard": {"compat", "frame", "guard"},
    "facility": {"compat", "frame", "guard", "facility"},
    "services": {"compat", "frame", "kernels", "guard", "facility", "services"},
    "module": {"compat", "frame", "kernels", "guard", "facility", "services", "module"},
}

ALL_SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp"))


def layer_of(name):
    """The layer of a source or header named from `src/`: its folder, or
    `compat` for the compatibility files at the top."""
    return name.split("/")[0] if "/" in name else "compat"


@pytest.mark.parametrize("path", ALL_SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_includes_keep_to_the_layers(path):
    name = path.relative_to(SRC).as_posix()
    allowed = MAY_INCLUDE[layer_of(name)]
    includes = re.findall(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', path.read_text(), flags=re.M)
    wrong = [header for header in includes if layer_of(header) not in allowed and header not in allowed]
    assert wrong == []
    # The guard shows the layers above it one header, `guard/guard.h`.
    private = [header for header in includes
               if layer_of(header) == "guard" != layer_of(name) and header != "guard/guard.h"]
    assert private == []
