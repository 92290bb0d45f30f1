// rest_decrypt: a signed REST payload record, verified with ECDSA-SHA256
// against a PEM public key, decrypted with AES-256-CBC and parsed as JSON.
#include "bodies.h"
#include "crypto/facility.h"
#include "traceback.h"

namespace quillon::crypto {

PyObject *rest_decrypt(PyObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "rest_decrypt");
    traceback::add("quillon.rest_decrypt", 193);
    return nullptr;
}

}  // namespace quillon::crypto
