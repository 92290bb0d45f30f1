// Guards of the native paths: the proof that what a native path stands in
// for is the genuine code and objects, unchanged.
//
// A native path stands in for everything its interpreter route executes
// with the genuine objects, down to the compiled code where the route leaves
// Python: the bindings it reads, the modules and attribute chains it goes
// through, the classes it uses (with their metaclasses, the attributes
// relied on along their MROs, and the registrations of the abstract classes
// it tests against), the Python functions it runs, the C functions and types
// where it leaves Python, and the objects it is handed and must not use.
// `build` proves each at load; per call `holds` compares tags, and
// `recheck` looks everything up again when one moved.  What cannot be
// proved leaves the guard unsealed, and its body on the interpreter route.
// The rule piece by piece, and what it does not prove: "The guard's rule"
// in docs/architecture.md.
//
// This is the guard's one header for the layers above it.  Its sources:
// the sites, the build and the bindings (sites.cpp), the classes and
// abstract classes (classes.cpp), the functions and what proved code
// reaches (functions.cpp, with the readers of code objects in
// code_readers.*), and the check per call (check.cpp).
#pragma once

#include <cstdint>

#include "frame/lookup.h"

namespace quillon::guard {

class Guard;

// How to read a name on a module object that stands for another (a
// package's proxy module), for a proof: pins what the read consults and
// returns the value (borrowed), or null when the name is bound nowhere or
// the proxy is not a genuine one (then the guard has failed).  Set at load
// to the facility's `genuine::proxy_attribute`, which knows such proxies;
// while unset, no proxy is proved.
using ProxyRead = PyObject *(*)(Guard &guard, PyObject *proxy, PyObject *name);
extern ProxyRead read_proxy;

// The module that a proxy module stands for (borrowed), or null: how the
// guard finds objects through module dictionaries.  Set at load to the
// facility's `genuine::proxied_module`.
using ModuleUnwrap = PyObject *(*)(PyObject *module);
extern ModuleUnwrap unwrap_module;

// Proves the value bound to a site's name in the namespace genuine for what
// the body reads through it; false when it is not (or cannot be told).
using Proof = bool (*)(Guard &guard, PyObject *value);

// A lookup site of a body that has a native path: the namespace lookup of
// one module-level name, registered with the guard of that body together
// with what proves the bound value genuine.  So every name that such a body
// reads is covered by its guard: a site cannot be declared without one.
class Site : public frame::lookup::Global {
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

// What the facility expects of a class.
struct ClassSpec {
    const char *module;      // its `__module__`; a trailing "." accepts any module below that package
    const char *qualname;    // its `__qualname__`
    const char *identity[2][2];   // up to two (attribute, text) pairs that its attributes must equal
    const char *relied[16];  // attributes the route reads on it or its instances, besides the protocol
};

// What the facility expects of a function: its module and qualified name,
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

    // --- Proofs, for the facility.  Each returns whether it held; a failure
    // (mismatch or error) leaves no exception set and unseals the guard.

