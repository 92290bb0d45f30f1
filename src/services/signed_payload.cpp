// rest_decrypt: a signed REST payload record, verified with ECDSA-SHA256
// against a PEM public key, decrypted with AES-256-CBC and parsed as JSON.
//
// The body reads as the Python function it stands for:
//
//     def rest_decrypt(pubkeyf, rest_data):                        # 192
//         with open(pubkeyf, "rb") as f:                           # 193
//             try:
//                 pubkey = load_pem_public_key(f.read(), backend=_backend)
//                 signature = base64.urlsafe_b64decode(rest_data["signature"])
//                 pubkey.verify(signature, bytes(rest_data["data"], "ascii"),
//                               ec.ECDSA(hashes.SHA256()))
//                 data = base64.urlsafe_b64decode(rest_data["data"])
//                 key = pubkey.public_bytes(Encoding.X962,
//                                           PublicFormat.UncompressedPoint)[:32]
//                 cipher = Cipher(algorithms.AES(key), modes.CBC(data[:16]),
//                                 backend=_backend)
//                 decryptor = cipher.decryptor()
//                 data = decryptor.update(data[16:]) + decryptor.finalize()
//                 return json.loads(data)                          # 203
//             except cryptography.exceptions.InvalidSignature:     # 204
//                 return None
//
// Inside each statement the values are fetched in the order the
// interpreter evaluates them: the callable (module-level name, then its
// attribute) before its arguments, arguments left to right.  `open` is the
// builtin stored at load and `bytes` the builtin type; every other
// module-level name is looked up at its use.  The `with` statement is
// spelled out as the interpreter runs it, `__exit__` included.
//
// Where the builtin's file object can be done without, the key file is
// opened, read and closed natively (services/key_file.*).
#include <cassert>
#include <utility>

#include "compat.h"
#include "facility/facility.h"
#include "facility/genuine.h"
#include "frame/calls.h"
#include "frame/errors.h"
#include "frame/lookup.h"
#include "guard/guard.h"
#include "kernels/openssl.h"
#include "services/bodies.h"
#include "services/guards.h"
#include "services/key_file.h"

namespace quillon::services {

namespace {

constexpr const char *qualname = "quillon.rest_decrypt";
constexpr int line_with = 193;       // with open(pubkeyf, "rb") as f:
constexpr int line_load = 195;       // pubkey = load_pem_public_key(f.read(), backend=_backend)
constexpr int line_signature = 196;  // signature = base64.urlsafe_b64decode(rest_data["signature"])
constexpr int line_verify = 197;     // pubkey.verify(signature, bytes(rest_data["data"], "ascii"), ...)
constexpr int line_data = 198;       // data = base64.urlsafe_b64decode(rest_data["data"])
constexpr int line_key = 199;        // key = pubkey.public_bytes(Encoding.X962, ...)[:32]
constexpr int line_cipher = 200;     // cipher = Cipher(algorithms.AES(key), modes.CBC(data[:16]), ...)
constexpr int line_decryptor = 201;  // decryptor = cipher.decryptor()
constexpr int line_decrypt = 202;    // data = decryptor.update(data[16:]) + decryptor.finalize()
constexpr int line_parse = 203;      // return json.loads(data)
constexpr int line_except = 204;     // except cryptography.exceptions.InvalidSignature:

// One lookup site per read of a module-level name, in body order.
frame::lookup::Global load_pem_public_key{&state.str_load_pem_public_key};
frame::lookup::Global backend_for_load{&state.str__backend};
frame::lookup::Global base64_for_signature{&state.str_base64};
frame::lookup::Global ec{&state.str_ec};
frame::lookup::Global hashes{&state.str_hashes};
frame::lookup::Global base64_for_data{&state.str_base64};
frame::lookup::Global encoding{&state.str_Encoding};
frame::lookup::Global public_format{&state.str_PublicFormat};
// The names that building the cipher reads (lines 200 to 202), each with
// what the native decryption relies on it to be:
// Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend).
guard::Site cipher_type{payload_guard, &state.str_Cipher, facility::genuine::cipher_class};
guard::Site algorithms{payload_guard, &state.str_algorithms, facility::genuine::aes_class};
guard::Site modes{payload_guard, &state.str_modes, facility::genuine::cbc_class};
guard::Site backend_for_cipher{payload_guard, &state.str__backend, facility::genuine::default_backend};
frame::lookup::Global json{&state.str_json};
frame::lookup::Global cryptography{&state.str_cryptography};

// The interpreter's message for an `except` clause that names something
// other than an exception class.
constexpr const char *cannot_catch = "catching classes that do not inherit from BaseException is not allowed";

// ------------------------------------------------------ the with statement

// type(obj).<name>, bound to `obj` through the descriptor protocol: the
// interpreter's lookup of a protocol method, which skips the instance.
// New reference, or null with `AttributeError` (the name) set.
Ref special_method(PyObject *obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj);
    Ref found = Ref::steal(compat::type_lookup(type, name));
    if (!found) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_AttributeError, name);
        }
        return found;
    }
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (bind == nullptr) {
        return found;
    }
    return Ref::steal(bind(found.get(), obj, reinterpret_cast<PyObject *>(type)));
}

