// Interpreter versions: the parts of the version forks that keep process
// state (the dictionary watcher of 3.12 and later).
#include "compat.h"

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

#else

int follow_dict(PyObject *) noexcept { return 0; }

std::uint64_t followed_dict_changes() noexcept { return 0; }

#endif

}  // namespace quillon::compat
