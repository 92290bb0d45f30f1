// Interpreter versions: every fork on PY_VERSION_HEX and every use of the
// interpreter's private or unstable API lives here, each with the versions
// it serves and why, so that the frame, the bodies and the kernels read the
// same on CPython 3.7 to 3.15.  Nothing here keeps state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <opcode.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if PY_VERSION_HEX < 0x03070000
#error "quillon needs CPython 3.7 or newer"
#endif

// The exported init function, declared with PyMODINIT_FUNC between these
// two: the macro gives it C linkage and, on Windows, `dllexport`; from 3.9
// on it also gives it default visibility under GCC and Clang, but 3.7's and
// 3.8's macro does not, and the module is built with hidden visibility, so
// there the default visibility is asked for around it.
#if defined(__GNUC__) && !defined(_WIN32) && PY_VERSION_HEX < 0x03090000
#define QUILLON_EXPORT_BEGIN _Pragma("GCC visibility push(default)")
#define QUILLON_EXPORT_END _Pragma("GCC visibility pop")
#else
#define QUILLON_EXPORT_BEGIN
#define QUILLON_EXPORT_END
#endif

#if PY_VERSION_HEX >= 0x030F0000
// 3.15 keeps this function exported but declares it in its internal headers
// only (3.14 declares it in cpython/object.h); see `stack_room_for` below.
extern "C" PyAPI_FUNC(int) _Py_ReachedRecursionLimitWithMargin(PyThreadState *tstate, int margin_count);
#endif

namespace quillon::compat {

// ------------------------------------------------------------ interpreter

// The interpreter of the calling thread.  PyInterpreterState_Get is public
// from 3.9; before, the thread state's field is read.
inline PyInterpreterState *current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// ------------------------------------------------------------------ calls

// callable(*args[:nargs], **dict(zip(kwnames, args[nargs:]))): the vectorcall
// protocol, public from 3.9, provisional (underscored) in 3.8, and the same
// convention under its 3.7 name.  New reference, or null with an exception.
inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargs,
                            PyObject *kwnames) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargs, kwnames);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, nargs, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, args, static_cast<Py_ssize_t>(nargs), kwnames);
#endif
}

// args[0].<name>(*args[1:n]).  From 3.9 a method found on the type is called
// without a bound method being made, as the interpreter's own method calls
// do; before, the attribute is fetched and called.  What is fetched and
// called is the same either way.  `args` has one free slot before args[0]
// (PY_VECTORCALL_ARGUMENTS_OFFSET).  New reference, or null with an exception.
inline PyObject *call_method(PyObject *name, PyObject **args, std::size_t n) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_VectorcallMethod(name, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
    PyObject *method = PyObject_GetAttr(args[0], name);
    if (method == nullptr) {
        return nullptr;
    }
    PyObject *result = vectorcall(method, args + 1, n - 1, nullptr);
    Py_DECREF(method);
    return result;
#endif
}

// ------------------------------------------------------------- recursion

// How many more nested calls the serialiser of `json` may make before its
// own recursion check fires: what the writer of JSON text must leave it.
//
// 3.7 to 3.10 count Python and C levels together against the limit; 3.11
// counts down one `recursion_remaining`; 3.12 and 3.13 count Python frames
// and C levels separately (the serialiser's C levels against the second);
// from 3.14 C code is checked against the machine stack instead of a count,
// so there the Python count is what remains, and `stack_room_for` says
// whether the stack itself has room.
inline int recursion_headroom() noexcept {
    PyThreadState *ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030E0000
    return ts->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030C0000
    return ts->py_recursion_remaining < ts->c_recursion_remaining ? ts->py_recursion_remaining
                                                                  : ts->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return ts->recursion_remaining;
#else
    return Py_GetRecursionLimit() - ts->recursion_depth;
#endif
}

