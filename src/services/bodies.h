// The bodies of the six module functions, in the order in which loading
// binds them.  Each takes its arguments borrowed and returns a new
// reference, or null with an exception set and its own traceback entry
// added.
#pragma once

#include "frame/ref.h"

namespace quillon::services {

PyObject *display_time(PyObject *seconds, PyObject *granularity) noexcept;
PyObject *get_password_hash(PyObject *password) noexcept;
PyObject *gen_auth_token(PyObject *token_data, PyObject *key, PyObject *iv) noexcept;
PyObject *decrypt_auth_token(PyObject *data, PyObject *key, PyObject *iv) noexcept;
PyObject *encode_signature(PyObject *signature) noexcept;
PyObject *rest_decrypt(PyObject *pubkeyf, PyObject *rest_data) noexcept;

}  // namespace quillon::services
