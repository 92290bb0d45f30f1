// encode_signature: a record's plain JSON text, masked byte by byte and
// written in standard Base64.
//
// The encoded record, from the outside in: Base64 (standard alphabet, `=`
// padding, no line breaks) of the masked bytes; each masked byte is the
// byte at the same place of the record's plain JSON text in UTF-8, XOR the
// record mask.  There is no header, length or checksum.  The mask is a
// build setting (QUILLON_RECORD_MASK), the same for every call.
#include <cassert>

#include "facility/facility.h"
#include "facility/genuine.h"
#include "frame/calls.h"
#include "frame/errors.h"
#include "frame/lookup.h"
#include "kernels/base64.h"
#include "kernels/json_writer.h"
#include "services/bodies.h"
#include "services/guards.h"

namespace quillon::services {

namespace {

constexpr const char *qualname = "quillon.encode_signature";
constexpr int line_encode = 88;  // return base64.b64encode(
constexpr int line_mask = 89;    //     bytearray([b ^ M for b in json.dumps(signature, ensure_ascii=False).encode("utf8")]))

constexpr unsigned char record_mask = QUILLON_RECORD_MASK;

// The names the body reads, each with what the native encoding relies on
// it to be: base64.b64encode and json.dumps(value, ensure_ascii=False).
guard::Site base64_for_record{record_guard, &state.str_base64, facility::genuine::base64_b64encode};
guard::Site json_for_record{record_guard, &state.str_json, facility::genuine::json_dumps};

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
    return frame::call(bytearray_type, values.get());
}

// Where the record's text goes as it is written: masked and written in
// Base64 straight into the result, in steps of about 64 KB (whole groups
// of three bytes, but for the last step), so that the whole text is never
// held beside its encoding.  A record of up to that much text is encoded
// in one step, into a result allocated once at its size.
class RecordDrain final : public kernels::Drain {
public:
    // What the buffer holds at most, what it holds before it drains, and
    // the multiple it hands on: whole steps of every Base64 kernel path
    // (48 bytes), hence whole groups, which no `=` ends, with room past
    // the batch for the writer's last item before it.
    static constexpr std::size_t hold = 64 * 1024;
    static constexpr std::size_t step = 48;
    static constexpr std::size_t batch = (hold - 1024) / step * step;

    bool take(const unsigned char *text, std::size_t n) noexcept override {
        std::size_t size = 0;
        if (!kernels::base64_length(n, &size)) {
            return false;
        }
        unsigned char *to = encoded_.extend(size);
        if (to == nullptr) {
            return false;
        }
        kernels::masked_base64(text, n, record_mask, reinterpret_cast<char *>(to));
        return true;
    }
    Ref finish() { return encoded_.finish(); }

private:
    kernels::BytesOut encoded_;
};

// The encoded record computed natively: plain JSON text, masked and
// written in Base64 in steps as it is written, into a new `bytes`.  Empty
// with no exception set to leave the call to the interpreter route.
Ref native_record(PyObject *signature) {
    RecordDrain drain;
    kernels::Buffer text;
    text.drain_into(drain, RecordDrain::step, RecordDrain::batch, RecordDrain::hold);
    if (!kernels::write_json(signature, text) || !text.drain_rest()) {
        return Ref();
    }
    return drain.finish();
}

}  // namespace

PyObject *encode_signature(PyObject *signature) noexcept {
    if (record_guard.holds()) {
        if (Ref encoded = native_record(signature)) {
            return encoded.release();
        }
        assert(!PyErr_Occurred());
    }
    // The encoder is fetched before the record is touched.
    Ref b64encode = frame::attr(base64_for_record, state.str_b64encode);
    if (!b64encode) {
        return frame::fail(qualname, line_encode);
    }
    Ref dumps = frame::attr(json_for_record, state.str_dumps);
    if (!dumps) {
        return frame::fail(qualname, line_mask);
    }
    Ref text = facility::plain_json_bytes(dumps.get(), signature);
    if (!text) {
        return frame::fail(qualname, line_mask);
    }
    Ref masked = masked_bytes(text.get());
    if (!masked) {
        return frame::fail(qualname, line_mask);
    }
    Ref encoded = frame::call(b64encode.get(), masked.get());
    if (!encoded) {
        return frame::fail(qualname, line_encode);
    }
    return encoded.release();
}

}  // namespace quillon::services
