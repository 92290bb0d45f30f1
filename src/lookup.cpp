// Namespace lookup with per-site caches keyed on dictionary tags.
#include "lookup.h"

#include "state.h"

namespace quillon::lookup {

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 on the dictionary's version tag is deprecated; a watcher
// stamps each followed dictionary with a fresh value of one counter on
// every change instead.
namespace {

struct Watched {
    PyObject *dict;
    std::uint64_t tag;
};
constexpr int watched_capacity = 64;
Watched watched[watched_capacity];
int watched_count = 0;
int watcher_id = -1;
std::uint64_t last_tag = 0;

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    for (int i = 0; i < watched_count; ++i) {
        if (watched[i].dict != dict) {
            continue;
        }
        if (event == PyDict_EVENT_DEALLOCATED) {
            // Its address may come back as another dictionary.
            watched[i] = watched[--watched_count];
        } else {
            watched[i].tag = ++last_tag;
        }
        break;
    }
    return 0;
}

}  // namespace

std::uint64_t tag(PyObject *dict) noexcept {
    for (int i = 0; i < watched_count; ++i) {
        if (watched[i].dict == dict) {
            return watched[i].tag;
        }
    }
    return 0;
}

int watch(PyObject *dict) noexcept {
    for (int i = 0; i < watched_count; ++i) {
        if (watched[i].dict == dict) {
            return 0;
        }
    }
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) {
            // All watcher slots are taken: go on without caching.
            PyErr_Clear();
            return 0;
        }
    }
    if (watched_count == watched_capacity) {
        return 0;
    }
    if (PyDict_Watch(watcher_id, dict) < 0) {
        return -1;
    }
    watched[watched_count++] = Watched{dict, ++last_tag};
    return 0;
}
#else
std::uint64_t tag(PyObject *dict) noexcept {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

int watch(PyObject *) noexcept { return 0; }
#endif

Ref from_builtins(PyObject *name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(state.builtins, name));
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

Ref Global::get() noexcept {
    PyObject *ns = state.ns;
    std::uint64_t now = tag(ns);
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

}  // namespace quillon::lookup
