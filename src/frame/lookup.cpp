// Namespace lookup with per-site caches keyed on dictionary tags.
#include "frame/lookup.h"

#include "compat.h"
#include "frame/state.h"

namespace quillon::frame::lookup {

Ref from_builtins(PyObject *name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(state.builtins, name));
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

Ref Global::get() noexcept {
    PyObject *ns = state.ns;
    std::uint64_t now = compat::dict_tag(ns);
    if (now == 0 || now != tag_) {
        PyObject *found = PyDict_GetItemWithError(ns, *name_);
        if (found == nullptr && PyErr_Occurred()) {
            return Ref();
        }
        // The tag is the one read before the lookup: should a key's own
        // comparison change the namespace meanwhile, the tag has moved on
        // and this entry is never used.
        tag_ = now;
        value_ = found;
        if (found != nullptr) {
            return Ref::borrow(found);
        }
    } else if (value_ != nullptr) {
        return Ref::borrow(value_);
    }
    return from_builtins(*name_);
}

}  // namespace quillon::frame::lookup