// From 3.14: whether the machine stack has `bytes` of room above the limit
// at which the interpreter's C code raises RecursionError, so that a
// serialiser nesting that much deeper than here would not raise.  The
// interpreter measures that room in units of its stack margin; the check is
// a comparison of the stack pointer, with no memory touched.  Before 3.14
// the C levels are counted (`recursion_headroom`) and this is always true.
inline bool stack_room_for(std::size_t bytes) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    constexpr std::size_t margin = std::size_t{2048} * sizeof(void *);  // the interpreter's stack margin
    int margins = static_cast<int>((bytes + margin - 1) / margin);
    return !_Py_ReachedRecursionLimitWithMargin(PyThreadState_Get(), margins);
#else
    (void)bytes;
    return true;
#endif
}

// -------------------------------------------------------- text and types

// Makes a text's canonical form ready: needed up to 3.11; from 3.12 every
// text is ready and the call is deprecated.  0, or -1 with an exception.
inline int unicode_ready(PyObject *text) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)text;
    return 0;
#else
    return PyUnicode_READY(text);
#endif
}

// Makes `*bytes`, a `bytes` object that nothing else refers to, `size`
// bytes long, keeping its first bytes: in place where the allocator can.
// `_PyBytes_Resize` is private on every version (3.7 to 3.15 keep it
// exported).  0; or -1 with an exception set, the object gone and
// `*bytes` null.
inline int resize_bytes(PyObject **bytes, Py_ssize_t size) noexcept { return _PyBytes_Resize(bytes, size); }

// The value of an exact int that the interpreter keeps in a single digit
// (below 2**30 in magnitude with its usual 30-bit digits), read as the
// interpreter's own inline functions read it; false for any other int.
// 3.12 keeps the digit count and sign in one tag and offers the reads as
// unstable API; before, the size's sign is the int's, and a size of -1, 0
// or 1 means one digit (none for zero).
inline bool compact_int(PyObject *value, long long *out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    auto *number = reinterpret_cast<PyLongObject *>(value);
    if (!PyUnstable_Long_IsCompact(number)) {
        return false;
    }
    *out = static_cast<long long>(PyUnstable_Long_CompactValue(number));
    return true;
#else
    Py_ssize_t size = Py_SIZE(value);
    if (size < -1 || size > 1) {
        return false;
    }
    auto *number = reinterpret_cast<PyLongObject *>(value);
    *out = static_cast<long long>(size) * static_cast<long long>(number->ob_digit[0]);
    return true;
#endif
}

// type.<name> found along the MRO, as the interpreter's own lookup of a
// special method finds it, without descriptors bound and without code run.
// `_PyType_Lookup` (private on every version) lends its result; from 3.14
// `_PyType_LookupRef` returns a reference of its own, which is safe should
// the class change meanwhile.  New reference, or null: not found (no
// exception) or an error (exception set).
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    return _PyType_LookupRef(type, name);
#else
    PyObject *found = _PyType_Lookup(type, name);
    Py_XINCREF(found);
    return found;
#endif
}

// Whether `type`'s version tag is valid.  Up to 3.12 the interpreter marks
// a valid tag with Py_TPFLAGS_VALID_VERSION_TAG; from 3.13 it no longer sets
// that flag, and a tag is valid when it is not 0 (a change of the class or
// of a base sets it to 0).
inline bool type_tag_valid(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// A valid version tag for `type`, assigned if it has none; 0 when the
// interpreter cannot give it one.  A class's tag changes whenever the class
// or one of its bases changes, its bases included.  3.12 offers the
// assignment as unstable API; before, a lookup through the method cache
// (private `_PyType_Lookup`) assigns the tag as a side effect.
inline unsigned int type_version_tag(PyTypeObject *type, PyObject *any_name) noexcept {
    if (!type_tag_valid(type)) {
#if PY_VERSION_HEX >= 0x030C0000
        (void)any_name;
        (void)PyUnstable_Type_AssignVersionTag(type);
#else
        (void)_PyType_Lookup(type, any_name);  // `any_name`: any interned text
        PyErr_Clear();
#endif
    }
    return type_tag_valid(type) ? type->tp_version_tag : 0;
}

// Whether anything of `type` can be changed from Python: not for the
// interpreter's and extensions' static types, nor, from 3.10, for types made
// immutable (Py_TPFLAGS_IMMUTABLETYPE).
inline bool type_can_change(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    if (PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) {
        return false;
    }
#endif
    return PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
}

// Whether `type` still has the version tag `tag` (nonzero): then neither it
// nor any base has changed since the tag was read.  (The interpreter
// assigns a class's bases their tags before the class its own, and
// invalidating a class's tag invalidates those of its subclasses that have
// one: so a class that keeps its tag also proves every class along its MRO
// unchanged.)  From 3.10 each invalidation sets the tag to 0 as it clears
// the flag, so the tag alone tells, one field read; before, the tag stays
// as it was beside the cleared flag, and the flag is read too.
inline bool type_has_tag(PyTypeObject *type, unsigned int tag) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    return type->tp_version_tag == tag;
#else
    return type->tp_version_tag == tag && type_tag_valid(type);
#endif
}

