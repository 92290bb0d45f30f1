// Calls into the facilities, the outside packages: those into the
// `cryptography` package and the interpreter's `json` module that need more
// than a generic call (frame/calls.h).  The service bodies fetch what they
// need with the namespace lookup and call it in the order their steps fix.
#pragma once

#include "frame/calls.h"
#include "frame/state.h"

namespace quillon::facility {

// callable(*args, backend=backend): the cryptographic operations that take
// the module's backend.
template <typename... A>
Ref call_with_backend(PyObject *callable, PyObject *backend, A *...args) noexcept {
    PyObject *stack[] = {args..., backend};
    return frame::call_kw(callable, stack, sizeof...(A), state.kwnames_backend);
}

// json.dumps(value, ensure_ascii=False).encode("utf8"): the plain JSON text
// of a value as strict UTF-8 bytes.  `dumps` is the function looked up.
Ref plain_json_bytes(PyObject *dumps, PyObject *value) noexcept;

}  // namespace quillon::facility
