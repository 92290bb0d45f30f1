// Traceback entries: one empty code object per (line, qualified name),
// made on first use and kept for the process, and a new Python frame for
// each entry, so that the host's traceback reads as if the module were
// source.
#include "frame/traceback.h"

#include <cstring>

#include "compat.h"
#include "frame/errors.h"
#include "frame/state.h"

namespace quillon::frame::traceback {

namespace {

// The file that every entry names: one backslash.
constexpr const char *file_name = "src\\quillon";

// Code objects kept sorted by (line, qualified name).  The module has a
// few dozen distinct entry points; past the capacity an entry still gets
// a code object, made afresh each time.
struct CodeEntry {
    int line;
    const char *qualname;
    PyObject *code;  // strong, kept for the process
};
constexpr int code_capacity = 128;
CodeEntry codes[code_capacity];
int code_count = 0;

int compare(int line, const char *qualname, const CodeEntry &entry) {
    if (line != entry.line) {
        return line < entry.line ? -1 : 1;
    }
    return std::strcmp(qualname, entry.qualname);
}

// New reference to the code object for (line, qualname), or null with an
// exception set.
PyObject *code_for(const char *qualname, int line) {
    int lo = 0, hi = code_count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = compare(line, qualname, codes[mid]);
        if (c == 0) {
            Py_INCREF(codes[mid].code);
            return codes[mid].code;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_NewEmpty(file_name, qualname, line));
    if (code == nullptr || code_count == code_capacity) {
        return code;
    }
    std::memmove(&codes[lo + 1], &codes[lo], sizeof(CodeEntry) * (code_count - lo));
    Py_INCREF(code);
    codes[lo] = CodeEntry{line, qualname, code};
    ++code_count;
    return code;
}

}  // namespace

void add(const char *qualname, int line) noexcept {
    // The exception is taken out while the entry is made, and put back on
    // the one way out below.
    PendingError pending = PendingError::take();
    Ref code = Ref::steal(code_for(qualname, line));
    Ref python_frame;
    if (code) {
        PyObject *globals = state.ns;
        Ref scratch;
        if (globals == nullptr) {
            // Loading failed before the namespace existed.
            scratch = Ref::steal(PyDict_New());
            globals = scratch.get();
        }
        if (globals != nullptr) {
            python_frame = Ref::steal(compat::new_frame(code.get(), globals));
        }
    }
    // A failure to make the entry is dropped; the original exception stays.
    PyErr_Clear();
    pending.restore();
    if (python_frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(python_frame.get()));
    }
}

}  // namespace quillon::frame::traceback