// What `except cryptography.exceptions.InvalidSignature:` names, checked as
// the interpreter checks it: an exception class or a tuple of them.  New
// reference, or null when the clause itself fails, with its exception set
// (the one being handled as its context) and the clause's entry added.
Ref signature_failure_clause() {
    Ref exceptions = frame::attr(cryptography, state.str_exceptions);
    if (!exceptions) {
        return frame::fail(qualname, line_except);
    }
    Ref clause = frame::attr(exceptions.get(), state.str_InvalidSignature);
    if (!clause) {
        return frame::fail(qualname, line_except);
    }
    if (PyTuple_Check(clause.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(clause.get()); ++i) {
            if (!PyExceptionClass_Check(PyTuple_GET_ITEM(clause.get(), i))) {
                PyErr_SetString(PyExc_TypeError, cannot_catch);
                return frame::fail(qualname, line_except);
            }
        }
    } else if (!PyExceptionClass_Check(clause.get())) {
        PyErr_SetString(PyExc_TypeError, cannot_catch);
        return frame::fail(qualname, line_except);
    }
    return clause;
}

// The clause for the exception being handled: 1 when it matches (the class
// or a subclass), 0 when not, -1 when the clause failed (as above).
int is_signature_failure(PyObject *raised_type) {
    Ref clause = signature_failure_clause();
    return clause ? PyErr_GivenExceptionMatches(raised_type, clause.get()) : -1;
}

// ---------------------------------------------------- leaving the block

// Leaves the block normally: exit(None, None, None), whose result is
// dropped, then `result` (new reference, stolen) is returned.
PyObject *leave(KeyFile &file, Ref result) {
    if (file.exit == nullptr) {
        if (close_key_file(file) < 0) {
            return frame::fail(qualname, line_with);
        }
        return result.release();
    }
    if (!Ref::steal(PyObject_Call(file.exit, state.none3, nullptr))) {
        return frame::fail(qualname, line_with);
    }
    return result.release();
}

// Leaves the block with `raised`: exit(type, value, traceback) while it is
// being handled.  A true result drops it and the call returns None;
// otherwise it goes on to the caller (or what `__exit__` raised instead,
// with `raised` as its context).
PyObject *leave_raising(KeyFile &file, frame::PendingError raised) {
    int suppress;
    {
        frame::HandledErrorScope handling(raised);
        if (file.exit == nullptr) {
            suppress = close_key_file(file);
        } else {
            PyObject *args[] = {raised.type(), raised.value(), raised.traceback()};
            Ref result = frame::call(file.exit, args, 3);
            suppress = result ? PyObject_IsTrue(result.get()) : -1;
        }
    }
    if (suppress < 0) {
        // What `__exit__` raised goes on, with `raised` as its context.
        raised.discard();
        return frame::fail(qualname, line_with);
    }
    if (suppress > 0) {
        raised.discard();
        Py_RETURN_NONE;
    }
    raised.restore();
    return frame::fail(qualname, line_with);
}

// ------------------------------------------------------------ the steps

// The names that the block binds; they live until the call returns, as a
// function's locals do.
struct RestDecryptLocals {
    Ref pubkey;
    Ref signature;
    Ref data;
    Ref key;
    Ref cipher;
    Ref decryptor;
};

// load_pem_public_key(f.read(), backend=_backend)
Ref load_key(const KeyFile &file) {
    Ref loader = load_pem_public_key.get();
    if (!loader) {
        return loader;
    }
    Ref pem = file.f != nullptr ? frame::call_method(file.f, state.str_read) : read_key_file(file);
    if (!pem) {
        return pem;
    }
    Ref backend = backend_for_load.get();
    if (!backend) {
        return backend;
    }
    return facility::call_with_backend(loader.get(), backend.get(), pem.get());
}

