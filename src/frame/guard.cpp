// Guards of the native paths: the proofs, and their checks per call.
#include "frame/guard.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "compat.h"
#include "frame/state.h"

namespace quillon::frame::guard {

namespace {

Ref intern(const char *text) { return Ref::steal(PyUnicode_InternFromString(text)); }

// An exact `str` equal to `text`.
bool text_is(PyObject *obj, const char *text) {
    return obj != nullptr && PyUnicode_CheckExact(obj) && PyUnicode_CompareWithASCIIString(obj, text) == 0;
}

// A module name matching `pattern`: equal, or below the package that a
// pattern ending in "." names.
bool module_matches(PyObject *name, const char *pattern) {
    if (name == nullptr || !PyUnicode_CheckExact(name)) {
        return false;
    }
    std::size_t n = std::strlen(pattern);
    if (n == 0 || pattern[n - 1] != '.') {
        return text_is(name, pattern);
    }
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(name, &size);
    if (chars == nullptr) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(size) > n && std::memcmp(chars, pattern, n) == 0;
}

// A class's own module and qualified name, as `__module__` and
// `__qualname__` give them, read without running any code.  False when the
// class has no such names.
bool class_names(PyTypeObject *type, Ref &module, Ref &qualname) {
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject *dict = type->tp_dict;
        PyObject *found = dict != nullptr ? PyDict_GetItemWithError(dict, state.str___module__) : nullptr;
        module = Ref::borrow(found);
        qualname = Ref::borrow(reinterpret_cast<PyHeapTypeObject *>(type)->ht_qualname);
    } else {
        const char *dot = std::strrchr(type->tp_name, '.');
        if (dot == nullptr) {
            module = Ref::steal(PyUnicode_FromString("builtins"));
            qualname = Ref::steal(PyUnicode_FromString(type->tp_name));
        } else {
            module = Ref::steal(PyUnicode_FromStringAndSize(type->tp_name, dot - type->tp_name));
            qualname = Ref::steal(PyUnicode_FromString(dot + 1));
        }
    }
    PyErr_Clear();
    return module && qualname && PyUnicode_CheckExact(module.get()) && PyUnicode_CheckExact(qualname.get());
}

// Whether two module names are texts of the same top-level package.
bool same_package(PyObject *a, PyObject *b) {
    if (a == nullptr || b == nullptr || !PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) {
        return false;
    }
    Py_ssize_t end_a = PyUnicode_FindChar(a, '.', 0, PyUnicode_GET_LENGTH(a), 1);
    Py_ssize_t end_b = PyUnicode_FindChar(b, '.', 0, PyUnicode_GET_LENGTH(b), 1);
    if (end_a == -2 || end_b == -2) {
        PyErr_Clear();
        return false;
    }
    Ref top_a = Ref::steal(PyUnicode_Substring(a, 0, end_a < 0 ? PyUnicode_GET_LENGTH(a) : end_a));
    Ref top_b = Ref::steal(PyUnicode_Substring(b, 0, end_b < 0 ? PyUnicode_GET_LENGTH(b) : end_b));
    bool same = top_a && top_b && PyUnicode_Compare(top_a.get(), top_b.get()) == 0;
    PyErr_Clear();
    return same;
}

// The function that `obj` is or wraps, for what a class dictionary holds: a
// property's getter, a static or class method's function.  Borrowed or a
// new reference in `held`.
PyObject *unwrap(PyObject *obj, Ref &held) {
    if (Py_TYPE(obj) == &PyStaticMethod_Type || Py_TYPE(obj) == &PyClassMethod_Type) {
        held = Ref::steal(PyObject_GetAttrString(obj, "__func__"));
        PyErr_Clear();
        return held.get();
    }
    return obj;
}

// Whether what a dictionary binds (`at`) is `function` itself, or a static
// or class method or a property made of it.
bool holds_function(PyObject *at, PyObject *function) {
    if (at == nullptr) {
        return false;
    }
    Ref held;
    if (at == function || unwrap(at, held) == function) {
        return true;
    }
    if (Py_TYPE(at) != &PyProperty_Type) {
        return false;
    }
    for (const char *accessor : {"fget", "fset", "fdel"}) {
        Ref part = Ref::steal(PyObject_GetAttrString(at, accessor));
        PyErr_Clear();
        if (part.get() == function) {
            return true;
        }
    }
    return false;
}

// A value as the facility writes a default: "None", "True", "False" or a
// decimal integer.
bool default_is(PyObject *value, const char *text) {
    if (std::strcmp(text, "None") == 0) {
        return value == Py_None;
    }
    if (std::strcmp(text, "True") == 0) {
        return value == Py_True;
    }
    if (std::strcmp(text, "False") == 0) {
        return value == Py_False;
    }
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    PyErr_Clear();
    char written[32];
    std::snprintf(written, sizeof written, "%lld", number);
    return overflow == 0 && std::strcmp(written, text) == 0;
}

// Whether code was compiled from the source of the module whose globals
// are `globals`: from its file, or, for a module that the interpreter keeps
// frozen (from 3.11 `abc` among them), under the name "<frozen NAME>".
bool compiled_from(PyObject *filename, PyObject *globals) {
    PyObject *file = PyDict_GetItemWithError(globals, state.str___file__);
    if (file != nullptr && PyUnicode_CheckExact(file) && PyObject_RichCompareBool(file, filename, Py_EQ) == 1) {
        return true;
    }
    PyErr_Clear();
    PyObject *name = PyDict_GetItemWithError(globals, state.str___name__);
    PyObject *spec = PyDict_GetItemWithError(globals, state.str___spec__);
    Ref frozen = name != nullptr && PyUnicode_CheckExact(name) ? Ref::steal(PyUnicode_FromFormat("<frozen %U>", name))
                                                               : Ref();
    if (!frozen || spec == nullptr || !PyUnicode_CheckExact(filename) ||
        PyUnicode_Compare(frozen.get(), filename) != 0) {
        PyErr_Clear();
        return false;
    }
    Ref origin = Ref::steal(PyObject_GetAttr(spec, state.str_origin));
    bool same = origin && text_is(origin.get(), "frozen");
    PyErr_Clear();
    return same;
}

// Whether a function's code is its module's own: compiled from the source
// of the module whose globals it has, under the function's own name (and,
// from 3.11, its qualified name).
bool code_is_its_modules(PyObject *function, PyObject *globals, PyObject *qualname) {
    PyObject *code = PyFunction_GET_CODE(function);
    Ref filename = Ref::steal(PyObject_GetAttrString(code, "co_filename"));
    Ref code_name = Ref::steal(PyObject_GetAttrString(code, "co_name"));
    Ref name = Ref::steal(PyObject_GetAttrString(function, "__name__"));
    if (!filename || !code_name || !name || !compiled_from(filename.get(), globals) ||
        PyObject_RichCompareBool(code_name.get(), name.get(), Py_EQ) != 1) {
        PyErr_Clear();
        return false;
    }
    Ref code_qualname = Ref::steal(PyObject_GetAttrString(code, "co_qualname"));  // 3.11 and later
    PyErr_Clear();
    bool same = !code_qualname || PyObject_RichCompareBool(code_qualname.get(), qualname, Py_EQ) == 1;
    PyErr_Clear();
    return same;
}

// Whether a function's defaults and keyword defaults are those of `spec`:
// each positional default as listed, and each keyword default listed (an
// unlisted keyword default makes it another function).
bool defaults_as_expected(PyObject *function, const FunctionSpec &spec) {
    PyObject *defaults = PyFunction_GET_DEFAULTS(function);
    PyObject *kwdefaults = PyFunction_GET_KW_DEFAULTS(function);
    Py_ssize_t expected = 0;
    while (expected < 4 && spec.defaults[expected] != nullptr) {
        ++expected;
    }
    Py_ssize_t found = defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
    if (found != expected) {
        return false;
    }
    for (Py_ssize_t i = 0; i < found; ++i) {
        if (!default_is(PyTuple_GET_ITEM(defaults, i), spec.defaults[i])) {
            return false;
        }
    }
    if (kwdefaults == nullptr) {
        return spec.no_kwdefaults_allowed;
    }
    if (!PyDict_CheckExact(kwdefaults)) {
        return false;
    }
    Py_ssize_t listed = 0;
    for (const auto &entry : spec.kwdefaults) {
        if (entry[0] == nullptr) {
            break;
        }
        PyObject *value = PyDict_GetItemString(kwdefaults, entry[0]);
        if (value != nullptr) {
            ++listed;
            if (!default_is(value, entry[1])) {
                return false;
            }
        }
    }
    return PyDict_GET_SIZE(kwdefaults) == listed;
}

// Adds to `names` (a set) every name that `code` reads, the code nested in
// it included: globals, builtins and attributes alike.  0, or -1 with an
// exception set.
int add_names_read(PyObject *code, PyObject *names) {
    Ref read = Ref::steal(PyObject_GetAttrString(code, "co_names"));
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!read || !consts || !PyTuple_Check(read.get()) || !PyTuple_Check(consts.get())) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(read.get()); ++i) {
        if (PySet_Add(names, PyTuple_GET_ITEM(read.get(), i)) < 0) {
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *nested = PyTuple_GET_ITEM(consts.get(), i);
        if (PyCode_Check(nested) && add_names_read(nested, names) < 0) {
            return -1;
        }
    }
    return 0;
}

