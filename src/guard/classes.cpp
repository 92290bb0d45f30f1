// The proofs of classes: a class that the route calls or whose instances it
// uses (its metaclass kept, its relied attributes and what its methods read
// on it proved), a class that proved code names or only compares, and the
// abstract classes that the route tests against, with their registrations.
#include "guard/guard.h"

#include <cstring>
#include <initializer_list>

#include "compat.h"
#include "frame/state.h"
#include "guard/code_readers.h"
#include "guard/shared.h"

namespace quillon::guard {

namespace {

// A module name matching `pattern`: equal, or below the package that a
// pattern ending in "." names.
bool module_matches(PyObject *name, const char *pattern) {
    if (name == nullptr || !PyUnicode_CheckExact(name)) {
        return false;
    }
    std::size_t n = std::strlen(pattern);
    if (n == 0 || pattern[n - 1] != '.') {
        return text_is(name, pattern);
    }
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(name, &size);
    if (chars == nullptr) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(size) > n && std::memcmp(chars, pattern, n) == 0;
}

}  // namespace

// The reads about classes that other proofs make too (shared.h).

bool class_names(PyTypeObject *type, Ref &module, Ref &qualname) {
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject *dict = type->tp_dict;
        PyObject *found = dict != nullptr ? PyDict_GetItemWithError(dict, state.str___module__) : nullptr;
        module = Ref::borrow(found);
        qualname = Ref::borrow(reinterpret_cast<PyHeapTypeObject *>(type)->ht_qualname);
    } else {
        const char *dot = std::strrchr(type->tp_name, '.');
        if (dot == nullptr) {
            module = Ref::steal(PyUnicode_FromString("builtins"));
            qualname = Ref::steal(PyUnicode_FromString(type->tp_name));
        } else {
            module = Ref::steal(PyUnicode_FromStringAndSize(type->tp_name, dot - type->tp_name));
            qualname = Ref::steal(PyUnicode_FromString(dot + 1));
        }
    }
    PyErr_Clear();
    return module && qualname && PyUnicode_CheckExact(module.get()) && PyUnicode_CheckExact(qualname.get());
}

bool same_package(PyObject *a, PyObject *b) {
    if (a == nullptr || b == nullptr || !PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) {
        return false;
    }
    Py_ssize_t end_a = PyUnicode_FindChar(a, '.', 0, PyUnicode_GET_LENGTH(a), 1);
    Py_ssize_t end_b = PyUnicode_FindChar(b, '.', 0, PyUnicode_GET_LENGTH(b), 1);
    if (end_a == -2 || end_b == -2) {
        PyErr_Clear();
        return false;
    }
    Ref top_a = Ref::steal(PyUnicode_Substring(a, 0, end_a < 0 ? PyUnicode_GET_LENGTH(a) : end_a));
    Ref top_b = Ref::steal(PyUnicode_Substring(b, 0, end_b < 0 ? PyUnicode_GET_LENGTH(b) : end_b));
    bool same = top_a && top_b && PyUnicode_Compare(top_a.get(), top_b.get()) == 0;
    PyErr_Clear();
    return same;
}

PyObject *unwrap(PyObject *obj, Ref &held) {
    if (Py_TYPE(obj) == &PyStaticMethod_Type || Py_TYPE(obj) == &PyClassMethod_Type) {
        held = Ref::steal(PyObject_GetAttrString(obj, "__func__"));
        PyErr_Clear();
        return held.get();
    }
    return obj;
}

// ---------------------------------------------------------------- classes

bool Guard::follow_class(PyTypeObject *type) noexcept {
    if (!compat::type_can_change(type)) {
        return true;  // nothing of it can change: nothing to follow
    }
    for (int i = 0; i < classes_.count; ++i) {
        if (classes_.items[i].type == type) {
            return true;
        }
    }
    unsigned int tag = compat::type_version_tag(type, state.str___init__);
    PyObject *mro = nullptr;
    bool followed = false;
    if (tag != 0 && compat::follows_types_and_functions) {
        // The watcher is told of every invalidation of the class's tag but
        // the one that the MRO's update makes silently under a metaclass
        // whose `mro` is not `type.mro`: followed only while it is.
        PyTypeObject *meta = Py_TYPE(type);
        bool plain_mro = meta == &PyType_Type;
        if (!plain_mro) {
            Ref key = intern("mro");
            Ref own = key ? Ref::steal(compat::type_lookup(&PyType_Type, key.get())) : Ref();
            PyObject *found = own ? rely(meta, key.get()) : nullptr;
            if (found == nullptr) {
                return fail();
            }
            plain_mro = found == own.get();
        }
        followed = plain_mro && compat::follow_type(type) && compat::type_has_tag(type, tag);
    }
    if (tag == 0) {
        // No tag to be had (3.7 gives none to a class with a metaclass of
        // its own): the dictionaries along its MRO are watched instead, and
        // the MRO itself is kept.
        mro = type->tp_mro;
        if (mro == nullptr || !PyTuple_Check(mro)) {
            return fail();
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
            if (PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && (base->tp_dict == nullptr || !watch(base->tp_dict))) {
                return fail();
            }
        }
    }
    Py_INCREF(type);
    Py_XINCREF(mro);
    if (!classes_.push(Class{type, tag, mro, followed})) {
        Py_DECREF(type);
        Py_XDECREF(mro);
        return fail();
    }
    return true;
}

