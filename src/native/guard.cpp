// Guards of the native paths.
#include "native/guard.h"

#include "lookup.h"
#include "state.h"

namespace quillon::guard {

namespace {

// A valid version tag for `type`, assigning one if it has none; 0 when the
// interpreter cannot give it one.
unsigned int version_tag(PyTypeObject *type) {
    // Both signs are tested because either a cleared flag or a zero number means there is no tag
    // to compare with later.
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) {
#if PY_VERSION_HEX >= 0x030C0000
        PyUnstable_Type_AssignVersionTag(type);
#else
        // A lookup through the method cache assigns the tag.
        (void)_PyType_Lookup(type, state.str___init__);
#endif
    }
    // Assigning a tag can fail, so the flag is read again; the 0 returned here makes
    // `class_tags_unchanged` go by the dictionaries' tags instead.
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        return 0;
    }
    return type->tp_version_tag;
}

// The same keys bound to the very same objects.
bool same_contents(PyObject *dict, PyObject *contents) {
    // The loop below only looks up the keys of `contents`, so an added key shows only in the size:
    // {a, b} at load against {a, b, c} now fails here as 3 against 2.
    if (PyDict_GET_SIZE(dict) != PyDict_GET_SIZE(contents)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(contents, &pos, &key, &value)) {
        // A missing key and a failed lookup both give null, which no stored value equals, so both
        // count as a difference.
        if (PyDict_GetItemWithError(dict, key) != value) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

int no_room(const char *what) {
    PyErr_Format(PyExc_SystemError, "quillon: guard has no room for %s", what);
    return -1;
}

}  // namespace

// The index returned is what `pin` and `pin_absent` take. The reference held keeps the
// dictionary's address from passing to another one, which matters because `lookup::tag` may find
// it by address.
int Guard::add_dict(PyObject *dict) noexcept {
    for (int i = 0; i < dict_count_; ++i) {
        if (dicts_[i] == dict) {
            return i;
        }
    }
    if (dict_count_ == max_dicts) {
        return no_room("a dictionary");
    }
    if (lookup::watch(dict) < 0) {
        return -1;
    }
    Py_INCREF(dict);
    dicts_[dict_count_] = dict;
    dict_tags_[dict_count_] = 0;  // checked at the first call
    return dict_count_++;
}

// `dict` must be an index that `add_dict` returned, and `name` is stored without a new reference,
// so the caller has to keep it alive as long as the guard.
int Guard::pin(int dict, PyObject *name) noexcept {
    if (pin_count_ == max_pins) {
        return no_room("a binding");
    }
    PyObject *value = PyDict_GetItemWithError(dicts_[dict], name);
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "quillon: no binding %R to guard", name);
        }
        return -1;
    }
    // The lookup lends its result; owning it means that no other object can turn up at the same
    // address and pass the pointer comparison in `recheck`.
    Py_INCREF(value);
    pins_[pin_count_++] = Pin{dict, name, value};
    return 0;
}

int Guard::pin_absent(int dict, PyObject *name) noexcept {
    if (pin_count_ == max_pins) {
        return no_room("a binding");
    }
    if (PyDict_GetItemWithError(dicts_[dict], name) != nullptr || PyErr_Occurred()) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "quillon: %R is bound", name);
        }
        return -1;
    }
    // Null is also what the lookup in `recheck` gives for a missing name, so one comparison serves
    // both kinds of pin.
    pins_[pin_count_++] = Pin{dict, name, nullptr};
    return 0;
}

