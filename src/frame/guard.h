// Guards of the native paths: the proof that every outside object a native
// path stands in for is the genuine one, unchanged.
//
// A native path computes what a body's outside operations would give
// (`json.dumps`, `base64.b64encode`, the cryptography package's classes)
// without calling them.  That is right only while those objects are the ones
// whose behaviour the native code reproduces: not a wrapper, a subclass, a
// lambda or a look-alike, and not changed in place.  The guard proves it.
//
// What is proved, once at load and again whenever something watched changes:
//
// - A binding (a name in the namespace or in a module's dictionary) holds the
//   object seen when it was proved, or still nothing.
// - A class is genuine: a type object reachable at its own module (its
//   `__module__`, found in `sys.modules` and through module dictionaries)
//   under its own qualified name, with the module, qualified name and
//   identifying attributes that the adapter expects of it (`hashes.SHA256`
//   is that module's `SHA256`, whose `name` is "sha256").  And unchanged:
//   each attribute that the native path relies on, found along the MRO (and
//   `__call__` on its metaclass), is the object found when it was proved;
//   those that are Python functions (also inside a property) are proved as
//   functions.  Other attributes may change freely: a cache that the
//   interpreter or a library writes into a class dictionary changes nothing.
// - A Python function is genuine: reachable at its own module under its own
//   qualified name, its globals that module's dictionary, its code that
//   module's own (the module's file, the function's own name), no closure
//   but a method's own class cell or, for a function that a factory of its
//   module made (such as a property's getter), plain constants, and the
//   defaults and keyword defaults that the adapter expects (for a method,
//   whose callers pass every argument that matters, those found).
//   And unchanged: the same code, defaults and keyword-defaults objects, the
//   keyword-defaults dictionary with the same contents, and, for every name
//   that its code reads (nested code included), its globals and builtins
//   hold the object they held when it was proved.  A name that resolves to
//   a builtin function or class must be the interpreter's own of that name.
// - A C function or type comes from the extension module that defines it: a
//   builtin function whose method record is an entry of the method table of
//   the extension module it is bound to (the one in `sys.modules`, made from
//   a module definition of that name), under the expected name; a type
//   named after that module and bound in it.  A class or function of the
//   package proved through a property or a method must come from the same
//   package as the class that holds it.
//
// What is not proved: that nothing was forged deliberately (a class given a
// false `__module__` and `__qualname__`, code compiled under another
// module's file name, an extension module with a borrowed name); what
// outside code reaches only through attributes of attributes
// (`package.submodule.function`); and helpers that a proved function reaches
// through its globals, which are pinned as found but not proved themselves.
//
// Per call, `holds` compares tags only: of each watched dictionary (from
// 3.12 one count for all), of each class that can change, the three
// pointers of each function and the contents of each closure cell.  When
// one differs, `recheck` looks everything up again and compares it with the
// proof; if all is as proved, the new tags are kept, so a host that patches
// a binding and puts it back gets the native path back.
#pragma once

#include <cstdint>

#include "frame/lookup.h"

namespace quillon::frame::guard {

class Guard;

// How to see through a module object that stands for another (a package's
// proxy module): the module it stands for (borrowed), or null.  Set by the
// adapter, which knows such proxies; while unset, none is seen through.
using ModuleUnwrap = PyObject *(*)(PyObject *module);
extern ModuleUnwrap unwrap_module;

// Proves the value bound to a site's name in the namespace genuine for what
// the body reads through it; false when it is not (or cannot be told).
using Proof = bool (*)(Guard &guard, PyObject *value);

// A lookup site of a body that has a native path: the namespace lookup of
// one module-level name, registered with the guard of that body together
// with what proves the bound value genuine.  So every name that such a body
// reads is covered by its guard: a site cannot be declared without one.
class Site : public lookup::Global {
public:
    Site(Guard &guard, PyObject *const *name, Proof proof) noexcept;

private:
    friend class Guard;
    PyObject *const *name_;
    Proof proof_;
    Site *next_;
};

// Whether `obj` is the C function `name` of an extension module: a
// builtin function whose method record is an entry of the method table of
// the module it is bound to, and that module made from a definition named
// `module` or `other_module`.  Reads only what every C function and module
// has: nothing a host binds in its place can make the check fail or crash.
bool c_function_of(PyObject *obj, const char *module, const char *other_module, const char *name) noexcept;

// What the adapter expects of a class.
struct ClassSpec {
    const char *module;      // its `__module__`; a trailing "." accepts any module below that package
    const char *qualname;    // its `__qualname__`
    const char *identity[2][2];   // up to two (attribute, text) pairs that its attributes must equal
    const char *relied[10];  // attributes the native path relies on, besides `__new__` and `__init__`
};

// What the adapter expects of a function: its module and qualified name,
// and each default.  A value is "None", "True", "False" or a decimal
// integer; a keyword default not listed makes the function not genuine.
struct FunctionSpec {
    const char *module;
    const char *qualname;
    const char *defaults[4];          // positional defaults in order; null ends the list
    const char *kwdefaults[12][2];    // (name, value); absent keywords are allowed
    bool no_kwdefaults_allowed;       // whether a function without keyword defaults is accepted
};

class Guard {
public:
    constexpr Guard() noexcept = default;
    friend class Site;
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

