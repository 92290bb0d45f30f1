// rest_decrypt: a signed REST payload record, verified with ECDSA-SHA256
// against a PEM public key, decrypted with AES-256-CBC and parsed as JSON.
//
// The body reads as the Python function it stands for:
//
//     def rest_decrypt(pubkeyf, rest_data):                        # 192
//         with open(pubkeyf, "rb") as f:                           # 193
//             try:
//                 pubkey = load_pem_public_key(f.read(), backend=_backend)
//                 signature = base64.urlsafe_b64decode(rest_data["signature"])
//                 pubkey.verify(signature, bytes(rest_data["data"], "ascii"),
//                               ec.ECDSA(hashes.SHA256()))
//                 data = base64.urlsafe_b64decode(rest_data["data"])
//                 key = pubkey.public_bytes(Encoding.X962,
//                                           PublicFormat.UncompressedPoint)[:32]
//                 cipher = Cipher(algorithms.AES(key), modes.CBC(data[:16]),
//                                 backend=_backend)
//                 decryptor = cipher.decryptor()
//                 data = decryptor.update(data[16:]) + decryptor.finalize()
//                 return json.loads(data)                          # 203
//             except cryptography.exceptions.InvalidSignature:     # 204
//                 return None
//
// Inside each statement the values are fetched in the order the
// interpreter evaluates them: the callable (module-level name, then its
// attribute) before its arguments, arguments left to right.  `open` is the
// builtin stored at load and `bytes` the builtin type; every other
// module-level name is looked up at its use.  The `with` statement is
// spelled out as the interpreter runs it, `__exit__` included.
//
// While the stored `open` is the interpreter's own builtin and `pubkeyf` a
// plain path of a regular file of a key file's size, the key file is opened
// and read with system calls instead, with the interpreter's lock held, as
// the builtin would open and read it; every other case is left to `open`.
// Why, and what the native read does to be exact: "The key file's read" in
// docs/architecture.md.
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "compat.h"
#include "facility/facility.h"
#include "facility/genuine.h"
#include "frame/calls.h"
#include "frame/errors.h"
#include "frame/guard.h"
#include "frame/lookup.h"
#include "kernels/openssl.h"
#include "services/bodies.h"
#include "services/native_paths.h"

// The key file is read natively where the system calls are POSIX ones; on
// Windows, and in a build without the native paths, `open` always reads it.
#if defined(QUILLON_NATIVE) && !defined(_WIN32)
#define QUILLON_NATIVE_KEY_FILE 1
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "kernels/buffer.h"
#else
#define QUILLON_NATIVE_KEY_FILE 0
#endif

namespace quillon::services {

namespace {

constexpr const char *qualname = "quillon.rest_decrypt";
constexpr int line_with = 193;       // with open(pubkeyf, "rb") as f:
constexpr int line_load = 195;       // pubkey = load_pem_public_key(f.read(), backend=_backend)
constexpr int line_signature = 196;  // signature = base64.urlsafe_b64decode(rest_data["signature"])
constexpr int line_verify = 197;     // pubkey.verify(signature, bytes(rest_data["data"], "ascii"), ...)
constexpr int line_data = 198;       // data = base64.urlsafe_b64decode(rest_data["data"])
constexpr int line_key = 199;        // key = pubkey.public_bytes(Encoding.X962, ...)[:32]
constexpr int line_cipher = 200;     // cipher = Cipher(algorithms.AES(key), modes.CBC(data[:16]), ...)
constexpr int line_decryptor = 201;  // decryptor = cipher.decryptor()
constexpr int line_decrypt = 202;    // data = decryptor.update(data[16:]) + decryptor.finalize()
constexpr int line_parse = 203;      // return json.loads(data)
constexpr int line_except = 204;     // except cryptography.exceptions.InvalidSignature:

// One lookup site per read of a module-level name, in body order.
frame::lookup::Global load_pem_public_key{&state.str_load_pem_public_key};
frame::lookup::Global backend_for_load{&state.str__backend};
frame::lookup::Global base64_for_signature{&state.str_base64};
frame::lookup::Global ec{&state.str_ec};
frame::lookup::Global hashes{&state.str_hashes};
frame::lookup::Global base64_for_data{&state.str_base64};
frame::lookup::Global encoding{&state.str_Encoding};
frame::lookup::Global public_format{&state.str_PublicFormat};
// The names that building the cipher reads (lines 200 to 202), each with
// what the native decryption relies on it to be:
// Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend).
frame::guard::Site cipher_type{payload_guard, &state.str_Cipher, facility::genuine::cipher_class};
frame::guard::Site algorithms{payload_guard, &state.str_algorithms, facility::genuine::aes_class};
frame::guard::Site modes{payload_guard, &state.str_modes, facility::genuine::cbc_class};
frame::guard::Site backend_for_cipher{payload_guard, &state.str__backend, facility::genuine::default_backend};
frame::lookup::Global json{&state.str_json};
frame::lookup::Global cryptography{&state.str_cryptography};

// The interpreter's message for an `except` clause that names something
// other than an exception class.
constexpr const char *cannot_catch = "catching classes that do not inherit from BaseException is not allowed";

// ------------------------------------------------------ the with statement

// type(obj).<name>, bound to `obj` through the descriptor protocol: the
// interpreter's lookup of a protocol method, which skips the instance.
// New reference, or null with `AttributeError` (the name) set.
Ref special_method(PyObject *obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj);
    Ref found = Ref::steal(compat::type_lookup(type, name));
    if (!found) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_AttributeError, name);
        }
        return found;
    }
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (bind == nullptr) {
        return found;
    }
    return Ref::steal(bind(found.get(), obj, reinterpret_cast<PyObject *>(type)));
}

