// The adapter over the outside facilities: the only code that calls into
// the `cryptography` package and the interpreter's `json` and `base64`
// modules.  The service bodies fetch what they need with the namespace
// lookup and call it through these helpers, in the order their steps fix.
#pragma once

#include <cstddef>

#include "compat.h"
#include "frame/lookup.h"
#include "frame/state.h"

namespace quillon::facility {

// obj.<name>, as the interpreter's attribute access.
inline Ref attr(PyObject *obj, PyObject *name) noexcept { return Ref::steal(PyObject_GetAttr(obj, name)); }

// <module-level name>.<name>: the name read at `site` at this moment (a
// `NameError` when it is bound nowhere), then its attribute.
inline Ref attr(frame::lookup::Global &site, PyObject *name) noexcept {
    Ref module = site.get();
    if (!module) {
        return module;
    }
    return attr(module.get(), name);
}

// callable(*args) with positional arguments only.
Ref call(PyObject *callable, PyObject *const *args, std::size_t nargs) noexcept;

// callable(*args, **{kwnames[i]: kwvalues[i]}): the last `PyTuple_GET_SIZE(
// kwnames)` entries of `args` are the keyword values.
Ref call_kw(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames) noexcept;

template <typename... A>
Ref call(PyObject *callable, A *...args) noexcept {
    PyObject *stack[sizeof...(A) + 1] = {args...};
    return call(callable, stack, sizeof...(A));
}

// obj.<name>(*args): the attribute is fetched, then called (where the
// interpreter offers it, without a bound method being made).
template <typename... A>
Ref call_method(PyObject *obj, PyObject *name, A *...args) noexcept {
    PyObject *stack[] = {nullptr, obj, args...};
    return Ref::steal(compat::call_method(name, stack + 1, sizeof...(A) + 1));
}

// callable(*args, backend=backend): the cryptographic operations that take
// the module's backend.
template <typename... A>
Ref call_with_backend(PyObject *callable, PyObject *backend, A *...args) noexcept {
    PyObject *stack[] = {args..., backend};
    return call_kw(callable, stack, sizeof...(A), state.kwnames_backend);
}

// json.dumps(value, ensure_ascii=False).encode("utf8"): the plain JSON text
// of a value as strict UTF-8 bytes.  `dumps` is the function looked up.
Ref plain_json_bytes(PyObject *dumps, PyObject *value) noexcept;

}  // namespace quillon::facility
