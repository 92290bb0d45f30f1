// get_password_hash: SHA-256 of a password's UTF-8 bytes, as 64 lowercase
// hexadecimal digits, through the hash context of the cryptography package.
#include <cassert>

#include "facility/facility.h"
#include "facility/genuine.h"
#include "frame/calls.h"
#include "frame/errors.h"
#include "frame/lookup.h"
#include "kernels/hex.h"
#include "kernels/json_writer.h"
#include "kernels/openssl.h"
#include "services/bodies.h"
#include "services/guards.h"

namespace quillon::services {

namespace {

constexpr const char *qualname = "quillon.get_password_hash";
constexpr int line_context = 66;   // hashes.Hash(hashes.SHA256(), backend=_backend)
constexpr int line_update = 67;    // context.update(bytearray(password, "utf-8"))
constexpr int line_finalize = 68;  // context.finalize().hex()

// The names the body reads, each with what the native digest relies on it
// to be: hashes.Hash(hashes.SHA256(), backend=_backend).
guard::Site hashes_for_hash{digest_guard, &state.str_hashes, facility::genuine::hash_class};
guard::Site hashes_for_sha256{digest_guard, &state.str_hashes, facility::genuine::sha256_class};
guard::Site backend{digest_guard, &state.str__backend, facility::genuine::default_backend};

// The hash context, new reference, or null with an exception set.
Ref make_context() {
    Ref hash_type = frame::attr(hashes_for_hash, state.str_Hash);
    if (!hash_type) {
        return hash_type;
    }
    Ref hashes = hashes_for_sha256.get();
    if (!hashes) {
        return hashes;
    }
    Ref algorithm = frame::call_method(hashes.get(), state.str_SHA256);
    if (!algorithm) {
        return algorithm;
    }
    Ref backend_obj = backend.get();
    if (!backend_obj) {
        return backend_obj;
    }
    return facility::call_with_backend(hash_type.get(), backend_obj.get(), algorithm.get());
}

// The digest computed natively, for an exact `str` while the objects it
// stands in for are the genuine ones: a new text, or empty (with no
// exception) to leave the call to the interpreter route.
Ref native_digest(PyObject *password) {
    kernels::Buffer utf8;
    unsigned char digest[kernels::openssl::sha256_size];
    if (!kernels::write_utf8(password, utf8) || !kernels::openssl::sha256(utf8.data(), utf8.size(), digest)) {
        return Ref();
    }
    Ref text = Ref::steal(PyUnicode_New(2 * sizeof digest, 127));
    if (!text) {
        PyErr_Clear();
        return text;
    }
    kernels::write_hex(digest, sizeof digest, PyUnicode_1BYTE_DATA(text.get()));
    return text;
}

}  // namespace

PyObject *get_password_hash(PyObject *password) noexcept {
    if (PyUnicode_CheckExact(password) && digest_guard.holds()) {
        if (Ref text = native_digest(password)) {
            return text.release();
        }
        assert(!PyErr_Occurred());
    }
    Ref context = make_context();
    if (!context) {
        return frame::fail(qualname, line_context);
    }
    Ref update = frame::attr(context.get(), state.str_update);
    if (!update) {
        return frame::fail(qualname, line_update);
    }
    PyObject *bytearray_type = reinterpret_cast<PyObject *>(&PyByteArray_Type);
    Ref message = frame::call(bytearray_type, password, state.str_utf_8);
    if (!message || !frame::call(update.get(), message.get())) {
        return frame::fail(qualname, line_update);
    }
    Ref digest = frame::call_method(context.get(), state.str_finalize);
    if (!digest) {
        return frame::fail(qualname, line_finalize);
    }
    Ref text = frame::call_method(digest.get(), state.str_hex);
    if (!text) {
        return frame::fail(qualname, line_finalize);
    }
    return text.release();
}

}  // namespace quillon::services
