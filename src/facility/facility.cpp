// The adapter over the outside facilities: calls through the interpreter.
#include "facility/facility.h"

#include "compat.h"

namespace quillon::facility {

Ref call(PyObject *callable, PyObject *const *args, std::size_t nargs) noexcept {
    return Ref::steal(compat::vectorcall(callable, args, nargs, nullptr));
}

Ref call_kw(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames) noexcept {
    return Ref::steal(compat::vectorcall(callable, args, nargs, kwnames));
}

Ref plain_json_bytes(PyObject *dumps, PyObject *value) noexcept {
    PyObject *stack[] = {value, Py_False};
    Ref text = call_kw(dumps, stack, 1, state.kwnames_ensure_ascii);
    if (!text) {
        return text;
    }
    return call_method(text.get(), state.str_encode, state.str_utf8);
}

}  // namespace quillon::facility