// The builtins that a function's code reads: from 3.10 the function keeps
// them (`func_builtins`, taken from its globals when it was made); before,
// they are looked up in its globals at each call.  Borrowed, or null.
inline PyObject *function_builtins(PyObject *function) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    return reinterpret_cast<PyFunctionObject *>(function)->func_builtins;
#else
    PyObject *builtins = PyDict_GetItemString(PyFunction_GET_GLOBALS(function), "__builtins__");
    if (builtins != nullptr && PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);
    }
    return builtins != nullptr && PyDict_Check(builtins) ? builtins : nullptr;
#endif
}

// The object a weak reference refers to: a new reference, or empty when it
// is gone (no exception) or on failure (exception set).  3.13 adds
// PyWeakref_GetRef and deprecates PyWeakref_GetObject, which lends its
// result.
inline PyObject *weakref_target_ref(PyObject *ref) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) {
        return nullptr;
    }
    return target;
#else
    PyObject *target = PyWeakref_GetObject(ref);
    if (target == nullptr || target == Py_None) {
        return nullptr;
    }
    Py_INCREF(target);
    return target;
#endif
}

// ------------------------------------------------------ a text's own UTF-8

// The UTF-8 that the interpreter keeps beside a compact text that is not
// ASCII, once something asked for it (PyUnicode_AsUTF8AndSize, an argument
// parsed with the "s" formats, the interpreter's own encoding of names):
// true with its bytes and their count, false when it keeps none (or the
// text is ASCII, whose characters are their UTF-8).  Read only: the module
// never makes it, so that nothing made during a call outlives the call.
// The interpreter keeps it only when the strict encoding succeeded, so it
// holds no surrogate.  Its fields, `utf8` and `utf8_length` of
// PyCompactUnicodeObject, are private but the same on every version from
// 3.7 to 3.15 (up to 3.11 `wstr_length` follows them; 3.12 drops it); the
// public PyUnicode_AsUTF8AndSize would make the bytes where they are
// missing.  A free-threaded build publishes the field with an atomic store
// that another thread may be making: it is not read there.
inline bool held_utf8(PyObject *text, const unsigned char **bytes, std::size_t *size) noexcept {
#ifdef Py_GIL_DISABLED
    (void)text;
    (void)bytes;
    (void)size;
    return false;
#else
    if (!PyUnicode_IS_COMPACT(text) || PyUnicode_IS_ASCII(text)) {
        return false;
    }
    const auto *compact = reinterpret_cast<const PyCompactUnicodeObject *>(text);
    if (compact->utf8 == nullptr) {
        return false;
    }
    *bytes = reinterpret_cast<const unsigned char *>(compact->utf8);
    *size = static_cast<std::size_t>(compact->utf8_length);
    return true;
#endif
}

// ---------------------------------------------------------------- dicts