int Guard::add_type(PyObject *type) noexcept {
    for (int i = 0; i < type_count_; ++i) {
        if (reinterpret_cast<PyObject *>(types_[i].type) == type) {
            return 0;
        }
    }
    if (type_count_ == max_types) {
        return no_room("a class");
    }
    auto *cls = reinterpret_cast<PyTypeObject *>(type);
    // The class's dictionaries form one unbroken run from `first_dict`: if earlier classes took 3
    // entries, this one starts at index 3.
    Class entry{cls, version_tag(cls), class_dict_count_, 0};
    // The contents of every class in the MRO that can change (the
    // interpreter's own static classes cannot).
    PyObject *mro = cls->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) {
            continue;
        }
        if (class_dict_count_ == max_class_dicts) {
            return no_room("a class dictionary");
        }
        PyObject *dict = base->tp_dict;
        // Only a class without a version tag is followed by its dictionaries.
        if (dict == nullptr || (entry.tag == 0 && lookup::watch(dict) < 0)) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_SystemError, "quillon: a class without a dictionary");
            }
            return -1;
        }
        // The copy is shallow but owns its values, so comparing them by identity stays meaningful
        // after the class is rebound.
        PyObject *contents = PyDict_Copy(dict);
        if (contents == nullptr) {
            return -1;
        }
        Py_INCREF(dict);
        class_dicts_[class_dict_count_++] = ClassDict{dict, contents, lookup::tag(dict)};
        ++entry.dict_count;
    }
    Py_INCREF(type);
    types_[type_count_++] = entry;
    return 0;
}

bool Guard::class_tags_unchanged(const Class &cls) const noexcept {
    if (cls.tag != 0) {
        return PyType_HasFeature(cls.type, Py_TPFLAGS_VALID_VERSION_TAG) && cls.type->tp_version_tag == cls.tag;
    }
    for (int i = cls.first_dict; i < cls.first_dict + cls.dict_count; ++i) {
        const ClassDict &d = class_dicts_[i];
        // A zero tag means that the dictionary is not followed; without this test 0 would match 0
        // and a change would go unseen.
        if (d.tag == 0 || lookup::tag(d.dict) != d.tag) {
            return false;
        }
    }
    return true;
}

bool Guard::class_contents_unchanged(const Class &cls) const noexcept {
    for (int i = cls.first_dict; i < cls.first_dict + cls.dict_count; ++i) {
        if (!same_contents(class_dicts_[i].dict, class_dicts_[i].contents)) {
            return false;
        }
    }
    return true;
}

// Called only once the contents have compared equal, so the new tags again stand for the state at
// load.
void Guard::refresh_class_tags(Class &cls) noexcept {
    for (int i = cls.first_dict; i < cls.first_dict + cls.dict_count; ++i) {
        class_dicts_[i].tag = lookup::tag(class_dicts_[i].dict);
    }
    cls.tag = version_tag(cls.type);
}

bool Guard::tags_unchanged() const noexcept {
    for (int i = 0; i < dict_count_; ++i) {
        // Zero marks a dictionary not yet checked or one that cannot be followed, and either sends
        // `holds` to `recheck`.
        if (dict_tags_[i] == 0 || dict_tags_[i] != lookup::tag(dicts_[i])) {
            return false;
        }
    }
    for (int i = 0; i < type_count_; ++i) {
        if (!class_tags_unchanged(types_[i])) {
            return false;
        }
    }
    return true;
}

bool Guard::recheck() noexcept {
    // The tags are read before anything is compared: should something
    // change meanwhile, they have moved on and the next call looks again.
    std::uint64_t tags[max_dicts];
    for (int i = 0; i < dict_count_; ++i) {
        tags[i] = lookup::tag(dicts_[i]);
    }
    for (int i = 0; i < pin_count_; ++i) {
        const Pin &p = pins_[i];
        PyObject *now = PyDict_GetItemWithError(dicts_[p.dict], p.name);
        // A failed lookup also gives null, which would pass for an absent name if the exception
        // were not tested too.
        if (now != p.expected || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    for (int i = 0; i < type_count_; ++i) {
        Class &cls = types_[i];
        if (!class_tags_unchanged(cls)) {
            if (!class_contents_unchanged(cls)) {
                return false;
            }
            refresh_class_tags(cls);
        }
    }
    // Tags are kept only after every pin and class has passed. With 7 stored, a rebinding that
    // moves the tag to 8 fails above and leaves 7; putting the object back moves it to 9, which
    // passes and is stored, so the next call takes the quick path.
    for (int i = 0; i < dict_count_; ++i) {
        dict_tags_[i] = tags[i];
    }
    return true;
}

}  // namespace quillon::guard
