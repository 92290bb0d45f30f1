// Guards of the native paths: the proof that what a native path stands in
// for is the genuine code and objects, unchanged.
//
// A native path computes what a body's interpreter route would give (through
// `json.dumps`, `base64.b64encode`, the cryptography package's classes)
// without running it.  That is right only while everything the route would
// execute, and every object it would consult, is what the native code
// reproduces.  The rule: a native path stands in for everything its
// interpreter route executes with the genuine objects, down to the compiled
// code where the route leaves Python.  Each piece is proved genuine when the
// module loads and unchanged at every call; anything that cannot be proved
// makes the guard fail, and its body keeps to the interpreter route.  Going
// through each route statement by statement (cryptography 3.1 and the
// newest release; `json` and `base64` of every interpreter) gives the
// pieces, each proved as follows.
//
// - Bindings.  Each name that a body reads in the namespace, each attribute
//   that it reads on what it finds there, and each name that proved code
//   reads in its globals, in its builtins or along an attribute chain
//   (`module.submodule.function`) holds the object it held when proved, or
//   still nothing.
// - Modules, bound in the namespace or reached by proved code through its
//   globals and attribute chains: each keeps the class it was proved with
//   (an exact module, or the package's own proxy module, whose class is
//   proved as a class below), and every name that the reading code reads is
//   pinned in its dictionary (through a proxy: in the wrapped module, and
//   absent from the proxy's own dictionary or the same object) and proved
//   for what it holds, as the first link was.  A deprecated name behind a
//   proxy (which warns when read) is not proved.
// - Classes that the body calls or whose instances the route uses, which
//   the adapter lists (`Cipher`, `AES`, `CBC`, the compiled cipher context,
//   `Hash`, `SHA256`, `JSONEncoder`, the proxy module class): genuine (a type
//   reachable at its own module under its own qualified name, with the
//   module, name and identifying attributes the adapter expects); each
//   keeps its metaclass; and each attribute the route relies on is, along
//   the MRO, the object found when proved, or still absent: those the
//   adapter lists, `__new__`, `__init__`, the attribute protocol
//   (`__getattribute__`, `__getattr__`, `__setattr__`, `__delattr__`,
//   `__class__`), every name that the class's proved methods read (on
//   `self` above all), and on the metaclass `__call__`, `__instancecheck__`,
//   `__subclasscheck__` and `__getattribute__`.  The Python functions among
//   them (also inside a property, a static or a class method) are proved as
//   functions, and must come from the package of the class whose dictionary
//   holds them.  Other attributes may change freely: a cache that the
//   interpreter or a library writes into a class dictionary changes
//   nothing.
// - Classes that proved code names (the abstract classes it tests against,
//   the exceptions it would raise), and the abstract classes that the
//   package's compiled code tests its arguments against (the adapter lists
//   them): each keeps its metaclass; `__subclasshook__` is the default one;
//   `_abc_impl`, the metaclass's `__instancecheck__`, `__subclasscheck__` and
//   `__getattribute__`, and every name the naming code reads are pinned
//   along the MRO and proved.  For each adapter class that such an abstract
//   class does not count among its bases, no class registered with it or
//   with a class below it (at any depth, and through registered abstract
//   classes in turn) is one of that class's bases, and every class there
//   tests subclasses as `abc` does.  `abc`'s cache token, which every
//   registration moves, is compared at each call; when it has moved, the
//   registrations are proved again.  A class that proved code only
//   compares, as an item of a tuple display that it tests containment in
//   at once (3.8's `Generic.__new__`: `cls in (Generic, Protocol)`), is not
//   tested against: it keeps its metaclass, and the metaclass's `__eq__`,
//   which the comparison calls, is pinned along its MRO and proved.
// - Python functions (the attributes above, and every function that proved
//   code reads through its globals or an attribute chain, which must come
//   from the package of the module that binds it): genuine (reachable at
//   its own module under its own qualified name, its globals that module's
//   dictionary, its code that module's own, compiled from its file or kept
//   frozen under its name, under the function's own name; no closure but a
//   method's own class cell or, for a function that a factory of its module
//   made, plain constants; the defaults and keyword defaults the adapter
//   expects; no import statement, which would consult `sys.modules` and the
//   import system); and unchanged: the same code, defaults and
//   keyword-defaults objects, the keyword-defaults dictionary with the same
//   contents, the same contents of each closure cell.  A name that resolves
//   to a builtin function or class must be the interpreter's own of that
//   name.
// - C functions and types, where the route leaves Python: a builtin function
//   bound, under its own name, in the dictionary of the module it belongs
//   to, that module the one it was read from or reachable at its own name
//   (the C encoder of `json` and `binascii.b2a_base64` are also checked
//   against their modules' method tables); a builtin method of an object
//   whose class cannot change, as it is.  A type that cannot change is
//   pinned by identity; one that can (a compiled extension's classes before
//   3.10, and some after) is proved as a class named by proved code.
// - Objects that the body hands to the route and the route does not use
//   (the backend object `_backend`, which the package's Python code ignores
//   on the releases whose hash and cipher contexts are compiled): the
//   genuine object, keeping its class, and no proved code reads a name
//   (special names aside) that its class binds to a Python function.  On
//   the releases whose route runs the backend's own Python code
//   (cryptography before 43 for the cipher, before 41 for the digest) that
//   fails: those bodies keep to the interpreter route there.
//
// What is not proved: that nothing was forged deliberately (a class given a
// false `__module__` and `__qualname__`, code compiled under another
// module's file name, an extension module with a borrowed name or a
// borrowed module definition, a subclass of an abstract class with a
// `__subclasshook__` or a metaclass `__subclasscheck__` that claims a class
// of the package as its subclass); the caches of an abstract class cleared
// through its private helpers; and the values that proved code finds but
// only passes on or compares (an enumeration member, a default instance),
// which are pinned as found.
//
// Per call, `holds` compares tags and pointers only: the tag of each watched
// dictionary (from 3.12 one count for all), the version tag of each class
// that can change, the class of each object proved with one that can be
// reassigned, the three pointers of each function, the contents of each
// closure cell, and `abc`'s cache token.  When one differs, `recheck` looks
// everything up again and compares it with the proof; if all is as proved,
// the new tags are kept, so a host that patches a binding and puts it back
// gets the native path back.
#pragma once