// The names that `code` reads, as a new set; empty on failure (exception set).
Ref names_read(PyObject *code) {
    Ref names = Ref::steal(PySet_New(nullptr));
    if (names && add_names_read(code, names.get()) < 0) {
        return Ref();
    }
    return names;
}

// Whether `code`, or code nested in it, runs an import statement: 1, 0, or
// -1 with an exception set.
int runs_import(PyObject *code) {
    Ref bytecode = Ref::steal(PyObject_GetAttrString(code, "co_code"));
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!bytecode || !consts || !PyBytes_Check(bytecode.get()) || !PyTuple_Check(consts.get())) {
        return -1;
    }
    const auto *op = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytecode.get()));
    for (Py_ssize_t i = 0; i + 1 < PyBytes_GET_SIZE(bytecode.get()); i += 2) {
        if (op[i] == compat::import_name_opcode) {
            return 1;
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *nested = PyTuple_GET_ITEM(consts.get(), i);
        int found = PyCode_Check(nested) ? runs_import(nested) : 0;
        if (found != 0) {
            return found;
        }
    }
    return 0;
}

// The instruction of plain wordcode at `*at` (an index of two-byte units),
// its EXTENDED_ARG prefixes folded into its argument; `*at` moves past it.
// False at the end of the code.
bool next_instruction(const unsigned char *op, Py_ssize_t units, Py_ssize_t *at, int *opcode, unsigned long *arg) {
    unsigned long value = 0;
    while (*at < units) {
        int code = op[2 * *at];
        value = (value << 8) | op[2 * *at + 1];
        ++*at;
        if (code != EXTENDED_ARG) {
            *opcode = code;
            *arg = value;
            return true;
        }
    }
    return false;
}

// Whether the instructions from `at` on take the value just loaded to an
// item of a tuple display that is then at once the container of a
// containment test: loads of one value each, BUILD_TUPLE of them all and
// that value, and the test.
bool into_tested_tuple(const unsigned char *op, Py_ssize_t units, Py_ssize_t at) {
    int opcode = 0;
    unsigned long arg = 0;
    unsigned long loaded = 1;
    while (next_instruction(op, units, &at, &opcode, &arg)) {
        if (opcode == LOAD_GLOBAL || opcode == LOAD_FAST || opcode == LOAD_CONST || opcode == LOAD_DEREF) {
            ++loaded;
            continue;
        }
        return opcode == BUILD_TUPLE && arg >= loaded && next_instruction(op, units, &at, &opcode, &arg) &&
               compat::tests_containment(opcode, static_cast<int>(arg));
    }
    return false;
}

// Counts in `*uses` the loads of the global `name` by `code` and the code
// nested in it, each of which must go into a tested tuple
// (`into_tested_tuple`): 1 when all do, 0 at another use (a store, a
// deletion, a load by name, a load put to any other use), -1 with an
// exception set.
int compared_uses(PyObject *code, PyObject *name, int *uses) {
    Ref bytecode = Ref::steal(PyObject_GetAttrString(code, "co_code"));
    Ref names = Ref::steal(PyObject_GetAttrString(code, "co_names"));
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!bytecode || !names || !consts || !PyBytes_Check(bytecode.get()) || !PyTuple_Check(names.get()) ||
        !PyTuple_Check(consts.get())) {
        return -1;
    }
    const auto *op = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytecode.get()));
    Py_ssize_t units = PyBytes_GET_SIZE(bytecode.get()) / 2;
    Py_ssize_t at = 0;
    int opcode = 0;
    unsigned long arg = 0;
    while (next_instruction(op, units, &at, &opcode, &arg)) {
        if (opcode != LOAD_GLOBAL && opcode != STORE_GLOBAL && opcode != DELETE_GLOBAL && opcode != LOAD_NAME &&
            opcode != STORE_NAME && opcode != DELETE_NAME) {
            continue;
        }
        if (arg >= static_cast<unsigned long>(PyTuple_GET_SIZE(names.get()))) {
            return 0;
        }
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(names.get(), static_cast<Py_ssize_t>(arg)), name, Py_EQ);
        if (same < 0) {
            return -1;
        }
        if (same == 0) {
            continue;
        }
        if (opcode != LOAD_GLOBAL || !into_tested_tuple(op, units, at)) {
            return 0;
        }
        ++*uses;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *nested = PyTuple_GET_ITEM(consts.get(), i);
        int all = PyCode_Check(nested) ? compared_uses(nested, name, uses) : 1;
        if (all != 1) {
            return all;
        }
    }
    return 1;
}

// Whether `code` (and the code nested in it) only compares the global
// `name`, as an item of a tuple display that it tests containment in at
// once (`cls in (Generic, Protocol)`): then the value is compared by
// equality, and put to no other use.  1; 0 when it is used otherwise, not
// used, or where `co_code` is not plain wordcode; -1 with an exception set.
int only_compared(PyObject *code, PyObject *name) {
    if constexpr (!compat::plain_wordcode) {
        return 0;
    }
    int uses = 0;
    int all = compared_uses(code, name, &uses);
    return all < 0 ? -1 : all == 1 && uses > 0 ? 1 : 0;
}

