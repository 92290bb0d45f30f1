// gen_auth_token and decrypt_auth_token: the space-filled JSON token under
// AES-CBC with the caller's key and initialisation vector.
//
// A token's plaintext is its plain JSON text in UTF-8 followed by 1 to 64
// spaces, up to the next multiple of 64 bytes; the ciphertext is exactly as
// long, with nothing before or after it.  Decryption returns the filled
// plaintext as it is.  The cipher is always built before the token is
// serialised, so an unusable key or initialisation vector is reported even
// when the token could not be written either.
#include <cassert>
#include <cstring>

#include "facility/facility.h"
#include "facility/genuine.h"
#include "frame/calls.h"
#include "frame/errors.h"
#include "frame/lookup.h"
#include "kernels/json_writer.h"
#include "kernels/openssl.h"
#include "services/bodies.h"
#include "services/guards.h"

namespace quillon::services {

namespace {

constexpr const char *gen_qualname = "quillon.gen_auth_token";
constexpr int line_gen_cipher = 72;   // cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
constexpr int line_encryptor = 73;    // encryptor = cipher.encryptor()
constexpr int line_serialise = 74;    // data = json.dumps(token_data, ensure_ascii=False).encode("utf8")
constexpr int line_fill_count = 75;   // pad = 64 - (len(data) % 64)
constexpr int line_fill = 76;         // fill = b" " * pad
constexpr int line_filled = 77;       // data = data + fill
constexpr int line_encrypt = 78;      // return encryptor.update(data) + encryptor.finalize()

constexpr const char *decrypt_qualname = "quillon.decrypt_auth_token";
constexpr int line_decrypt_cipher = 82;  // cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
constexpr int line_decryptor = 83;       // decryptor = cipher.decryptor()
constexpr int line_decrypt = 84;         // return decryptor.update(data) + decryptor.finalize()

// The fill unit: four AES blocks.  A text that already fills whole units
// gains a whole unit more, never nothing.
constexpr Py_ssize_t fill_unit = 64;

// The names that building a cipher reads, one set of lookup sites for each
// body, each with what the native cipher relies on it to be:
// Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend).
struct CipherSites {
    explicit CipherSites(guard::Guard &g) noexcept
        : cipher{g, &state.str_Cipher, facility::genuine::cipher_class},
          algorithms{g, &state.str_algorithms, facility::genuine::aes_class},
          modes{g, &state.str_modes, facility::genuine::cbc_class},
          backend{g, &state.str__backend, facility::genuine::default_backend} {}
    guard::Site cipher;
    guard::Site algorithms;
    guard::Site modes;
    guard::Site backend;
};

CipherSites gen_sites{token_guard};
CipherSites decrypt_sites{decrypt_guard};
// json.dumps(token_data, ensure_ascii=False)
guard::Site json_for_token{token_guard, &state.str_json, facility::genuine::json_dumps};

// Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend), each name
// read and each call made in the interpreter's order of evaluation: `AES`
// has seen the key before `modes` is even looked up.  New reference, or
// null with an exception set.
Ref make_cipher(CipherSites &sites, PyObject *key, PyObject *iv) {
    Ref cipher_type = sites.cipher.get();
    if (!cipher_type) {
        return cipher_type;
    }
    Ref algorithms = sites.algorithms.get();
    if (!algorithms) {
        return algorithms;
    }
    Ref algorithm = frame::call_method(algorithms.get(), state.str_AES, key);
    if (!algorithm) {
        return algorithm;
    }
    Ref modes = sites.modes.get();
    if (!modes) {
        return modes;
    }
    Ref mode = frame::call_method(modes.get(), state.str_CBC, iv);
    if (!mode) {
        return mode;
    }
    Ref backend = sites.backend.get();
    if (!backend) {
        return backend;
    }
    return facility::call_with_backend(cipher_type.get(), backend.get(), algorithm.get(), mode.get());
}

// context.update(data) + context.finalize(): the whole output of a cipher
// context, `update`'s part first.  New reference, or null with an
// exception set.
Ref run_context(PyObject *context, PyObject *data) {
    Ref head = frame::call_method(context, state.str_update, data);
    if (!head) {
        return head;
    }
    Ref tail = frame::call_method(context, state.str_finalize);
    if (!tail) {
        return tail;
    }
    return Ref::steal(PyNumber_Add(head.get(), tail.get()));
}

// The native paths take a key and an initialisation vector that the
// cipher certainly accepts: exact `bytes` of an AES key size and of one
// block.  Anything else goes the interpreter route, which raises.
bool usable_key_and_iv(PyObject *key, PyObject *iv) {
    if (!PyBytes_CheckExact(key) || !PyBytes_CheckExact(iv) ||
        PyBytes_GET_SIZE(iv) != static_cast<Py_ssize_t>(kernels::openssl::aes_block)) {
        return false;
    }
    Py_ssize_t size = PyBytes_GET_SIZE(key);
    return size == 16 || size == 24 || size == 32;
}

// AES-CBC of `n` bytes (a multiple of the block) under the exact `bytes`
// key and initialisation vector, into a new `bytes`; empty with no
// exception set when it cannot be done.
Ref native_cbc(bool encrypt, PyObject *key, PyObject *iv, const unsigned char *in, std::size_t n) {
    return kernels::openssl::aes_cbc_bytes(encrypt, reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(key)),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(key)),
                                          reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(iv)), in, n);
}

