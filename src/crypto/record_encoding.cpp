// encode_signature: a record's plain JSON text, masked byte by byte and
// written in standard Base64.
#include "bodies.h"
#include "crypto/facility.h"
#include "traceback.h"

namespace quillon::crypto {

PyObject *encode_signature(PyObject *) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "encode_signature");
    traceback::add("quillon.encode_signature", 88);
    return nullptr;
}

}  // namespace quillon::crypto
