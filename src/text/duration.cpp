// display_time: a number of seconds as English text of up to `granularity`
// non-zero parts, largest unit first.
#include "bodies.h"
#include "traceback.h"

namespace quillon::text {

PyObject *display_time(PyObject *, PyObject *) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "display_time");
    traceback::add("quillon.display_time", 53);
    return nullptr;
}

}  // namespace quillon::text
