// The readers of code objects that the proofs of functions use (declared,
// with what each gives, in code_readers.h).
#include "guard/code_readers.h"

#include <cstdio>
#include <cstring>

#include "compat.h"
#include "frame/state.h"
#include "guard/shared.h"

namespace quillon::guard {

namespace {

// A value as the facility writes a default: "None", "True", "False" or a
// decimal integer.
bool default_is(PyObject *value, const char *text) {
    if (std::strcmp(text, "None") == 0) {
        return value == Py_None;
    }
    if (std::strcmp(text, "True") == 0) {
        return value == Py_True;
    }
    if (std::strcmp(text, "False") == 0) {
        return value == Py_False;
    }
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    PyErr_Clear();
    char written[32];
    std::snprintf(written, sizeof written, "%lld", number);
    return overflow == 0 && std::strcmp(written, text) == 0;
}

// Whether code was compiled from the source of the module whose globals
// are `globals`: from its file, or, for a module that the interpreter keeps
// frozen (from 3.11 `abc` among them), under the name "<frozen NAME>".
bool compiled_from(PyObject *filename, PyObject *globals) {
    PyObject *file = PyDict_GetItemWithError(globals, state.str___file__);
    if (file != nullptr && PyUnicode_CheckExact(file) && PyObject_RichCompareBool(file, filename, Py_EQ) == 1) {
        return true;
    }
    PyErr_Clear();
    PyObject *name = PyDict_GetItemWithError(globals, state.str___name__);
    PyObject *spec = PyDict_GetItemWithError(globals, state.str___spec__);
    Ref frozen = name != nullptr && PyUnicode_CheckExact(name) ? Ref::steal(PyUnicode_FromFormat("<frozen %U>", name))
                                                               : Ref();
    if (!frozen || spec == nullptr || !PyUnicode_CheckExact(filename) ||
        PyUnicode_Compare(frozen.get(), filename) != 0) {
        PyErr_Clear();
        return false;
    }
    Ref origin = Ref::steal(PyObject_GetAttr(spec, state.str_origin));
    bool same = origin && text_is(origin.get(), "frozen");
    PyErr_Clear();
    return same;
}

// Adds to `names` (a set) every name that `code` reads, the code nested in
// it included: globals, builtins and attributes alike.  0, or -1 with an
// exception set.
int add_names_read(PyObject *code, PyObject *names) {
    Ref read = Ref::steal(PyObject_GetAttrString(code, "co_names"));
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!read || !consts || !PyTuple_Check(read.get()) || !PyTuple_Check(consts.get())) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(read.get()); ++i) {
        if (PySet_Add(names, PyTuple_GET_ITEM(read.get(), i)) < 0) {
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *nested = PyTuple_GET_ITEM(consts.get(), i);
        if (PyCode_Check(nested) && add_names_read(nested, names) < 0) {
            return -1;
        }
    }
    return 0;
}

// The instruction of plain wordcode at `*at` (an index of two-byte units),
// its EXTENDED_ARG prefixes folded into its argument; `*at` moves past it.
// False at the end of the code.
bool next_instruction(const unsigned char *op, Py_ssize_t units, Py_ssize_t *at, int *opcode, unsigned long *arg) {
    unsigned long value = 0;
    while (*at < units) {
        int code = op[2 * *at];
        value = (value << 8) | op[2 * *at + 1];
        ++*at;
        if (code != EXTENDED_ARG) {
            *opcode = code;
            *arg = value;
            return true;
        }
    }
    return false;
}

// Whether the instructions from `at` on take the value just loaded to an
// item of a tuple display that is then at once the container of a
// containment test: loads of one value each, BUILD_TUPLE of them all and
// that value, and the test.
bool into_tested_tuple(const unsigned char *op, Py_ssize_t units, Py_ssize_t at) {
    int opcode = 0;
    unsigned long arg = 0;
    unsigned long loaded = 1;
    while (next_instruction(op, units, &at, &opcode, &arg)) {
        if (opcode == LOAD_GLOBAL || opcode == LOAD_FAST || opcode == LOAD_CONST || opcode == LOAD_DEREF) {
            ++loaded;
            continue;
        }
        return opcode == BUILD_TUPLE && arg >= loaded && next_instruction(op, units, &at, &opcode, &arg) &&
               compat::tests_containment(opcode, static_cast<int>(arg));
    }
    return false;
}

// Counts in `*uses` the loads of the global `name` by `code` and the code
// nested in it, each of which must go into a tested tuple
// (`into_tested_tuple`): 1 when all do, 0 at another use (a store, a
// deletion, a load by name, a load put to any other use), -1 with an
// exception set.
int compared_uses(PyObject *code, PyObject *name, int *uses) {
    Ref bytecode = Ref::steal(PyObject_GetAttrString(code, "co_code"));
    Ref names = Ref::steal(PyObject_GetAttrString(code, "co_names"));
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!bytecode || !names || !consts || !PyBytes_Check(bytecode.get()) || !PyTuple_Check(names.get()) ||
        !PyTuple_Check(consts.get())) {
        return -1;
    }
    const auto *op = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytecode.get()));
    Py_ssize_t units = PyBytes_GET_SIZE(bytecode.get()) / 2;
    Py_ssize_t at = 0;
    int opcode = 0;
    unsigned long arg = 0;
    while (next_instruction(op, units, &at, &opcode, &arg)) {
        if (opcode != LOAD_GLOBAL && opcode != STORE_GLOBAL && opcode != DELETE_GLOBAL && opcode != LOAD_NAME &&
            opcode != STORE_NAME && opcode != DELETE_NAME) {
            continue;
        }
        if (arg >= static_cast<unsigned long>(PyTuple_GET_SIZE(names.get()))) {
            return 0;
        }
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(names.get(), static_cast<Py_ssize_t>(arg)), name, Py_EQ);
        if (same < 0) {
            return -1;
        }
        if (same == 0) {
            continue;
        }
        if (opcode != LOAD_GLOBAL || !into_tested_tuple(op, units, at)) {
            return 0;
        }
        ++*uses;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *nested = PyTuple_GET_ITEM(consts.get(), i);
        int all = PyCode_Check(nested) ? compared_uses(nested, name, uses) : 1;
        if (all != 1) {
            return all;
        }
    }
    return 1;
}

}  // namespace