// A dict's entries in order, read where the table keeps them, for the JSON
// writer, which reads every item of a dict that nothing changes meanwhile.
// Only a combined table (keys and values in one table of entries: every
// dict made by a literal or by `dict()`) of 3.11 to 3.13 without a
// free-threaded build, whose keys object is laid out there as
//
//     Py_ssize_t dk_refcnt; uint8_t dk_log2_size, dk_log2_index_bytes,
//     dk_kind; uint32_t dk_version; Py_ssize_t dk_usable, dk_nentries;
//     char dk_indices[1 << dk_log2_index_bytes]; then the entries,
//
// each entry {key, value} when every key is a text (dk_kind 1 or 2), else
// {hash, key, value} (dk_kind 0); a deleted entry's value is null
// (Objects/dict-common.h and pycore_dict.h of those versions).  False
// elsewhere, and for a split table (instances' dicts): PyDict_Next then
// walks it.
struct DictEntries {
    PyObject *const *first;  // the first entry's key; its value follows
    std::size_t stride;      // pointers from one entry to the next
    std::size_t count;       // the entries, deleted ones too
};

inline bool dict_entries(PyObject *dict, DictEntries *entries) noexcept {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
    const auto *object = reinterpret_cast<const PyDictObject *>(dict);
    if (object->ma_values != nullptr) {
        return false;
    }
    struct Keys {
        Py_ssize_t dk_refcnt;
        std::uint8_t dk_log2_size;
        std::uint8_t dk_log2_index_bytes;
        std::uint8_t dk_kind;
        std::uint32_t dk_version;
        Py_ssize_t dk_usable;
        Py_ssize_t dk_nentries;
        char dk_indices[1];
    };
    const auto *keys = reinterpret_cast<const Keys *>(object->ma_keys);
    const char *table = keys->dk_indices + (std::size_t{1} << keys->dk_log2_index_bytes);
    bool general = keys->dk_kind == 0;
    entries->first = reinterpret_cast<PyObject *const *>(table) + (general ? 1 : 0);
    entries->stride = general ? 3 : 2;
    entries->count = static_cast<std::size_t>(keys->dk_nentries);
    return true;
#else
    (void)dict;
    (void)entries;
    return false;
#endif
}

// ---------------------------------------------------------------- bytecode

// The opcode of an import statement, as `co_code` holds it (instructions of
// two bytes from 3.6; from 3.11 `co_code` gives the code without the
// interpreter's specialisations and with its caches zeroed).  The number
// is the interpreter's own: 108 up to 3.12, renumbered from 3.13
// (opcode_ids.h, which opcode.h includes there).
inline constexpr int import_name_opcode = IMPORT_NAME;

// Whether `co_code` is plain wordcode, read instruction by instruction: an
// opcode and an argument byte each, EXTENDED_ARG before an instruction for
// each further byte of its argument, a global's load naming its index in
// `co_names`.  3.7 to 3.10; from 3.11 instructions carry inline caches and
// LOAD_GLOBAL's argument holds a flag too, and the guard reads no more of
// the code there than its imports.
inline constexpr bool plain_wordcode = PY_VERSION_HEX < 0x030B0000;

// Whether an instruction tests containment (`x in items`, `x not in
// items`): CONTAINS_OP from 3.9, COMPARE_OP with its IN or NOT_IN argument
// before.  Only asked where `co_code` is plain wordcode.
inline bool tests_containment(int opcode, int arg) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    (void)opcode;
    (void)arg;
    return false;
#elif PY_VERSION_HEX >= 0x03090000
    (void)arg;
    return opcode == CONTAINS_OP;
#else
    return opcode == COMPARE_OP && (arg == PyCmp_IN || arg == PyCmp_NOT_IN);
#endif
}

// ------------------------------------------------------------ dictionaries

