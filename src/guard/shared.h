// What the guard's own sources share: the growable list of its records and
// the few small reads that more than one kind of proof makes.  Private to
// src/guard/.
#pragma once

#include <cstddef>

#include "guard/guard.h"

namespace quillon::guard {

template <typename T>
bool Guard::List<T>::push(const T &item) noexcept {
    if (count == capacity) {
        int wanted = capacity == 0 ? 16 : capacity * 2;
        auto *grown = static_cast<T *>(PyMem_Realloc(items, sizeof(T) * static_cast<std::size_t>(wanted)));
        if (grown == nullptr) {
            return false;
        }
        items = grown;
        capacity = wanted;
    }
    items[count++] = item;
    return true;
}

// An interned text: a name to pin or look up.
inline Ref intern(const char *text) { return Ref::steal(PyUnicode_InternFromString(text)); }

// An exact `str` equal to `text`.
inline bool text_is(PyObject *obj, const char *text) {
    return obj != nullptr && PyUnicode_CheckExact(obj) && PyUnicode_CompareWithASCIIString(obj, text) == 0;
}

// Adds every item of `items` to the set `into`: 0, or -1 with an exception.
inline int add_all(PyObject *into, PyObject *items) {
    Ref all = Ref::steal(PyObject_GetIter(items));
    if (!all) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(all.get()))) {
        if (PySet_Add(into, item.get()) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The reads below are defined with the classes (classes.cpp).

// A class's own module and qualified name, as `__module__` and
// `__qualname__` give them, read without running any code.  False when the
// class has no such names.
bool class_names(PyTypeObject *type, Ref &module, Ref &qualname);

// Whether two module names are texts of the same top-level package.
bool same_package(PyObject *a, PyObject *b);

// The function that `obj` is or wraps, for what a class dictionary holds: a
// property's getter, a static or class method's function.  Borrowed or a
// new reference in `held`.
PyObject *unwrap(PyObject *obj, Ref &held);

}  // namespace quillon::guard