// Adds every item of `items` to the set `into`: 0, or -1 with an exception.
int add_all(PyObject *into, PyObject *items) {
    Ref all = Ref::steal(PyObject_GetIter(items));
    if (!all) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(all.get()))) {
        if (PySet_Add(into, item.get()) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Whether `name` is a special name ("__" at both ends).
bool dunder(PyObject *name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    return n > 4 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
           PyUnicode_READ_CHAR(name, n - 1) == '_' && PyUnicode_READ_CHAR(name, n - 2) == '_';
}

// Whether a class attribute is or holds a Python function: itself, the
// function of a static or class method, or a property's accessor.
bool holds_python_function(PyObject *value) {
    if (value == nullptr) {
        return false;
    }
    if (PyFunction_Check(value)) {
        return true;
    }
    if (Py_TYPE(value) == &PyStaticMethod_Type || Py_TYPE(value) == &PyClassMethod_Type) {
        Ref function = Ref::steal(PyObject_GetAttrString(value, "__func__"));
        PyErr_Clear();
        return function && PyFunction_Check(function.get());
    }
    if (Py_TYPE(value) == &PyProperty_Type) {
        for (const char *accessor : {"fget", "fset", "fdel"}) {
            Ref part = Ref::steal(PyObject_GetAttrString(value, accessor));
            PyErr_Clear();
            if (part && PyFunction_Check(part.get())) {
                return true;
            }
        }
    }
    return false;
}

// A module as its dictionary holds its own objects: an exact module, or
// the module that a package's proxy stands for.  Borrowed, or null.
PyObject *seen_through(PyObject *module) {
    if (module != nullptr && !PyModule_CheckExact(module) && unwrap_module != nullptr) {
        module = unwrap_module(module);
    }
    return module != nullptr && PyModule_CheckExact(module) ? module : nullptr;
}

}  // namespace

ModuleUnwrap unwrap_module = nullptr;
ProxyRead read_proxy = nullptr;

// ------------------------------------------------------------------ sites

Site::Site(Guard &guard, PyObject *const *name, Proof proof) noexcept
    : lookup::Global(name), name_(name), proof_(proof), next_(guard.sites_) {
    guard.sites_ = this;
}

template <typename T>
bool Guard::List<T>::push(const T &item) noexcept {
    if (count == capacity) {
        int wanted = capacity == 0 ? 16 : capacity * 2;
        auto *grown = static_cast<T *>(PyMem_Realloc(items, sizeof(T) * static_cast<std::size_t>(wanted)));
        if (grown == nullptr) {
            return false;
        }
        items = grown;
        capacity = wanted;
    }
    items[count++] = item;
    return true;
}

void Guard::build() noexcept {
    if (sealed_ || failed_) {
        return;
    }
    // From 3.12, the count of followed changes before anything is followed:
    // should a watcher tell of a change while the proofs are made, the
    // first call looks everything up again.
    std::uint64_t changes = compat::followed_dict_changes();
    read_names_ = PySet_New(nullptr);
    if (read_names_ == nullptr) {
        fail();
        return;
    }
    for (Site *site = sites_; site != nullptr && !failed_; site = site->next_) {
        PyObject *value = bound(state.ns, *site->name_);
        if (value != nullptr && !site->proof_(*this, value)) {
            fail();
        }
    }
    // What can only be told once everything the route runs is known.
    if (!failed_ && (!unused_proved() || !abstract_proved())) {
        fail();
    }
    PyErr_Clear();
    if (!failed_) {
        for (int i = 0; i < watched_.count; ++i) {
            watched_.items[i].tag = compat::dict_tag(watched_.items[i].dict);
        }
        if (!lay_out()) {
            fail();
            return;
        }
        changes_ = changes;
        sealed_ = true;
    }
}

bool Guard::fail() noexcept {
    PyErr_Clear();
    failed_ = true;
    return false;
}

bool Guard::is(PyObject *value, PyObject *expected) noexcept {
    return value != nullptr && value == expected ? true : fail();
}

// ------------------------------------------------------------- bindings

bool Guard::watch(PyObject *dict) noexcept {
    for (int i = 0; i < watched_.count; ++i) {
        if (watched_.items[i].dict == dict) {
            return true;
        }
    }
    if (compat::follow_dict(dict) < 0 || compat::dict_tag(dict) == 0) {
        return fail();  // a dictionary that cannot be followed proves nothing
    }
    Py_INCREF(dict);
    if (!watched_.push(Watched{dict, compat::dict_tag(dict), 0})) {
        Py_DECREF(dict);
        return fail();
    }
    return true;
}

PyObject *Guard::pin(PyObject *dict, PyObject *name) noexcept {
    if (name == nullptr || !PyDict_Check(dict) || !watch(dict)) {
        fail();
        return nullptr;
    }
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) {
        fail();
        return nullptr;
    }
    for (int i = 0; i < pins_.count; ++i) {
        const Pin &p = pins_.items[i];
        if (p.dict == dict && p.name == name && !p.absent_allowed) {
            return value;  // pinned already
        }
    }
    Py_INCREF(dict);
    Py_INCREF(name);
    Py_XINCREF(value);
    if (!pins_.push(Pin{dict, name, value, false})) {
        fail();
        return nullptr;
    }
    return value;
}

PyObject *Guard::pin(PyObject *dict, const char *name) noexcept {
    Ref key = intern(name);
    return pin(dict, key.get());
}

bool Guard::pin_absent_or(PyObject *dict, PyObject *name, PyObject *expected) noexcept {
    if (name == nullptr || expected == nullptr || !PyDict_Check(dict) || !watch(dict)) {
        return fail();
    }
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if ((value != nullptr && value != expected) || PyErr_Occurred()) {
        return fail();
    }
    Py_INCREF(dict);
    Py_INCREF(name);
    Py_INCREF(expected);
    if (!pins_.push(Pin{dict, name, expected, true})) {
        return fail();
    }
    return true;
}

PyObject *Guard::bound(PyObject *dict, PyObject *name) noexcept {
    PyObject *value = pin(dict, name);
    if (value == nullptr) {
        fail();
    }
    return value;
}

PyObject *Guard::bound(PyObject *dict, const char *name) noexcept {
    Ref key = intern(name);
    return bound(dict, key.get());
}

PyObject *Guard::module_attribute(PyObject *module, PyObject *name) noexcept {
    if (module == nullptr || name == nullptr || !PyModule_Check(module) || !keep_type(module)) {
        fail();
        return nullptr;
    }
    if (PyModule_CheckExact(module)) {
        return pin(PyModule_GetDict(module), name);
    }
    if (read_proxy == nullptr) {
        fail();
        return nullptr;
    }
    return read_proxy(*this, module, name);
}

PyObject *Guard::module_attribute(PyObject *module, const char *name) noexcept {
    Ref key = intern(name);
    return module_attribute(module, key.get());
}

PyObject *Guard::module(const char *name) noexcept {
    // `sys.modules` is read, not pinned: it is consulted here only, to find
    // objects whose own bindings are pinned.
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *module = modules != nullptr && PyDict_Check(modules) ? PyDict_GetItemString(modules, name) : nullptr;
    if (module == nullptr || !PyModule_Check(module)) {
        fail();
        return nullptr;
    }
    return module;
}

// The module named `module_name`: the longest leading part of the name
// that `sys.modules` has, then down through module dictionaries.  Borrowed,
// or null.  No code runs: only dictionaries are read, none is pinned (they
// are consulted to find objects whose own bindings are pinned).
PyObject *Guard::resolve_module(PyObject *module_name) noexcept {
    PyObject *modules = PyImport_GetModuleDict();
    Ref parts = Ref::steal(PyUnicode_Split(module_name, state.str_dot, -1));
    if (!parts || modules == nullptr || !PyDict_Check(modules)) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t count = PyList_GET_SIZE(parts.get());
    PyObject *holder = nullptr;
    Py_ssize_t used = count;
    while (used > 0) {
        Ref head = Ref::steal(PyList_GetSlice(parts.get(), 0, used));
        Ref prefix = head ? Ref::steal(PyUnicode_Join(state.str_dot, head.get())) : Ref();
        holder = prefix ? PyDict_GetItemWithError(modules, prefix.get()) : nullptr;
        if (holder != nullptr || PyErr_Occurred()) {
            break;
        }
        --used;
    }
    for (Py_ssize_t i = used; holder != nullptr && i < count; ++i) {
        holder = seen_through(holder);
        holder = holder != nullptr ? PyDict_GetItemWithError(PyModule_GetDict(holder), PyList_GET_ITEM(parts.get(), i))
                                   : nullptr;
    }
    PyErr_Clear();
    return holder != nullptr ? seen_through(holder) : nullptr;
}

// The object bound at `qualname` in the module named `module_name`, through
// the module's dictionary and then class dictionaries.  Borrowed, or null.
PyObject *Guard::resolve(PyObject *module_name, PyObject *qualname) noexcept {
    PyObject *holder = resolve_module(module_name);
    Ref names = Ref::steal(PyUnicode_Split(qualname, state.str_dot, -1));
    if (!names) {
        PyErr_Clear();
        return nullptr;
    }
    for (Py_ssize_t i = 0; holder != nullptr && i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject *dict = nullptr;
        if (PyModule_Check(holder)) {
            dict = PyModule_GetDict(holder);
        } else if (PyType_Check(holder) &&
                   PyType_HasFeature(reinterpret_cast<PyTypeObject *>(holder), Py_TPFLAGS_HEAPTYPE)) {
            dict = reinterpret_cast<PyTypeObject *>(holder)->tp_dict;
        }
        holder = dict != nullptr ? PyDict_GetItemWithError(dict, PyList_GET_ITEM(names.get(), i)) : nullptr;
    }
    PyErr_Clear();
    return holder;
}

// ------------------------------------------------------------------ types

bool Guard::keep_type(PyObject *obj) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    // Only a module (whose class may become a module subclass) and an
    // instance of a class defined at run time (a class among them, under a
    // metaclass so defined) can be given another class.
    if (!PyModule_Check(obj) && !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return true;
    }
    for (int i = 0; i < typed_.count; ++i) {
        if (typed_.items[i].object == obj) {
            return typed_.items[i].type == type ? true : fail();
        }
    }
    Py_INCREF(obj);
    Py_INCREF(type);
    if (!typed_.push(Typed{obj, type})) {
        return fail();
    }
    return true;
}

// ---------------------------------------------------------------- classes