// A tag of a followed dictionary: a value that names one state of it and
// never comes back, so that an unchanged tag proves an unchanged
// dictionary; 0 when no tag is known (then nothing can be proved).  3.7 to
// 3.11 read the version tag that the interpreter gives each dictionary state
// (PEP 509); from 3.12 that tag is deprecated, and a dictionary watcher
// stamps each followed dictionary with a new value of one counter on every
// change instead (compat.cpp).  Inline where it is one field: the guards
// read it for every watched dictionary on every call.
#if PY_VERSION_HEX >= 0x030C0000
std::uint64_t dict_tag(PyObject *dict) noexcept;
#else
inline std::uint64_t dict_tag(PyObject *dict) noexcept {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#endif

// Starts following `dict` (borrowed; the caller keeps it alive for the
// process).  Past the watcher's room a dictionary is simply not followed
// (its tag stays 0).  Returns 0, or -1 with an exception set.
int follow_dict(PyObject *dict) noexcept;

// From 3.12: the number of changes seen so far in all followed
// dictionaries, so that one comparison proves that none changed; 0 on
// earlier versions, which must compare each dictionary's tag.
std::uint64_t followed_dict_changes() noexcept;
inline constexpr bool counts_dict_changes = PY_VERSION_HEX >= 0x030C0000;

// --------------------------------------------- classes and functions followed

// From 3.12 the interpreter also tells watchers of classes and functions
// (PyType_AddWatcher with PyType_Watch, PyFunction_AddWatcher): a followed
// class or function that changes moves the count of
// `followed_dict_changes` as a followed dictionary's change does, so that
// the guards' one comparison of that count covers them too.  Before 3.12
// there are no such watchers, nothing is followed, and the guards compare
// each class's tag and each function's pointers at every call.  The
// watcher slots are few and shared by the whole process: where none is
// free, nothing is followed either, and the comparisons stay.
inline constexpr bool follows_types_and_functions = PY_VERSION_HEX >= 0x030C0000;

// Starts following `type` (borrowed; the caller keeps it alive for the
// process), whose version tag is valid: true when it is followed.  The
// interpreter tells a class's watchers when it invalidates the tag of a
// class that has one (an attribute set or deleted, other bases, the same
// for one of its bases), and then no more until the class has a valid tag
// again: so after each change the guard must assign it a tag again
// (`type_version_tag`) before it counts on the watcher for the next.  One
// invalidation is not told: the interpreter's MRO update clears the tag
// silently where the metaclass has an `mro` other than `type.mro`, so a
// class is followed only while its metaclass's `mro` is pinned as
// `type.mro` (the guard's part).  False before 3.12, where no slot is free,
// or where the class has no valid tag; no exception is left.
bool follow_type(PyTypeObject *type) noexcept;

// Starts following the Python function `function` (borrowed; the caller
// keeps it alive for the process, so it is never destroyed while
// followed): true when it is followed.  The interpreter tells the watcher
// before a function's code, defaults or keyword defaults are replaced (the
// keyword defaults' dictionary changed in place is a dictionary's change),
// and of the creation and destruction of every function, which the watcher
// passes over at once.  False before 3.12, where no slot is free or past
// the room for followed functions; no exception is left.
bool follow_function(PyObject *function) noexcept;

// Where `_abc` counts its registrations, the count that its
// `get_cache_token()` returns, so that a guard reads it at each call
// without a call and an int made and unmade.  From 3.10 `_abc` keeps it in
// its module state, after the class of its `_abc_impl` objects; the layout
// is the module's own, so it is taken only where everything of it is as
// expected: the state's size, that class (named "_abc_data"), and the
// count equal to `token`, read through the call a moment before.  Null
// where it is not (and before 3.10, where the count is a static of the
// module): then the call is made.  `abc_module` is the module that
// `get_cache_token`'s function is bound to.
struct AbcState {
    PyTypeObject *data_type;
    unsigned long long invalidation_counter;
};
inline const unsigned long long *abc_token_counter(PyObject *abc_module, unsigned long long token) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    if (abc_module == nullptr || !PyModule_Check(abc_module)) {
        return nullptr;
    }
    PyModuleDef *def = PyModule_GetDef(abc_module);
    void *raw = def != nullptr && def->m_size == static_cast<Py_ssize_t>(sizeof(AbcState))
                    ? PyModule_GetState(abc_module)
                    : nullptr;
    PyErr_Clear();
    if (raw == nullptr) {
        return nullptr;
    }
    auto *state = static_cast<AbcState *>(raw);
    PyTypeObject *data = state->data_type;
    if (data == nullptr || !PyType_Check(reinterpret_cast<PyObject *>(data)) || data->tp_name == nullptr) {
        return nullptr;
    }
    const char *dot = std::strrchr(data->tp_name, '.');
    if (std::strcmp(dot != nullptr ? dot + 1 : data->tp_name, "_abc_data") != 0 ||
        state->invalidation_counter != token) {
        return nullptr;
    }
    return &state->invalidation_counter;
#else
    (void)abc_module;
    (void)token;
    return nullptr;
#endif
}

