// The outside objects that the native paths stand in for: what each must
// be, and what it consults in turn.
#include "facility/genuine.h"

#include <cmath>

#include "frame/state.h"

namespace quillon::facility::genuine {

namespace {

using frame::guard::ClassSpec;
using frame::guard::FunctionSpec;
using frame::guard::Guard;

// The package's classes, wherever in the package they are defined (some
// are written in Rust, under its bindings): each named as it is, with the
// attributes that its users read.
constexpr ClassSpec hash_spec{"cryptography.", "Hash", {}, {"update", "finalize"}};
constexpr ClassSpec sha256_spec{
    "cryptography.", "SHA256", {{"name", "sha256"}}, {"name", "digest_size", "block_size"}};
constexpr ClassSpec cipher_spec{"cryptography.", "Cipher", {}, {"encryptor", "decryptor"}};
constexpr ClassSpec aes_spec{"cryptography.", "AES", {{"name", "AES"}}, {"name", "block_size", "key_sizes", "key_size"}};
constexpr ClassSpec cbc_spec{
    "cryptography.", "CBC", {{"name", "CBC"}}, {"name", "initialization_vector", "validate_for_algorithm"}};

// The package wraps some of its modules in a module subclass that warns on
// deprecated names: its `__getattr__` reads a name missing from the proxy's
// own dictionary in the wrapped module (`_module`).
constexpr ClassSpec proxy_spec{"cryptography.utils", "_ModuleWithDeprecations", {}, {"__getattr__", "__getattribute__"}};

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

// `module.<attribute>` as an attribute read gives it, for a module bound
// in the namespace: the exact module's own binding, or through the
// package's proxy.  Pins what the read consults; the value (borrowed), or
// null.
PyObject *module_attribute(Guard &g, PyObject *module, const char *attribute) {
    if (module == nullptr || !PyModule_Check(module)) {
        g.fail();
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module);
    if (PyModule_CheckExact(module)) {
        return g.bound(dict, attribute);
    }
    // The proxy: a genuine proxy class without the attribute of its own,
    // and the wrapped module's binding.  Newer releases of the package keep
    // what `__getattr__` read in the proxy's own dictionary; so that the
    // proof does not depend on whether some call read the name before, the
    // proxy's own code is asked once for it here, and the binding it leaves
    // (or not) is pinned with the wrapped one, which it must equal.
    auto *proxy = reinterpret_cast<PyObject *>(Py_TYPE(module));
    if (!g.prove_class(proxy, proxy_spec) || g.rely(Py_TYPE(module), attribute) != nullptr) {
        g.fail();
        return nullptr;
    }
    Ref read = Ref::steal(PyObject_GetAttrString(module, attribute));
    PyErr_Clear();
    PyObject *own = g.pin(dict, attribute);
    PyObject *wrapped = g.bound(dict, "_module");
    if (wrapped == nullptr || !PyModule_CheckExact(wrapped)) {
        g.fail();
        return nullptr;
    }
    PyObject *value = g.bound(PyModule_GetDict(wrapped), attribute);
    if (own != nullptr && own != value) {
        g.fail();
        return nullptr;
    }
    return value;
}

// A function's global `name`, as pinned when the function was proved.
PyObject *global_of(Guard &g, PyObject *function, const char *name) {
    return g.bound(PyFunction_GET_GLOBALS(function), name);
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

bool hash_class(Guard &g, PyObject *hashes) noexcept {
    return g.prove_class(module_attribute(g, hashes, "Hash"), hash_spec);
}

bool sha256_class(Guard &g, PyObject *hashes) noexcept {
    return g.prove_class(module_attribute(g, hashes, "SHA256"), sha256_spec);
}

bool cipher_class(Guard &g, PyObject *cipher) noexcept { return g.prove_class(cipher, cipher_spec); }

bool aes_class(Guard &g, PyObject *algorithms) noexcept {
    return g.prove_class(module_attribute(g, algorithms, "AES"), aes_spec);
}

bool cbc_class(Guard &g, PyObject *modes) noexcept {
    return g.prove_class(module_attribute(g, modes, "CBC"), cbc_spec);
}

bool default_backend(Guard &g, PyObject *backend) noexcept {
    PyObject *module = g.module("cryptography.hazmat.backends.openssl.backend");
    return module != nullptr && g.is(backend, g.bound(PyModule_GetDict(module), "backend"));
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