// What `except cryptography.exceptions.InvalidSignature:` names, checked as
// the interpreter checks it: an exception class or a tuple of them.  New
// reference, or null when the clause itself fails, with its exception set
// (the one being handled as its context) and the clause's entry added.
Ref signature_failure_clause() {
    Ref exceptions = frame::attr(cryptography, state.str_exceptions);
    if (!exceptions) {
        return frame::fail(qualname, line_except);
    }
    Ref clause = frame::attr(exceptions.get(), state.str_InvalidSignature);
    if (!clause) {
        return frame::fail(qualname, line_except);
    }
    if (PyTuple_Check(clause.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(clause.get()); ++i) {
            if (!PyExceptionClass_Check(PyTuple_GET_ITEM(clause.get(), i))) {
                PyErr_SetString(PyExc_TypeError, cannot_catch);
                return frame::fail(qualname, line_except);
            }
        }
    } else if (!PyExceptionClass_Check(clause.get())) {
        PyErr_SetString(PyExc_TypeError, cannot_catch);
        return frame::fail(qualname, line_except);
    }
    return clause;
}

// The clause for the exception being handled: 1 when it matches (the class
// or a subclass), 0 when not, -1 when the clause failed (as above).
int is_signature_failure(PyObject *raised_type) {
    Ref clause = signature_failure_clause();
    return clause ? PyErr_GivenExceptionMatches(raised_type, clause.get()) : -1;
}

// ------------------------------------------------------------ the key file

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
    // Every way out of the block closes the descriptor (`leave` and
    // `leave_raising`): one still open here is a bug.
    ~KeyFile() { assert(fd < 0); }
};

#if QUILLON_NATIVE_KEY_FILE

// The flags that the builtin opens a file for reading with, as its audit
// event reports them; the native open adds its own two to them.
#ifdef O_CLOEXEC
constexpr int cloexec_flag = O_CLOEXEC;
#else
constexpr int cloexec_flag = 0;
#endif
constexpr int read_flags = O_RDONLY | cloexec_flag;
// Non-blocking, so that a path that has become a FIFO since it was looked
// at cannot hold the lock while it waits for a writer; and no terminal
// ever becomes the process's controlling one.  Once the descriptor is
// known to be a regular file's, it is made blocking, as the builtin's is.
constexpr int native_open_flags = read_flags | O_NONBLOCK | O_NOCTTY;

// Only a file of a key file's size is read natively: a regular file whose
// size is known (above 0) and at most this.  Larger files, and those whose
// size says nothing (the files of /proc say 0), are left to `open`, which
// gives the lock away around each of its reads.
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