// base64.urlsafe_b64decode(rest_data[field]), with `base64` read at `site`.
Ref decode_field(frame::lookup::Global &site, PyObject *rest_data, PyObject *field) {
    Ref decode = frame::attr(site, state.str_urlsafe_b64decode);
    if (!decode) {
        return decode;
    }
    Ref text = Ref::steal(PyObject_GetItem(rest_data, field));
    if (!text) {
        return text;
    }
    return frame::call(decode.get(), text.get());
}

// pubkey.verify(signature, bytes(rest_data["data"], "ascii"), ec.ECDSA(hashes.SHA256()))
// Returns 0, or -1 with an exception set (InvalidSignature among them).
int verify(const RestDecryptLocals &locals, PyObject *rest_data) {
    Ref verify_method = frame::attr(locals.pubkey.get(), state.str_verify);
    if (!verify_method) {
        return -1;
    }
    Ref text = Ref::steal(PyObject_GetItem(rest_data, state.str_data));
    if (!text) {
        return -1;
    }
    PyObject *bytes_type = reinterpret_cast<PyObject *>(&PyBytes_Type);
    Ref message = frame::call(bytes_type, text.get(), state.str_ascii);
    if (!message) {
        return -1;
    }
    Ref ecdsa_type = frame::attr(ec, state.str_ECDSA);
    if (!ecdsa_type) {
        return -1;
    }
    Ref hashes_module = hashes.get();
    if (!hashes_module) {
        return -1;
    }
    Ref hash = frame::call_method(hashes_module.get(), state.str_SHA256);
    if (!hash) {
        return -1;
    }
    Ref ecdsa = frame::call(ecdsa_type.get(), hash.get());
    if (!ecdsa) {
        return -1;
    }
    return frame::call(verify_method.get(), locals.signature.get(), message.get(), ecdsa.get()) ? 0 : -1;
}

// pubkey.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)[:32]
Ref cut_key(PyObject *pubkey) {
    Ref public_bytes = frame::attr(pubkey, state.str_public_bytes);
    if (!public_bytes) {
        return public_bytes;
    }
    Ref x962 = frame::attr(encoding, state.str_X962);
    if (!x962) {
        return x962;
    }
    Ref uncompressed = frame::attr(public_format, state.str_UncompressedPoint);
    if (!uncompressed) {
        return uncompressed;
    }
    Ref point = frame::call(public_bytes.get(), x962.get(), uncompressed.get());
    if (!point) {
        return point;
    }
    return Ref::steal(PyObject_GetItem(point.get(), state.slice_to_32));
}

// Cipher(algorithms.AES(key), modes.CBC(data[:16]), backend=_backend)
Ref make_cipher(const RestDecryptLocals &locals) {
    Ref cipher_class = cipher_type.get();
    if (!cipher_class) {
        return cipher_class;
    }
    Ref aes_type = frame::attr(algorithms, state.str_AES);
    if (!aes_type) {
        return aes_type;
    }
    Ref aes = frame::call(aes_type.get(), locals.key.get());
    if (!aes) {
        return aes;
    }
    Ref cbc_type = frame::attr(modes, state.str_CBC);
    if (!cbc_type) {
        return cbc_type;
    }
    Ref iv = Ref::steal(PyObject_GetItem(locals.data.get(), state.slice_to_16));
    if (!iv) {
        return iv;
    }
    Ref cbc = frame::call(cbc_type.get(), iv.get());
    if (!cbc) {
        return cbc;
    }
    Ref backend = backend_for_cipher.get();
    if (!backend) {
        return backend;
    }
    return facility::call_with_backend(cipher_class.get(), backend.get(), aes.get(), cbc.get());
}

// Lines 200 to 202 natively, while the cipher's objects are the genuine
// ones: AES-CBC of data[16:] under `key`, with data[:16] as the
// initialisation vector.  Only where the package certainly accepts them:
// an exact `bytes` key of an AES key size, and an exact `bytes` data block
// of one block and whole blocks after it; anything else is left to the
// package, which raises.  The plaintext, or empty with no exception set.
Ref native_plaintext(const RestDecryptLocals &locals) {
    PyObject *key = locals.key.get();
    PyObject *data = locals.data.get();
    if (!PyBytes_CheckExact(key) || !PyBytes_CheckExact(data)) {
        return Ref();
    }
    Py_ssize_t key_size = PyBytes_GET_SIZE(key);
    Py_ssize_t size = PyBytes_GET_SIZE(data);
    constexpr auto block = static_cast<Py_ssize_t>(kernels::openssl::aes_block);
    if ((key_size != 16 && key_size != 24 && key_size != 32) || size < block || size % block != 0 ||
        !payload_guard.holds()) {
        return Ref();
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data));
    return kernels::openssl::aes_cbc_bytes(false, reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(key)),
                                          static_cast<std::size_t>(key_size), bytes, bytes + block,
                                          static_cast<std::size_t>(size - block));
}

