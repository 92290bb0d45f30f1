// The native JSON writer: the plain JSON text of a value, as UTF-8 bytes,
// byte for byte what `json.dumps(value, ensure_ascii=False).encode("utf8")`
// gives, for the plain kinds of values only.
#pragma once

#include "kernels/buffer.h"

namespace quillon::kernels {

// Appends the UTF-8 JSON text of `value` to `out` and returns true, for
// exact `dict` (keys of `str`, `int`, `float`, `bool` or `None`), `list`,
// `tuple`, `str`, `int`, `float`, `bool` and `None`.  Anything else (another
// type, a cycle, a lone surrogate, nesting near the interpreter's recursion
// limit, a failed allocation) returns false, with no exception set: the
// caller then lets the interpreter's serialiser do the work and raise.
bool write_json(PyObject *value, Buffer &out) noexcept;

// Appends the strict UTF-8 encoding of a text; false for a lone surrogate.
bool write_utf8(PyObject *text, Buffer &out) noexcept;

}  // namespace quillon::kernels
