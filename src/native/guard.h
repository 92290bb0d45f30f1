// Guards of the native paths: proof, cheap on the common path, that every
// binding a body consults (its module-level names, the attributes it reads
// from them, and the classes it calls) is still the object seen at load.
// A body computes natively only while its guard holds; otherwise it takes
// the route through the interpreter, which sees whatever the host rebound.
#pragma once

#include <cstdint>

#include "ref.h"

namespace quillon::guard {

// One binding: `name` in the dictionary `dicts[dict]` of a guard, expected
// to be `expected` (a strong reference taken at load), or to be absent when
// `expected` is null.
struct Pin {
    int dict;
    PyObject *name;
    PyObject *expected;
};

// A set of dictionaries and the pins in them, plus classes whose attributes
// must be unchanged since load.
class Guard {
public:
    static constexpr int max_dicts = 8;
    static constexpr int max_pins = 24;
    static constexpr int max_types = 6;

    // Building at load: each returns an index, or -1 with an exception set.
    int add_dict(PyObject *dict) noexcept;  // an index already given for it is reused
    int pin(int dict, PyObject *name) noexcept;
    // Pins the absence of `name` in the dictionary.
    int pin_absent(int dict, PyObject *name) noexcept;
    int add_type(PyObject *type) noexcept;
    // Seals the guard: from now on `holds` may say yes.
    void seal() noexcept { sealed_ = true; }

    // True while every pin and class is as it was at load.
    bool holds() noexcept {
        if (!sealed_) {
            return false;
        }
        for (int i = 0; i < dict_count_; ++i) {
            if (dict_tags_[i] == 0 || dict_tags_[i] != current_tag(dicts_[i])) {
                return recheck();
            }
        }
        for (int i = 0; i < type_count_; ++i) {
            if (!type_unchanged(i)) {
                return false;
            }
        }
        return true;
    }

private:
    static std::uint64_t current_tag(PyObject *dict) noexcept;
    bool type_unchanged(int i) const noexcept;
    // The slow path, after a dictionary changed: look each pin up again.
    bool recheck() noexcept;

    bool sealed_ = false;
    int dict_count_ = 0;
    int pin_count_ = 0;
    int type_count_ = 0;
    PyObject *dicts_[max_dicts] = {};
    std::uint64_t dict_tags_[max_dicts] = {};
    Pin pins_[max_pins] = {};
    PyTypeObject *types_[max_types] = {};
    unsigned int type_tags_[max_types] = {};
};

}  // namespace quillon::guard