// type.<name> along the MRO, pinned: borrowed (held by the record), or null
// when absent or on failure (then `failed_`).
PyObject *Guard::rely(PyTypeObject *type, PyObject *name) noexcept {
    if (name == nullptr || !follow_class(type)) {
        fail();
        return nullptr;
    }
    for (int i = 0; i < relied_.count; ++i) {
        const Relied &r = relied_.items[i];
        if (r.type == type && r.name == name) {
            return r.expected;  // relied on already
        }
    }
    Ref found = Ref::steal(compat::type_lookup(type, name));
    if (!found && PyErr_Occurred()) {
        fail();
        return nullptr;
    }
    if (!relied_.push(Relied{type, name, found.get()})) {
        fail();
        return nullptr;
    }
    Py_INCREF(type);
    Py_INCREF(name);
    return found.release();  // the reference now held by the record
}

PyObject *Guard::rely(PyTypeObject *type, const char *name) noexcept {
    Ref key = intern(name);
    if (!key) {
        fail();
        return nullptr;
    }
    return rely(type, key.get());
}

// What `type.<name>` gives (`value`, found along the MRO), proved: a Python
// function (also as a property's accessor, or a static or class method)
// must come from the package of the class whose dictionary holds it (a
// module may define a method for a class of another module of its package),
// and is proved as a function, together with what it reads on the class;
// anything else is pinned only.
bool Guard::prove_attribute(PyTypeObject *type, PyObject *name, PyObject *value) noexcept {
    PyObject *holder_module = nullptr;
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && base->tp_dict != nullptr &&
            PyDict_GetItemWithError(base->tp_dict, name) == value) {
            holder_module = PyDict_GetItemWithError(base->tp_dict, state.str___module__);
            break;
        }
    }
    PyErr_Clear();
    Ref held;
    PyObject *target = unwrap(value, held);
    if (target == nullptr) {
        return fail();
    }
    Ref accessors[3];
    int count = 0;
    if (Py_TYPE(target) == &PyProperty_Type) {
        for (const char *accessor : {"fget", "fset", "fdel"}) {
            accessors[count] = Ref::steal(PyObject_GetAttrString(target, accessor));
            if (!accessors[count]) {
                return fail();
            }
            ++count;
        }
    } else {
        accessors[count++] = Ref::borrow(target);
    }
    for (int i = 0; i < count; ++i) {
        PyObject *function = accessors[i].get();
        if (!PyFunction_Check(function)) {
            continue;
        }
        if (!same_package(PyFunction_GET_MODULE(function), holder_module) ||
            !prove_function(function, FunctionSpec{}) || !prove_self_reads(type, function)) {
            return fail();
        }
    }
    return !failed_;
}

// Every name that `function`, an attribute of `type`, reads is relied on
// along `type`'s MRO, and what is found there proved: a method reads its
// instance's attributes and calls its other methods through `self`.
bool Guard::prove_self_reads(PyTypeObject *type, PyObject *function) noexcept {
    Ref names = names_read(PyFunction_GET_CODE(function));
    if (!names) {
        return fail();
    }
    Ref items = Ref::steal(PyObject_GetIter(names.get()));
    if (!items) {
        return fail();
    }
    while (Ref name = Ref::steal(PyIter_Next(items.get()))) {
        bool seen = false;
        for (int i = 0; i < relied_.count && !seen; ++i) {
            seen = relied_.items[i].type == type && relied_.items[i].name == name.get();
        }
        if (seen) {
            continue;
        }
        PyObject *found = rely(type, name.get());
        if (failed_ || (found != nullptr && !prove_attribute(type, name.get(), found))) {
            return fail();
        }
    }
    return !PyErr_Occurred() && !failed_ ? true : fail();
}