// -------------------------------------------------------------- exceptions

// The pending exception taken out as its three parts, new references (the
// type and value possibly null before 3.12; the traceback possibly null).
// 3.12 keeps one exception object, normalised, that carries its traceback;
// before, the three parts are fetched as they stand.
inline void fetch(PyObject **type, PyObject **value, PyObject **tb) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = PyErr_GetRaisedException();
    *value = exc;
    *type = exc != nullptr ? reinterpret_cast<PyObject *>(Py_TYPE(exc)) : nullptr;
    Py_XINCREF(*type);
    *tb = exc != nullptr ? PyException_GetTraceback(exc) : nullptr;
#else
    PyErr_Fetch(type, value, tb);
#endif
}

// The same, normalised (the value an instance of the type), with the
// traceback attached to the value: the form in which an `except` clause and
// `__exit__` see an exception.
inline void fetch_normalized(PyObject **type, PyObject **value, PyObject **tb) noexcept {
    fetch(type, value, tb);
#if PY_VERSION_HEX < 0x030C0000
    if (*type != nullptr) {
        PyErr_NormalizeException(type, value, tb);
        if (*tb != nullptr) {
            PyException_SetTraceback(*value, *tb);
        }
    }
#endif
}

// Makes the three parts of `fetch` pending again; steals all three.
inline void restore(PyObject *type, PyObject *value, PyObject *tb) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // The value carries its traceback; the parts taken beside it go.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_SetRaisedException(value);
#else
    PyErr_Restore(type, value, tb);
#endif
}

// The exception being handled (what `sys.exc_info()` reports): its three
// parts, new references, each possibly null or None.  3.11 keeps only the
// exception object (PyErr_GetHandledException); before, the thread's three
// parts are read (PyErr_GetExcInfo).
inline void get_handled(PyObject **type, PyObject **value, PyObject **tb) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    *value = PyErr_GetHandledException();
    *type = *value != nullptr ? reinterpret_cast<PyObject *>(Py_TYPE(*value)) : nullptr;
    Py_XINCREF(*type);
    *tb = *value != nullptr ? PyException_GetTraceback(*value) : nullptr;
#else
    PyErr_GetExcInfo(type, value, tb);
#endif
}

// Makes the three parts the exception being handled; steals all three.
inline void set_handled(PyObject *type, PyObject *value, PyObject *tb) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
#else
    PyErr_SetExcInfo(type, value, tb);
#endif
}

// ------------------------------------------------------------------ audit

// The audit event that the builtin `open` raises for `open(path, ...)`
// ("open", path, mode, flags): audit hooks exist from 3.8; on 3.7 there is
// nothing to raise.  0, or -1 with the hook's exception set.
inline int audit_open(PyObject *path, const char *mode, int flags) noexcept {
#if PY_VERSION_HEX >= 0x03080000
    return PySys_Audit("open", "Osi", path, mode, flags);
#else
    (void)path;
    (void)mode;
    (void)flags;
    return 0;
#endif
}

// ----------------------------------------------------------- Python frames