// `with open(pubkeyf, "rb") as f:` natively.  The path is looked at first,
// before anything is raised: unless it is a regular file whose size is
// known and at most the cap, the call is left to `open` (0, nothing done).
// Then, as the builtin does, the audit event and the open; their failures
// are raised as the builtin raises them (-1).  A path that has become
// something else than a regular file meanwhile is closed and left to
// `open` as well: the one case where the hook sees its event a second
// time, and a writer waiting on a FIFO sees a reader come and go, which
// nothing short of opening before the event would avoid.  Otherwise `file`
// holds the open descriptor (1), which stays open until the block is left.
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
    if (!frame::guard::c_function_of(read, "posix", "posix", "read") || PyCFunction_GET_SELF(read) != posix) {
        return Ref();
    }
    // Held: other threads run while it reads, and may unbind it meanwhile.
    return Ref::borrow(read);
}

// Reads the rest of `fd` into `content` through the interpreter's `read`,
// which gives the lock away around each system call, as the file object's
// read() does: requests of what was read so far, from 64 KiB to 1 MiB,
// until one gives nothing.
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

// f.read() of the key file opened natively: the whole file, as the file
// object's read() gives it.  A file no larger than the cap is read with
// the lock held; the rest of a file that has grown past the cap since it
// was looked at (or has been put in its place larger, or of a size that
// says nothing) is read through the interpreter's `os.read`, which gives
// the lock away as the file object would.  Only where the interpreter has
// no genuine `os.read` does the module's own read go on.  New reference,
// or null with the read's error set, as the file object raises it.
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

// The file's own `__exit__` for the descriptor opened natively: it closes
// it, and returns None or raises what closing raised.  0, or -1 with
// `OSError` set.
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

// ---------------------------------------------------- leaving the block

// Leaves the block normally: exit(None, None, None), whose result is
// dropped, then `result` (new reference, stolen) is returned.
PyObject *leave(KeyFile &file, Ref result) {
    if (file.exit == nullptr) {
        if (close_key_file(file) < 0) {
            return frame::fail(qualname, line_with);
        }
        return result.release();
    }
    if (!Ref::steal(PyObject_Call(file.exit, state.none3, nullptr))) {
        return frame::fail(qualname, line_with);
    }
    return result.release();
}

// Leaves the block with `raised`: exit(type, value, traceback) while it is
// being handled.  A true result drops it and the call returns None;
// otherwise it goes on to the caller (or what `__exit__` raised instead,
// with `raised` as its context).
PyObject *leave_raising(KeyFile &file, frame::PendingError raised) {
    int suppress;
    {
        frame::HandledErrorScope handling(raised);
        if (file.exit == nullptr) {
            suppress = close_key_file(file);
        } else {
            PyObject *args[] = {raised.type(), raised.value(), raised.traceback()};
            Ref result = frame::call(file.exit, args, 3);
            suppress = result ? PyObject_IsTrue(result.get()) : -1;
        }
    }
    if (suppress < 0) {
        // What `__exit__` raised goes on, with `raised` as its context.
        raised.discard();
        return frame::fail(qualname, line_with);
    }
    if (suppress > 0) {
        raised.discard();
        Py_RETURN_NONE;
    }
    raised.restore();
    return frame::fail(qualname, line_with);
}

// ------------------------------------------------------------ the steps

// The names that the block binds; they live until the call returns, as a
// function's locals do.
struct RestDecryptLocals {
    Ref pubkey;
    Ref signature;
    Ref data;
    Ref key;
    Ref cipher;
    Ref decryptor;
};

// load_pem_public_key(f.read(), backend=_backend)
Ref load_key(const KeyFile &file) {
    Ref loader = load_pem_public_key.get();
    if (!loader) {
        return loader;
    }
    Ref pem = file.f != nullptr ? frame::call_method(file.f, state.str_read) : read_key_file(file);
    if (!pem) {
        return pem;
    }
    Ref backend = backend_for_load.get();
    if (!backend) {
        return backend;
    }
    return facility::call_with_backend(loader.get(), backend.get(), pem.get());
}

// base64.urlsafe_b64decode(rest_data[field]), with `base64` read at `site`.
Ref decode_field(frame::lookup::Global &site, PyObject *rest_data, PyObject *field) {
    Ref decode = frame::attr(site, state.str_urlsafe_b64decode);
    if (!decode) {
        return decode;
    }
    Ref text = Ref::steal(PyObject_GetItem(rest_data, field));
    if (!text) {
        return text;
    }
    return frame::call(decode.get(), text.get());
}