// The attribute protocol of a class that the route calls or whose instances
// it uses, its constructors, and what its metaclass (which it keeps) does
// when the class is called, tested against or read.
bool Guard::prove_protocol(PyTypeObject *type) noexcept {
    if (!keep_type(reinterpret_cast<PyObject *>(type))) {
        return false;
    }
    for (PyObject *name : {state.str___getattribute__, state.str___getattr__, state.str___setattr__,
                           state.str___delattr__, state.str___class__, state.str___new__, state.str___init__}) {
        PyObject *value = rely(type, name);
        if (failed_ || (value != nullptr && !prove_attribute(type, name, value))) {
            return fail();
        }
    }
    PyTypeObject *meta = Py_TYPE(type);
    for (PyObject *name : {state.str___call__, state.str___instancecheck__, state.str___subclasscheck__,
                           state.str___getattribute__}) {
        PyObject *value = rely(meta, name);
        if (failed_ || (value != nullptr && !prove_attribute(meta, name, value))) {
            return fail();
        }
    }
    return true;
}

bool Guard::prove_class(PyObject *obj, const ClassSpec &spec) noexcept {
    if (obj == nullptr || !PyType_Check(obj)) {
        return fail();
    }
    auto *type = reinterpret_cast<PyTypeObject *>(obj);
    Ref module, qualname;
    if (!class_names(type, module, qualname) || !module_matches(module.get(), spec.module) ||
        !text_is(qualname.get(), spec.qualname) || resolve(module.get(), qualname.get()) != obj) {
        return fail();
    }
    for (const auto &identity : spec.identity) {
        if (identity[0] != nullptr && !text_is(rely(type, identity[0]), identity[1])) {
            return fail();
        }
    }
    if (!prove_protocol(type)) {
        return false;
    }
    for (const char *relied_name : spec.relied) {
        if (relied_name == nullptr) {
            break;
        }
        Ref name = intern(relied_name);
        PyObject *value = name ? rely(type, name.get()) : nullptr;
        if (!name || failed_ || (value != nullptr && !prove_attribute(type, name.get(), value))) {
            return fail();
        }
    }
    for (int i = 0; i < users_.count; ++i) {
        if (users_.items[i] == type) {
            return true;
        }
    }
    Py_INCREF(type);
    return users_.push(type) ? true : fail();
}

bool Guard::prove_class_at(const char *module_name, const char *qualname, const ClassSpec &spec) noexcept {
    Ref module = Ref::steal(PyUnicode_FromString(module_name));
    Ref name = Ref::steal(PyUnicode_FromString(qualname));
    if (!module || !name) {
        return fail();
    }
    PyObject *found = resolve(module.get(), name.get());
    return found == nullptr || prove_class(found, spec);
}

// The names of `names` (a set) not yet recorded for `object` in `list`,
// which are recorded now: a new set, or null on failure.
PyObject *Guard::new_names(List<Reached> &list, PyObject *object, PyObject *names) noexcept {
    Reached *record = nullptr;
    for (int i = 0; i < list.count && record == nullptr; ++i) {
        if (list.items[i].object == object) {
            record = &list.items[i];
        }
    }
    if (record == nullptr) {
        PyObject *seen = PySet_New(nullptr);
        if (seen == nullptr || !list.push(Reached{object, seen})) {
            Py_XDECREF(seen);
            return nullptr;
        }
        Py_INCREF(object);
        record = &list.items[list.count - 1];
    }
    Ref fresh = Ref::steal(PyNumber_Subtract(names, record->names));
    if (!fresh || add_all(record->names, fresh.get()) < 0) {
        return nullptr;
    }
    return fresh.release();
}

