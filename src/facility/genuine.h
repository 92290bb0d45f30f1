// What is known about the outside objects that the native paths stand in
// for, and how each is proved genuine (the proofs themselves are the
// guard's).  Each function proves the value that a body's lookup site finds
// in the namespace, for what the body reads through it; false when it is
// not the genuine object, or cannot be told.
#pragma once

#include "guard/guard.h"

namespace quillon::facility::genuine {

// The module that a module object of the package stands for, when it is
// the package's deprecation proxy (borrowed), else null: guard::unwrap_module.
PyObject *proxied_module(PyObject *module) noexcept;

// proxy.<name> for a proof, through the package's deprecation proxy:
// guard::read_proxy.
PyObject *proxy_attribute(guard::Guard &g, PyObject *proxy, PyObject *name) noexcept;

// hashes.Hash and hashes.SHA256: the package's hash context class and its
// SHA-256 algorithm class, as `hashes` (the module bound) gives them.
bool hash_class(guard::Guard &g, PyObject *hashes) noexcept;
bool sha256_class(guard::Guard &g, PyObject *hashes) noexcept;

// Cipher, algorithms.AES and modes.CBC: the package's cipher, AES and CBC
// classes.
bool cipher_class(guard::Guard &g, PyObject *cipher) noexcept;
bool aes_class(guard::Guard &g, PyObject *algorithms) noexcept;
bool cbc_class(guard::Guard &g, PyObject *modes) noexcept;

// _backend: the package's own OpenSSL backend object, which the route
// passes on but must not use.
bool default_backend(guard::Guard &g, PyObject *backend) noexcept;

// json.dumps(value, ensure_ascii=False): the function, the encoder class
// it makes, and the C encoder that class uses.
bool json_dumps(guard::Guard &g, PyObject *json) noexcept;

// base64.b64encode(data): the function and the C encoder of `binascii`.
bool base64_b64encode(guard::Guard &g, PyObject *base64) noexcept;

}  // namespace quillon::facility::genuine
