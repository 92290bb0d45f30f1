// The adapter over the outside facilities: calls through the interpreter.
#include "crypto/facility.h"

namespace quillon::facility {

namespace {

// The interpreter's fastest call with positional values in a C array and
// keyword names in a tuple (or null).
PyObject *vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargs, kwnames);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, nargs, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, args, static_cast<Py_ssize_t>(nargs), kwnames);
#endif
}

}  // namespace

Ref call(PyObject *callable, PyObject *const *args, std::size_t nargs) noexcept {
    return Ref::steal(vectorcall(callable, args, nargs, nullptr));
}

Ref call_kw(PyObject *callable, PyObject *const *args, std::size_t nargs, PyObject *kwnames) noexcept {
    return Ref::steal(vectorcall(callable, args, nargs, kwnames));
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
