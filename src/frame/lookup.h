// Namespace lookup: how a body finds a module-level name at the moment of
// use, in the module's namespace and then among the builtins taken at load.
//
// Each lookup site keeps the namespace's tag (compat::dict_tag) and the
// value it found last time.  A tag names one state of one dictionary and
// never comes back, so while the tag is unchanged the stored (borrowed)
// value is still the one the dictionary holds.  Where no tag is known it is
// 0 and every lookup goes to the dictionary.
#pragma once

#include <cstdint>

#include "frame/ref.h"

namespace quillon::frame::lookup {

// One lookup site of a body.
class Global {
public:
    explicit constexpr Global(PyObject *const *name) noexcept : name_(name) {}

    // New reference to the value bound to the name, or null with an
    // exception set (`NameError` when the name is bound nowhere).
    Ref get() noexcept;

private:
    PyObject *const *name_;      // the interned name, made at load
    std::uint64_t tag_ = 0;      // namespace tag of the last lookup
    PyObject *value_ = nullptr;  // borrowed from the namespace, or none
};

// The fallback of every lookup, also used by loading: the name read from
// `builtins`, or `NameError` "name '%U' is not defined".  New reference.
Ref from_builtins(PyObject *name) noexcept;

}  // namespace quillon::frame::lookup
