// The outside objects that the native paths stand in for: what each must
// be, and what it consults in turn.
#include "facility/genuine.h"

#include <cmath>
#include <cstddef>

#include "frame/state.h"

namespace quillon::facility::genuine {

namespace {

using guard::ClassSpec;
using guard::FunctionSpec;
using guard::Guard;

// The package's classes, wherever in the package they are defined (some
// are written in Rust, under its bindings): each named as it is, with the
// attributes that the route reads on it and its instances, in Python or in
// the package's compiled code.
constexpr ClassSpec hash_spec{"cryptography.", "Hash", {}, {"update", "finalize"}};
constexpr ClassSpec sha256_spec{
    "cryptography.", "SHA256", {{"name", "sha256"}}, {"name", "digest_size", "block_size"}};
constexpr ClassSpec cipher_spec{"cryptography.", "Cipher", {}, {"encryptor", "decryptor", "algorithm", "mode"}};
constexpr ClassSpec aes_spec{
    "cryptography.", "AES", {{"name", "AES"}}, {"name", "block_size", "key_sizes", "key_size", "key"}};
constexpr ClassSpec cbc_spec{"cryptography.",
                             "CBC",
                             {{"name", "CBC"}},
                             {"name", "initialization_vector", "_initialization_vector", "validate_for_algorithm"}};
// What `encryptor()` and `decryptor()` hand back from the package's
// compiled code, and the body calls `update` and `finalize` on.
constexpr ClassSpec context_spec{"cryptography.", "CipherContext", {}, {"update", "finalize"}};
constexpr const char *context_module = "cryptography.hazmat.bindings._rust.openssl.ciphers";

// The abstract classes that the package's compiled code tests its
// arguments against, as the modules bound in the namespace offer them (one
// that a release does not have is left out): the hash algorithm against
// the hash and extendable-output interfaces, the cipher and mode against
// the interfaces and the other ciphers and modes it tells apart.
constexpr const char *hash_abstract[] = {"HashAlgorithm", "ExtendableOutputFunction"};
constexpr const char *algorithm_abstract[] = {"CipherAlgorithm", "BlockCipherAlgorithm", "ChaCha20"};
constexpr const char *mode_abstract[] = {"Mode",          "ModeWithInitializationVector", "ModeWithAuthenticationTag",
                                         "ModeWithNonce", "ModeWithTweak",                "XTS"};

// The package wraps some of its modules in a module subclass that warns on
// deprecated names: its `__getattr__` reads a name missing from the proxy's
// own dictionary in the wrapped module (`_module`), and keeps what it read
// in the proxy's dictionary unless it is deprecated.
constexpr ClassSpec proxy_spec{"cryptography.utils",
                               "_ModuleWithDeprecations",
                               {},
                               {"__getattr__", "__getattribute__", "__setattr__", "__delattr__"}};

// `json.dumps` with every keyword at its default but `ensure_ascii`, which
// makes a `JSONEncoder` and calls its `encode`; the encoder writes through
// the C encoder of `_json` and its string writer.
constexpr FunctionSpec dumps_spec{"json",
                                  "dumps",
                                  {},
                                  {{"skipkeys", "False"},
                                   {"ensure_ascii", "True"},
                                   {"check_circular", "True"},
                                   {"allow_nan", "True"},
                                   {"cls", "None"},
                                   {"indent", "None"},
                                   {"separators", "None"},
                                   {"default", "None"},
                                   {"sort_keys", "False"}},
                                  false};
constexpr ClassSpec encoder_spec{
    "json.encoder", "JSONEncoder", {}, {"encode", "iterencode", "default", "item_separator", "key_separator"}};

// `base64.b64encode(s, altchars=None)`; from 3.15 also `padded=True` and
// `wrapcol=0`.  It writes through `binascii.b2a_base64`.
constexpr FunctionSpec b64encode_spec{"base64", "b64encode", {"None"}, {{"padded", "True"}, {"wrapcol", "0"}}, true};

// `module.<attribute>`, which must be bound: the value (borrowed), or null
// (the guard failed).
PyObject *module_attribute(Guard &g, PyObject *module, const char *attribute) {
    PyObject *value = g.module_attribute(module, attribute);
    if (value == nullptr) {
        g.fail();
    }
    return value;
}

// A function's global `name`, as pinned when the function was proved.
PyObject *global_of(Guard &g, PyObject *function, const char *name) {
    return g.bound(PyFunction_GET_GLOBALS(function), name);
}

// The abstract classes among `names` that `module` offers.
template <std::size_t N>
bool abstract_classes(Guard &g, PyObject *module, const char *const (&names)[N]) {
    for (const char *name : names) {
        PyObject *cls = g.module_attribute(module, name);
        if (g.failed() || (cls != nullptr && !g.prove_abstract(cls))) {
            return g.fail();
        }
    }
    return true;
}

// Whether `value` is a deprecated name's stand-in of the package, which its
// proxy unwraps with a warning.
bool deprecated_value(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return false;
    }
    PyObject *qualname = reinterpret_cast<PyHeapTypeObject *>(type)->ht_qualname;
    return qualname != nullptr && PyUnicode_Check(qualname) &&
           PyUnicode_CompareWithASCIIString(qualname, "_DeprecatedValue") == 0;
}

}  // namespace