// Where the token's text goes as it is written: whole fill units are
// encrypted straight into the result, and the text is never held whole.
class TokenDrain final : public kernels::Drain {
public:
    bool start(PyObject *key, PyObject *iv) {
        return cipher_.start(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(key)),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(key)),
                             reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(iv)));
    }
    bool take(const unsigned char *text, std::size_t n) noexcept override {
        unsigned char *to = token_.extend(n);
        return to != nullptr && cipher_.step(text, n, to);
    }
    // The token, with the key schedule wiped first.
    Ref finish() {
        cipher_.end();
        return token_.finish();
    }

private:
    kernels::openssl::CbcEncryption cipher_;
    kernels::BytesOut token_;
};

// How much of the token's text the buffer holds before whole fill units go
// to the cipher: 60 units, within the buffer's inline store.
constexpr std::size_t token_batch = 60 * static_cast<std::size_t>(fill_unit);

// The token computed natively: plain JSON text, fill and encryption with no
// interpreter call, the text encrypted in steps of whole fill units as it
// is written.  A new `bytes`, or empty with no exception set to leave the call
// to the interpreter route (and nothing made here outlives the call: the
// key schedule is wiped on every way out).
Ref native_token(PyObject *token_data, PyObject *key, PyObject *iv) {
    TokenDrain drain;
    if (!drain.start(key, iv)) {
        return Ref();
    }
    kernels::Buffer data;
    // Whole units go to the cipher once the buffer's inline store is
    // nearly full: a token of a few kilobytes is encrypted in one step once
    // written, a longer one a few kilobytes at a time, never held whole.
    constexpr auto unit = static_cast<std::size_t>(fill_unit);
    data.drain_into(drain, unit, token_batch);
    if (!kernels::write_json(token_data, data)) {
        return Ref();
    }
    std::size_t pad = unit - data.written() % unit;
    unsigned char *fill = data.reserve(pad);
    if (fill == nullptr) {
        return Ref();
    }
    std::memset(fill, ' ', pad);
    data.commit(pad);
    if (!data.drain_rest()) {
        return Ref();
    }
    return drain.finish();
}

}  // namespace

PyObject *gen_auth_token(PyObject *token_data, PyObject *key, PyObject *iv) noexcept {
    if (usable_key_and_iv(key, iv) && token_guard.holds()) {
        if (Ref token = native_token(token_data, key, iv)) {
            return token.release();
        }
        assert(!PyErr_Occurred());
    }
    Ref cipher = make_cipher(gen_sites, key, iv);
    if (!cipher) {
        return frame::fail(gen_qualname, line_gen_cipher);
    }
    Ref encryptor = frame::call_method(cipher.get(), state.str_encryptor);
    if (!encryptor) {
        return frame::fail(gen_qualname, line_encryptor);
    }
    // The token's plain JSON text; only now is the token touched.
    Ref dumps = frame::attr(json_for_token, state.str_dumps);
    if (!dumps) {
        return frame::fail(gen_qualname, line_serialise);
    }
    Ref data = facility::plain_json_bytes(dumps.get(), token_data);
    if (!data) {
        return frame::fail(gen_qualname, line_serialise);
    }
    // The fill count, 1 to 64, from the length in bytes as `len` gives it.
    Py_ssize_t length = PyObject_Size(data.get());
    if (length < 0) {
        return frame::fail(gen_qualname, line_fill_count);
    }
    Ref pad = Ref::steal(PyLong_FromSsize_t(fill_unit - length % fill_unit));
    if (!pad) {
        return frame::fail(gen_qualname, line_fill_count);
    }
    Ref fill = Ref::steal(PyNumber_Multiply(state.bytes_space, pad.get()));
    if (!fill) {
        return frame::fail(gen_qualname, line_fill);
    }
    data = Ref::steal(PyNumber_Add(data.get(), fill.get()));
    if (!data) {
        return frame::fail(gen_qualname, line_filled);
    }
    Ref token = run_context(encryptor.get(), data.get());
    if (!token) {
        return frame::fail(gen_qualname, line_encrypt);
    }
    return token.release();
}

PyObject *decrypt_auth_token(PyObject *data, PyObject *key, PyObject *iv) noexcept {
    if (usable_key_and_iv(key, iv) && PyBytes_CheckExact(data) &&
        PyBytes_GET_SIZE(data) % static_cast<Py_ssize_t>(kernels::openssl::aes_block) == 0 &&
        decrypt_guard.holds()) {
        const auto *in = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data));
        if (Ref plaintext = native_cbc(false, key, iv, in, static_cast<std::size_t>(PyBytes_GET_SIZE(data)))) {
            return plaintext.release();
        }
        assert(!PyErr_Occurred());
    }
    Ref cipher = make_cipher(decrypt_sites, key, iv);
    if (!cipher) {
        return frame::fail(decrypt_qualname, line_decrypt_cipher);
    }
    Ref decryptor = frame::call_method(cipher.get(), state.str_decryptor);
    if (!decryptor) {
        return frame::fail(decrypt_qualname, line_decryptor);
    }
    // The filled plaintext, as it is: nothing removed, nothing decoded.
    Ref plaintext = run_context(decryptor.get(), data);
    if (!plaintext) {
        return frame::fail(decrypt_qualname, line_decrypt);
    }
    return plaintext.release();
}

}  // namespace quillon::services