#include <cstdint>

#include "frame/lookup.h"

namespace quillon::frame::guard {

class Guard;

// How to read a name on a module object that stands for another (a
// package's proxy module), for a proof: pins what the read consults and
// returns the value (borrowed), or null when the name is bound nowhere or
// the proxy is not a genuine one (then the guard has failed).  Set by the
// adapter, which knows such proxies; while unset, no proxy is proved.
using ProxyRead = PyObject *(*)(Guard &guard, PyObject *proxy, PyObject *name);
extern ProxyRead read_proxy;

// The module that a proxy module stands for (borrowed), or null: how the
// guard finds objects through module dictionaries.  Set by the adapter.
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
    const char *relied[16];  // attributes the route reads on it or its instances, besides the protocol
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
    // The class the adapter expects, for what the route does with it and its
    // instances (see the rule above).
    bool prove_class(PyObject *obj, const ClassSpec &spec) noexcept;
    // A class of the package whose instances the route is handed by compiled
    // code: the class found at `qualname` in the module named `module`, if
    // there is one there (true when there is none).
    bool prove_class_at(const char *module, const char *qualname, const ClassSpec &spec) noexcept;
    // An abstract class that the package's compiled code tests the
    // instances of the adapter's classes against.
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
    struct Typed {         // an object and the class it was proved with
        PyObject *object;
        PyTypeObject *type;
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
    List<Typed> typed_;
    List<Reached> modules_;        // modules reached by proved code
    List<Reached> named_;          // classes named by proved code or the adapter's abstract classes
    List<PyTypeObject *> users_;   // the adapter's classes: what abstract classes are tested on
    List<PyTypeObject *> abstract_;  // abstract classes the route tests against
    List<PyObject *> unused_;      // objects the route is handed and must not use
    PyObject *read_names_ = nullptr;  // every name that proved code reads (a set)
    PyObject *token_function_ = nullptr;  // `_abc.get_cache_token`, while abstract classes are proved
    PyObject *dump_function_ = nullptr;   // `_abc._get_dump`
    std::uint64_t token_ = 0;             // its value when the registrations were last proved
};

}  // namespace quillon::frame::guard