    // Builds the proof from the registered sites, then seals the guard when
    // every proof held.  Called once, at the end of loading; leaves no
    // exception set.  A guard that is not sealed never holds: its body keeps
    // to the interpreter route.
    void build() noexcept;

    // True while every object proved is as it was proved.
    bool holds() noexcept { return sealed_ && (unchanged() || recheck()); }

    // --- Proofs, for the adapter.  Each returns whether it held; a failure
    // (mismatch or error) leaves no exception set and unseals the guard.

    // `dict[name]`, pinned as it is now: the value (borrowed), or null when
    // unbound (then `dict` must keep it unbound).  `dict` is watched.
    PyObject *pin(PyObject *dict, PyObject *name) noexcept;
    PyObject *pin(PyObject *dict, const char *name) noexcept;
    // `dict[name]` must be bound now (pinned as `pin` does): the value, or
    // null (the guard failed).
    PyObject *bound(PyObject *dict, PyObject *name) noexcept;
    PyObject *bound(PyObject *dict, const char *name) noexcept;
    bool is(PyObject *value, PyObject *expected) noexcept;  // identity, as a proof
    bool prove_class(PyObject *obj, const ClassSpec &spec) noexcept;
    bool prove_function(PyObject *obj, const FunctionSpec &spec) noexcept;
    bool prove_c_function(PyObject *obj, const char *module, const char *name) noexcept;
    bool prove_c_type(PyObject *obj, const char *module, const char *binding, const char *type_name) noexcept;
    // The module object `sys.modules[name]`, borrowed, or null (failed).
    PyObject *module(const char *name) noexcept;
    // type.<name> along the MRO, pinned as it is now: borrowed, or null when
    // absent (or on failure).  The class's version tag is followed.
    PyObject *rely(PyTypeObject *type, const char *name) noexcept;
    // Records a failure that no proof above covers.
    bool fail() noexcept;

private:
    struct Pin {           // dict[name] is `expected` (null: unbound)
        PyObject *dict;
        PyObject *name;
        PyObject *expected;
    };
    struct Size {          // dict has `size` entries
        PyObject *dict;
        Py_ssize_t size;
    };
    struct Watched {       // a dictionary and its tag when last proved
        PyObject *dict;
        std::uint64_t tag;
        std::uint64_t pending;  // read at the start of a recheck
    };
    struct Class {         // a class and its version tag when last proved
        PyTypeObject *type;
        unsigned int tag;  // 0: no tag to be had; its dictionaries are watched instead
    };
    struct Relied {        // type.<name> along the MRO is `expected` (null: absent)
        PyTypeObject *type;
        PyObject *name;
        PyObject *expected;
    };
    struct Cell {          // a closure cell of a proved function and its contents
        PyObject *cell;
        PyObject *contents;
    };
    struct Function {      // a function's code, defaults and keyword defaults
        PyObject *function;
        PyObject *code;
        PyObject *defaults;
        PyObject *kwdefaults;
    };

    // A growable array kept for the process (never freed: the guard lives
    // as long as the module).
    template <typename T>
    struct List {
        T *items = nullptr;
        int count = 0;
        int capacity = 0;
        bool push(const T &item) noexcept;
    };

    bool watch(PyObject *dict) noexcept;
    bool follow_class(PyTypeObject *type) noexcept;
    bool prove_attribute(PyTypeObject *type, const char *name, PyObject *value) noexcept;
    bool prove_names(PyObject *code, PyObject *globals, PyObject *builtins) noexcept;
    bool genuine_builtin(PyObject *name, PyObject *value) noexcept;
    bool closure_proved(PyObject *function, PyObject *module_name, PyObject *qualname, bool made) noexcept;
    PyObject *resolve_module(PyObject *module_name) noexcept;                // borrowed, or null
    PyObject *resolve(PyObject *module_name, PyObject *qualname) noexcept;  // borrowed, or null
    bool unchanged() noexcept;
    bool functions_unchanged() const noexcept;
    bool recheck() noexcept;
    void keep_tags() noexcept;

    Site *sites_ = nullptr;
    bool sealed_ = false;
    bool failed_ = false;
    std::uint64_t changes_ = 0;  // from 3.12: the count of watched-dictionary changes proved
    List<Pin> pins_;
    List<Size> sizes_;
    List<Watched> watched_;
    List<Class> classes_;
    List<Relied> relied_;
    List<Function> functions_;
    List<Cell> cells_;
};

}  // namespace quillon::frame::guard