// pubkey.verify(signature, bytes(rest_data["data"], "ascii"), ec.ECDSA(hashes.SHA256()))
// Returns 0, or -1 with an exception set (InvalidSignature among them).
int verify(const RestDecryptLocals &locals, PyObject *rest_data) {
    Ref verify_method = frame::attr(locals.pubkey.get(), state.str_verify);
    if (!verify_method) {
        return -1;
    }
    Ref text = Ref::steal(PyObject_GetItem(rest_data, state.str_data));
    if (!text) {
        return -1;
    }
    PyObject *bytes_type = reinterpret_cast<PyObject *>(&PyBytes_Type);
    Ref message = frame::call(bytes_type, text.get(), state.str_ascii);
    if (!message) {
        return -1;
    }
    Ref ecdsa_type = frame::attr(ec, state.str_ECDSA);
    if (!ecdsa_type) {
        return -1;
    }
    Ref hashes_module = hashes.get();
    if (!hashes_module) {
        return -1;
    }
    Ref hash = frame::call_method(hashes_module.get(), state.str_SHA256);
    if (!hash) {
        return -1;
    }
    Ref ecdsa = frame::call(ecdsa_type.get(), hash.get());
    if (!ecdsa) {
        return -1;
    }
    return frame::call(verify_method.get(), locals.signature.get(), message.get(), ecdsa.get()) ? 0 : -1;
}

// pubkey.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)[:32]
Ref cut_key(PyObject *pubkey) {
    Ref public_bytes = frame::attr(pubkey, state.str_public_bytes);
    if (!public_bytes) {
        return public_bytes;
    }
    Ref x962 = frame::attr(encoding, state.str_X962);
    if (!x962) {
        return x962;
    }
    Ref uncompressed = frame::attr(public_format, state.str_UncompressedPoint);
    if (!uncompressed) {
        return uncompressed;
    }
    Ref point = frame::call(public_bytes.get(), x962.get(), uncompressed.get());
    if (!point) {
        return point;
    }
    return Ref::steal(PyObject_GetItem(point.get(), state.slice_to_32));
}

// Cipher(algorithms.AES(key), modes.CBC(data[:16]), backend=_backend)
Ref make_cipher(const RestDecryptLocals &locals) {
    Ref cipher_class = cipher_type.get();
    if (!cipher_class) {
        return cipher_class;
    }
    Ref aes_type = frame::attr(algorithms, state.str_AES);
    if (!aes_type) {
        return aes_type;
    }
    Ref aes = frame::call(aes_type.get(), locals.key.get());
    if (!aes) {
        return aes;
    }
    Ref cbc_type = frame::attr(modes, state.str_CBC);
    if (!cbc_type) {
        return cbc_type;
    }
    Ref iv = Ref::steal(PyObject_GetItem(locals.data.get(), state.slice_to_16));
    if (!iv) {
        return iv;
    }
    Ref cbc = frame::call(cbc_type.get(), iv.get());
    if (!cbc) {
        return cbc;
    }
    Ref backend = backend_for_cipher.get();
    if (!backend) {
        return backend;
    }
    return facility::call_with_backend(cipher_class.get(), backend.get(), aes.get(), cbc.get());
}

// Lines 200 to 202 natively, while the cipher's objects are the genuine
// ones: AES-CBC of data[16:] under `key`, with data[:16] as the
// initialisation vector.  Only where the package certainly accepts them:
// an exact `bytes` key of an AES key size, and an exact `bytes` data block
// of one block and whole blocks after it; anything else is left to the
// package, which raises.  The plaintext, or empty with no exception set.
Ref native_plaintext(const RestDecryptLocals &locals) {
    PyObject *key = locals.key.get();
    PyObject *data = locals.data.get();
    if (!PyBytes_CheckExact(key) || !PyBytes_CheckExact(data)) {
        return Ref();
    }
    Py_ssize_t key_size = PyBytes_GET_SIZE(key);
    Py_ssize_t size = PyBytes_GET_SIZE(data);
    constexpr auto block = static_cast<Py_ssize_t>(kernels::openssl::aes_block);
    if ((key_size != 16 && key_size != 24 && key_size != 32) || size < block || size % block != 0 ||
        !payload_guard.holds()) {
        return Ref();
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data));
    return kernels::openssl::aes_cbc_bytes(false, reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(key)),
                                          static_cast<std::size_t>(key_size), bytes, bytes + block,
                                          static_cast<std::size_t>(size - block));
}

