// Generic calls through the interpreter, for every body: attribute reads,
// calls with positional and keyword arguments, and method calls, each the
// interpreter's own operation with nothing added.
#pragma once

#include <cstddef>

#include "compat.h"
#include "frame/lookup.h"
#include "frame/ref.h"

namespace quillon::frame {

// obj.<name>, as the interpreter's attribute access.
inline Ref attr(PyObject *obj, PyObject *name) noexcept { return Ref::steal(PyObject_GetAttr(obj, name)); }

// <module-level name>.<name>: the name read at `site` at this moment (a
// `NameError` when it is bound nowhere), then its attribute.
inline Ref attr(lookup::Global &site, PyObject *name) noexcept {
    Ref module = site.get();
    if (!module) {
        return module;
    }
    return attr(module.get(), name);
}

// callable(*args) with positional arguments only.
inline Ref call(PyObject *callable, PyObject *const *args, std::size_t nargs) noexcept {
    return Ref::steal(compat::vectorcall(callable, args, nargs, nullptr));
}

// callable(*args, **{kwnames[i]: kwvalues[i]}): the last `PyTuple_GET_SIZE(
// kwnames)` entries of `args` are the keyword values.
inline Ref call_kw(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames) noexcept {
    return Ref::steal(compat::vectorcall(callable, args, nargs, kwnames));
}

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

}  // namespace quillon::frame
