// Preparation of the native paths at the end of loading: the bindings that
// each native path relies on, recorded as the load left them.
#include "native/paths.h"

#include <initializer_list>

#include "native/openssl.h"
#include "state.h"

namespace quillon::native {

guard::Guard digest_guard;
guard::Guard token_guard;
guard::Guard decrypt_guard;
guard::Guard record_guard;
guard::Guard duration_guard;

#ifdef QUILLON_NATIVE

namespace {

// Borrowed value of `name` in `dict`, or null with an exception set.
PyObject *bound(PyObject *dict, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "quillon: %R is not bound", name);
    }
    return value;
}

// The dictionary of a module bound under `name` in `dict` (borrowed), or
// null with an exception set.
PyObject *module_dict(PyObject *dict, PyObject *name) {
    PyObject *module = bound(dict, name);
    if (module == nullptr) {
        return nullptr;
    }
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_SystemError, "quillon: %R is not a module", name);
        return nullptr;
    }
    return PyModule_GetDict(module);
}

// Adds `dict` to the guard and pins each of `names` in it; then each of
// `types` (names of classes bound in `dict`) as a class.  Returns the index
// of the dictionary, or -1 with an exception set.
int pin_all(guard::Guard &g, PyObject *dict, std::initializer_list<PyObject *> names,
            std::initializer_list<PyObject *> types = {}) {
    int index = g.add_dict(dict);
    if (index < 0) {
        return -1;
    }
    for (PyObject *name : names) {
        if (g.pin(index, name) < 0) {
            return -1;
        }
    }
    for (PyObject *name : types) {
        PyObject *type = bound(dict, name);
        if (type == nullptr || g.add_type(type) < 0) {
            return -1;
        }
    }
    return index;
}

// What `json.dumps(value, ensure_ascii=False)` consults: `dumps` and
// `JSONEncoder` in `json`, the encoder's module globals, and the class.
int pin_json(guard::Guard &g) {
    PyObject *json = module_dict(state.ns, state.str_json);
    if (json == nullptr || pin_all(g, json, {state.str_dumps, state.str_JSONEncoder}, {state.str_JSONEncoder}) < 0) {
        return -1;
    }
    PyObject *encoder = module_dict(json, state.str_encoder);
    if (encoder == nullptr) {
        return -1;
    }
    return pin_all(g, encoder, {state.str_JSONEncoder, state.str_c_make_encoder, state.str_encode_basestring,
                                state.str_INFINITY});
}

// Pins the attribute `name` of the module bound under `module_name` in the
// namespace, and the class it holds.  A module keeps its attributes in its
// dictionary.  The package's modules that warn on deprecated names are
// proxies, module subclasses (their class is pinned too) whose
// `__getattr__` reads a name missing from their own dictionary in the
// wrapped module (`_module`); then the absence, the wrapped module and the
// real binding are pinned.  Returns 0, or -1 with an exception set.
int pin_module_class(guard::Guard &g, PyObject *module_name, PyObject *name) {
    PyObject *module = bound(state.ns, module_name);
    if (module == nullptr) {
        return -1;
    }
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_SystemError, "quillon: %R is not a module", module_name);
        return -1;
    }
    PyObject *dict = PyModule_GetDict(module);
    if (!PyModule_CheckExact(module) && g.add_type(reinterpret_cast<PyObject *>(Py_TYPE(module))) < 0) {
        return -1;
    }
    PyObject *own = PyDict_GetItemWithError(dict, name);
    if (own != nullptr || PyErr_Occurred()) {
        return own ? pin_all(g, dict, {name}, {name}) : -1;
    }
    PyObject *wrapped = bound(dict, state.str__module);
    if (wrapped == nullptr || !PyModule_CheckExact(wrapped)) {
        PyErr_Format(PyExc_SystemError, "quillon: %R is an unknown kind of module", module_name);
        return -1;
    }
    int proxy = g.add_dict(dict);
    if (proxy < 0 || g.pin_absent(proxy, name) < 0 || g.pin(proxy, state.str__module) < 0) {
        return -1;
    }
    return pin_all(g, PyModule_GetDict(wrapped), {name}, {name});
}

// What building `Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)`
// consults, besides the namespace.
int pin_cipher(guard::Guard &g) {
    if (pin_module_class(g, state.str_algorithms, state.str_AES) < 0 ||
        pin_module_class(g, state.str_modes, state.str_CBC) < 0) {
        return -1;
    }
    return 0;
}

int build_digest() {
    guard::Guard &g = digest_guard;
    PyObject *hashes = module_dict(state.ns, state.str_hashes);
    if (hashes == nullptr || pin_all(g, state.ns, {state.str_hashes, state.str__backend}) < 0 ||
        pin_all(g, hashes, {state.str_Hash, state.str_SHA256}, {state.str_Hash, state.str_SHA256}) < 0) {
        return -1;
    }
    g.seal();
    return 0;
}

int build_token() {
    guard::Guard &g = token_guard;
    if (pin_all(g, state.ns, {state.str_Cipher, state.str_algorithms, state.str_modes, state.str__backend,
                              state.str_json}, {state.str_Cipher}) < 0 ||
        pin_cipher(g) < 0 || pin_json(g) < 0) {
        return -1;
    }
    g.seal();
    return 0;
}

int build_decrypt() {
    guard::Guard &g = decrypt_guard;
    if (pin_all(g, state.ns, {state.str_Cipher, state.str_algorithms, state.str_modes, state.str__backend},
                {state.str_Cipher}) < 0 ||
        pin_cipher(g) < 0) {
        return -1;
    }
    g.seal();
    return 0;
}

int build_record() {
    guard::Guard &g = record_guard;
    PyObject *base64 = module_dict(state.ns, state.str_base64);
    PyObject *binascii = base64 ? module_dict(base64, state.str_binascii) : nullptr;
    if (binascii == nullptr || pin_all(g, state.ns, {state.str_base64, state.str_json}) < 0 ||
        pin_all(g, base64, {state.str_b64encode, state.str_binascii}) < 0 ||
        pin_all(g, binascii, {state.str_b2a_base64}) < 0 || pin_json(g) < 0) {
        return -1;
    }
    g.seal();
    return 0;
}

int build_duration() {
    if (pin_all(duration_guard, state.ns, {state.str_intervals}) < 0) {
        return -1;
    }
    duration_guard.seal();
    return 0;
}

}  // namespace

void prepare() noexcept {
    openssl::load();
    int (*const builders[])() = {build_record, build_duration};
    for (auto build : builders) {
        if (build() < 0) {
            PyErr_Clear();
        }
    }
    if (openssl::available()) {
        int (*const crypto_builders[])() = {build_digest, build_token, build_decrypt};
        for (auto build : crypto_builders) {
            if (build() < 0) {
                PyErr_Clear();
            }
        }
    }
}

#else  // native paths off in this build

void prepare() noexcept {}

#endif

}  // namespace quillon::native
