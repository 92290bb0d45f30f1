// The process-wide state of the module: the one view that every source
// shares.  Loading fills it once; nothing in it is released before the
// process ends (apart from the module object of a failed load), so the
// fields are plain pointers and no static destructor ever touches the
// interpreter.
#pragma once

#include <cstdint>

#include "frame/ref.h"

namespace quillon::frame {

// Interned identifiers: attribute names, parameter names, module-level
// names and the keys and unit names that the bodies use.  One line here is
// both the field `str_<field>` and its creation at load.
#define QUILLON_IDENTIFIERS(X)                                                 \
    /* module namespace */                                                     \
    X(__builtins__, "__builtins__")                                            \
    X(__test__, "__test__")                                                    \
    X(json, "json")                                                            \
    X(base64, "base64")                                                        \
    X(default_backend, "default_backend")                                      \
    X(hashes, "hashes")                                                        \
    X(ec, "ec")                                                                \
    X(load_pem_public_key, "load_pem_public_key")                              \
    X(Cipher, "Cipher")                                                        \
    X(algorithms, "algorithms")                                                \
    X(modes, "modes")                                                          \
    X(Encoding, "Encoding")                                                    \
    X(PublicFormat, "PublicFormat")                                            \
    X(cryptography, "cryptography")                                            \
    X(_backend, "_backend")                                                    \
    X(intervals, "intervals")                                                  \
    X(open, "open")                                                            \
    X(display_time, "display_time")                                            \
    X(get_password_hash, "get_password_hash")                                  \
    X(gen_auth_token, "gen_auth_token")                                        \
    X(decrypt_auth_token, "decrypt_auth_token")                                \
    X(encode_signature, "encode_signature")                                    \
    X(rest_decrypt, "rest_decrypt")                                            \
    /* module spec attributes and what create copies them to */                \
    X(name, "name")                                                            \
    X(loader, "loader")                                                        \
    X(origin, "origin")                                                        \
    X(parent, "parent")                                                        \
    X(submodule_search_locations, "submodule_search_locations")                \
    X(__loader__, "__loader__")                                                \
    X(__file__, "__file__")                                                    \
    X(__package__, "__package__")                                              \
    X(__path__, "__path__")                                                    \
    /* parameter names */                                                      \
    X(seconds, "seconds")                                                      \
    X(granularity, "granularity")                                              \
    X(token_data, "token_data")                                                \
    X(key, "key")                                                              \
    X(iv, "iv")                                                                \
    X(data, "data")                                                            \
    X(pubkeyf, "pubkeyf")                                                      \
    X(rest_data, "rest_data")                                                  \
    /* attributes of the outside facilities */                                 \
    X(Hash, "Hash")                                                            \
    X(SHA256, "SHA256")                                                        \
    X(update, "update")                                                        \
    X(finalize, "finalize")                                                    \
    X(hex, "hex")                                                              \
    X(AES, "AES")                                                              \
    X(CBC, "CBC")                                                              \
    X(encryptor, "encryptor")                                                  \
    X(decryptor, "decryptor")                                                  \
    X(backend, "backend")                                                      \
    X(dumps, "dumps")                                                          \
    X(ensure_ascii, "ensure_ascii")                                            \
    X(encode, "encode")                                                        \
    X(loads, "loads")                                                          \
    X(b64encode, "b64encode")                                                  \
    X(urlsafe_b64decode, "urlsafe_b64decode")                                  \
    X(read, "read")                                                            \
    X(verify, "verify")                                                        \
    X(public_bytes, "public_bytes")                                            \
    X(ECDSA, "ECDSA")                                                          \
    X(X962, "X962")                                                            \
    X(UncompressedPoint, "UncompressedPoint")                                  \
    X(exceptions, "exceptions")                                                \
    X(InvalidSignature, "InvalidSignature")                                    \
    X(__enter__, "__enter__")                                                  \
    X(__module__, "__module__")                                                \
    X(__exit__, "__exit__")                                                    \
    X(__init__, "__init__")                                                    \
    /* what the guards prove of classes and modules */                         \
    X(__name__, "__name__")                                                    \
    X(__spec__, "__spec__")                                                    \
    X(__new__, "__new__")                                                      \
    X(__call__, "__call__")                                                    \
    X(__class__, "__class__")                                                  \
    X(__getattribute__, "__getattribute__")                                    \
    X(__getattr__, "__getattr__")                                              \
    X(__setattr__, "__setattr__")                                              \
    X(__delattr__, "__delattr__")                                              \
    X(__instancecheck__, "__instancecheck__")                                  \
    X(__subclasscheck__, "__subclasscheck__")                                  \
    X(__subclasshook__, "__subclasshook__")                                    \
    X(__subclasses__, "__subclasses__")                                        \
    X(__eq__, "__eq__")                                                        \
    X(_abc_impl, "_abc_impl")                                                  \
    X(_module, "_module")                                                      \
    X(encoder, "encoder")                                                      \
    X(JSONEncoder, "JSONEncoder")                                              \
    X(c_make_encoder, "c_make_encoder")                                        \
    X(encode_basestring, "encode_basestring")                                  \
    X(INFINITY, "INFINITY")                                                    \
    X(binascii, "binascii")                                                    \
    X(b2a_base64, "b2a_base64")                                                \
    X(format, "format")                                                        \
    X(rstrip, "rstrip")                                                        \
    /* keys of the signed payload record */                                    \
    X(signature, "signature")                                                  \
    /* unit names of the duration table ("seconds" is above) */                \
    X(weeks, "weeks")                                                          \
    X(days, "days")                                                            \
    X(hours, "hours")                                                          \
    X(minutes, "minutes")

// Other text constants: decoded once, not interned.
#define QUILLON_TEXTS(X)                                                       \
    X(quillon, "quillon")                                                      \
    X(utf_8, "utf-8")                                                          \
    X(utf8, "utf8")                                                            \
    X(ascii, "ascii")                                                          \
    X(rb, "rb")                                                                \
    X(s, "s")                                                                  \
    X(part_format, "{} {}")                                                    \
    X(part_separator, ", ")                                                    \
    X(dot, ".")                                                                \
    X(mod_backends, "cryptography.hazmat.backends")                            \
    X(mod_primitives, "cryptography.hazmat.primitives")                        \
    X(mod_asymmetric, "cryptography.hazmat.primitives.asymmetric")             \
    X(mod_serialization, "cryptography.hazmat.primitives.serialization")       \
    X(mod_ciphers, "cryptography.hazmat.primitives.ciphers")                   \
    X(mod_exceptions, "cryptography.exceptions")

// The record mask of encoded records comes from the build, so that it
// matches whatever decodes them.
#ifndef QUILLON_RECORD_MASK
#error "QUILLON_RECORD_MASK (the record mask, 0 to 255) is set by the build"
#endif
static_assert(QUILLON_RECORD_MASK >= 0 && QUILLON_RECORD_MASK <= 255, "the record mask is one byte");

// Integer constants.
#define QUILLON_INTEGERS(X)                                                    \
    X(1, 1)                                                                    \
    X(2, 2)                                                                    \
    X(60, 60)                                                                  \
    X(3600, 3600)                                                              \
    X(86400, 86400)                                                            \
    X(604800, 604800)                                                          \
    X(record_mask, QUILLON_RECORD_MASK)

struct State {
    // Loading: the interpreter that loaded us first, the one module object
    // and its dictionary (the namespace), and `builtins` as found at load.
    std::int64_t first_interpreter = -1;
    // Set once the interpreter that loaded us has been finalized (a host
    // that embeds the interpreter may call Py_FinalizeEx and then
    // Py_Initialize again).  The new interpreter reuses the first one's
    // identity, but the loaded module and every process-wide object belong
    // to the finalized one, so it is refused as another interpreter is.
    bool first_interpreter_finalized = false;
    // The state marker of the loaded module as create handed it out again.
    // The interpreter takes whatever create returns for a new module: it
    // clears the module's state pointer, and exec of the definition then
    // allocates a fresh marker.  The old one is referenced by nothing after
    // that, so it is freed as soon as the module's pointer has moved away
    // from it.
    void *handed_out_marker = nullptr;
    PyObject *module = nullptr;
    PyObject *ns = nullptr;
    PyObject *builtins = nullptr;

