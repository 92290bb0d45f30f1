// The module's error convention: how a body's failing step ends (`fail`),
// the exception being raised while other code runs (`PendingError`), and
// the exception being handled, as inside an `except` clause
// (`HandledErrorScope`).
#pragma once

#include <cassert>
#include <cstddef>

#include "compat.h"
#include "frame/ref.h"
#include "frame/traceback.h"

namespace quillon::frame {

// How every failing step of a body ends, with the exception that the step
// set: the traceback entry of `qualname` (the body's "quillon.<name>", a
// string literal) at the step's `line` is added, and the body's null result
// is given, as `return frame::fail(qualname, line);` from a function that
// returns `PyObject *` or `Ref`.
[[nodiscard]] inline std::nullptr_t fail(const char *qualname, int line) noexcept {
    assert(PyErr_Occurred());
    traceback::add(qualname, line);
    return nullptr;
}

// The pending exception while other code runs: one type for every place
// that must run code with an exception pending (making a traceback entry,
// matching an `except` clause, calling `__exit__`).  It is taken out of the
// interpreter's pending slot, and the holder decides its fate on every way
// out: `restore` makes it pending again, `discard` drops it (a holder that
// did neither is a bug, asserted).
class PendingError {
public:
    // Takes the pending exception as it stands (not normalised).
    static PendingError take() noexcept {
        PendingError error;
        PyObject *type, *value, *tb;
        compat::fetch(&type, &value, &tb);
        error.set(type, value, tb);
        return error;
    }

    // Takes it normalised, with its traceback attached to the instance: the
    // form in which the interpreter hands it to an `except` clause and to
    // `__exit__`.  One must be set.
    static PendingError take_normalized() noexcept {
        assert(PyErr_Occurred());
        PendingError error;
        PyObject *type, *value, *tb;
        compat::fetch_normalized(&type, &value, &tb);
        error.set(type, value, tb);
        return error;
    }

    PendingError(PendingError &&) noexcept = default;
    PendingError &operator=(PendingError &&) = delete;
    ~PendingError() { assert(!type_ && !value_ && !tb_); }

    // Borrowed: the class, the instance, and the traceback or None.
    PyObject *type() const noexcept { return type_.get(); }
    PyObject *value() const noexcept { return value_.get(); }
    PyObject *traceback() const noexcept { return tb_ ? tb_.get() : Py_None; }

    // Makes it the pending exception once more.
    void restore() noexcept { compat::restore(type_.release(), value_.release(), tb_.release()); }

    // Drops it: the exception is discarded.
    void discard() noexcept {
        tb_ = Ref();
        value_ = Ref();
        type_ = Ref();
    }

private:
    PendingError() noexcept = default;
    void set(PyObject *type, PyObject *value, PyObject *tb) noexcept {
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        tb_ = Ref::steal(tb);
    }

    Ref type_;
    Ref value_;
    Ref tb_;
};

// While it lives, `raised` is the exception being handled (what
// `sys.exc_info()` reports, and the `__context__` of anything raised
// meanwhile), as inside an `except` clause or an `__exit__` that the
// interpreter runs on the way out of a failing block.  The thread's
// previous entry is put back, as it was, when it ends.
class HandledErrorScope {
public:
    explicit HandledErrorScope(const PendingError &raised) noexcept {
        compat::get_handled(&previous_type_, &previous_, &previous_tb_);
        Py_XINCREF(raised.type());
        Py_XINCREF(raised.value());
        Py_XINCREF(raised.traceback());
        compat::set_handled(raised.type(), raised.value(), raised.traceback());
    }

    // set_handled takes over the three references.
    ~HandledErrorScope() { compat::set_handled(previous_type_, previous_, previous_tb_); }

    HandledErrorScope(const HandledErrorScope &) = delete;
    HandledErrorScope &operator=(const HandledErrorScope &) = delete;

private:
    PyObject *previous_type_ = nullptr;
    PyObject *previous_ = nullptr;
    PyObject *previous_tb_ = nullptr;
};

}  // namespace quillon::frame
