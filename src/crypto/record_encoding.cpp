// encode_signature: a record's plain JSON text, masked byte by byte and
// written in standard Base64.
//
// The encoded record, from the outside in: Base64 (standard alphabet, `=`
// padding, no line breaks) of the masked bytes; each masked byte is the
// byte at the same place of the record's plain JSON text in UTF-8, XOR the
// record mask.  There is no header, length or checksum.  The mask is a
// build setting (QUILLON_RECORD_MASK), the same for every call.
#include <cstring>

#include "bodies.h"
#include "crypto/facility.h"
#include "crypto/genuine.h"
#include "lookup.h"
#include "native/json_writer.h"
#include "native/paths.h"
#include "traceback.h"

namespace quillon::crypto {

namespace {

constexpr const char *qualname = "quillon.encode_signature";
constexpr int line_encode = 88;  // return base64.b64encode(
constexpr int line_mask = 89;    //     bytearray([b ^ M for b in json.dumps(signature, ensure_ascii=False).encode("utf8")]))

constexpr unsigned char record_mask = QUILLON_RECORD_MASK;

// The names the body reads, each with what the native encoding relies on
// it to be: base64.b64encode and json.dumps(value, ensure_ascii=False).
guard::Site base64_for_record{native::record_guard, &state.str_base64, facility::genuine::base64_b64encode};
guard::Site json_for_record{native::record_guard, &state.str_json, facility::genuine::json_dumps};

PyObject *fail(int line) {
    traceback::add(qualname, line);
    return nullptr;
}

// bytearray([b ^ M for b in text]): a new byte array, or null with an
// exception set.  `text` is borrowed.  The UTF-8 text that `encode` gives is
// an exact `bytes` and is masked in place; anything else that a rebound
// `json` may hand over is iterated, masked with the interpreter's XOR and
// given to `bytearray`, as the expression itself would do.
Ref masked_bytes(PyObject *text) {
    if (PyBytes_CheckExact(text)) {
        Py_ssize_t length = PyBytes_GET_SIZE(text);
        Ref masked = Ref::steal(PyByteArray_FromStringAndSize(nullptr, length));
        if (!masked) {
            return masked;
        }
        const auto *from = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text));
        auto *to = reinterpret_cast<unsigned char *>(PyByteArray_AS_STRING(masked.get()));
        for (Py_ssize_t i = 0; i < length; ++i) {
            to[i] = static_cast<unsigned char>(from[i] ^ record_mask);
        }
        return masked;
    }
    Ref items = Ref::steal(PyObject_GetIter(text));
    if (!items) {
        return items;
    }
    Ref values = Ref::steal(PyList_New(0));
    if (!values) {
        return values;
    }
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        Ref value = Ref::steal(PyNumber_Xor(item.get(), state.int_record_mask));
        if (!value || PyList_Append(values.get(), value.get()) < 0) {
            return Ref();
        }
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    PyObject *bytearray_type = reinterpret_cast<PyObject *>(&PyByteArray_Type);
    return facility::call(bytearray_type, values.get());
}

// Base64 of the masked bytes, two output characters at a time: `pairs[v]`
// holds the characters of the 12-bit value v.
struct Base64Pairs {
    char pairs[4096][2];
    Base64Pairs() {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int v = 0; v < 4096; ++v) {
            pairs[v][0] = alphabet[v >> 6];
            pairs[v][1] = alphabet[v & 0x3f];
        }
    }
};
const Base64Pairs base64_pairs;

// The encoded record computed natively: plain JSON text, then mask and
// Base64 in one pass, into a new `bytes`.  Null with no exception set to
// leave the call to the interpreter route.
PyObject *native_record(PyObject *signature) {
    native::Buffer text;
    if (!native::write_json(signature, text)) {
        return nullptr;
    }
    std::size_t n = text.size();
    std::size_t size = (n + 2) / 3 * 4;
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (out == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const unsigned char *in = text.data();
    char *p = PyBytes_AS_STRING(out);
    constexpr unsigned int mask3 = record_mask * 0x010101u;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, p += 4) {
        unsigned int group = (static_cast<unsigned int>(in[i]) << 16 | static_cast<unsigned int>(in[i + 1]) << 8 |
                              static_cast<unsigned int>(in[i + 2])) ^ mask3;
        std::memcpy(p, base64_pairs.pairs[group >> 12], 2);
        std::memcpy(p + 2, base64_pairs.pairs[group & 0xfff], 2);
    }
    if (i < n) {
        unsigned int group = static_cast<unsigned int>(in[i] ^ record_mask) << 16;
        if (i + 1 < n) {
            group |= static_cast<unsigned int>(in[i + 1] ^ record_mask) << 8;
        }
        std::memcpy(p, base64_pairs.pairs[group >> 12], 2);
        p[2] = i + 1 < n ? base64_pairs.pairs[group & 0xfff][0] : '=';
        p[3] = '=';
    }
    return out;
}

}  // namespace

PyObject *encode_signature(PyObject *signature) noexcept {
    if (native::record_guard.holds()) {
        if (PyObject *encoded = native_record(signature)) {
            return encoded;
        }
    }
    // The encoder is fetched before the record is touched.
    Ref b64encode = facility::attr(base64_for_record, state.str_b64encode);
    if (!b64encode) {
        return fail(line_encode);
    }
    Ref dumps = facility::attr(json_for_record, state.str_dumps);
    if (!dumps) {
        return fail(line_mask);
    }
    Ref text = facility::plain_json_bytes(dumps.get(), signature);
    if (!text) {
        return fail(line_mask);
    }
    Ref masked = masked_bytes(text.get());
    if (!masked) {
        return fail(line_mask);
    }
    Ref encoded = facility::call(b64encode.get(), masked.get());
    if (!encoded) {
        return fail(line_encode);
    }
    return encoded.release();
}

}  // namespace quillon::crypto