// A new Python frame of `code` under `globals`, for a traceback entry.  PyFrame_New
// takes the same arguments on every version; from 3.11 it is kept in the
// unstable C API (cpython/frameobject.h), beside the Python frames that the
// interpreter makes itself.
inline PyObject *new_frame(PyObject *code, PyObject *globals) noexcept {
    return reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr));
}

// ------------------------------------------------------------- int digits
//
// What the duration's counts past 64 bits read of an int, and of the
// interpreter's own writing of an int's decimal text.

// The bits of each digit in which the interpreter keeps an int's magnitude
// (30, or 15 where it was built so).
inline constexpr unsigned int_digit_bits = PyLong_SHIFT;

// The magnitude of an exact int as the interpreter keeps it: `count`
// digits of int_digit_bits bits, lowest first (none for zero), and its
// sign.  The digits are the object's own, borrowed for as long as the int
// lives.  Private on every version: up to 3.11 the size's sign is the
// int's and its magnitude the count; 3.12 keeps the count above three
// flag bits of `long_value.lv_tag`, whose lowest two say the sign (0
// positive, 1 zero, 2 negative), as its inline functions in
// cpython/longintrepr.h read them (3.13 to 3.15 keep that layout; the
// macros' values serve where a version's headers lack them).
struct IntDigits {
    const digit *digits;
    std::size_t count;
    bool negative;
};
inline IntDigits int_digits(PyObject *value) noexcept {
    auto *number = reinterpret_cast<PyLongObject *>(value);
#if PY_VERSION_HEX >= 0x030C0000
#if defined(_PyLong_NON_SIZE_BITS) && defined(_PyLong_SIGN_MASK)
    constexpr unsigned flag_bits = _PyLong_NON_SIZE_BITS;
    constexpr std::uintptr_t sign_mask = _PyLong_SIGN_MASK;
#else
    constexpr unsigned flag_bits = 3;  // the values of 3.12 to 3.15
    constexpr std::uintptr_t sign_mask = 3;
#endif
    std::uintptr_t tag = number->long_value.lv_tag;
    return {number->long_value.ob_digit, static_cast<std::size_t>(tag >> flag_bits), (tag & sign_mask) == 2};
#else
    Py_ssize_t size = Py_SIZE(value);
    return {number->ob_digit, static_cast<std::size_t>(size < 0 ? -size : size), size < 0};
#endif
}

// The interpreter's limit on the digits of an int's decimal text, as
// `sys.get_int_max_str_digits()` gives it: 3.11 on, and 3.7.14, 3.8.14,
// 3.9.14 and 3.10.7 on, have one (0 for none); it binds only texts of more
// than 640 digits.  The interpreter's writing of an int's text reads the
// limit where the interpreter keeps it, never through that name; so does
// the module, through the C function behind the name, taken once at load
// (`find_int_text_limit`) where it is the interpreter's own: a builtin of
// that name whose module is `sys`, taking no arguments.  What a host binds
// to the name afterwards changes nothing, as for the interpreter; what was
// bound in its place before the load is not trusted.  `int_text_limit`:
// true with `*limit` set, or false (no exception) where the limit cannot
// be known so (an interpreter without the limit, a host that removed or
// replaced the function before the load).
void find_int_text_limit() noexcept;
bool int_text_limit(long *limit) noexcept;

// Whether the interpreter writes the decimal text of an int of `count`
// digits (int_digits) with its own C code.  From 3.12 an int of more than
// 1000 digits is written by Python code, `_pylong.int_to_decimal_string`,
// which the interpreter imports (and so runs `_pylong` and `decimal` the
// first time), looks up at each conversion and runs where a profiler sees
// it: what that code does cannot be proved from here, so such a count keeps
// to the route.  3.12 to 3.15 have that bound.
inline constexpr bool int_text_is_interpreters(std::size_t count) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return count <= 1000;
#else
    (void)count;
    return true;
#endif
}

}  // namespace quillon::compat
