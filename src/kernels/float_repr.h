// The interpreter's repr of a double, byte for byte what `float.__repr__`
// writes, for the JSON writer's floats and the duration's float counts.
#pragma once

#include "kernels/buffer.h"

namespace quillon::kernels {

// The most bytes that `write_float_repr` writes at a place: its text (24
// at most) and what it overwrites past the text's end.
constexpr std::size_t float_repr_room = 40;

// Writes the repr of `value` ("nan", "inf" and "-inf" included) at `p`
// (room for `float_repr_room` bytes) and returns the end of the text; null
// when the interpreter's conversion, the last resort, fails.
unsigned char *write_float_repr(double value, unsigned char *p) noexcept;

// Appends the repr of `value`.  Returns false on a failed allocation.
bool write_float_repr(double value, Buffer &out) noexcept;

}  // namespace quillon::kernels