bool Guard::prove_named_class(PyTypeObject *type, PyObject *names) noexcept {
    bool first = true;
    for (int i = 0; i < named_.count && first; ++i) {
        first = named_.items[i].object != reinterpret_cast<PyObject *>(type);
    }
    if (first) {
        // Keeping its metaclass; what a test against it consults.
        if (!keep_type(reinterpret_cast<PyObject *>(type)) || !follow_class(type)) {
            return fail();
        }
        PyTypeObject *meta = Py_TYPE(type);
        for (PyObject *name : {state.str___instancecheck__, state.str___subclasscheck__, state.str___getattribute__}) {
            PyObject *value = rely(meta, name);
            if (failed_ || (value != nullptr && !prove_attribute(meta, name, value))) {
                return fail();
            }
        }
        Ref default_hook = Ref::steal(compat::type_lookup(&PyBaseObject_Type, state.str___subclasshook__));
        if (!default_hook || rely(type, state.str___subclasshook__) != default_hook.get()) {
            return fail();
        }
        if (rely(type, state.str__abc_impl) != nullptr) {
            Py_INCREF(type);
            if (!abstract_.push(type)) {
                return fail();
            }
        }
        if (failed_) {
            return false;
        }
    }
    Ref fresh = Ref::steal(new_names(named_, reinterpret_cast<PyObject *>(type), names));
    if (!fresh) {
        return fail();
    }
    Ref items = Ref::steal(PyObject_GetIter(fresh.get()));
    while (Ref name = items ? Ref::steal(PyIter_Next(items.get())) : Ref()) {
        PyObject *value = rely(type, name.get());
        if (failed_ || (value != nullptr && !prove_attribute(type, name.get(), value))) {
            return fail();
        }
    }
    return !PyErr_Occurred() && items ? true : fail();
}

bool Guard::prove_compared(PyTypeObject *type) noexcept {
    // The comparison consults the class's metaclass, and the other side's,
    // which is the route's own value (the class that the route calls, in
    // `Generic.__new__`), proved with it.
    if (!keep_type(reinterpret_cast<PyObject *>(type))) {
        return fail();
    }
    PyTypeObject *meta = Py_TYPE(type);
    PyObject *value = rely(meta, state.str___eq__);
    if (failed_ || (value != nullptr && !prove_attribute(meta, state.str___eq__, value))) {
        return fail();
    }
    return true;
}

bool Guard::prove_abstract(PyObject *obj) noexcept {
    if (obj == nullptr || !PyType_Check(obj)) {
        return fail();
    }
    Ref none = Ref::steal(PySet_New(nullptr));
    return none ? prove_named_class(reinterpret_cast<PyTypeObject *>(obj), none.get()) : fail();
}

// ------------------------------------------------------ abstract classes

namespace {

// type.__subclasses__(cls): a new list, or null with an exception set.
Ref subclasses_of(PyTypeObject *cls) {
    Ref method = Ref::steal(compat::type_lookup(&PyType_Type, state.str___subclasses__));
    if (!method) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_AttributeError, "__subclasses__");
        }
        return method;
    }
    PyObject *self = reinterpret_cast<PyObject *>(cls);
    return Ref::steal(PyObject_CallFunctionObjArgs(method.get(), self, nullptr));
}

// Whether the list `items` holds `obj` itself (compared by identity: no
// `__eq__` or `__hash__` of a host's metaclass runs).
bool listed(PyObject *items, PyObject *obj) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        if (PyList_GET_ITEM(items, i) == obj) {
            return true;
        }
    }
    return false;
}

