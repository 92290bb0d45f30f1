// rest_decrypt's key file read natively: the open, `f.read()` and the
// close that stand in for the builtin `open`'s file object, with the
// interpreter's lock held, while the stored `open` is the builtin and the
// path a plain one of a regular file of a key file's size.  Why, and what
// each step does to be exact: "The key file's read" in docs/architecture.md.
#include "services/key_file.h"

// The key file is read natively where the system calls are POSIX ones; on
// Windows, and in a build without the native paths, `open` always reads it.
#if defined(QUILLON_NATIVE) && !defined(_WIN32)
#define QUILLON_NATIVE_KEY_FILE 1
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compat.h"
#include "frame/calls.h"
#include "frame/state.h"
#include "guard/guard.h"
#include "kernels/buffer.h"
#else
#define QUILLON_NATIVE_KEY_FILE 0
#endif

namespace quillon::services {

#if QUILLON_NATIVE_KEY_FILE

namespace {

// The flags that the builtin opens a file for reading with, as its audit
// event reports them; the native open adds its own two to them.
#ifdef O_CLOEXEC
constexpr int cloexec_flag = O_CLOEXEC;
#else
constexpr int cloexec_flag = 0;
#endif
constexpr int read_flags = O_RDONLY | cloexec_flag;
// Non-blocking and no controlling terminal, until the descriptor is known
// to be a regular file's (why: "The key file's read").
constexpr int native_open_flags = read_flags | O_NONBLOCK | O_NOCTTY;

// Only a regular file whose size is above 0 and at most this is read
// natively; any other is left to `open` (why: "The key file's read").
constexpr off_t largest_native_read = 64 * 1024;
constexpr auto native_read_cap = static_cast<std::size_t>(largest_native_read);

bool native_size(off_t size) { return size > 0 && size <= largest_native_read; }

// Whether the stored `open` is the interpreter's own builtin (decided once,
// at load, where it is stored).
bool stored_open_is_builtin() { return state.open_is_builtin; }

// The path as the builtin hands it to the system: an exact `bytes` as it
// is, an exact `str` in the file system encoding.  New reference, or null
// (no exception) for any other path, one that does not encode, or one with
// a NUL, which the builtin refuses with its own error.
Ref system_path(PyObject *pubkeyf) {
    Ref path;
    if (PyBytes_CheckExact(pubkeyf)) {
        path = Ref::borrow(pubkeyf);
    } else if (PyUnicode_CheckExact(pubkeyf)) {
        path = Ref::steal(PyUnicode_EncodeFSDefault(pubkeyf));
        if (!path) {
            PyErr_Clear();
            return path;
        }
    } else {
        return path;
    }
    const char *name = PyBytes_AS_STRING(path.get());
    if (std::strlen(name) != static_cast<std::size_t>(PyBytes_GET_SIZE(path.get()))) {
        return Ref();
    }
    return path;
}

}  // namespace

// The path is looked at first, before anything is raised: unless it is a
// regular file of a size within the cap, the call is left to `open`.  Then,
// as the builtin does, the audit event and the open, their failures raised
// as the builtin raises them.  A path that has become something else than a
// regular file meanwhile is closed and left to `open` as well (the one race
// left: "The key file's read").
int open_natively(PyObject *pubkeyf, KeyFile &file) {
    if (!stored_open_is_builtin()) {
        return 0;
    }
    Ref path = system_path(pubkeyf);
    if (!path) {
        return 0;
    }
    const char *name = PyBytes_AS_STRING(path.get());
    struct stat info;
    if (::stat(name, &info) != 0 || !S_ISREG(info.st_mode) || !native_size(info.st_size)) {
        return 0;
    }
    if (compat::audit_open(pubkeyf, "r", read_flags) < 0) {
        return -1;
    }
    int fd;
    do {
        fd = ::open(name, native_open_flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, pubkeyf);
        return -1;
    }
    int status = ::fstat(fd, &info);
    int error = errno;
    if (status != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        if (status != 0) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
        if (S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, pubkeyf);
            return -1;
        }
        return 0;
    }
    // Blocking from here on: the builtin's descriptor has no status flag
    // but its access mode, which F_SETFL leaves as it is.
    if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        error = errno;
        ::close(fd);
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    file.fd = fd;
    // Its size now, which may have changed since it was looked at.
    file.size = native_size(info.st_size) ? static_cast<std::size_t>(info.st_size) : 0;
    return 1;
}

