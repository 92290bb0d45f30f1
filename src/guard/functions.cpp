// The proofs of functions and of what proved code reaches: a Python
// function (genuine and unchanged, with the names its code reads in its
// globals and builtins), the modules, classes and C functions it finds
// there and along its attribute chains, and the objects the route is
// handed and must not use.
#include "guard/guard.h"

#include <cstring>
#include <initializer_list>

#include "compat.h"
#include "frame/state.h"
#include "guard/code_readers.h"
#include "guard/shared.h"

namespace quillon::guard {

namespace {

// Whether what a dictionary binds (`at`) is `function` itself, or a static
// or class method or a property made of it.
bool holds_function(PyObject *at, PyObject *function) {
    if (at == nullptr) {
        return false;
    }
    Ref held;
    if (at == function || unwrap(at, held) == function) {
        return true;
    }
    if (Py_TYPE(at) != &PyProperty_Type) {
        return false;
    }
    for (const char *accessor : {"fget", "fset", "fdel"}) {
        Ref part = Ref::steal(PyObject_GetAttrString(at, accessor));
        PyErr_Clear();
        if (part.get() == function) {
            return true;
        }
    }
    return false;
}

// Whether `name` is a special name ("__" at both ends).
bool dunder(PyObject *name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    return n > 4 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
           PyUnicode_READ_CHAR(name, n - 1) == '_' && PyUnicode_READ_CHAR(name, n - 2) == '_';
}

// Whether a class attribute is or holds a Python function: itself, the
// function of a static or class method, or a property's accessor.
bool holds_python_function(PyObject *value) {
    if (value == nullptr) {
        return false;
    }
    if (PyFunction_Check(value)) {
        return true;
    }
    if (Py_TYPE(value) == &PyStaticMethod_Type || Py_TYPE(value) == &PyClassMethod_Type) {
        Ref function = Ref::steal(PyObject_GetAttrString(value, "__func__"));
        PyErr_Clear();
        return function && PyFunction_Check(function.get());
    }
    if (Py_TYPE(value) == &PyProperty_Type) {
        for (const char *accessor : {"fget", "fset", "fdel"}) {
            Ref part = Ref::steal(PyObject_GetAttrString(value, accessor));
            PyErr_Clear();
            if (part && PyFunction_Check(part.get())) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// -------------------------------------------------------------- functions

bool Guard::genuine_builtin(PyObject *name, PyObject *value) noexcept {
    if (PyFunction_Check(value)) {
        return fail();  // the interpreter's builtins hold no Python functions
    }
    if (PyCFunction_Check(value)) {
        const char *own = reinterpret_cast<PyCFunctionObject *>(value)->m_ml->ml_name;
        return PyUnicode_CompareWithASCIIString(name, own) == 0 ? true : fail();
    }
    if (PyType_Check(value)) {
        Ref module, qualname;
        if (!class_names(reinterpret_cast<PyTypeObject *>(value), module, qualname) ||
            !text_is(module.get(), "builtins") || PyUnicode_Compare(qualname.get(), name) != 0) {
            return fail();
        }
    }
    return true;
}

// Pins, in `globals` and then `builtins`, every name that `code` (and the
// code nested in it) reads, and proves what the globals hold for what the
// code reads on it.
bool Guard::prove_names(PyObject *module, PyObject *code, PyObject *globals, PyObject *builtins) noexcept {
    Ref names = names_read(code);
    if (!names || add_all(read_names_, names.get()) < 0) {
        return fail();
    }
    Ref items = Ref::steal(PyObject_GetIter(names.get()));
    while (Ref name = items ? Ref::steal(PyIter_Next(items.get())) : Ref()) {
        PyObject *global = pin(globals, name.get());
        if (failed_) {
            return false;
        }
        if (global != nullptr) {
            // A class that the code only compares is not tested against.
            auto *type = PyType_Check(global) ? reinterpret_cast<PyTypeObject *>(global) : nullptr;
            int compared = type != nullptr && compat::type_can_change(type) ? only_compared(code, name.get()) : 0;
            if (compared < 0 || (compared == 1 ? !prove_compared(type) : !prove_reached(global, module, names.get()))) {
                return fail();
            }
            continue;
        }
        PyObject *builtin = pin(builtins, name.get());
        if (failed_ || (builtin != nullptr && !genuine_builtin(name.get(), builtin))) {
            return fail();
        }
    }
    return !PyErr_Occurred() && items ? true : fail();
}

// Whether a function's closure is one that the guard can follow: none; for
// a method that calls `super()`, the cell of its own class (the class that
// `qualname` names less its last part); for a function that a factory of
// its module made (`made`), cells that hold plain constants.  Every cell is
// pinned, since its contents can be set from Python.
bool Guard::closure_proved(PyObject *function, PyObject *module_name, PyObject *qualname, bool made) noexcept {
    PyObject *closure = PyFunction_GET_CLOSURE(function);
    if (closure == nullptr) {
        return true;
    }
    Ref freevars = Ref::steal(PyObject_GetAttrString(PyFunction_GET_CODE(function), "co_freevars"));
    if (!freevars || !PyTuple_Check(freevars.get()) || !PyTuple_Check(closure) ||
        PyTuple_GET_SIZE(freevars.get()) != PyTuple_GET_SIZE(closure)) {
        return fail();
    }
    PyObject *own_class = nullptr;
    Py_ssize_t dot = PyUnicode_FindChar(qualname, '.', 0, PyUnicode_GET_LENGTH(qualname), -1);
    if (!made && dot >= 0) {
        Ref owner = Ref::steal(PyUnicode_Substring(qualname, 0, dot));
        own_class = owner ? resolve(module_name, owner.get()) : nullptr;
    }
    PyErr_Clear();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
        PyObject *cell = PyTuple_GET_ITEM(closure, i);
        if (!PyCell_Check(cell)) {
            return fail();
        }
        PyObject *contents = PyCell_GET(cell);
        bool class_cell = text_is(PyTuple_GET_ITEM(freevars.get(), i), "__class__") && contents != nullptr &&
                          contents == own_class;
        bool constant = made && contents != nullptr &&
                        (PyUnicode_CheckExact(contents) || PyBytes_CheckExact(contents) ||
                         PyLong_CheckExact(contents) || PyFloat_CheckExact(contents) || PyBool_Check(contents) ||
                         contents == Py_None);
        if (!class_cell && !constant) {
            return fail();
        }
        if (constant && PyUnicode_CheckExact(contents) && PySet_Add(read_names_, contents) < 0) {
            return fail();  // a constant text may name what the function reads (`getattr(self, name)`)
        }
        Py_INCREF(cell);
        Py_INCREF(contents);
        if (!cells_.push(Cell{cell, contents})) {
            return fail();
        }
    }
    return true;
}

bool Guard::prove_function(PyObject *obj, const FunctionSpec &spec) noexcept {
    if (obj == nullptr || !PyFunction_Check(obj)) {
        return fail();
    }
    for (int i = 0; i < functions_.count; ++i) {
        if (functions_.items[i].function == obj) {
            return true;  // proved already
        }
    }
    PyObject *module_name = PyFunction_GET_MODULE(obj);
    Ref qualname = Ref::steal(PyObject_GetAttrString(obj, "__qualname__"));
    if (module_name == nullptr || !PyUnicode_CheckExact(module_name) || !qualname ||
        !PyUnicode_CheckExact(qualname.get())) {
        return fail();
    }
    if (spec.module != nullptr && (!text_is(module_name, spec.module) || !text_is(qualname.get(), spec.qualname))) {
        return fail();
    }
    // Reachable under its own names, directly or as a class dictionary holds
    // it (unless a factory of its module made it: no dictionary binds what
    // has "<locals>" in its qualified name); its globals are its module's
    // dictionary; a closure only as `closure_proved` allows.
    Ref locals_mark = Ref::steal(PyUnicode_FromString("<locals>"));
    int made = locals_mark ? PyUnicode_Contains(qualname.get(), locals_mark.get()) : -1;
    PyObject *module = resolve_module(module_name);
    PyObject *globals = PyFunction_GET_GLOBALS(obj);
    if (made < 0 || (made == 0 && !holds_function(resolve(module_name, qualname.get()), obj)) || module == nullptr ||
        PyModule_GetDict(module) != globals || !closure_proved(obj, module_name, qualname.get(), made == 1)) {
        return fail();
    }
    // An import statement consults `sys.modules` and the import system,
    // which are not proved.
    PyObject *code = PyFunction_GET_CODE(obj);
    if (!code_is_its_modules(obj, globals, qualname.get()) ||
        (spec.module != nullptr && !defaults_as_expected(obj, spec)) || runs_import(code) != 0) {
        return fail();
    }
    PyObject *defaults = PyFunction_GET_DEFAULTS(obj);
    PyObject *kwdefaults = PyFunction_GET_KW_DEFAULTS(obj);
    Py_INCREF(obj);
    Py_INCREF(code);
    Py_XINCREF(defaults);
    Py_XINCREF(kwdefaults);
    if (!functions_.push(Function{obj, code, defaults, kwdefaults, compat::follow_function(obj)})) {
        return fail();
    }
    // The keyword defaults may change in place: their dictionary is watched
    // and its contents pinned.
    if (kwdefaults != nullptr && PyDict_Check(kwdefaults)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwdefaults, &pos, &key, &value)) {
            if (pin(kwdefaults, key) == nullptr) {
                return fail();
            }
        }
        Py_INCREF(kwdefaults);
        if (!sizes_.push(Size{kwdefaults, PyDict_GET_SIZE(kwdefaults)})) {
            return fail();
        }
    }
    PyObject *builtins = compat::function_builtins(obj);
    if (builtins == nullptr || !PyDict_Check(builtins) || !watch(globals) || !watch(builtins)) {
        return fail();
    }
    return prove_names(module, code, globals, builtins);
}

// ------------------------------------------------- what proved code reaches

// A value that proved code finds in the dictionary of `holder` (a module:
// in its globals or along an attribute chain), read by code that reads
// `names`: a function of the same package is proved, a module is proved
// for those names, a class that can change is proved as a named class
// (whatever its package: what a test against it consults is proved), a C
// function by where it comes from; anything else is pinned as found.
bool Guard::prove_reached(PyObject *value, PyObject *holder, PyObject *names) noexcept {
    if (PyFunction_Check(value)) {
        Ref holder_name = Ref::steal(PyModule_GetNameObject(holder));
        if (!holder_name || !same_package(PyFunction_GET_MODULE(value), holder_name.get())) {
            return fail();
        }
        return prove_function(value, FunctionSpec{});
    }
    if (PyModule_Check(value)) {
        return prove_module(value, names);
    }
    if (PyType_Check(value)) {
        auto *type = reinterpret_cast<PyTypeObject *>(value);
        return !compat::type_can_change(type) || prove_named_class(type, names);
    }
    if (PyCFunction_Check(value)) {
        return prove_reached_c_function(value, holder);
    }
    return true;
}

bool Guard::prove_module(PyObject *module, PyObject *names) noexcept {
    // Each name is pinned and proved once; every name goes on down the
    // chain, to the modules and classes already reached through it too.
    Ref fresh = Ref::steal(new_names(modules_, module, names));
    Ref items = fresh ? Ref::steal(PyObject_GetIter(names)) : Ref();
    if (!items) {
        return fail();
    }
    while (Ref name = Ref::steal(PyIter_Next(items.get()))) {
        int is_new = PySet_Contains(fresh.get(), name.get());
        PyObject *value = module_attribute(module, name.get());
        if (is_new < 0 || failed_) {
            return fail();
        }
        if (value == nullptr || (is_new == 0 && !PyModule_Check(value) && !PyType_Check(value))) {
            continue;
        }
        if (!prove_reached(value, module, names)) {
            return fail();
        }
    }
    return !PyErr_Occurred() ? true : fail();
}

bool Guard::prove_reached_c_function(PyObject *obj, PyObject *holder) noexcept {
    auto *function = reinterpret_cast<PyCFunctionObject *>(obj);
    PyObject *owner = function->m_self;
    if (owner == nullptr || function->m_ml == nullptr || function->m_ml->ml_name == nullptr) {
        return fail();
    }
    if (!PyModule_Check(owner)) {
        // A method of an object: taken as it is where the object's class
        // cannot change.
        return !compat::type_can_change(Py_TYPE(owner)) ? true : fail();
    }
    // The module's own binding of it under its own name, and the module
    // the one it was read from or reachable at its name (a compiled
    // package's submodules are named as their package's attributes, and
    // found through them).
    PyObject *own = PyDict_GetItemString(PyModule_GetDict(owner), function->m_ml->ml_name);
    if (own != obj) {
        return fail();
    }
    if (owner != holder) {
        Ref module_name = Ref::steal(PyModule_GetNameObject(owner));
        if (!module_name || resolve_module(module_name.get()) != owner) {
            return fail();
        }
    }
    return true;
}

bool c_function_of(PyObject *obj, const char *module, const char *other_module, const char *name) noexcept {
    if (obj == nullptr || !PyCFunction_Check(obj)) {
        return false;
    }
    auto *function = reinterpret_cast<PyCFunctionObject *>(obj);
    PyMethodDef *method = function->m_ml;
    PyObject *owner = function->m_self;
    if (method == nullptr || method->ml_name == nullptr || std::strcmp(method->ml_name, name) != 0 ||
        owner == nullptr || !PyModule_Check(owner)) {
        return false;
    }
    PyModuleDef *def = PyModule_GetDef(owner);  // null, without an error, for a module made in Python
    if (def == nullptr || def->m_name == nullptr ||
        (std::strcmp(def->m_name, module) != 0 && std::strcmp(def->m_name, other_module) != 0)) {
        return false;
    }
    for (PyMethodDef *entry = def->m_methods; entry != nullptr && entry->ml_name != nullptr; ++entry) {
        if (entry == method) {
            return true;
        }
    }
    return false;
}

bool Guard::prove_c_function(PyObject *obj, const char *module_name, const char *name) noexcept {
    // The function of the very module that `sys.modules` has under that name.
    PyObject *module = this->module(module_name);
    if (module == nullptr || !c_function_of(obj, module_name, module_name, name) || PyCFunction_GET_SELF(obj) != module) {
        return fail();
    }
    return true;
}

bool Guard::prove_c_type(PyObject *obj, const char *module_name, const char *binding,
                         const char *type_name) noexcept {
    PyObject *module = this->module(module_name);
    if (module == nullptr || obj == nullptr || !PyType_Check(obj) ||
        PyDict_GetItemString(PyModule_GetDict(module), binding) != obj ||
        std::strcmp(reinterpret_cast<PyTypeObject *>(obj)->tp_name, type_name) != 0) {
        return fail();
    }
    (void)rely(reinterpret_cast<PyTypeObject *>(obj), "__call__");
    (void)rely(reinterpret_cast<PyTypeObject *>(obj), "__new__");
    (void)rely(reinterpret_cast<PyTypeObject *>(obj), "__init__");
    return !failed_;
}

// ------------------------------------------------ objects the route ignores

bool Guard::unused(PyObject *obj) noexcept {
    if (obj == nullptr) {
        return fail();
    }
    Py_INCREF(obj);
    return unused_.push(obj) && keep_type(obj) ? true : fail();
}

// No name that proved code reads is, on the class of an object the route
// must not use, a Python function (dunder names aside: those are the
// interpreter's protocol, not calls by name).
bool Guard::unused_proved() noexcept {
    for (int i = 0; i < unused_.count; ++i) {
        PyTypeObject *type = Py_TYPE(unused_.items[i]);
        Ref items = Ref::steal(PyObject_GetIter(read_names_));
        if (!items) {
            return fail();
        }
        while (Ref name = Ref::steal(PyIter_Next(items.get()))) {
            if (!PyUnicode_Check(name.get()) || dunder(name.get())) {
                continue;
            }
            Ref found = Ref::steal(compat::type_lookup(type, name.get()));
            if (holds_python_function(found.get())) {
                return fail();
            }
        }
        if (PyErr_Occurred()) {
            return fail();
        }
    }
    return true;
}

}  // namespace quillon::guard
