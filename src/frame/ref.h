// Owned references: the one RAII type that holds a strong reference.
//
// `Ref::steal` takes over a reference that the C API has just returned;
// `Ref::borrow` adds a reference of our own to a borrowed object.  A Ref is
// move-only, so a second owner is always an explicit `borrow`, and every
// early return releases whatever the function had made.  Raw `PyObject *`
// values never own anything.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace quillon::frame {

class Ref {
public:
    Ref() noexcept = default;
    // Empty, as a failed step returns it (`return frame::fail(...)`).
    Ref(std::nullptr_t) noexcept {}
    ~Ref() { Py_XDECREF(obj_); }

    // Take over a new reference (which may be null after a failed call).
    [[nodiscard]] static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
    // Add a reference of our own to a borrowed object (which may be null).
    [[nodiscard]] static Ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        // Install the new reference before dropping the old one: dropping
        // can run arbitrary code, which must not see a dangling pointer.
        PyObject *old = obj_;
        obj_ = other.obj_;
        other.obj_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }

    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Hand the reference on (an entry point's return, a stealing store).
    [[nodiscard]] PyObject *release() noexcept {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }

private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

}  // namespace quillon::frame

namespace quillon {
// The one owning type, under the same name in every layer.
using frame::Ref;
}  // namespace quillon
