// The function table: the six module functions in the order in which
// loading binds them, each with its method record and head line.
#pragma once

#include "frame/ref.h"

namespace quillon::module::functions {

struct Entry {
    PyMethodDef *def;      // static method record: name, wrapper, flags
    PyObject *const *name; // interned name, made at load
    int head_line;         // line of binding errors and of its binding at load
};

inline constexpr int count = 6;
extern const Entry table[count];

}  // namespace quillon::module::functions