bool Guard::follow_class(PyTypeObject *type) noexcept {
    if (!compat::type_can_change(type)) {
        return true;  // nothing of it can change: nothing to follow
    }
    for (int i = 0; i < classes_.count; ++i) {
        if (classes_.items[i].type == type) {
            return true;
        }
    }
    unsigned int tag = compat::type_version_tag(type, state.str___init__);
    PyObject *mro = nullptr;
    bool followed = false;
    if (tag != 0 && compat::follows_types_and_functions) {
        // The watcher is told of every invalidation of the class's tag but
        // the one that the MRO's update makes silently under a metaclass
        // whose `mro` is not `type.mro`: followed only while it is.
        PyTypeObject *meta = Py_TYPE(type);
        bool plain_mro = meta == &PyType_Type;
        if (!plain_mro) {
            Ref key = intern("mro");
            Ref own = key ? Ref::steal(compat::type_lookup(&PyType_Type, key.get())) : Ref();
            PyObject *found = own ? rely(meta, key.get()) : nullptr;
            if (found == nullptr) {
                return fail();
            }
            plain_mro = found == own.get();
        }
        followed = plain_mro && compat::follow_type(type) && compat::type_has_tag(type, tag);
    }
    if (tag == 0) {
        // No tag to be had (3.7 gives none to a class with a metaclass of
        // its own): the dictionaries along its MRO are watched instead, and
        // the MRO itself is kept.
        mro = type->tp_mro;
        if (mro == nullptr || !PyTuple_Check(mro)) {
            return fail();
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
            if (PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && (base->tp_dict == nullptr || !watch(base->tp_dict))) {
                return fail();
            }
        }
    }
    Py_INCREF(type);
    Py_XINCREF(mro);
    if (!classes_.push(Class{type, tag, mro, followed})) {
        Py_DECREF(type);
        Py_XDECREF(mro);
        return fail();
    }
    return true;
}

// type.<name> along the MRO, pinned: borrowed (held by the record), or null
// when absent or on failure (then `failed_`).
PyObject *Guard::rely(PyTypeObject *type, PyObject *name) noexcept {
    if (name == nullptr || !follow_class(type)) {
        fail();
        return nullptr;
    }
    for (int i = 0; i < relied_.count; ++i) {
        const Relied &r = relied_.items[i];
        if (r.type == type && r.name == name) {
            return r.expected;  // relied on already
        }
    }
    Ref found = Ref::steal(compat::type_lookup(type, name));
    if (!found && PyErr_Occurred()) {
        fail();
        return nullptr;
    }
    if (!relied_.push(Relied{type, name, found.get()})) {
        fail();
        return nullptr;
    }
    Py_INCREF(type);
    Py_INCREF(name);
    return found.release();  // the reference now held by the record
}

PyObject *Guard::rely(PyTypeObject *type, const char *name) noexcept {
    Ref key = intern(name);
    if (!key) {
        fail();
        return nullptr;
    }
    return rely(type, key.get());
}

// What `type.<name>` gives (`value`, found along the MRO), proved: a Python
// function (also as a property's accessor, or a static or class method)
// must come from the package of the class whose dictionary holds it (a
// module may define a method for a class of another module of its package),
// and is proved as a function, together with what it reads on the class;
// anything else is pinned only.
bool Guard::prove_attribute(PyTypeObject *type, PyObject *name, PyObject *value) noexcept {
    PyObject *holder_module = nullptr;
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) && base->tp_dict != nullptr &&
            PyDict_GetItemWithError(base->tp_dict, name) == value) {
            holder_module = PyDict_GetItemWithError(base->tp_dict, state.str___module__);
            break;
        }
    }
    PyErr_Clear();
    Ref held;
    PyObject *target = unwrap(value, held);
    if (target == nullptr) {
        return fail();
    }
    Ref accessors[3];
    int count = 0;
    if (Py_TYPE(target) == &PyProperty_Type) {
        for (const char *accessor : {"fget", "fset", "fdel"}) {
            accessors[count] = Ref::steal(PyObject_GetAttrString(target, accessor));
            if (!accessors[count]) {
                return fail();
            }
            ++count;
        }
    } else {
        accessors[count++] = Ref::borrow(target);
    }
    for (int i = 0; i < count; ++i) {
        PyObject *function = accessors[i].get();
        if (!PyFunction_Check(function)) {
            continue;
        }
        if (!same_package(PyFunction_GET_MODULE(function), holder_module) ||
            !prove_function(function, FunctionSpec{}) || !prove_self_reads(type, function)) {
            return fail();
        }
    }
    return !failed_;
}

// Every name that `function`, an attribute of `type`, reads is relied on
// along `type`'s MRO, and what is found there proved: a method reads its
// instance's attributes and calls its other methods through `self`.
bool Guard::prove_self_reads(PyTypeObject *type, PyObject *function) noexcept {
    Ref names = names_read(PyFunction_GET_CODE(function));
    if (!names) {
        return fail();
    }
    Ref items = Ref::steal(PyObject_GetIter(names.get()));
    if (!items) {
        return fail();
    }
    while (Ref name = Ref::steal(PyIter_Next(items.get()))) {
        bool seen = false;
        for (int i = 0; i < relied_.count && !seen; ++i) {
            seen = relied_.items[i].type == type && relied_.items[i].name == name.get();
        }
        if (seen) {
            continue;
        }
        PyObject *found = rely(type, name.get());
        if (failed_ || (found != nullptr && !prove_attribute(type, name.get(), found))) {
            return fail();
        }
    }
    return !PyErr_Occurred() && !failed_ ? true : fail();
}

// The attribute protocol of a class that the route calls or whose instances
// it uses, its constructors, and what its metaclass (which it keeps) does
// when the class is called, tested against or read.
bool Guard::prove_protocol(PyTypeObject *type) noexcept {
    if (!keep_type(reinterpret_cast<PyObject *>(type))) {
        return false;
    }
    for (PyObject *name : {state.str___getattribute__, state.str___getattr__, state.str___setattr__,
                           state.str___delattr__, state.str___class__, state.str___new__, state.str___init__}) {
        PyObject *value = rely(type, name);
        if (failed_ || (value != nullptr && !prove_attribute(type, name, value))) {
            return fail();
        }
    }
    PyTypeObject *meta = Py_TYPE(type);
    for (PyObject *name : {state.str___call__, state.str___instancecheck__, state.str___subclasscheck__,
                           state.str___getattribute__}) {
        PyObject *value = rely(meta, name);
        if (failed_ || (value != nullptr && !prove_attribute(meta, name, value))) {
            return fail();
        }
    }
    return true;
}

bool Guard::prove_class(PyObject *obj, const ClassSpec &spec) noexcept {
    if (obj == nullptr || !PyType_Check(obj)) {
        return fail();
    }
    auto *type = reinterpret_cast<PyTypeObject *>(obj);
    Ref module, qualname;
    if (!class_names(type, module, qualname) || !module_matches(module.get(), spec.module) ||
        !text_is(qualname.get(), spec.qualname) || resolve(module.get(), qualname.get()) != obj) {
        return fail();
    }
    for (const auto &identity : spec.identity) {
        if (identity[0] != nullptr && !text_is(rely(type, identity[0]), identity[1])) {
            return fail();
        }
    }
    if (!prove_protocol(type)) {
        return false;
    }
    for (const char *relied_name : spec.relied) {
        if (relied_name == nullptr) {
            break;
        }
        Ref name = intern(relied_name);
        PyObject *value = name ? rely(type, name.get()) : nullptr;
        if (!name || failed_ || (value != nullptr && !prove_attribute(type, name.get(), value))) {
            return fail();
        }
    }
    for (int i = 0; i < users_.count; ++i) {
        if (users_.items[i] == type) {
            return true;
        }
    }
    Py_INCREF(type);
    return users_.push(type) ? true : fail();
}

bool Guard::prove_class_at(const char *module_name, const char *qualname, const ClassSpec &spec) noexcept {
    Ref module = Ref::steal(PyUnicode_FromString(module_name));
    Ref name = Ref::steal(PyUnicode_FromString(qualname));
    if (!module || !name) {
        return fail();
    }
    PyObject *found = resolve(module.get(), name.get());
    return found == nullptr || prove_class(found, spec);
}