// The readers themselves (code_readers.h says what each gives).

bool code_is_its_modules(PyObject *function, PyObject *globals, PyObject *qualname) {
    PyObject *code = PyFunction_GET_CODE(function);
    Ref filename = Ref::steal(PyObject_GetAttrString(code, "co_filename"));
    Ref code_name = Ref::steal(PyObject_GetAttrString(code, "co_name"));
    Ref name = Ref::steal(PyObject_GetAttrString(function, "__name__"));
    if (!filename || !code_name || !name || !compiled_from(filename.get(), globals) ||
        PyObject_RichCompareBool(code_name.get(), name.get(), Py_EQ) != 1) {
        PyErr_Clear();
        return false;
    }
    Ref code_qualname = Ref::steal(PyObject_GetAttrString(code, "co_qualname"));  // 3.11 and later
    PyErr_Clear();
    bool same = !code_qualname || PyObject_RichCompareBool(code_qualname.get(), qualname, Py_EQ) == 1;
    PyErr_Clear();
    return same;
}

bool defaults_as_expected(PyObject *function, const FunctionSpec &spec) {
    PyObject *defaults = PyFunction_GET_DEFAULTS(function);
    PyObject *kwdefaults = PyFunction_GET_KW_DEFAULTS(function);
    Py_ssize_t expected = 0;
    while (expected < 4 && spec.defaults[expected] != nullptr) {
        ++expected;
    }
    Py_ssize_t found = defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
    if (found != expected) {
        return false;
    }
    for (Py_ssize_t i = 0; i < found; ++i) {
        if (!default_is(PyTuple_GET_ITEM(defaults, i), spec.defaults[i])) {
            return false;
        }
    }
    if (kwdefaults == nullptr) {
        return spec.no_kwdefaults_allowed;
    }
    if (!PyDict_CheckExact(kwdefaults)) {
        return false;
    }
    Py_ssize_t listed = 0;
    for (const auto &entry : spec.kwdefaults) {
        if (entry[0] == nullptr) {
            break;
        }
        PyObject *value = PyDict_GetItemString(kwdefaults, entry[0]);
        if (value != nullptr) {
            ++listed;
            if (!default_is(value, entry[1])) {
                return false;
            }
        }
    }
    return PyDict_GET_SIZE(kwdefaults) == listed;
}

Ref names_read(PyObject *code) {
    Ref names = Ref::steal(PySet_New(nullptr));
    if (names && add_names_read(code, names.get()) < 0) {
        return Ref();
    }
    return names;
}

int runs_import(PyObject *code) {
    Ref bytecode = Ref::steal(PyObject_GetAttrString(code, "co_code"));
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!bytecode || !consts || !PyBytes_Check(bytecode.get()) || !PyTuple_Check(consts.get())) {
        return -1;
    }
    const auto *op = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytecode.get()));
    for (Py_ssize_t i = 0; i + 1 < PyBytes_GET_SIZE(bytecode.get()); i += 2) {
        if (op[i] == compat::import_name_opcode) {
            return 1;
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *nested = PyTuple_GET_ITEM(consts.get(), i);
        int found = PyCode_Check(nested) ? runs_import(nested) : 0;
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

int only_compared(PyObject *code, PyObject *name) {
    if constexpr (!compat::plain_wordcode) {
        return 0;
    }
    int uses = 0;
    int all = compared_uses(code, name, &uses);
    return all < 0 ? -1 : all == 1 && uses > 0 ? 1 : 0;
}

}  // namespace quillon::guard
