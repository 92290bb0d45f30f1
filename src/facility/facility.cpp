// Calls into the facilities, through the interpreter.
#include "facility/facility.h"

namespace quillon::facility {

Ref plain_json_bytes(PyObject *dumps, PyObject *value) noexcept {
    PyObject *stack[] = {value, Py_False};
    Ref text = frame::call_kw(dumps, stack, 1, state.kwnames_ensure_ascii);
    if (!text) {
        return text;
    }
    return frame::call_method(text.get(), state.str_encode, state.str_utf8);
}

}  // namespace quillon::facility