// The names of `names` (a set) not yet recorded for `object` in `list`,
// which are recorded now: a new set, or null on failure.
PyObject *Guard::new_names(List<Reached> &list, PyObject *object, PyObject *names) noexcept {
    Reached *record = nullptr;
    for (int i = 0; i < list.count && record == nullptr; ++i) {
        if (list.items[i].object == object) {
            record = &list.items[i];
        }
    }
    if (record == nullptr) {
        PyObject *seen = PySet_New(nullptr);
        if (seen == nullptr || !list.push(Reached{object, seen})) {
            Py_XDECREF(seen);
            return nullptr;
        }
        Py_INCREF(object);
        record = &list.items[list.count - 1];
    }
    Ref fresh = Ref::steal(PyNumber_Subtract(names, record->names));
    if (!fresh || add_all(record->names, fresh.get()) < 0) {
        return nullptr;
    }
    return fresh.release();
}

bool Guard::prove_named_class(PyTypeObject *type, PyObject *names) noexcept {
    bool first = true;
    for (int i = 0; i < named_.count && first; ++i) {
        first = named_.items[i].object != reinterpret_cast<PyObject *>(type);
    }
    if (first) {
        // Keeping its metaclass; what a test against it consults.
        if (!keep_type(reinterpret_cast<PyObject *>(type)) || !follow_class(type)) {
            return fail();
        }
        PyTypeObject *meta = Py_TYPE(type);
        for (PyObject *name : {state.str___instancecheck__, state.str___subclasscheck__, state.str___getattribute__}) {
            PyObject *value = rely(meta, name);
            if (failed_ || (value != nullptr && !prove_attribute(meta, name, value))) {
                return fail();
            }
        }
        Ref default_hook = Ref::steal(compat::type_lookup(&PyBaseObject_Type, state.str___subclasshook__));
        if (!default_hook || rely(type, state.str___subclasshook__) != default_hook.get()) {
            return fail();
        }
        if (rely(type, state.str__abc_impl) != nullptr) {
            Py_INCREF(type);
            if (!abstract_.push(type)) {
                return fail();
            }
        }
        if (failed_) {
            return false;
        }
    }
    Ref fresh = Ref::steal(new_names(named_, reinterpret_cast<PyObject *>(type), names));
    if (!fresh) {
        return fail();
    }
    Ref items = Ref::steal(PyObject_GetIter(fresh.get()));
    while (Ref name = items ? Ref::steal(PyIter_Next(items.get())) : Ref()) {
        PyObject *value = rely(type, name.get());
        if (failed_ || (value != nullptr && !prove_attribute(type, name.get(), value))) {
            return fail();
        }
    }
    return !PyErr_Occurred() && items ? true : fail();
}

bool Guard::prove_compared(PyTypeObject *type) noexcept {
    // The comparison consults the class's metaclass, and the other side's,
    // which is the route's own value (the class that the route calls, in
    // `Generic.__new__`), proved with it.
    if (!keep_type(reinterpret_cast<PyObject *>(type))) {
        return fail();
    }
    PyTypeObject *meta = Py_TYPE(type);
    PyObject *value = rely(meta, state.str___eq__);
    if (failed_ || (value != nullptr && !prove_attribute(meta, state.str___eq__, value))) {
        return fail();
    }
    return true;
}

bool Guard::prove_abstract(PyObject *obj) noexcept {
    if (obj == nullptr || !PyType_Check(obj)) {
        return fail();
    }
    Ref none = Ref::steal(PySet_New(nullptr));
    return none ? prove_named_class(reinterpret_cast<PyTypeObject *>(obj), none.get()) : fail();
}

// -------------------------------------------------------------- functions

bool Guard::genuine_builtin(PyObject *name, PyObject *value) noexcept {
    if (PyFunction_Check(value)) {
        return fail();  // the interpreter's builtins hold no Python functions
    }
    if (PyCFunction_Check(value)) {
        const char *own = reinterpret_cast<PyCFunctionObject *>(value)->m_ml->ml_name;
        return PyUnicode_CompareWithASCIIString(name, own) == 0 ? true : fail();
    }
    if (PyType_Check(value)) {
        Ref module, qualname;
        if (!class_names(reinterpret_cast<PyTypeObject *>(value), module, qualname) ||
            !text_is(module.get(), "builtins") || PyUnicode_Compare(qualname.get(), name) != 0) {
            return fail();
        }
    }
    return true;
}

// Pins, in `globals` and then `builtins`, every name that `code` (and the
// code nested in it) reads, and proves what the globals hold for what the
// code reads on it.
bool Guard::prove_names(PyObject *module, PyObject *code, PyObject *globals, PyObject *builtins) noexcept {
    Ref names = names_read(code);
    if (!names || add_all(read_names_, names.get()) < 0) {
        return fail();
    }
    Ref items = Ref::steal(PyObject_GetIter(names.get()));
    while (Ref name = items ? Ref::steal(PyIter_Next(items.get())) : Ref()) {
        PyObject *global = pin(globals, name.get());
        if (failed_) {
            return false;
        }
        if (global != nullptr) {
            // A class that the code only compares is not tested against.
            auto *type = PyType_Check(global) ? reinterpret_cast<PyTypeObject *>(global) : nullptr;
            int compared = type != nullptr && compat::type_can_change(type) ? only_compared(code, name.get()) : 0;
            if (compared < 0 || (compared == 1 ? !prove_compared(type) : !prove_reached(global, module, names.get()))) {
                return fail();
            }
            continue;
        }
        PyObject *builtin = pin(builtins, name.get());
        if (failed_ || (builtin != nullptr && !genuine_builtin(name.get(), builtin))) {
            return fail();
        }
    }
    return !PyErr_Occurred() && items ? true : fail();
}

// Whether a function's closure is one that the guard can follow: none; for
// a method that calls `super()`, the cell of its own class (the class that
// `qualname` names less its last part); for a function that a factory of
// its module made (`made`), cells that hold plain constants.  Every cell is
// pinned, since its contents can be set from Python.
bool Guard::closure_proved(PyObject *function, PyObject *module_name, PyObject *qualname, bool made) noexcept {
    PyObject *closure = PyFunction_GET_CLOSURE(function);
    if (closure == nullptr) {
        return true;
    }
    Ref freevars = Ref::steal(PyObject_GetAttrString(PyFunction_GET_CODE(function), "co_freevars"));
    if (!freevars || !PyTuple_Check(freevars.get()) || !PyTuple_Check(closure) ||
        PyTuple_GET_SIZE(freevars.get()) != PyTuple_GET_SIZE(closure)) {
        return fail();
    }
    PyObject *own_class = nullptr;
    Py_ssize_t dot = PyUnicode_FindChar(qualname, '.', 0, PyUnicode_GET_LENGTH(qualname), -1);
    if (!made && dot >= 0) {
        Ref owner = Ref::steal(PyUnicode_Substring(qualname, 0, dot));
        own_class = owner ? resolve(module_name, owner.get()) : nullptr;
    }
    PyErr_Clear();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
        PyObject *cell = PyTuple_GET_ITEM(closure, i);
        if (!PyCell_Check(cell)) {
            return fail();
        }
        PyObject *contents = PyCell_GET(cell);
        bool class_cell = text_is(PyTuple_GET_ITEM(freevars.get(), i), "__class__") && contents != nullptr &&
                          contents == own_class;
        bool constant = made && contents != nullptr &&
                        (PyUnicode_CheckExact(contents) || PyBytes_CheckExact(contents) ||
                         PyLong_CheckExact(contents) || PyFloat_CheckExact(contents) || PyBool_Check(contents) ||
                         contents == Py_None);
        if (!class_cell && !constant) {
            return fail();
        }
        if (constant && PyUnicode_CheckExact(contents) && PySet_Add(read_names_, contents) < 0) {
            return fail();  // a constant text may name what the function reads (`getattr(self, name)`)
        }
        Py_INCREF(cell);
        Py_INCREF(contents);
        if (!cells_.push(Cell{cell, contents})) {
            return fail();
        }
    }
    return true;
}

