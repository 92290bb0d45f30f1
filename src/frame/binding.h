// Argument binding of the positional-and-keyword functions: the positional
// tuple and the keyword dictionary that the interpreter passes, matched to
// the function's parameters with the interpreter's own messages.
#pragma once

#include "frame/ref.h"

namespace quillon::frame::binding {

inline constexpr int max_params = 3;

struct Signature {
    const char *name;      // plain name, as the messages give it
    const char *qualname;  // "quillon.<name>", as traceback entries give it
    int head_line;         // the line of a binding error's traceback entry
    int param_count;       // number of parameters
    int required_count;    // of which the first ones are required
    PyObject *const *params[max_params];    // interned names, made at load
    PyObject *const *defaults[max_params];  // of the optional ones, after the required
};

// Binds `args` (a tuple) and `kwargs` (a dictionary, or null) to the
// parameters of `sig`, storing borrowed values in `out`.  A value bound from
// the keyword dictionary also gets a strong reference in `held` (at the same
// position), for the caller to keep until the body returns: the dictionary
// may be the caller's own, and code that runs meanwhile (a key's `__eq__`
// during the lookups, outside code in the body) may change it, while the
// argument tuple keeps the positional values alive by itself.  Returns 0, or
// -1 with a `TypeError` set and the head-line traceback entry added.
int bind(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out, Ref *held) noexcept;

}  // namespace quillon::frame::binding