// decryptor.update(data[16:]) + decryptor.finalize()
Ref decrypt(const RestDecryptLocals &locals) {
    Ref update = frame::attr(locals.decryptor.get(), state.str_update);
    if (!update) {
        return update;
    }
    Ref ciphertext = Ref::steal(PyObject_GetItem(locals.data.get(), state.slice_from_16));
    if (!ciphertext) {
        return ciphertext;
    }
    Ref head = frame::call(update.get(), ciphertext.get());
    if (!head) {
        return head;
    }
    Ref tail = frame::call_method(locals.decryptor.get(), state.str_finalize);
    if (!tail) {
        return tail;
    }
    return Ref::steal(PyNumber_Add(head.get(), tail.get()));
}

// json.loads(data)
Ref parse(PyObject *plaintext) {
    Ref loads = frame::attr(json, state.str_loads);
    if (!loads) {
        return loads;
    }
    return frame::call(loads.get(), plaintext);
}

// The guarded block, lines 195 to 203: the parsed value (new reference),
// or null with the failing statement's entry added.
Ref decode(const KeyFile &file, PyObject *rest_data, RestDecryptLocals &locals) {
    if (!(locals.pubkey = load_key(file))) {
        return frame::fail(qualname, line_load);
    }
    if (!(locals.signature = decode_field(base64_for_signature, rest_data, state.str_signature))) {
        return frame::fail(qualname, line_signature);
    }
    if (verify(locals, rest_data) < 0) {
        return frame::fail(qualname, line_verify);
    }
    if (!(locals.data = decode_field(base64_for_data, rest_data, state.str_data))) {
        return frame::fail(qualname, line_data);
    }
    if (!(locals.key = cut_key(locals.pubkey.get()))) {
        return frame::fail(qualname, line_key);
    }
    Ref plaintext = native_plaintext(locals);
    if (!plaintext) {
        assert(!PyErr_Occurred());
        if (!(locals.cipher = make_cipher(locals))) {
            return frame::fail(qualname, line_cipher);
        }
        if (!(locals.decryptor = frame::call_method(locals.cipher.get(), state.str_decryptor))) {
            return frame::fail(qualname, line_decryptor);
        }
        if (!(plaintext = decrypt(locals))) {
            return frame::fail(qualname, line_decrypt);
        }
    }
    locals.data = std::move(plaintext);
    Ref value = parse(locals.data.get());
    if (!value) {
        return frame::fail(qualname, line_parse);
    }
    return value;
}

}  // namespace

PyObject *rest_decrypt(PyObject *pubkeyf, PyObject *rest_data) noexcept {
    // with open(pubkeyf, "rb") as f: natively where that is exactly what
    // the builtin would do.
    KeyFile file;
    int native = open_natively(pubkeyf, file);
    if (native < 0) {
        return frame::fail(qualname, line_with);
    }
    // Otherwise through `open`: `__exit__` is held before `__enter__` is
    // looked up and called.
    Ref manager;
    Ref exit;
    Ref enter;
    Ref f;
    if (native == 0) {
        manager = frame::call(state.open, pubkeyf, state.str_rb);
        if (!manager) {
            return frame::fail(qualname, line_with);
        }
        exit = special_method(manager.get(), state.str___exit__);
        if (!exit) {
            return frame::fail(qualname, line_with);
        }
        enter = special_method(manager.get(), state.str___enter__);
        if (!enter) {
            return frame::fail(qualname, line_with);
        }
        f = frame::call(enter.get());
        if (!f) {
            return frame::fail(qualname, line_with);
        }
        file.f = f.get();
        file.exit = exit.get();
    }

    RestDecryptLocals locals;
    Ref value = decode(file, rest_data, locals);
    if (value) {
        return leave(file, std::move(value));
    }

    // except cryptography.exceptions.InvalidSignature: the clause is
    // evaluated while the exception is being handled.
    frame::PendingError raised = frame::PendingError::take_normalized();
    int caught;
    {
        frame::HandledErrorScope handling(raised);
        caught = is_signature_failure(raised.type());
    }
    if (caught > 0) {
        // return None: the exception is discarded before the block is left.
        raised.discard();
        return leave(file, Ref::borrow(Py_None));
    }
    if (caught < 0) {
        // The clause failed: its exception, chained to the first, leaves
        // the block instead.
        raised.discard();  // the clause's own exception has it as its context
        return leave_raising(file, frame::PendingError::take_normalized());
    }
    return leave_raising(file, std::move(raised));
}

}  // namespace quillon::services