bool Guard::prove_function(PyObject *obj, const FunctionSpec &spec) noexcept {
    if (obj == nullptr || !PyFunction_Check(obj)) {
        return fail();
    }
    for (int i = 0; i < functions_.count; ++i) {
        if (functions_.items[i].function == obj) {
            return true;  // proved already
        }
    }
    PyObject *module_name = PyFunction_GET_MODULE(obj);
    Ref qualname = Ref::steal(PyObject_GetAttrString(obj, "__qualname__"));
    if (module_name == nullptr || !PyUnicode_CheckExact(module_name) || !qualname ||
        !PyUnicode_CheckExact(qualname.get())) {
        return fail();
    }
    if (spec.module != nullptr && (!text_is(module_name, spec.module) || !text_is(qualname.get(), spec.qualname))) {
        return fail();
    }
    // Reachable under its own names, directly or as a class dictionary holds
    // it (unless a factory of its module made it: no dictionary binds what
    // has "<locals>" in its qualified name); its globals are its module's
    // dictionary; a closure only as `closure_proved` allows.
    Ref locals_mark = Ref::steal(PyUnicode_FromString("<locals>"));
    int made = locals_mark ? PyUnicode_Contains(qualname.get(), locals_mark.get()) : -1;
    PyObject *module = resolve_module(module_name);
    PyObject *globals = PyFunction_GET_GLOBALS(obj);
    if (made < 0 || (made == 0 && !holds_function(resolve(module_name, qualname.get()), obj)) || module == nullptr ||
        PyModule_GetDict(module) != globals || !closure_proved(obj, module_name, qualname.get(), made == 1)) {
        return fail();
    }
    // An import statement consults `sys.modules` and the import system,
    // which are not proved.
    PyObject *code = PyFunction_GET_CODE(obj);
    if (!code_is_its_modules(obj, globals, qualname.get()) ||
        (spec.module != nullptr && !defaults_as_expected(obj, spec)) || runs_import(code) != 0) {
        return fail();
    }
    PyObject *defaults = PyFunction_GET_DEFAULTS(obj);
    PyObject *kwdefaults = PyFunction_GET_KW_DEFAULTS(obj);
    Py_INCREF(obj);
    Py_INCREF(code);
    Py_XINCREF(defaults);
    Py_XINCREF(kwdefaults);
    if (!functions_.push(Function{obj, code, defaults, kwdefaults, compat::follow_function(obj)})) {
        return fail();
    }
    // The keyword defaults may change in place: their dictionary is watched
    // and its contents pinned.
    if (kwdefaults != nullptr && PyDict_Check(kwdefaults)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwdefaults, &pos, &key, &value)) {
            if (pin(kwdefaults, key) == nullptr) {
                return fail();
            }
        }
        Py_INCREF(kwdefaults);
        if (!sizes_.push(Size{kwdefaults, PyDict_GET_SIZE(kwdefaults)})) {
            return fail();
        }
    }
    PyObject *builtins = compat::function_builtins(obj);
    if (builtins == nullptr || !PyDict_Check(builtins) || !watch(globals) || !watch(builtins)) {
        return fail();
    }
    return prove_names(module, code, globals, builtins);
}

// ------------------------------------------------- what proved code reaches

// A value that proved code finds in the dictionary of `holder` (a module:
// in its globals or along an attribute chain), read by code that reads
// `names`: a function of the same package is proved, a module is proved
// for those names, a class that can change is proved as a named class
// (whatever its package: what a test against it consults is proved), a C
// function by where it comes from; anything else is pinned as found.
bool Guard::prove_reached(PyObject *value, PyObject *holder, PyObject *names) noexcept {
    if (PyFunction_Check(value)) {
        Ref holder_name = Ref::steal(PyModule_GetNameObject(holder));
        if (!holder_name || !same_package(PyFunction_GET_MODULE(value), holder_name.get())) {
            return fail();
        }
        return prove_function(value, FunctionSpec{});
    }
    if (PyModule_Check(value)) {
        return prove_module(value, names);
    }
    if (PyType_Check(value)) {
        auto *type = reinterpret_cast<PyTypeObject *>(value);
        return !compat::type_can_change(type) || prove_named_class(type, names);
    }
    if (PyCFunction_Check(value)) {
        return prove_reached_c_function(value, holder);
    }
    return true;
}

bool Guard::prove_module(PyObject *module, PyObject *names) noexcept {
    // Each name is pinned and proved once; every name goes on down the
    // chain, to the modules and classes already reached through it too.
    Ref fresh = Ref::steal(new_names(modules_, module, names));
    Ref items = fresh ? Ref::steal(PyObject_GetIter(names)) : Ref();
    if (!items) {
        return fail();
    }
    while (Ref name = Ref::steal(PyIter_Next(items.get()))) {
        int is_new = PySet_Contains(fresh.get(), name.get());
        PyObject *value = module_attribute(module, name.get());
        if (is_new < 0 || failed_) {
            return fail();
        }
        if (value == nullptr || (is_new == 0 && !PyModule_Check(value) && !PyType_Check(value))) {
            continue;
        }
        if (!prove_reached(value, module, names)) {
            return fail();
        }
    }
    return !PyErr_Occurred() ? true : fail();
}

bool Guard::prove_reached_c_function(PyObject *obj, PyObject *holder) noexcept {
    auto *function = reinterpret_cast<PyCFunctionObject *>(obj);
    PyObject *owner = function->m_self;
    if (owner == nullptr || function->m_ml == nullptr || function->m_ml->ml_name == nullptr) {
        return fail();
    }
    if (!PyModule_Check(owner)) {
        // A method of an object: taken as it is where the object's class
        // cannot change.
        return !compat::type_can_change(Py_TYPE(owner)) ? true : fail();
    }
    // The module's own binding of it under its own name, and the module
    // the one it was read from or reachable at its name (a compiled
    // package's submodules are named as their package's attributes, and
    // found through them).
    PyObject *own = PyDict_GetItemString(PyModule_GetDict(owner), function->m_ml->ml_name);
    if (own != obj) {
        return fail();
    }
    if (owner != holder) {
        Ref module_name = Ref::steal(PyModule_GetNameObject(owner));
        if (!module_name || resolve_module(module_name.get()) != owner) {
            return fail();
        }
    }
    return true;
}

bool c_function_of(PyObject *obj, const char *module, const char *other_module, const char *name) noexcept {
    if (obj == nullptr || !PyCFunction_Check(obj)) {
        return false;
    }
    auto *function = reinterpret_cast<PyCFunctionObject *>(obj);
    PyMethodDef *method = function->m_ml;
    PyObject *owner = function->m_self;
    if (method == nullptr || method->ml_name == nullptr || std::strcmp(method->ml_name, name) != 0 ||
        owner == nullptr || !PyModule_Check(owner)) {
        return false;
    }
    PyModuleDef *def = PyModule_GetDef(owner);  // null, without an error, for a module made in Python
    if (def == nullptr || def->m_name == nullptr ||
        (std::strcmp(def->m_name, module) != 0 && std::strcmp(def->m_name, other_module) != 0)) {
        return false;
    }
    for (PyMethodDef *entry = def->m_methods; entry != nullptr && entry->ml_name != nullptr; ++entry) {
        if (entry == method) {
            return true;
        }
    }
    return false;
}

bool Guard::prove_c_function(PyObject *obj, const char *module_name, const char *name) noexcept {
    // The function of the very module that `sys.modules` has under that name.
    PyObject *module = this->module(module_name);
    if (module == nullptr || !c_function_of(obj, module_name, module_name, name) || PyCFunction_GET_SELF(obj) != module) {
        return fail();
    }
    return true;
}

bool Guard::prove_c_type(PyObject *obj, const char *module_name, const char *binding,
                         const char *type_name) noexcept {
    PyObject *module = this->module(module_name);
    if (module == nullptr || obj == nullptr || !PyType_Check(obj) ||
        PyDict_GetItemString(PyModule_GetDict(module), binding) != obj ||
        std::strcmp(reinterpret_cast<PyTypeObject *>(obj)->tp_name, type_name) != 0) {
        return fail();
    }
    (void)rely(reinterpret_cast<PyTypeObject *>(obj), "__call__");
    (void)rely(reinterpret_cast<PyTypeObject *>(obj), "__new__");
    (void)rely(reinterpret_cast<PyTypeObject *>(obj), "__init__");
    return !failed_;
}

// ------------------------------------------------ objects the route ignores

bool Guard::unused(PyObject *obj) noexcept {
    if (obj == nullptr) {
        return fail();
    }
    Py_INCREF(obj);
    return unused_.push(obj) && keep_type(obj) ? true : fail();
}