    // `dict[name]`, pinned as it is now: the value (borrowed), or null when
    // unbound (then `dict` must keep it unbound).  `dict` is watched.
    PyObject *pin(PyObject *dict, PyObject *name) noexcept;
    PyObject *pin(PyObject *dict, const char *name) noexcept;
    // `dict[name]` must stay unbound or be `expected`: a cache that the
    // package fills on first use.
    bool pin_absent_or(PyObject *dict, PyObject *name, PyObject *expected) noexcept;
    // `dict[name]` must be bound now (pinned as `pin` does): the value, or
    // null (the guard failed).
    PyObject *bound(PyObject *dict, PyObject *name) noexcept;
    PyObject *bound(PyObject *dict, const char *name) noexcept;
    // module.<name> as an attribute read gives it, for a module object: the
    // exact module's own binding, or through the package's proxy; the
    // module keeps its class.  The value (borrowed), or null when unbound
    // (or on failure, then `failed`).
    PyObject *module_attribute(PyObject *module, PyObject *name) noexcept;
    PyObject *module_attribute(PyObject *module, const char *name) noexcept;
    bool is(PyObject *value, PyObject *expected) noexcept;  // identity, as a proof
    // The class the facility expects, for what the route does with it and its
    // instances (see the rule).
    bool prove_class(PyObject *obj, const ClassSpec &spec) noexcept;
    // A class of the package whose instances the route is handed by compiled
    // code: the class found at `qualname` in the module named `module`, if
    // there is one there (true when there is none).
    bool prove_class_at(const char *module, const char *qualname, const ClassSpec &spec) noexcept;
    // An abstract class that the package's compiled code tests the
    // instances of the facility's classes against.
    bool prove_abstract(PyObject *obj) noexcept;
    bool prove_function(PyObject *obj, const FunctionSpec &spec) noexcept;
    bool prove_c_function(PyObject *obj, const char *module, const char *name) noexcept;
    bool prove_c_type(PyObject *obj, const char *module, const char *binding, const char *type_name) noexcept;
    // An object that the body passes to the route and that the route must
    // not use: once everything else is proved, no proved code may read a
    // name that its class binds to a Python function.
    bool unused(PyObject *obj) noexcept;
    // `obj` keeps the class it has now (where its class can be assigned).
    bool keep_type(PyObject *obj) noexcept;
    // The module object `sys.modules[name]`, borrowed, or null (failed).
    PyObject *module(const char *name) noexcept;
    // type.<name> along the MRO, pinned as it is now: borrowed, or null when
    // absent (or on failure).  The class's version tag is followed.
    PyObject *rely(PyTypeObject *type, const char *name) noexcept;
    PyObject *rely(PyTypeObject *type, PyObject *name) noexcept;
    // Records a failure that no proof above covers.
    bool fail() noexcept;
    bool failed() const noexcept { return failed_; }

private:
    struct Pin {           // dict[name] is `expected` (null: unbound)
        PyObject *dict;
        PyObject *name;
        PyObject *expected;
        bool absent_allowed;  // also unbound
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
        unsigned int tag;  // 0: no tag to be had; its dictionaries are watched instead,
        PyObject *mro;     // and its MRO (a change of its bases changes no dictionary)
        bool followed;     // from 3.12: its watcher moves the count of changes instead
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
        bool followed;     // from 3.12: the function watcher moves the count of changes instead
    };
    struct Typed {         // an object and the class it was proved with
        PyObject *object;
        PyTypeObject *type;
    };
    // What `unchanged` compares at every call, laid out for one tight loop
    // each: a pointer field that must still hold what it held (an object's
    // class, a cell's contents, a class's MRO), a function whose code,
    // defaults and keyword defaults must be the same three objects, and a
    // class whose version tag must be the same.  Made from the records above
    // when the guard is sealed and after each recheck that held; what a
    // watcher follows is left out.
    struct Word {
        const void *where;        // the field, read as a pointer-sized word
        std::uintptr_t expected;
    };
    struct Parts {
        PyFunctionObject *function;
        PyObject *code;
        PyObject *defaults;
        PyObject *kwdefaults;
    };
    struct Tagged {
        PyTypeObject *type;
        unsigned int tag;
    };
    struct Reached {       // a module or class that proved code reaches, and the names read on it so far (a set)
        PyObject *object;
        PyObject *names;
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
    bool prove_protocol(PyTypeObject *type) noexcept;
    bool prove_attribute(PyTypeObject *type, PyObject *name, PyObject *value) noexcept;
    bool prove_self_reads(PyTypeObject *type, PyObject *function) noexcept;
    bool prove_names(PyObject *module, PyObject *code, PyObject *globals, PyObject *builtins) noexcept;
    bool prove_reached(PyObject *value, PyObject *holder, PyObject *names) noexcept;
    bool prove_module(PyObject *module, PyObject *names) noexcept;
    bool prove_named_class(PyTypeObject *type, PyObject *names) noexcept;
    // A class that proved code only compares: it keeps its metaclass, whose
    // `__eq__` is relied on; it is not tested against.
    bool prove_compared(PyTypeObject *type) noexcept;
    bool prove_reached_c_function(PyObject *obj, PyObject *holder) noexcept;
    PyObject *new_names(List<Reached> &list, PyObject *object, PyObject *names) noexcept;
    bool genuine_builtin(PyObject *name, PyObject *value) noexcept;
    bool closure_proved(PyObject *function, PyObject *module_name, PyObject *qualname, bool made) noexcept;
    PyObject *resolve_module(PyObject *module_name) noexcept;                // borrowed, or null
    PyObject *resolve(PyObject *module_name, PyObject *qualname) noexcept;  // borrowed, or null
    bool unused_proved() noexcept;
    bool abstract_proved() noexcept;
    bool registrations_hold() noexcept;
    bool token_is(std::uint64_t token) const noexcept;
    bool read_token(std::uint64_t *token) const noexcept;
    bool unchanged() noexcept;
    bool functions_unchanged() const noexcept;
    bool types_unchanged() const noexcept;
    bool recheck() noexcept;
    bool lay_out() noexcept;
    bool below_compared(PyTypeObject *type) const noexcept;

    Site *sites_ = nullptr;
    bool sealed_ = false;
    bool failed_ = false;
    std::uint64_t changes_ = 0;  // from 3.12: the count of followed changes proved
    List<Pin> pins_;
    List<Size> sizes_;
    List<Watched> watched_;
    List<Class> classes_;
    List<Relied> relied_;
    List<Function> functions_;
    List<Cell> cells_;
    List<Typed> typed_;
    List<Word> words_;             // compared at every call
    List<Parts> parts_;            // compared at every call
    List<Tagged> tagged_;          // compared at every call
    List<Reached> modules_;        // modules reached by proved code
    List<Reached> named_;          // classes named by proved code or the facility's abstract classes
    List<PyTypeObject *> users_;   // the facility's classes: what abstract classes are tested on
    List<PyTypeObject *> abstract_;  // abstract classes the route tests against
    List<PyObject *> unused_;      // objects the route is handed and must not use
    PyObject *read_names_ = nullptr;  // every name that proved code reads (a set)
    PyObject *token_function_ = nullptr;  // `_abc.get_cache_token`, while abstract classes are proved
    PyObject *dump_function_ = nullptr;   // `_abc._get_dump`
    std::uint64_t token_ = 0;             // its value when the registrations were last proved
    const unsigned long long *token_counter_ = nullptr;  // where `_abc` keeps that value, if it can be read there
};

}  // namespace quillon::guard
