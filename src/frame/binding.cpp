// Argument binding of the positional-and-keyword functions.
#include "frame/binding.h"

#include "frame/traceback.h"

namespace quillon::frame::binding {

namespace {

// "takes exactly/at least/at most N positional argument(s) (K given)".
void count_error(const Signature &sig, Py_ssize_t given) {
    const char *word;
    Py_ssize_t expected;
    if (sig.required_count == sig.param_count) {
        word = "exactly";
        expected = sig.param_count;
    } else if (given < sig.required_count) {
        word = "at least";
        expected = sig.required_count;
    } else {
        word = "at most";
        expected = sig.param_count;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, word, expected, expected == 1 ? "" : "s", given);
}

// Same text as an interned name, compared without running any code of a
// `str` subclass.
bool same_text(PyObject *key, PyObject *name) {
    return PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) && PyUnicode_Compare(key, name) == 0;
}

// The walk over the keywords that the per-parameter lookups left over:
// binds what matches a parameter not given by position (the first
// `positional` ones are) and reports the first key that matches none.
// Returns 0, or -1 with an exception set.
int walk_keywords(const Signature &sig, Py_ssize_t positional, PyObject *kwargs, PyObject **out, Ref *held) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        int i;
        for (i = static_cast<int>(positional); i < sig.param_count; ++i) {
            if (key == *sig.params[i]) {
                break;
            }
        }
        if (i < sig.param_count) {
            held[i] = Ref::borrow(value);
            out[i] = value;
            continue;
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return -1;
        }
        for (i = static_cast<int>(positional); i < sig.param_count; ++i) {
            if (same_text(key, *sig.params[i])) {
                break;
            }
        }
        if (i < sig.param_count) {
            held[i] = Ref::borrow(value);
            out[i] = value;
            continue;
        }
        for (i = 0; i < positional; ++i) {
            if (same_text(key, *sig.params[i])) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             sig.name, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        return -1;
    }
    return 0;
}

int bind_all(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out, Ref *held) {
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        if (positional < sig.required_count || positional > sig.param_count) {
            count_error(sig, positional);
            return -1;
        }
        for (int i = 0; i < sig.param_count; ++i) {
            out[i] = i < positional ? PyTuple_GET_ITEM(args, i) : *sig.defaults[i];
        }
        return 0;
    }
    if (positional > sig.param_count) {
        count_error(sig, positional);
        return -1;
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        out[i] = PyTuple_GET_ITEM(args, i);
    }
    Py_ssize_t keywords_left = PyDict_GET_SIZE(kwargs);
    for (int i = static_cast<int>(positional); i < sig.param_count; ++i) {
        bool required = i < sig.required_count;
        PyObject *value = nullptr;
        if (required || keywords_left > 0) {
            value = PyDict_GetItemWithError(kwargs, *sig.params[i]);
            if (value == nullptr && PyErr_Occurred()) {
                return -1;
            }
        }
        if (value != nullptr) {
            // Held at once: the next lookup may run a key's `__eq__`, which
            // may change the dictionary.
            held[i] = Ref::borrow(value);
            out[i] = value;
            --keywords_left;
        } else if (required) {
            count_error(sig, i);
            return -1;
        } else {
            out[i] = *sig.defaults[i];
        }
    }
    if (keywords_left > 0) {
        return walk_keywords(sig, positional, kwargs, out, held);
    }
    return 0;
}

}  // namespace

int bind(const Signature &sig, PyObject *args, PyObject *kwargs, PyObject **out, Ref *held) noexcept {
    if (bind_all(sig, args, kwargs, out, held) < 0) {
        traceback::add(sig.qualname, sig.head_line);
        return -1;
    }
    return 0;
}

}  // namespace quillon::frame::binding