// No name that proved code reads is, on the class of an object the route
// must not use, a Python function (dunder names aside: those are the
// interpreter's protocol, not calls by name).
bool Guard::unused_proved() noexcept {
    for (int i = 0; i < unused_.count; ++i) {
        PyTypeObject *type = Py_TYPE(unused_.items[i]);
        Ref items = Ref::steal(PyObject_GetIter(read_names_));
        if (!items) {
            return fail();
        }
        while (Ref name = Ref::steal(PyIter_Next(items.get()))) {
            if (!PyUnicode_Check(name.get()) || dunder(name.get())) {
                continue;
            }
            Ref found = Ref::steal(compat::type_lookup(type, name.get()));
            if (holds_python_function(found.get())) {
                return fail();
            }
        }
        if (PyErr_Occurred()) {
            return fail();
        }
    }
    return true;
}

// ------------------------------------------------------ abstract classes

namespace {

// type.__subclasses__(cls): a new list, or null with an exception set.
Ref subclasses_of(PyTypeObject *cls) {
    Ref method = Ref::steal(compat::type_lookup(&PyType_Type, state.str___subclasses__));
    if (!method) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_AttributeError, "__subclasses__");
        }
        return method;
    }
    PyObject *self = reinterpret_cast<PyObject *>(cls);
    return Ref::steal(PyObject_CallFunctionObjArgs(method.get(), self, nullptr));
}

// Whether the list `items` holds `obj` itself (compared by identity: no
// `__eq__` or `__hash__` of a host's metaclass runs).
bool listed(PyObject *items, PyObject *obj) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        if (PyList_GET_ITEM(items, i) == obj) {
            return true;
        }
    }
    return false;
}

// Whether two MROs are tuples of the same classes, in the same order.
bool same_items(PyObject *a, PyObject *b) {
    if (a == nullptr || b == nullptr || !PyTuple_Check(a) || !PyTuple_Check(b) ||
        PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i) {
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i)) {
            return false;
        }
    }
    return true;
}

