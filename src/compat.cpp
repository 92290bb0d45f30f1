// Interpreter versions: the parts of the version forks that keep process
// state (the dictionary, class and function watchers of 3.12 and later, and
// the reader of the limit on an int's text).
#include "compat.h"

#include <cstring>

namespace quillon::compat {

#if PY_VERSION_HEX >= 0x030C0000

namespace {

struct Followed {
    PyObject *dict;
    std::uint64_t tag;
};
constexpr int followed_capacity = 64;
Followed followed[followed_capacity];
int followed_count = 0;
int watcher_id = -1;
std::uint64_t last_tag = 0;  // also the count of changes seen

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    for (int i = 0; i < followed_count; ++i) {
        if (followed[i].dict != dict) {
            continue;
        }
        if (event == PyDict_EVENT_DEALLOCATED) {
            // Its address may come back as another dictionary.
            followed[i] = followed[--followed_count];
        } else {
            followed[i].tag = ++last_tag;
        }
        break;
    }
    return 0;
}

}  // namespace

std::uint64_t dict_tag(PyObject *dict) noexcept {
    for (int i = 0; i < followed_count; ++i) {
        if (followed[i].dict == dict) {
            return followed[i].tag;
        }
    }
    return 0;
}

int follow_dict(PyObject *dict) noexcept {
    for (int i = 0; i < followed_count; ++i) {
        if (followed[i].dict == dict) {
            return 0;
        }
    }
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) {
            // All watcher slots are taken: go on without tags.
            PyErr_Clear();
            return 0;
        }
    }
    if (followed_count == followed_capacity) {
        return 0;
    }
    if (PyDict_Watch(watcher_id, dict) < 0) {
        return -1;
    }
    followed[followed_count++] = Followed{dict, ++last_tag};
    return 0;
}

std::uint64_t followed_dict_changes() noexcept { return last_tag; }

// ----------------------------------------- classes and functions followed

namespace {

int type_watcher_id = -1;
bool type_watcher_refused = false;

// Told only for the classes this watcher watches, each time one's valid
// tag is invalidated.
int on_type_event(PyTypeObject *) {
    ++last_tag;
    return 0;
}

constexpr int function_capacity = 256;
PyObject *followed_functions[function_capacity];
int followed_function_count = 0;
int function_watcher_id = -1;
bool function_watcher_refused = false;

// Told of every function of the interpreter: only a replacement of a
// followed function's parts counts.  A followed function is never
// destroyed (the guards hold every function they follow for the process),
// so the creations and destructions of all the others are passed over at
// once: the cost that the watcher puts on the host's own functions.
int on_function_event(PyFunction_WatchEvent event, PyFunctionObject *function, PyObject *) {
    if (event != PyFunction_EVENT_MODIFY_CODE && event != PyFunction_EVENT_MODIFY_DEFAULTS &&
        event != PyFunction_EVENT_MODIFY_KWDEFAULTS) {
        return 0;
    }
    auto *object = reinterpret_cast<PyObject *>(function);
    for (int i = 0; i < followed_function_count; ++i) {
        if (followed_functions[i] == object) {
            ++last_tag;  // told before the change is made: the next call sees it made
            break;
        }
    }
    return 0;
}

// A watcher of classes or functions, added with `add` on first use: true
// once `id` holds it; false, and never tried again, where the interpreter
// has no slot left (other extensions took them all).
template <typename Callback>
bool have_watcher(int &id, bool &refused, int (*add)(Callback), Callback callback) {
    if (id >= 0) {
        return true;
    }
    if (refused) {
        return false;
    }
    id = add(callback);
    if (id < 0) {
        PyErr_Clear();
        refused = true;
        return false;
    }
    return true;
}

}  // namespace

bool follow_type(PyTypeObject *type) noexcept {
    // Where every slot is taken, the class's tag stays compared.
    if (!have_watcher(type_watcher_id, type_watcher_refused, PyType_AddWatcher, on_type_event) ||
        !type_tag_valid(type)) {
        return false;
    }
    if (PyType_Watch(type_watcher_id, reinterpret_cast<PyObject *>(type)) < 0) {
        PyErr_Clear();
        return false;
    }
    // Still a valid tag once watched: the watcher is told of nothing
    // before the class has one again.
    return type_tag_valid(type);
}

bool follow_function(PyObject *function) noexcept {
    for (int i = 0; i < followed_function_count; ++i) {
        if (followed_functions[i] == function) {
            return true;
        }
    }
    if (followed_function_count == function_capacity) {
        return false;
    }
    // Where every slot is taken, the function's pointers stay compared.
    if (!have_watcher(function_watcher_id, function_watcher_refused, PyFunction_AddWatcher, on_function_event)) {
        return false;
    }
    followed_functions[followed_function_count++] = function;
    return true;
}

#else

int follow_dict(PyObject *) noexcept { return 0; }

std::uint64_t followed_dict_changes() noexcept { return 0; }

bool follow_type(PyTypeObject *) noexcept { return false; }

bool follow_function(PyObject *) noexcept { return false; }

#endif

// ------------------------------------------- the limit on an int's text

namespace {

// The C function behind the interpreter's own `sys.get_int_max_str_digits`,
// and the `sys` module it is called on (held for the process, as the rest
// of the module's state is); null where there is none to be trusted.
PyCFunction limit_reader = nullptr;
PyObject *limit_reader_module = nullptr;

}  // namespace

void find_int_text_limit() noexcept {
    if (limit_reader != nullptr) {
        return;
    }
    PyObject *function = PySys_GetObject("get_int_max_str_digits");  // borrowed
    if (function == nullptr || Py_TYPE(function) != &PyCFunction_Type ||
        (PyCFunction_GET_FLAGS(function) & METH_NOARGS) == 0) {
        return;
    }
    auto *c_function = reinterpret_cast<PyCFunctionObject *>(function);
    PyObject *module = c_function->m_self;
    if (std::strcmp(c_function->m_ml->ml_name, "get_int_max_str_digits") != 0 || module == nullptr ||
        !PyModule_CheckExact(module)) {
        return;
    }
    const char *module_name = PyModule_GetName(module);
    if (module_name == nullptr || std::strcmp(module_name, "sys") != 0) {
        PyErr_Clear();
        return;
    }
    Py_INCREF(module);
    limit_reader_module = module;
    limit_reader = c_function->m_ml->ml_meth;
}

bool int_text_limit(long *limit) noexcept {
    if (limit_reader == nullptr) {
        return false;
    }
    PyObject *value = limit_reader(limit_reader_module, nullptr);
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    long found = PyLong_Check(value) ? PyLong_AsLong(value) : -1;
    Py_DECREF(value);
    if (found < 0) {
        PyErr_Clear();
        return false;
    }
    *limit = found;
    return true;
}

}  // namespace quillon::compat
