// The readers of code objects that the proofs of functions use: the names
// that a function's code reads, whether it runs an import, whether it is its
// module's own code with the defaults expected, and whether it only compares
// a global.  What they read is laid out differently by the interpreter's
// versions: `co_qualname` and the frozen modules' file names from 3.11, and
// the bytecode, whose scan for a compared global serves 3.7 to 3.10 only
// (`compat::plain_wordcode`; the forks themselves are in compat.h).  Private
// to src/guard/.
#pragma once

#include "guard/guard.h"

namespace quillon::guard {

// Whether a function's code is its module's own: compiled from the source
// of the module whose globals it has, under the function's own name (and,
// from 3.11, its qualified name).
bool code_is_its_modules(PyObject *function, PyObject *globals, PyObject *qualname);

// Whether a function's defaults and keyword defaults are those of `spec`:
// each positional default as listed, and each keyword default listed (an
// unlisted keyword default makes it another function).
bool defaults_as_expected(PyObject *function, const FunctionSpec &spec);

// The names that `code` reads, as a new set; empty on failure (exception set).
Ref names_read(PyObject *code);

// Whether `code`, or code nested in it, runs an import statement: 1, 0, or
// -1 with an exception set.
int runs_import(PyObject *code);

// Whether `code` (and the code nested in it) only compares the global
// `name`, as an item of a tuple display that it tests containment in at
// once (`cls in (Generic, Protocol)`): then the value is compared by
// equality, and put to no other use.  1; 0 when it is used otherwise, not
// used, or where `co_code` is not plain wordcode; -1 with an exception set.
int only_compared(PyObject *code, PyObject *name);

}  // namespace quillon::guard
