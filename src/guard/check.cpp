// The check per call (`Guard::holds`): the tags and pointers compared at
// every call, laid out at the seal, and the recheck when one moved.  From
// 3.12 the interpreter's watchers fold most of it into one count of
// followed changes.  Why each comparison is enough: "The guard's rule",
// per call, in docs/architecture.md.
#include "guard/guard.h"

#include <cstring>

#include "compat.h"
#include "frame/state.h"
#include "guard/shared.h"

namespace quillon::guard {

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

// `abc`'s cache token, by a call of `_abc.get_cache_token`: when the
// registrations are proved, at each recheck, and per call where it cannot
// be read in place (`token_counter_`).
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

}  // namespace quillon::guard
