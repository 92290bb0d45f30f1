// A guard's sites and its build at load, and the proofs of bindings: a
// dictionary's entry pinned, a module's attribute, an object kept in its
// class, and the module or object found at a dotted name without running
// anything.
#include "guard/guard.h"

#include "compat.h"
#include "frame/state.h"
#include "guard/shared.h"

namespace quillon::guard {

namespace {

// A module as its dictionary holds its own objects: an exact module, or
// the module that a package's proxy stands for.  Borrowed, or null.
PyObject *seen_through(PyObject *module) {
    if (module != nullptr && !PyModule_CheckExact(module) && unwrap_module != nullptr) {
        module = unwrap_module(module);
    }
    return module != nullptr && PyModule_CheckExact(module) ? module : nullptr;
}

}  // namespace

ModuleUnwrap unwrap_module = nullptr;
ProxyRead read_proxy = nullptr;

// ------------------------------------------------------------------ sites

Site::Site(Guard &guard, PyObject *const *name, Proof proof) noexcept
    : frame::lookup::Global(name), name_(name), proof_(proof), next_(guard.sites_) {
    guard.sites_ = this;
}

void Guard::build() noexcept {
    if (sealed_ || failed_) {
        return;
    }
    // From 3.12, the count of followed changes before anything is followed:
    // should a watcher tell of a change while the proofs are made, the
    // first call looks everything up again.
    std::uint64_t changes = compat::followed_dict_changes();
    read_names_ = PySet_New(nullptr);
    if (read_names_ == nullptr) {
        fail();
        return;
    }
    for (Site *site = sites_; site != nullptr && !failed_; site = site->next_) {
        PyObject *value = bound(state.ns, *site->name_);
        if (value != nullptr && !site->proof_(*this, value)) {
            fail();
        }
    }
    // What can only be told once everything the route runs is known.
    if (!failed_ && (!unused_proved() || !abstract_proved())) {
        fail();
    }
    PyErr_Clear();
    if (!failed_) {
        for (int i = 0; i < watched_.count; ++i) {
            watched_.items[i].tag = compat::dict_tag(watched_.items[i].dict);
        }
        if (!lay_out()) {
            fail();
            return;
        }
        changes_ = changes;
        sealed_ = true;
    }
}

bool Guard::fail() noexcept {
    PyErr_Clear();
    failed_ = true;
    return false;
}

bool Guard::is(PyObject *value, PyObject *expected) noexcept {
    return value != nullptr && value == expected ? true : fail();
}

// ------------------------------------------------------------- bindings

bool Guard::watch(PyObject *dict) noexcept {
    for (int i = 0; i < watched_.count; ++i) {
        if (watched_.items[i].dict == dict) {
            return true;
        }
    }
    if (compat::follow_dict(dict) < 0 || compat::dict_tag(dict) == 0) {
        return fail();  // a dictionary that cannot be followed proves nothing
    }
    Py_INCREF(dict);
    if (!watched_.push(Watched{dict, compat::dict_tag(dict), 0})) {
        Py_DECREF(dict);
        return fail();
    }
    return true;
}

PyObject *Guard::pin(PyObject *dict, PyObject *name) noexcept {
    if (name == nullptr || !PyDict_Check(dict) || !watch(dict)) {
        fail();
        return nullptr;
    }
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) {
        fail();
        return nullptr;
    }
    for (int i = 0; i < pins_.count; ++i) {
        const Pin &p = pins_.items[i];
        if (p.dict == dict && p.name == name && !p.absent_allowed) {
            return value;  // pinned already
        }
    }
    Py_INCREF(dict);
    Py_INCREF(name);
    Py_XINCREF(value);
    if (!pins_.push(Pin{dict, name, value, false})) {
        fail();
        return nullptr;
    }
    return value;
}

PyObject *Guard::pin(PyObject *dict, const char *name) noexcept {
    Ref key = intern(name);
    return pin(dict, key.get());
}

bool Guard::pin_absent_or(PyObject *dict, PyObject *name, PyObject *expected) noexcept {
    if (name == nullptr || expected == nullptr || !PyDict_Check(dict) || !watch(dict)) {
        return fail();
    }
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if ((value != nullptr && value != expected) || PyErr_Occurred()) {
        return fail();
    }
    Py_INCREF(dict);
    Py_INCREF(name);
    Py_INCREF(expected);
    if (!pins_.push(Pin{dict, name, expected, true})) {
        return fail();
    }
    return true;
}