bool in_mro(PyTypeObject *type, PyObject *base) {
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro != nullptr && PyTuple_Check(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
        if (PyTuple_GET_ITEM(mro, i) == base) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// Every class registered with `abstract`, or with a class below it (at
// any depth, and through the registrations of a registered abstract class
// in turn), added to the list `out`: what the abstract class machinery may
// count as a subclass of `abstract` besides its own subclasses.  -1 when a
// class there tests subclasses in its own way (a `__subclasscheck__` other
// than `check`, the one `abstract`'s metaclass was proved with, or than
// `type`'s; a `__subclasshook__` other than `hook`, the default), which
// cannot be told without running it.  Reads registries through `dump`
// (`_abc._get_dump`) and subclasses through `type.__subclasses__`; runs no
// code of the host.  `seen` is a list of the classes looked at.  0, or -1.
int registered_below(PyObject *dump, PyTypeObject *abstract, PyObject *check, PyObject *hook, PyObject *seen,
                     PyObject *out, int depth) {
    Ref plain_check = Ref::steal(compat::type_lookup(&PyType_Type, state.str___subclasscheck__));
    Ref todo = Ref::steal(PyList_New(0));
    if (depth > 16 || !plain_check || !todo || PyList_Append(todo.get(), reinterpret_cast<PyObject *>(abstract)) < 0) {
        return -1;
    }
    while (PyList_GET_SIZE(todo.get()) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(todo.get()) - 1;
        Ref item = Ref::borrow(PyList_GET_ITEM(todo.get(), last));
        if (PyList_SetSlice(todo.get(), last, last + 1, nullptr) < 0) {
            return -1;
        }
        if (listed(seen, item.get())) {
            continue;
        }
        if (PyList_Append(seen, item.get()) < 0 || !PyType_Check(item.get())) {
            return -1;
        }
        auto *cls = reinterpret_cast<PyTypeObject *>(item.get());
        Ref own_check = Ref::steal(compat::type_lookup(Py_TYPE(cls), state.str___subclasscheck__));
        Ref own_hook = Ref::steal(compat::type_lookup(cls, state.str___subclasshook__));
        if (own_check.get() != check || own_hook.get() != hook) {
            return -1;
        }
        Ref state_of = Ref::steal(PyObject_CallFunctionObjArgs(dump, item.get(), nullptr));
        if (!state_of || !PyTuple_Check(state_of.get()) || PyTuple_GET_SIZE(state_of.get()) < 1) {
            return -1;
        }
        Ref refs = Ref::steal(PyObject_GetIter(PyTuple_GET_ITEM(state_of.get(), 0)));
        if (!refs) {
            return -1;
        }
        while (Ref ref = Ref::steal(PyIter_Next(refs.get()))) {
            Ref registered = Ref::steal(compat::weakref_target_ref(ref.get()));
            if (!registered) {
                if (PyErr_Occurred()) {
                    return -1;
                }
                continue;  // gone
            }
            if (!PyType_Check(registered.get()) || PyList_Append(out, registered.get()) < 0) {
                return -1;
            }
            auto *other = reinterpret_cast<PyTypeObject *>(registered.get());
            Ref other_check = Ref::steal(compat::type_lookup(Py_TYPE(other), state.str___subclasscheck__));
            Ref other_impl = Ref::steal(compat::type_lookup(other, state.str__abc_impl));
            if (other_check.get() == plain_check.get() && !other_impl) {
                continue;  // a plain class: a subclass of it is one
            }
            if (other_check.get() != check || !other_impl ||
                registered_below(dump, other, check, hook, seen, out, depth + 1) < 0) {
                return -1;
            }
        }
        if (PyErr_Occurred()) {
            return -1;
        }
        Ref below = subclasses_of(cls);
        if (!below || PyList_SetSlice(todo.get(), PyList_GET_SIZE(todo.get()), PyList_GET_SIZE(todo.get()),
                                      below.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

bool Guard::read_token(std::uint64_t *token) const noexcept {
    // `_abc.get_cache_token()`, a METH_NOARGS function, called directly.
    auto *function = reinterpret_cast<PyCFunctionObject *>(token_function_);
    PyObject *value = function->m_ml->ml_meth(function->m_self, nullptr);
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    unsigned long long number = PyLong_AsUnsignedLongLong(value);
    Py_DECREF(value);
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *token = number;
    return true;
}

bool Guard::token_is(std::uint64_t token) const noexcept {
    std::uint64_t now = 0;
    return read_token(&now) && now == token;
}

// The registrations: no abstract class that the route tests against can
// count one of the facility's classes among its subclasses unless it is one
// of its bases.  Also takes the cache token they were proved under.
bool Guard::abstract_proved() noexcept {
    if (abstract_.count == 0) {
        return true;
    }
    if (token_function_ == nullptr) {
        PyObject *abc = module("_abc");
        if (abc == nullptr) {
            return false;
        }
        PyObject *token = PyDict_GetItemString(PyModule_GetDict(abc), "get_cache_token");
        PyObject *dump = PyDict_GetItemString(PyModule_GetDict(abc), "_get_dump");
        if (!c_function_of(token, "_abc", "_abc", "get_cache_token") ||
            !(PyCFunction_GET_FLAGS(token) & METH_NOARGS) || !c_function_of(dump, "_abc", "_abc", "_get_dump")) {
            return fail();
        }
        Py_INCREF(token);
        Py_INCREF(dump);
        token_function_ = token;
        dump_function_ = dump;
    }
    std::uint64_t token = 0;
    if (!read_token(&token) || !registrations_hold()) {
        return fail();
    }
    token_ = token;
    token_counter_ = compat::abc_token_counter(reinterpret_cast<PyCFunctionObject *>(token_function_)->m_self, token);
    return true;
}

// No abstract class that the route tests against counts one of the
// facility's classes among its subclasses without being one of its bases.
bool Guard::registrations_hold() noexcept {
    Ref default_hook = Ref::steal(compat::type_lookup(&PyBaseObject_Type, state.str___subclasshook__));
    if (!default_hook) {
        PyErr_Clear();
        return false;
    }
    for (int i = 0; i < abstract_.count; ++i) {
        PyTypeObject *abstract = abstract_.items[i];
        Ref check = Ref::steal(compat::type_lookup(Py_TYPE(abstract), state.str___subclasscheck__));
        Ref seen = Ref::steal(PyList_New(0));
        Ref registered = Ref::steal(PyList_New(0));
        if (!check || !seen || !registered ||
            registered_below(dump_function_, abstract, check.get(), default_hook.get(), seen.get(), registered.get(),
                             0) < 0) {
            PyErr_Clear();
            return false;
        }
        for (int j = 0; j < users_.count; ++j) {
            PyTypeObject *user = users_.items[j];
            if (in_mro(user, reinterpret_cast<PyObject *>(abstract))) {
                continue;
            }
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(registered.get()); ++k) {
                if (in_mro(user, PyList_GET_ITEM(registered.get(), k))) {
                    return false;
                }
            }
        }
    }
    return true;
}

// ------------------------------------------------------------- per call

namespace {

// The pointer-sized word at `where`, as it is now.
inline std::uintptr_t word_at(const void *where) noexcept {
    std::uintptr_t word;
    std::memcpy(&word, where, sizeof word);
    return word;
}

template <typename T>
const void *field(T &field) noexcept {
    return static_cast<const void *>(&field);
}

}  // namespace

// Every comparison is made, and what differs gathered: no branch but the
// loops' own until the end.
bool Guard::unchanged() noexcept {
    std::uint64_t moved = 0;
    if constexpr (compat::counts_dict_changes) {
        moved = compat::followed_dict_changes() ^ changes_;
    } else {
        for (int i = 0; i < watched_.count; ++i) {
            moved |= compat::dict_tag(watched_.items[i].dict) ^ watched_.items[i].tag;
        }
    }
    for (int i = 0; i < tagged_.count; ++i) {
        moved |= static_cast<std::uint64_t>(!compat::type_has_tag(tagged_.items[i].type, tagged_.items[i].tag));
    }
    std::uintptr_t differs = 0;
    for (int i = 0; i < words_.count; ++i) {
        differs |= word_at(words_.items[i].where) ^ words_.items[i].expected;
    }
    for (int i = 0; i < parts_.count; ++i) {
        const Parts &p = parts_.items[i];
        differs |= (reinterpret_cast<std::uintptr_t>(p.function->func_code) ^ reinterpret_cast<std::uintptr_t>(p.code)) |
                   (reinterpret_cast<std::uintptr_t>(p.function->func_defaults) ^
                    reinterpret_cast<std::uintptr_t>(p.defaults)) |
                   (reinterpret_cast<std::uintptr_t>(p.function->func_kwdefaults) ^
                    reinterpret_cast<std::uintptr_t>(p.kwdefaults));
    }
    if (token_counter_ != nullptr) {
        moved |= *token_counter_ ^ token_;
    }
    if ((moved | differs) != 0) {
        return false;
    }
    return token_function_ == nullptr || token_counter_ != nullptr || token_is(token_);
}

bool Guard::types_unchanged() const noexcept {
    for (int i = 0; i < typed_.count; ++i) {
        if (Py_TYPE(typed_.items[i].object) != typed_.items[i].type) {
            return false;
        }
    }
    return true;
}

bool Guard::functions_unchanged() const noexcept {
    for (int i = 0; i < functions_.count; ++i) {
        const Function &f = functions_.items[i];
        if (PyFunction_GET_CODE(f.function) != f.code || PyFunction_GET_DEFAULTS(f.function) != f.defaults ||
            PyFunction_GET_KW_DEFAULTS(f.function) != f.kwdefaults) {
            return false;
        }
    }
    for (int i = 0; i < cells_.count; ++i) {
        if (PyCell_GET(cells_.items[i].cell) != cells_.items[i].contents) {
            return false;
        }
    }
    return true;
}

// What `unchanged` compares, made again from the records: everything that
// no watcher follows.  The lists keep their room, so only the first layout
// allocates; false when that fails (then the guard must not hold).
bool Guard::lay_out() noexcept {
    words_.count = 0;
    parts_.count = 0;
    tagged_.count = 0;
    bool made = true;
    auto word = [&](const void *where, const void *expected) {
        made = made && words_.push(Word{where, reinterpret_cast<std::uintptr_t>(expected)});
    };
    for (int i = 0; i < typed_.count; ++i) {
        word(field(typed_.items[i].object->ob_type), typed_.items[i].type);
    }
    for (int i = 0; i < functions_.count; ++i) {
        const Function &f = functions_.items[i];
        if (!f.followed) {
            auto *function = reinterpret_cast<PyFunctionObject *>(f.function);
            made = made && parts_.push(Parts{function, f.code, f.defaults, f.kwdefaults});
        }
    }
    for (int i = 0; i < cells_.count; ++i) {
        word(field(reinterpret_cast<PyCellObject *>(cells_.items[i].cell)->ob_ref), cells_.items[i].contents);
    }
    for (int i = 0; i < classes_.count; ++i) {
        const Class &c = classes_.items[i];
        if (c.tag == 0) {
            word(field(c.type->tp_mro), c.mro);
        } else if (!c.followed && !below_compared(c.type)) {
            made = made && tagged_.push(Tagged{c.type, c.tag});
        }
    }
    return made;
}

// Whether another class whose tag is compared has `type` along its MRO:
// that class keeps its tag only while `type` is unchanged too
// (`compat::type_has_tag`), so `type`'s own tag need not be compared.
bool Guard::below_compared(PyTypeObject *type) const noexcept {
    for (int i = 0; i < classes_.count; ++i) {
        const Class &c = classes_.items[i];
        PyObject *mro = c.type->tp_mro;
        if (c.type == type || c.tag == 0 || c.followed || mro == nullptr || !PyTuple_Check(mro)) {
            continue;
        }
        for (Py_ssize_t j = 1; j < PyTuple_GET_SIZE(mro); ++j) {
            if (PyTuple_GET_ITEM(mro, j) == reinterpret_cast<PyObject *>(type)) {
                return true;
            }
        }
    }
    return false;
}

bool Guard::recheck() noexcept {
    // The tags are taken before anything is compared: should something
    // change meanwhile, they have moved on and the next call looks again.
    std::uint64_t changes = compat::followed_dict_changes();
    for (int i = 0; i < watched_.count; ++i) {
        watched_.items[i].pending = compat::dict_tag(watched_.items[i].dict);
    }
    // So are the classes' new tags, before anything of them is looked at: a
    // followed class's watcher is told of a change only while the class has
    // a valid tag, and a class whose tag is compared must not keep a tag
    // taken after what was compared.
    for (int i = 0; i < classes_.count; ++i) {
        Class &c = classes_.items[i];
        if (c.tag != 0) {
            unsigned int tag = compat::type_version_tag(c.type, state.str___init__);
            if (tag == 0) {
                return false;  // no new tag to be had: looked at again next time
            }
            c.tag = tag;
        }
    }
    if (!types_unchanged()) {
        return false;  // an object given another class is not proved again
    }
    for (int i = 0; i < pins_.count; ++i) {
        const Pin &p = pins_.items[i];
        PyObject *now = PyDict_GetItemWithError(p.dict, p.name);
        if ((now != p.expected && !(p.absent_allowed && now == nullptr)) || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    for (int i = 0; i < sizes_.count; ++i) {
        if (PyDict_GET_SIZE(sizes_.items[i].dict) != sizes_.items[i].size) {
            return false;
        }
    }
    if (!functions_unchanged()) {
        return false;  // a function changed in place is not proved again
    }
    for (int i = 0; i < relied_.count; ++i) {
        const Relied &r = relied_.items[i];
        Ref now = Ref::steal(compat::type_lookup(r.type, r.name));
        if (now.get() != r.expected || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    // A registration with any abstract class moves the cache token: the
    // registrations are proved again.
    std::uint64_t token = 0;
    if (token_function_ != nullptr && (!read_token(&token) || (token != token_ && !registrations_hold()))) {
        return false;
    }
    for (int i = 0; i < classes_.count; ++i) {
        const Class &c = classes_.items[i];
        if (c.tag == 0 && c.type->tp_mro != c.mro && !same_items(c.type->tp_mro, c.mro)) {
            return false;  // other bases: their dictionaries are not watched
        }
    }
    for (int i = 0; i < classes_.count; ++i) {
        Class &c = classes_.items[i];
        if (c.tag == 0 && c.type->tp_mro != c.mro) {
            // The same bases again, in a new tuple: kept from now on.
            PyObject *old = c.mro;
            c.mro = c.type->tp_mro;
            Py_INCREF(c.mro);
            Py_DECREF(old);
        }
    }
    if (token_function_ != nullptr) {
        token_ = token;
    }
    if (!lay_out()) {
        sealed_ = false;  // what is compared could not be laid out: the route from now on
        return false;
    }
    changes_ = changes;
    for (int i = 0; i < watched_.count; ++i) {
        watched_.items[i].tag = watched_.items[i].pending;
    }
    return true;
}

}  // namespace quillon::frame::guard