    // The builtin `open` as found at load: the key file is always opened
    // with this object, whatever the host rebinds later.
    PyObject *open = nullptr;
    bool open_is_builtin = false;  // whether it is the interpreter's own builtin

    // Empty parts of the code objects behind traceback entries.
    PyObject *empty_tuple = nullptr;
    PyObject *empty_bytes = nullptr;
    PyObject *empty_str = nullptr;

    // Identifiers (interned) and other texts; set once `constants_made`.
    bool constants_made = false;
#define QUILLON_STR_FIELD(field, text) PyObject *str_##field = nullptr;
    QUILLON_IDENTIFIERS(QUILLON_STR_FIELD)
    QUILLON_TEXTS(QUILLON_STR_FIELD)
#undef QUILLON_STR_FIELD
#define QUILLON_INT_FIELD(field, value) PyObject *int_##field = nullptr;
    QUILLON_INTEGERS(QUILLON_INT_FIELD)
#undef QUILLON_INT_FIELD
    PyObject *bytes_space = nullptr;  // b" ": the fill unit of a token

    // Constant tuples and slices; set once `tuples_made`.
    bool tuples_made = false;
    PyObject *intervals = nullptr;      // the duration table bound at load
    PyObject *kwnames_backend = nullptr;       // ("backend",)
    PyObject *kwnames_ensure_ascii = nullptr;  // ("ensure_ascii",)
    PyObject *none3 = nullptr;          // (None, None, None) for __exit__
    PyObject *slice_to_16 = nullptr;    // [:16]
    PyObject *slice_from_16 = nullptr;  // [16:]
    PyObject *slice_to_32 = nullptr;    // [:32]
};

extern State state;

}  // namespace quillon::frame

namespace quillon {
// The process-wide state, read by every layer.
using frame::State;
using frame::state;
}  // namespace quillon
