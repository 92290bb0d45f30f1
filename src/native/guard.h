// Guards of the native paths: proof, cheap on the common path, that every
// binding a body consults (its module-level names, the attributes it reads
// from them, and the classes it calls) is still the object seen at load.
// A body computes natively only while its guard holds; otherwise it takes
// the route through the interpreter, which sees whatever the host rebound.
//
// The common path compares tags: the dictionary tags of the namespaces the
// pins live in, and the version tags of the classes.  When a tag has moved
// on, the pins are looked up again and the classes' dictionaries compared
// with their contents at load; if all is as it was, the new tags are kept.
// So a host that patches a binding and puts it back gets the native path
// back too.
#pragma once

#include <cstdint>

#include "ref.h"

namespace quillon::guard {

class Guard {
public:
    static constexpr int max_dicts = 8;
    static constexpr int max_pins = 24;
    static constexpr int max_types = 6;
    static constexpr int max_class_dicts = 12;

    // Building at load: each returns an index, or -1 with an exception set.
    int add_dict(PyObject *dict) noexcept;  // a dictionary added before keeps its index
    int pin(int dict, PyObject *name) noexcept;         // `name` bound as now
    int pin_absent(int dict, PyObject *name) noexcept;  // `name` not bound
    int add_type(PyObject *type) noexcept;              // the class unchanged
    // Seals the guard: from now on `holds` may say yes.
    void seal() noexcept { sealed_ = true; }

    // True while every pin and class is as it was at load.
    bool holds() noexcept { return sealed_ && (tags_unchanged() || recheck()); }

private:
    // A binding in `dicts_[dict]`; `expected` is a strong reference taken at
    // load, or null for a name that must stay unbound.
    struct Pin {
        int dict;
        PyObject *name;
        PyObject *expected;
    };
    // The dictionary of a class (or of one of its bases) and a copy of its
    // contents at load.
    struct ClassDict {
        PyObject *dict;
        PyObject *contents;
        std::uint64_t tag;
    };
    // A class with its version tag (0 where the interpreter gives it none:
    // 3.7 gives none to classes with a metaclass of their own) and the
    // dictionaries of the classes in its MRO that can change.
    struct Class {
        PyTypeObject *type;
        unsigned int tag;
        int first_dict;
        int dict_count;
    };

    bool tags_unchanged() const noexcept;
    bool class_tags_unchanged(const Class &cls) const noexcept;
    bool class_contents_unchanged(const Class &cls) const noexcept;
    void refresh_class_tags(Class &cls) noexcept;
    // The slow path, after a tag changed.
    bool recheck() noexcept;

    bool sealed_ = false;
    int dict_count_ = 0;
    int pin_count_ = 0;
    int type_count_ = 0;
    int class_dict_count_ = 0;
    PyObject *dicts_[max_dicts] = {};
    std::uint64_t dict_tags_[max_dicts] = {};
    Pin pins_[max_pins] = {};
    Class types_[max_types] = {};
    ClassDict class_dicts_[max_class_dicts] = {};
};

}  // namespace quillon::guard