PyObject *Guard::bound(PyObject *dict, PyObject *name) noexcept {
    PyObject *value = pin(dict, name);
    if (value == nullptr) {
        fail();
    }
    return value;
}

PyObject *Guard::bound(PyObject *dict, const char *name) noexcept {
    Ref key = intern(name);
    return bound(dict, key.get());
}

PyObject *Guard::module_attribute(PyObject *module, PyObject *name) noexcept {
    if (module == nullptr || name == nullptr || !PyModule_Check(module) || !keep_type(module)) {
        fail();
        return nullptr;
    }
    if (PyModule_CheckExact(module)) {
        return pin(PyModule_GetDict(module), name);
    }
    if (read_proxy == nullptr) {
        fail();
        return nullptr;
    }
    return read_proxy(*this, module, name);
}

PyObject *Guard::module_attribute(PyObject *module, const char *name) noexcept {
    Ref key = intern(name);
    return module_attribute(module, key.get());
}

PyObject *Guard::module(const char *name) noexcept {
    // `sys.modules` is read, not pinned: it is consulted here only, to find
    // objects whose own bindings are pinned.
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *module = modules != nullptr && PyDict_Check(modules) ? PyDict_GetItemString(modules, name) : nullptr;
    if (module == nullptr || !PyModule_Check(module)) {
        fail();
        return nullptr;
    }
    return module;
}

// The module named `module_name`: the longest leading part of the name
// that `sys.modules` has, then down through module dictionaries.  Borrowed,
// or null.  No code runs: only dictionaries are read, none is pinned (they
// are consulted to find objects whose own bindings are pinned).
PyObject *Guard::resolve_module(PyObject *module_name) noexcept {
    PyObject *modules = PyImport_GetModuleDict();
    Ref parts = Ref::steal(PyUnicode_Split(module_name, state.str_dot, -1));
    if (!parts || modules == nullptr || !PyDict_Check(modules)) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t count = PyList_GET_SIZE(parts.get());
    PyObject *holder = nullptr;
    Py_ssize_t used = count;
    while (used > 0) {
        Ref head = Ref::steal(PyList_GetSlice(parts.get(), 0, used));
        Ref prefix = head ? Ref::steal(PyUnicode_Join(state.str_dot, head.get())) : Ref();
        holder = prefix ? PyDict_GetItemWithError(modules, prefix.get()) : nullptr;
        if (holder != nullptr || PyErr_Occurred()) {
            break;
        }
        --used;
    }
    for (Py_ssize_t i = used; holder != nullptr && i < count; ++i) {
        holder = seen_through(holder);
        holder = holder != nullptr ? PyDict_GetItemWithError(PyModule_GetDict(holder), PyList_GET_ITEM(parts.get(), i))
                                   : nullptr;
    }
    PyErr_Clear();
    return holder != nullptr ? seen_through(holder) : nullptr;
}

// The object bound at `qualname` in the module named `module_name`, through
// the module's dictionary and then class dictionaries.  Borrowed, or null.
PyObject *Guard::resolve(PyObject *module_name, PyObject *qualname) noexcept {
    PyObject *holder = resolve_module(module_name);
    Ref names = Ref::steal(PyUnicode_Split(qualname, state.str_dot, -1));
    if (!names) {
        PyErr_Clear();
        return nullptr;
    }
    for (Py_ssize_t i = 0; holder != nullptr && i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject *dict = nullptr;
        if (PyModule_Check(holder)) {
            dict = PyModule_GetDict(holder);
        } else if (PyType_Check(holder) &&
                   PyType_HasFeature(reinterpret_cast<PyTypeObject *>(holder), Py_TPFLAGS_HEAPTYPE)) {
            dict = reinterpret_cast<PyTypeObject *>(holder)->tp_dict;
        }
        holder = dict != nullptr ? PyDict_GetItemWithError(dict, PyList_GET_ITEM(names.get(), i)) : nullptr;
    }
    PyErr_Clear();
    return holder;
}

// ------------------------------------------------------------------ types

bool Guard::keep_type(PyObject *obj) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    // Only a module (whose class may become a module subclass) and an
    // instance of a class defined at run time (a class among them, under a
    // metaclass so defined) can be given another class.
    if (!PyModule_Check(obj) && !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return true;
    }
    for (int i = 0; i < typed_.count; ++i) {
        if (typed_.items[i].object == obj) {
            return typed_.items[i].type == type ? true : fail();
        }
    }
    Py_INCREF(obj);
    Py_INCREF(type);
    if (!typed_.push(Typed{obj, type})) {
        return fail();
    }
    return true;
}

}  // namespace quillon::guard