PyObject *proxied_module(PyObject *module) noexcept {
    // The proxy class by its names (a proxy that passes for it is proved
    // with everything else before any native path is taken).  Whatever
    // else a host put where a module is looked for is no proxy.
    if (module == nullptr || !PyModule_Check(module) || !PyType_HasFeature(Py_TYPE(module), Py_TPFLAGS_HEAPTYPE)) {
        return nullptr;
    }
    PyTypeObject *type = Py_TYPE(module);
    PyObject *proxy_module = type->tp_dict != nullptr ? PyDict_GetItemWithError(type->tp_dict, state.str___module__)
                                                      : nullptr;
    PyObject *qualname = reinterpret_cast<PyHeapTypeObject *>(type)->ht_qualname;
    PyErr_Clear();
    if (proxy_module == nullptr || !PyUnicode_CheckExact(proxy_module) || qualname == nullptr ||
        PyUnicode_CompareWithASCIIString(proxy_module, proxy_spec.module) != 0 ||
        PyUnicode_CompareWithASCIIString(qualname, proxy_spec.qualname) != 0) {
        return nullptr;
    }
    PyObject *wrapped = PyDict_GetItemString(PyModule_GetDict(module), "_module");
    return wrapped != nullptr && PyModule_CheckExact(wrapped) ? wrapped : nullptr;
}

PyObject *proxy_attribute(Guard &g, PyObject *proxy, PyObject *name) noexcept {
    // A genuine proxy class, which has no attribute of that name of its own
    // (its own special methods aside, which are relied on with it: a name
    // that proved code reads elsewhere may coincide with one), and the
    // wrapped module's binding, which the proxy's own dictionary lacks or
    // keeps.
    PyTypeObject *type = Py_TYPE(proxy);
    if (!g.prove_class(reinterpret_cast<PyObject *>(type), proxy_spec)) {
        return nullptr;
    }
    if (g.rely(type, name) != nullptr) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        bool special = n > 4 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_';
        if (!special) {
            g.fail();
        }
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(proxy);
    PyObject *wrapped = g.bound(dict, "_module");
    if (wrapped == nullptr || !PyModule_CheckExact(wrapped) || !g.keep_type(wrapped)) {
        g.fail();
        return nullptr;
    }
    PyObject *value = g.pin(PyModule_GetDict(wrapped), name);
    if (value == nullptr) {
        // Unbound in the wrapped module: then in the proxy too.
        (void)g.pin(dict, name);
        return nullptr;
    }
    if (deprecated_value(value) || !g.pin_absent_or(dict, name, value)) {
        g.fail();
        return nullptr;
    }
    return value;
}

bool hash_class(Guard &g, PyObject *hashes) noexcept {
    return g.prove_class(module_attribute(g, hashes, "Hash"), hash_spec) && abstract_classes(g, hashes, hash_abstract);
}

bool sha256_class(Guard &g, PyObject *hashes) noexcept {
    return g.prove_class(module_attribute(g, hashes, "SHA256"), sha256_spec) &&
           abstract_classes(g, hashes, hash_abstract);
}

bool cipher_class(Guard &g, PyObject *cipher) noexcept {
    return g.prove_class(cipher, cipher_spec) && g.prove_class_at(context_module, "CipherContext", context_spec);
}

bool aes_class(Guard &g, PyObject *algorithms) noexcept {
    return g.prove_class(module_attribute(g, algorithms, "AES"), aes_spec) &&
           abstract_classes(g, algorithms, algorithm_abstract);
}

bool cbc_class(Guard &g, PyObject *modes) noexcept {
    return g.prove_class(module_attribute(g, modes, "CBC"), cbc_spec) && abstract_classes(g, modes, mode_abstract);
}

bool default_backend(Guard &g, PyObject *backend) noexcept {
    PyObject *module = g.module("cryptography.hazmat.backends.openssl.backend");
    return module != nullptr && g.is(backend, g.bound(PyModule_GetDict(module), "backend")) && g.unused(backend);
}

bool json_dumps(Guard &g, PyObject *json) noexcept {
    PyObject *dumps = module_attribute(g, json, "dumps");
    if (!g.prove_function(dumps, dumps_spec) || !g.prove_class(global_of(g, dumps, "JSONEncoder"), encoder_spec)) {
        return false;
    }
    // What the encoder's methods read from their module: the C encoder and
    // string writer, and the text of infinity.
    PyObject *encode = g.rely(reinterpret_cast<PyTypeObject *>(global_of(g, dumps, "JSONEncoder")), "encode");
    if (encode == nullptr || !PyFunction_Check(encode)) {
        return g.fail();
    }
    PyObject *infinity = global_of(g, encode, "INFINITY");
    if (!g.prove_c_type(global_of(g, encode, "c_make_encoder"), "_json", "make_encoder", "_json.Encoder") ||
        !g.prove_c_function(global_of(g, encode, "encode_basestring"), "_json", "encode_basestring") ||
        infinity == nullptr || !PyFloat_CheckExact(infinity) || !std::isinf(PyFloat_AS_DOUBLE(infinity)) ||
        PyFloat_AS_DOUBLE(infinity) < 0) {
        return g.fail();
    }
    return true;
}

bool base64_b64encode(Guard &g, PyObject *base64) noexcept {
    PyObject *b64encode = module_attribute(g, base64, "b64encode");
    if (!g.prove_function(b64encode, b64encode_spec)) {
        return false;
    }
    PyObject *binascii = global_of(g, b64encode, "binascii");
    if (binascii == nullptr || !PyModule_CheckExact(binascii)) {
        return g.fail();
    }
    return g.prove_c_function(g.bound(PyModule_GetDict(binascii), "b2a_base64"), "binascii", "b2a_base64");
}

}  // namespace quillon::facility::genuine
