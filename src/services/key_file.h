// rest_decrypt's key file: the `f` of `with open(pubkeyf, "rb") as f:`, and
// its native open, read and close, which stand in for the builtin `open`'s
// file object where that is exactly what the builtin would do.  Why, and
// what the native read must do to be exact: "The key file's read" in
// docs/architecture.md.
#pragma once

#include <cassert>
#include <cstddef>

#include "frame/ref.h"

namespace quillon::services {

// The `f` of the block.  On the interpreter route it is the file object
// that the stored `open` gave, with its manager's bound `__exit__`.  When
// the key file is opened natively it is the descriptor itself, open from
// the block's entry to its exit as the file object's would be: `f.read()`
// reads it and `__exit__` closes it, each at its own place in the body.
struct KeyFile {
    PyObject *f = nullptr;     // borrowed; null when opened natively
    PyObject *exit = nullptr;  // borrowed; null when opened natively
    int fd = -1;               // the descriptor opened natively, until it is closed
    std::size_t size = 0;      // its size when opened, if within the cap; else 0

    KeyFile() noexcept = default;
    KeyFile(const KeyFile &) = delete;
    KeyFile &operator=(const KeyFile &) = delete;
    // Every way out of the block closes the descriptor (the body's `leave`
    // and `leave_raising`): one still open here is a bug.
    ~KeyFile() { assert(fd < 0); }
};

// `with open(pubkeyf, "rb") as f:` natively: 1 with `file.fd` open, 0 when
// the call is left to `open` (nothing raised, nothing left open), -1 with
// the builtin's exception set.  Always 0 on Windows and in a build without
// the native paths.
int open_natively(PyObject *pubkeyf, KeyFile &file);

// `f.read()` of the key file opened natively: the whole file, as the file
// object's read() gives it.  New reference, or null with the read's error
// set, as the file object raises it.
Ref read_key_file(const KeyFile &file);

// The file's own `__exit__` for the descriptor opened natively: it closes
// it (`file.fd` is then -1), and returns None or raises what closing
// raised.  0, or -1 with `OSError` set.
int close_key_file(KeyFile &file);

}  // namespace quillon::services