// decryptor.update(data[16:]) + decryptor.finalize()
Ref decrypt(const RestDecryptLocals &locals) {
    Ref update = frame::attr(locals.decryptor.get(), state.str_update);
    if (!update) {
        return update;
    }
    Ref ciphertext = Ref::steal(PyObject_GetItem(locals.data.get(), state.slice_from_16));
    if (!ciphertext) {
        return ciphertext;
    }
    Ref head = frame::call(update.get(), ciphertext.get());
    if (!head) {
        return head;
    }
    Ref tail = frame::call_method(locals.decryptor.get(), state.str_finalize);
    if (!tail) {
        return tail;
    }
    return Ref::steal(PyNumber_Add(head.get(), tail.get()));
}

// json.loads(data)
Ref parse(PyObject *plaintext) {
    Ref loads = frame::attr(json, state.str_loads);
    if (!loads) {
        return loads;
    }
    return frame::call(loads.get(), plaintext);
}

// The guarded block, lines 195 to 203: the parsed value (new reference),
// or null with the failing statement's entry added.
Ref decode(const KeyFile &file, PyObject *rest_data, RestDecryptLocals &locals) {
    if (!(locals.pubkey = load_key(file))) {
        return frame::fail(qualname, line_load);
    }
    if (!(locals.signature = decode_field(base64_for_signature, rest_data, state.str_signature))) {
        return frame::fail(qualname, line_signature);
    }
    if (verify(locals, rest_data) < 0) {
        return frame::fail(qualname, line_verify);
    }
    if (!(locals.data = decode_field(base64_for_data, rest_data, state.str_data))) {
        return frame::fail(qualname, line_data);
    }
    if (!(locals.key = cut_key(locals.pubkey.get()))) {
        return frame::fail(qualname, line_key);
    }
    Ref plaintext = native_plaintext(locals);
    if (!plaintext) {
        assert(!PyErr_Occurred());
        if (!(locals.cipher = make_cipher(locals))) {
            return frame::fail(qualname, line_cipher);
        }
        if (!(locals.decryptor = frame::call_method(locals.cipher.get(), state.str_decryptor))) {
            return frame::fail(qualname, line_decryptor);
        }
        if (!(plaintext = decrypt(locals))) {
            return frame::fail(qualname, line_decrypt);
        }
    }
    locals.data = std::move(plaintext);
    Ref value = parse(locals.data.get());
    if (!value) {
        return frame::fail(qualname, line_parse);
    }
    return value;
}

}  // namespace

PyObject *rest_decrypt(PyObject *pubkeyf, PyObject *rest_data) noexcept {
    // with open(pubkeyf, "rb") as f: natively where that is exactly what
    // the builtin would do.
    KeyFile file;
    int native = open_natively(pubkeyf, file);
    if (native < 0) {
        return frame::fail(qualname, line_with);
    }
    // Otherwise through `open`: `__exit__` is held before `__enter__` is
    // looked up and called.
    Ref manager;
    Ref exit;
    Ref enter;
    Ref f;
    if (native == 0) {
        manager = frame::call(state.open, pubkeyf, state.str_rb);
        if (!manager) {
            return frame::fail(qualname, line_with);
        }
        exit = special_method(manager.get(), state.str___exit__);
        if (!exit) {
            return frame::fail(qualname, line_with);
        }
        enter = special_method(manager.get(), state.str___enter__);
        if (!enter) {
            return frame::fail(qualname, line_with);
        }
        f = frame::call(enter.get());
        if (!f) {
            return frame::fail(qualname, line_with);
        }
        file.f = f.get();
        file.exit = exit.get();
    }

    RestDecryptLocals locals;
    Ref value = decode(file, rest_data, locals);
    if (value) {
        return leave(file, std::move(value));
    }

    // except cryptography.exceptions.InvalidSignature: the clause is
    // evaluated while the exception is being handled.
    frame::PendingError raised = frame::PendingError::take_normalized();
    int caught;
    {
        frame::HandledErrorScope handling(raised);
        caught = is_signature_failure(raised.type());
    }
    if (caught > 0) {
        // return None: the exception is discarded before the block is left.
        raised.discard();
        return leave(file, Ref::borrow(Py_None));
    }
    if (caught < 0) {
        // The clause failed: its exception, chained to the first, leaves
        // the block instead.
        raised.discard();  // the clause's own exception has it as its context
        return leave_raising(file, frame::PendingError::take_normalized());
    }
    return leave_raising(file, std::move(raised));
}

}  // namespace quillon::services
