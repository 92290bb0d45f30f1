// gen_auth_token and decrypt_auth_token: the space-filled JSON token under
// AES-CBC with the caller's key and initialisation vector.
#include "bodies.h"
#include "crypto/facility.h"
#include "traceback.h"

namespace quillon::crypto {

PyObject *gen_auth_token(PyObject *, PyObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "gen_auth_token");
    traceback::add("quillon.gen_auth_token", 72);
    return nullptr;
}

PyObject *decrypt_auth_token(PyObject *, PyObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "decrypt_auth_token");
    traceback::add("quillon.decrypt_auth_token", 82);
    return nullptr;
}

}  // namespace quillon::crypto
