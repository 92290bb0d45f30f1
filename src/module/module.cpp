// Loading: the exported init function, the module definition, and its
// create and exec slots, which build the process-wide state and the module
// namespace.
#include <cassert>

#include "compat.h"
#include "frame/lookup.h"
#include "frame/state.h"
#include "frame/traceback.h"
#include "frame/version_check.h"
#include "guard/guard.h"
#include "module/functions.h"
#include "services/guards.h"

namespace quillon::module {

namespace {

// Replaces a process-wide strong reference, installing the new one first.
void store(PyObject **slot, PyObject *value) {
    Py_XINCREF(value);
    PyObject *old = *slot;
    *slot = value;
    Py_XDECREF(old);
}

// ---------------------------------------------------------------- create

// Frees the state marker that create handed out with the loaded module,
// once the module's pointer has moved away from it (see State).
void release_handed_out_marker(PyObject *module) {
    if (state.handed_out_marker != nullptr && PyModule_GetState(module) != state.handed_out_marker) {
        PyMem_Free(state.handed_out_marker);
    }
    state.handed_out_marker = nullptr;
}

void on_interpreter_finalized() { state.first_interpreter_finalized = true; }

// Copies spec.<attr> to the module's `key`; a spec without the attribute
// skips the copy.  Returns 0, or -1 with an exception set.
int copy_spec_attr(PyObject *spec, const char *attr, PyObject *dict, const char *key, bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject *create(PyObject *spec, PyModuleDef *) {
    // 1. One interpreter per process: the first one to load us.
    std::int64_t id = PyInterpreterState_GetID(compat::current_interpreter());
    if (id == -1) {
        return nullptr;
    }
    if (state.first_interpreter == -1) {
        state.first_interpreter = id;
        // Best effort: without a free slot the finalization goes unseen.
        (void)Py_AtExit(on_interpreter_finalized);
    } else if (state.first_interpreter != id || state.first_interpreter_finalized) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // 2. A module that loaded once is handed out again, as it is.
    if (state.module != nullptr) {
        release_handed_out_marker(state.module);
        state.handed_out_marker = PyModule_GetState(state.module);
        Py_INCREF(state.module);
        return state.module;
    }
    // 3. A new module named after the spec.
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    // 4. The spec's loader, origin, parent and search locations.
    PyObject *dict = PyModule_GetDict(module.get());  // borrowed
    if (copy_spec_attr(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", dict, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------- exec

// Warns when the running interpreter is not the one we were built for.
// Returns 0, or -1 with an exception set (a warning turned into an error).
int check_version() {
    char message[200];
    if (!frame::version::mismatch(PY_MAJOR_VERSION, PY_MINOR_VERSION, Py_GetVersion(), message, sizeof message)) {
        return 0;
    }
    return PyErr_WarnEx(nullptr, message, 1);
}

int make_empty_parts() {
    if (state.empty_tuple != nullptr) {
        return 0;
    }
    state.empty_tuple = PyTuple_New(0);
    state.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
    state.empty_str = PyUnicode_FromStringAndSize(nullptr, 0);
    return state.empty_tuple && state.empty_bytes && state.empty_str ? 0 : -1;
}

// --------------------------------------------------------- the module body

// Each step of the module body returns 0, or adds its "init quillon"
// traceback entry at its own line and returns -1, through load_failed.  The
// lines number the module body as the module's Python would; a constant
// made for a body has the line of its first use.  The imports and the
// functions carry their lines in their tables.
constexpr int line_module = 1;      // namespace, builtins, constants, module table, `__test__`
constexpr int line_backend = 23;    // _backend = default_backend()
constexpr int line_tables = 29;     // constant tuples and slices
constexpr int line_intervals = 29;  // intervals = (...)
constexpr int line_open = 193;      // the stored `open`, first used at: with open(pubkeyf, "rb") as f:

// How a failing step ends: the "init quillon" entry at `line`, with the
// exception that the step set.
int load_failed(int line) {
    assert(PyErr_Occurred());
    frame::traceback::add(frame::traceback::init_name, line);
    return -1;
}

// This module becomes the module object, and its dictionary the namespace.
int take_namespace(PyObject *module) {
    store(&state.module, module);
    store(&state.ns, PyModule_GetDict(module));
    if (compat::follow_dict(state.ns) < 0) {
        return load_failed(line_module);
    }
    return 0;
}

// `builtins` as found now: the fallback of every lookup, and the module's
// `__builtins__`.
int take_builtins(PyObject *module) {
    store(&state.builtins, PyImport_AddModule("builtins"));
    if (state.builtins == nullptr || PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) {
        return load_failed(line_module);
    }
    return 0;
}

// A new text with its hash computed at once; interned when `intern`.
PyObject *make_text(const char *text, bool intern) {
    PyObject *obj = intern ? PyUnicode_InternFromString(text) : PyUnicode_FromString(text);
    if (obj != nullptr && PyObject_Hash(obj) == -1) {
        Py_CLEAR(obj);
    }
    return obj;
}

// Identifiers, texts and integers, each made once for the process.
int make_constants(PyObject *) {
    if (state.constants_made) {
        return 0;
    }
#define QUILLON_MAKE_IDENTIFIER(field, text)                                   \
    if ((state.str_##field = make_text(text, true)) == nullptr) {              \
        return load_failed(line_module);                                       \
    }
#define QUILLON_MAKE_TEXT(field, text)                                         \
    if ((state.str_##field = make_text(text, false)) == nullptr) {             \
        return load_failed(line_module);                                       \
    }
#define QUILLON_MAKE_INTEGER(field, value)                                     \
    if ((state.int_##field = PyLong_FromLong(value)) == nullptr) {             \
        return load_failed(line_module);                                       \
    }
    QUILLON_IDENTIFIERS(QUILLON_MAKE_IDENTIFIER)
    QUILLON_TEXTS(QUILLON_MAKE_TEXT)
    QUILLON_INTEGERS(QUILLON_MAKE_INTEGER)
#undef QUILLON_MAKE_IDENTIFIER
#undef QUILLON_MAKE_TEXT
#undef QUILLON_MAKE_INTEGER
    if ((state.bytes_space = PyBytes_FromStringAndSize(" ", 1)) == nullptr) {
        return load_failed(line_module);
    }
    state.constants_made = true;
    return 0;
}

// Our entry in the interpreter's module table, unless there is one.
int list_in_module_table(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        return load_failed(line_module);
    }
    int listed = PyDict_Contains(modules, module_name.get());
    if (listed < 0 || (listed == 0 && PyDict_SetItem(modules, module_name.get(), module) < 0)) {
        return load_failed(line_module);
    }
    return 0;
}

// The builtin `open`, kept for the key file.
int store_open(PyObject *) {
    Ref open = frame::lookup::from_builtins(state.str_open);
    if (!open) {
        return load_failed(line_open);
    }
    store(&state.open, open.get());
    // The builtin as the interpreter made it: the C function "open" of the
    // `io` extension module (named "io" up to 3.11, "_io" after), which the
    // key file's native read stands in for.
    state.open_is_builtin = guard::c_function_of(state.open, "io", "_io", "open");
    return 0;
}

// The constant tuples and slices, made once for the process.
int make_tables(PyObject *) {
    if (state.tuples_made) {
        return 0;
    }
    // The duration table: (unit name, length in seconds), largest first.
    Ref intervals = Ref::steal(Py_BuildValue("((OO)(OO)(OO)(OO)(OO))",                       //
                                             state.str_weeks, state.int_604800,             //
                                             state.str_days, state.int_86400,               //
                                             state.str_hours, state.int_3600,               //
                                             state.str_minutes, state.int_60,               //
                                             state.str_seconds, state.int_1));
    Ref kw_backend = Ref::steal(PyTuple_Pack(1, state.str_backend));
    Ref kw_ensure_ascii = Ref::steal(PyTuple_Pack(1, state.str_ensure_ascii));
    Ref none3 = Ref::steal(PyTuple_Pack(3, Py_None, Py_None, Py_None));
    Ref int_16 = Ref::steal(PyLong_FromLong(16));
    Ref int_32 = Ref::steal(PyLong_FromLong(32));
    if (!intervals || !kw_backend || !kw_ensure_ascii || !none3 || !int_16 || !int_32) {
        return load_failed(line_tables);
    }
    Ref to_16 = Ref::steal(PySlice_New(nullptr, int_16.get(), nullptr));
    Ref from_16 = Ref::steal(PySlice_New(int_16.get(), nullptr, nullptr));
    Ref to_32 = Ref::steal(PySlice_New(nullptr, int_32.get(), nullptr));
    if (!to_16 || !from_16 || !to_32) {
        return load_failed(line_tables);
    }
    state.intervals = intervals.release();
    state.kwnames_backend = kw_backend.release();
    state.kwnames_ensure_ascii = kw_ensure_ascii.release();
    state.none3 = none3.release();
    state.slice_to_16 = to_16.release();
    state.slice_from_16 = from_16.release();
    state.slice_to_32 = to_32.release();
    state.tuples_made = true;
    return 0;
}

int bind(PyObject *name, PyObject *value) { return PyDict_SetItem(state.ns, name, value); }

// `import <module_name>`, absolute, binding the object that the import
// system returns (the top-level package) under `bind_as`.  0, or -1 with an
// exception set.
int import_plain(PyObject *module_name, PyObject *bind_as) {
    Ref locals = Ref::steal(PyDict_New());
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!locals || !fromlist) {
        return -1;
    }
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(module_name, state.ns, locals.get(), fromlist.get(), 0));
    if (!module) {
        return -1;
    }
    return bind(bind_as, module.get());
}

// `from <module_name> import <names...>` (a null-ended list), absolute,
// binding each name.  0, or -1 with an exception set.
int import_from(PyObject *module_name, PyObject *const *const *names) {
    Py_ssize_t count = 0;
    while (names[count] != nullptr) {
        ++count;
    }
    Ref locals = Ref::steal(PyDict_New());
    Ref fromlist = Ref::steal(PyList_New(count));
    if (!locals || !fromlist) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(*names[i]);
        PyList_SET_ITEM(fromlist.get(), i, *names[i]);
    }
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(module_name, state.ns, locals.get(), fromlist.get(), 0));
    if (!module) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *name = *names[i];
        Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            }
            return -1;
        }
        if (bind(name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

// The imports of the module body, in order: the line of each, the module,
// and either the name that a plain import binds (the top-level package that
// the import system returns) or the names that a from-import takes.
struct Import {
    int line;
    PyObject *const *module;
    PyObject *const *bind_as;
    PyObject *const *names[4];
};
const Import imports[] = {
    {3, &state.str_json, &state.str_json, {}},
    {5, &state.str_base64, &state.str_base64, {}},
    {10, &state.str_mod_backends, nullptr, {&state.str_default_backend}},
    {11, &state.str_mod_primitives, nullptr, {&state.str_hashes}},
    {12, &state.str_mod_asymmetric, nullptr, {&state.str_ec}},
    {13, &state.str_mod_serialization, nullptr, {&state.str_load_pem_public_key}},
    {14, &state.str_mod_ciphers, nullptr, {&state.str_Cipher, &state.str_algorithms, &state.str_modes}},
    {15, &state.str_mod_serialization, nullptr, {&state.str_Encoding, &state.str_PublicFormat}},
    {16, &state.str_mod_exceptions, &state.str_cryptography, {}},
};

// The imports, in the order of their table, each at its own line.
int import_modules(PyObject *) {
    for (const Import &import : imports) {
        int done = import.bind_as != nullptr ? import_plain(*import.module, *import.bind_as)
                                             : import_from(*import.module, import.names);
        if (done < 0) {
            return load_failed(import.line);
        }
    }
    return 0;
}

frame::lookup::Global default_backend_at_load{&state.str_default_backend};

// The backend, obtained once: `_backend = default_backend()`.
int obtain_backend(PyObject *) {
    Ref factory = default_backend_at_load.get();
    if (!factory) {
        return load_failed(line_backend);
    }
    Ref backend = Ref::steal(PyObject_CallObject(factory.get(), nullptr));
    if (!backend || bind(state.str__backend, backend.get()) < 0) {
        return load_failed(line_backend);
    }
    return 0;
}

// The duration table: the constant itself, not a copy.
int bind_intervals(PyObject *) {
    if (bind(state.str_intervals, state.intervals) < 0) {
        return load_failed(line_intervals);
    }
    return 0;
}

// The function objects, in the order of the function table, each at its
// head line.
int define_functions(PyObject *) {
    for (const functions::Entry &entry : functions::table) {
        Ref function = Ref::steal(PyCFunction_NewEx(entry.def, nullptr, state.str_quillon));
        if (!function || bind(*entry.name, function.get()) < 0) {
            return load_failed(entry.head_line);
        }
    }
    return 0;
}

// `__test__`, an empty dictionary.
int bind_test(PyObject *) {
    Ref test = Ref::steal(PyDict_New());
    if (!test || bind(state.str___test__, test.get()) < 0) {
        return load_failed(line_module);
    }
    return 0;
}

// The module body, step by step.
using Step = int (*)(PyObject *module);
constexpr Step module_body[] = {
    take_namespace,        // this module and its namespace
    take_builtins,         // `builtins` as found now
    make_constants,        // identifiers, texts and integers
    list_in_module_table,  // sys.modules["quillon"], unless there is one
    store_open,            // the builtin `open`
    make_tables,           // constant tuples and slices
    import_modules,        // import json ... import cryptography.exceptions
    obtain_backend,        // _backend = default_backend()
    bind_intervals,        // intervals = (...)
    define_functions,      // def display_time(...) ... def rest_decrypt(...)
    bind_test,             // __test__ = {}
};

// ----------------------------------------------------------- the exec slot

int exec(PyObject *module) {
    // Re-initialisation guard.
    if (state.module != nullptr) {
        if (state.module == module) {
            release_handed_out_marker(module);
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'quillon' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // The version check and the empty parts of code objects; no traceback
    // entry for these.
    if (check_version() < 0 || make_empty_parts() < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init quillon");
        }
        return -1;
    }
    // The module body.  A failed step leaves no module behind: the next
    // import starts again.
    for (Step step : module_body) {
        if (step(module) < 0) {
            PyObject *loaded = state.module;
            state.module = nullptr;
            Py_XDECREF(loaded);
            return -1;
        }
    }
    // The namespace is complete: record what the native paths rely on.
    services::prepare();
    return 0;
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create)},
    {Py_mod_exec, reinterpret_cast<void *>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "quillon",   // m_name
    nullptr,     // m_doc: __doc__ stays None
    0,           // m_size: no per-module state; all state is process-wide
    no_methods,  // m_methods: only the end marker; exec makes the functions
    slots,       // m_slots: create, then exec
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

}  // namespace

}  // namespace quillon::module

QUILLON_EXPORT_BEGIN
PyMODINIT_FUNC PyInit_quillon(void) { return PyModuleDef_Init(&quillon::module::definition); }
QUILLON_EXPORT_END