bool in_mro(PyTypeObject *type, PyObject *base) {
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
        if (PyTuple_GET_ITEM(mro, i) == base) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// Every class registered with `abstract`, or with a class below it (at
// any depth, and through the registrations of a registered abstract class
// in turn), added to the list `out`: what the abstract class machinery may
// count as a subclass of `abstract` besides its own subclasses.  -1 when a
// class there tests subclasses in its own way (a `__subclasscheck__` other
// than `check`, the one `abstract`'s metaclass was proved with, or than
// `type`'s; a `__subclasshook__` other than `hook`, the default), which
// cannot be told without running it.  Reads registries through `dump`
// (`_abc._get_dump`) and subclasses through `type.__subclasses__`; runs no
// code of the host.  `seen` is a list of the classes looked at.  0, or -1.
int registered_below(PyObject *dump, PyTypeObject *abstract, PyObject *check, PyObject *hook, PyObject *seen,
                     PyObject *out, int depth) {
    Ref plain_check = Ref::steal(compat::type_lookup(&PyType_Type, state.str___subclasscheck__));
    Ref todo = Ref::steal(PyList_New(0));
    if (depth > 16 || !plain_check || !todo || PyList_Append(todo.get(), reinterpret_cast<PyObject *>(abstract)) < 0) {
        return -1;
    }
    while (PyList_GET_SIZE(todo.get()) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(todo.get()) - 1;
        Ref item = Ref::borrow(PyList_GET_ITEM(todo.get(), last));
        if (PyList_SetSlice(todo.get(), last, last + 1, nullptr) < 0) {
            return -1;
        }
        if (listed(seen, item.get())) {
            continue;
        }
        if (PyList_Append(seen, item.get()) < 0 || !PyType_Check(item.get())) {
            return -1;
        }
        auto *cls = reinterpret_cast<PyTypeObject *>(item.get());
        Ref own_check = Ref::steal(compat::type_lookup(Py_TYPE(cls), state.str___subclasscheck__));
        Ref own_hook = Ref::steal(compat::type_lookup(cls, state.str___subclasshook__));
        if (own_check.get() != check || own_hook.get() != hook) {
            return -1;
        }
        Ref state_of = Ref::steal(PyObject_CallFunctionObjArgs(dump, item.get(), nullptr));
        if (!state_of || !PyTuple_Check(state_of.get()) || PyTuple_GET_SIZE(state_of.get()) < 1) {
            return -1;
        }
        Ref refs = Ref::steal(PyObject_GetIter(PyTuple_GET_ITEM(state_of.get(), 0)));
        if (!refs) {
            return -1;
        }
        while (Ref ref = Ref::steal(PyIter_Next(refs.get()))) {
            Ref registered = Ref::steal(compat::weakref_target_ref(ref.get()));
            if (!registered) {
                if (PyErr_Occurred()) {
                    return -1;
                }
                continue;  // gone
            }
            if (!PyType_Check(registered.get()) || PyList_Append(out, registered.get()) < 0) {
                return -1;
            }
            auto *other = reinterpret_cast<PyTypeObject *>(registered.get());
            Ref other_check = Ref::steal(compat::type_lookup(Py_TYPE(other), state.str___subclasscheck__));
            Ref other_impl = Ref::steal(compat::type_lookup(other, state.str__abc_impl));
            if (other_check.get() == plain_check.get() && !other_impl) {
                continue;  // a plain class: a subclass of it is one
            }
            if (other_check.get() != check || !other_impl ||
                registered_below(dump, other, check, hook, seen, out, depth + 1) < 0) {
                return -1;
            }
        }
        if (PyErr_Occurred()) {
            return -1;
        }
        Ref below = subclasses_of(cls);
        if (!below || PyList_SetSlice(todo.get(), PyList_GET_SIZE(todo.get()), PyList_GET_SIZE(todo.get()),
                                      below.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// The registrations: no abstract class that the route tests against can
// count one of the facility's classes among its subclasses unless it is one
// of its bases.  Also takes the cache token they were proved under.
bool Guard::abstract_proved() noexcept {
    if (abstract_.count == 0) {
        return true;
    }
    if (token_function_ == nullptr) {
        PyObject *abc = module("_abc");
        if (abc == nullptr) {
            return false;
        }
        PyObject *token = PyDict_GetItemString(PyModule_GetDict(abc), "get_cache_token");
        PyObject *dump = PyDict_GetItemString(PyModule_GetDict(abc), "_get_dump");
        if (!c_function_of(token, "_abc", "_abc", "get_cache_token") ||
            !(PyCFunction_GET_FLAGS(token) & METH_NOARGS) || !c_function_of(dump, "_abc", "_abc", "_get_dump")) {
            return fail();
        }
        Py_INCREF(token);
        Py_INCREF(dump);
        token_function_ = token;
        dump_function_ = dump;
    }
    std::uint64_t token = 0;
    if (!read_token(&token) || !registrations_hold()) {
        return fail();
    }
    token_ = token;
    token_counter_ = compat::abc_token_counter(reinterpret_cast<PyCFunctionObject *>(token_function_)->m_self, token);
    return true;
}

// No abstract class that the route tests against counts one of the
// facility's classes among its subclasses without being one of its bases.
bool Guard::registrations_hold() noexcept {
    Ref default_hook = Ref::steal(compat::type_lookup(&PyBaseObject_Type, state.str___subclasshook__));
    if (!default_hook) {
        PyErr_Clear();
        return false;
    }
    for (int i = 0; i < abstract_.count; ++i) {
        PyTypeObject *abstract = abstract_.items[i];
        Ref check = Ref::steal(compat::type_lookup(Py_TYPE(abstract), state.str___subclasscheck__));
        Ref seen = Ref::steal(PyList_New(0));
        Ref registered = Ref::steal(PyList_New(0));
        if (!check || !seen || !registered ||
            registered_below(dump_function_, abstract, check.get(), default_hook.get(), seen.get(), registered.get(),
                             0) < 0) {
            PyErr_Clear();
            return false;
        }
        for (int j = 0; j < users_.count; ++j) {
            PyTypeObject *user = users_.items[j];
            if (in_mro(user, reinterpret_cast<PyObject *>(abstract))) {
                continue;
            }
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(registered.get()); ++k) {
                if (in_mro(user, PyList_GET_ITEM(registered.get(), k))) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace quillon::guard
