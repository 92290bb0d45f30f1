// Guards of the native paths.
#include "native/guard.h"

#include "lookup.h"
#include "state.h"

namespace quillon::guard {

namespace {

// A valid version tag for `type`, assigning one if it has none; 0 when the
// interpreter cannot give it one.
unsigned int version_tag(PyTypeObject *type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) {
#if PY_VERSION_HEX >= 0x030C0000
        PyUnstable_Type_AssignVersionTag(type);
#else
        // A lookup through the method cache assigns the tag.
        (void)_PyType_Lookup(type, state.str___init__);
#endif
    }
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        return 0;
    }
    return type->tp_version_tag;
}

}  // namespace

std::uint64_t Guard::current_tag(PyObject *dict) noexcept { return lookup::tag(dict); }

int Guard::add_dict(PyObject *dict) noexcept {
    for (int i = 0; i < dict_count_; ++i) {
        if (dicts_[i] == dict) {
            return i;
        }
    }
    if (dict_count_ == max_dicts || !PyDict_Check(dict)) {
        PyErr_SetString(PyExc_SystemError, "quillon: guard has no room for a dictionary");
        return -1;
    }
    if (lookup::watch(dict) < 0) {
        return -1;
    }
    Py_INCREF(dict);
    dicts_[dict_count_] = dict;
    dict_tags_[dict_count_] = 0;
    return dict_count_++;
}

int Guard::pin(int dict, PyObject *name) noexcept {
    if (pin_count_ == max_pins) {
        PyErr_SetString(PyExc_SystemError, "quillon: guard has no room for a binding");
        return -1;
    }
    PyObject *value = PyDict_GetItemWithError(dicts_[dict], name);
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "quillon: no binding %R to guard", name);
        }
        return -1;
    }
    Py_INCREF(value);
    pins_[pin_count_] = Pin{dict, name, value};
    return pin_count_++;
}

int Guard::pin_absent(int dict, PyObject *name) noexcept {
    if (pin_count_ == max_pins) {
        PyErr_SetString(PyExc_SystemError, "quillon: guard has no room for a binding");
        return -1;
    }
    if (PyDict_GetItemWithError(dicts_[dict], name) != nullptr || PyErr_Occurred()) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "quillon: %R is bound", name);
        }
        return -1;
    }
    pins_[pin_count_] = Pin{dict, name, nullptr};
    return pin_count_++;
}

int Guard::add_type(PyObject *type) noexcept {
    for (int i = 0; i < type_count_; ++i) {
        if (reinterpret_cast<PyObject *>(types_[i]) == type) {
            return i;
        }
    }
    if (type_count_ == max_types || !PyType_Check(type)) {
        PyErr_SetString(PyExc_SystemError, "quillon: guard has no room for a class");
        return -1;
    }
    Py_INCREF(type);
    types_[type_count_] = reinterpret_cast<PyTypeObject *>(type);
    type_tags_[type_count_] = version_tag(types_[type_count_]);
    return type_count_++;
}

bool Guard::type_unchanged(int i) const noexcept {
    PyTypeObject *type = types_[i];
    return type_tags_[i] != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
           type->tp_version_tag == type_tags_[i];
}

bool Guard::recheck() noexcept {
    std::uint64_t tags[max_dicts];
    for (int i = 0; i < dict_count_; ++i) {
        tags[i] = current_tag(dicts_[i]);
    }
    for (int i = 0; i < pin_count_; ++i) {
        const Pin &p = pins_[i];
        // Only strings of our own are looked up: no code runs but the
        // comparisons of the keys the host stored, which cannot fail here.
        PyObject *now = PyDict_GetItemWithError(dicts_[p.dict], p.name);
        if (now != p.expected || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    for (int i = 0; i < type_count_; ++i) {
        if (!type_unchanged(i)) {
            return false;
        }
    }
    // Remember the tags read before the lookups: a change meanwhile has
    // moved them on, and the next call checks again.
    for (int i = 0; i < dict_count_; ++i) {
        dict_tags_[i] = tags[i];
    }
    return true;
}

}  // namespace quillon::guard