namespace {

enum class Reading { at_end, more, failed };

// Reads `fd` into `content` with the module's own system calls, until the
// end of the file or until `content` holds `limit` bytes, as the file
// object's read() makes its requests: the file's `size` and one byte more,
// then doubling (8 KiB at least); a request cut short asks for the rest.
// A request that the file's whole size cut short is at the end already
// (where read() asks once more and is given nothing).  `failed` with the
// read's error set, as the file object raises it.
Reading read_up_to(int fd, std::size_t size, std::size_t limit, kernels::Buffer &content) {
    constexpr std::size_t smallest_request = 8 * 1024;
    std::size_t want = size > 0 ? size + 1 : smallest_request;
    for (;;) {
        if (want > limit - content.size()) {
            want = limit - content.size();
        }
        unsigned char *room = content.reserve(want);
        if (room == nullptr) {
            PyErr_NoMemory();
            return Reading::failed;
        }
        ssize_t got = ::read(fd, room, want);
        if (got > 0) {
            auto arrived = static_cast<std::size_t>(got);
            content.commit(arrived);
            if (arrived < want && content.size() == size) {
                return Reading::at_end;
            }
            if (content.size() >= limit) {
                return Reading::more;
            }
            want = arrived < want ? want - arrived : content.size();
            if (want < smallest_request) {
                want = smallest_request;
            }
            continue;
        }
        if (got == 0) {
            return Reading::at_end;
        }
        if (errno != EINTR) {
            PyErr_SetFromErrno(PyExc_OSError);
            return Reading::failed;
        }
    }
}

// The interpreter's own `os.read`: the C function of the `posix` module
// that the interpreter's module table holds.  New reference, or null (no
// exception) when that is not so.  Nothing is called to find it.
Ref interpreter_read() {
    PyObject *modules = PyImport_GetModuleDict();
    if (modules == nullptr || !PyDict_CheckExact(modules)) {
        return Ref();
    }
    PyObject *posix = PyDict_GetItemString(modules, "posix");
    if (posix == nullptr || !PyModule_CheckExact(posix)) {
        return Ref();
    }
    PyObject *read = PyDict_GetItemString(PyModule_GetDict(posix), "read");
    if (!guard::c_function_of(read, "posix", "posix", "read") || PyCFunction_GET_SELF(read) != posix) {
        return Ref();
    }
    // Held: other threads run while it reads, and may unbind it meanwhile.
    return Ref::borrow(read);
}

// Reads the rest of `fd` into `content` through the interpreter's `read`,
// with the requests that the file object's read() makes past its first:
// what was read so far, from 64 KiB to 1 MiB, until one gives nothing.
Reading read_through(PyObject *read, int fd, kernels::Buffer &content) {
    constexpr std::size_t smallest_request = 64 * 1024;
    constexpr std::size_t largest_request = 1024 * 1024;
    Ref descriptor = Ref::steal(PyLong_FromLong(fd));
    if (!descriptor) {
        return Reading::failed;
    }
    for (;;) {
        std::size_t want = content.size();
        want = want < smallest_request ? smallest_request : want > largest_request ? largest_request : want;
        Ref count = Ref::steal(PyLong_FromSize_t(want));
        if (!count) {
            return Reading::failed;
        }
        Ref chunk = frame::call(read, descriptor.get(), count.get());
        if (!chunk) {
            return Reading::failed;
        }
        assert(PyBytes_CheckExact(chunk.get()));
        auto got = static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.get()));
        if (got == 0) {
            return Reading::at_end;
        }
        content.append(PyBytes_AS_STRING(chunk.get()), got);
        if (!content.ok()) {
            PyErr_NoMemory();
            return Reading::failed;
        }
    }
}

}  // namespace

// Up to the cap with the module's own reads; the rest of a file that has
// grown past it since it was looked at (or been put in its place larger,
// or of a size that says nothing) through the interpreter's `os.read`, or
// the module's own read where there is no genuine one ("The key file's
// read").
Ref read_key_file(const KeyFile &file) {
    kernels::Buffer content;
    Reading reading = Reading::more;
    if (file.size > 0) {
        reading = read_up_to(file.fd, file.size, native_read_cap + 1, content);
    }
    if (reading == Reading::more) {
        Ref read = interpreter_read();
        reading = read ? read_through(read.get(), file.fd, content)
                       : read_up_to(file.fd, 0, static_cast<std::size_t>(PY_SSIZE_T_MAX), content);
    }
    if (reading == Reading::failed) {
        return Ref();
    }
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(content.data()),
                                                static_cast<Py_ssize_t>(content.size())));
}

int close_key_file(KeyFile &file) {
    int fd = file.fd;
    file.fd = -1;
    if (::close(fd) == 0) {
        return 0;
    }
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
}

#else

int open_natively(PyObject *, KeyFile &) { return 0; }

// Never called: without a native open, `f` is always the file object.
Ref read_key_file(const KeyFile &) {
    assert(false);
    PyErr_SetString(PyExc_SystemError, "no key file opened natively");
    return Ref();
}

int close_key_file(KeyFile &) { return 0; }

#endif

}  // namespace quillon::services
