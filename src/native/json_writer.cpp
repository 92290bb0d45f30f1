// The native JSON writer.  It mirrors the interpreter's C encoder under the
// settings that the module uses: no indentation, separators ", " and ": ",
// keys in the mapping's order, non-ASCII characters written as themselves,
// NaN and the infinities allowed, circular references refused.
#include "native/json_writer.h"

#include "compat.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quillon::native {

namespace {

// How deep a value may nest before the writer leaves it to the serialiser.
constexpr int max_depth = 200;
// Interpreter frames and C levels that the serialiser spends besides one
// level per nesting: below this much headroom its own recursion check
// could fire, so the writer declines.
constexpr int serialiser_frames = 32;

int recursion_headroom() {
    // The writer nests at most `max_depth` levels, and so would the
    // serialiser on the same value: the stack must hold that many of its
    // levels (a few hundred bytes each) on interpreters that measure it.
    constexpr std::size_t serialiser_level_bytes = 400;
    if (!compat::stack_room_for(max_depth * serialiser_level_bytes)) {
        return 0;
    }
    return compat::recursion_headroom();
}

const char hex_digits[] = "0123456789abcdef";

constexpr std::uint64_t low_bits = 0x0101010101010101ULL;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// Whether any of the eight characters in `word` (one byte each) is one
// that JSON escapes: a control character, the quote or the backslash.
// Each test is exact for the word as a whole: a borrow may mark the wrong
// byte of a word that has a match, never a word that has none.
bool needs_escape(std::uint64_t word) {
    auto zero_byte = [](std::uint64_t w) { return (w - low_bits) & ~w & high_bits; };
    std::uint64_t control = (word - 0x20 * low_bits) & ~word & high_bits;
    return (control | zero_byte(word ^ ('"' * low_bits)) | zero_byte(word ^ ('\\' * low_bits))) != 0;
}

void write_int64(long long value, Buffer &out) {
    char text[24];
    char *end = text + sizeof text;
    char *p = end;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *--p = '-';
    }
    out.append(p, static_cast<std::size_t>(end - p));
}

// The decimal text of an exact int, as `int.__repr__` gives it.
bool write_int(PyObject *value, Buffer &out) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        write_int64(small, out);
        return out.ok();
    }
    // A big integer: the interpreter's own conversion, which also applies
    // its limit on the number of digits.
    Ref text = Ref::steal(PyLong_Type.tp_repr(value));
    if (!text) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (chars == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.append(chars, static_cast<std::size_t>(size));
    return out.ok();
}

bool write_float(PyObject *value, Buffer &out) {
    double v = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(v)) {
        out.append(std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity");
        return out.ok();
    }
    return write_float_repr(v, out);
}

// The characters of a text as UTF-8, with JSON's escapes when `Escape`
// (the quote, the backslash and control characters).  A lone surrogate
// cannot be encoded: false.
template <bool Escape>
bool write_chars(PyObject *text, Buffer &out) {
    if (PyUnicode_READY(text) < 0) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t i = 0;
    if (PyUnicode_IS_ASCII(text)) {
        // The common case: copy the run up to the first character that
        // JSON escapes; the rest goes character by character below.
        const auto *chars = static_cast<const unsigned char *>(data);
        if (Escape) {
            while (i < length && chars[i] >= 0x20 && chars[i] != '"' && chars[i] != '\\') {
                ++i;
            }
        } else {
            i = length;
        }
        out.append(chars, static_cast<std::size_t>(i));
        if (i == length) {
            return out.ok();
        }
    }
    // At most six bytes per character (an escape).
    unsigned char *p = out.reserve(static_cast<std::size_t>(length - i) * 6);
    if (p == nullptr) {
        return false;
    }
    unsigned char *start = p;
    if (kind == PyUnicode_1BYTE_KIND) {
        // Latin-1 text: one or two bytes a character, and no surrogates.
        // Eight characters at a time while none of them is escaped: copied
        // whole when all are ASCII, else written without a branch for each.
        const auto *chars = static_cast<const Py_UCS1 *>(data);
        for (; length - i >= 8; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, chars + i, 8);
            if (Escape && needs_escape(word)) {
                break;
            }
            if ((word & high_bits) == 0) {
                std::memcpy(p, &word, 8);
                p += 8;
                continue;
            }
            for (int j = 0; j < 8; ++j) {
                unsigned c = chars[i + j];
                unsigned wide = c >> 7;
                p[0] = static_cast<unsigned char>(wide ? 0xc0 | (c >> 6) : c);
                p[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
                p += 1 + wide;
            }
        }
        for (; i < length; ++i) {
            Py_UCS1 c = chars[i];
            if (c >= 0x80) {
                *p++ = static_cast<unsigned char>(0xc0 | (c >> 6));
                *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
            } else if (!Escape || (c >= 0x20 && c != '"' && c != '\\')) {
                *p++ = c;
            } else {
                break;  // an escape: the general loop below writes it
            }
        }
    }
    for (; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            if (!Escape || (c >= 0x20 && c != '"' && c != '\\')) {
                *p++ = static_cast<unsigned char>(c);
                continue;
            }
            *p++ = '\\';
            switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = static_cast<unsigned char>(hex_digits[(c >> 4) & 0xf]);
                *p++ = static_cast<unsigned char>(hex_digits[c & 0xf]);
            }
        } else if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xc0 | (c >> 6));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            if (c >= 0xd800 && c <= 0xdfff) {
                return false;
            }
            *p++ = static_cast<unsigned char>(0xe0 | (c >> 12));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
        } else {
            *p++ = static_cast<unsigned char>(0xf0 | (c >> 18));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3f));
        }
    }
    out.commit(static_cast<std::size_t>(p - start));
    return true;
}

// A text as a JSON string.
bool write_string(PyObject *text, Buffer &out) {
    if (PyUnicode_READY(text) == 0 && PyUnicode_IS_ASCII(text)) {
        // Most keys and values: ASCII with nothing to escape, copied whole.
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        const auto *chars = static_cast<const unsigned char *>(PyUnicode_DATA(text));
        Py_ssize_t i = 0;
        while (i < length && chars[i] >= 0x20 && chars[i] != '"' && chars[i] != '\\') {
            ++i;
        }
        if (i == length) {
            unsigned char *p = out.reserve(static_cast<std::size_t>(length) + 2);
            if (p == nullptr) {
                return false;
            }
            p[0] = '"';
            std::memcpy(p + 1, chars, static_cast<std::size_t>(length));
            p[length + 1] = '"';
            out.commit(static_cast<std::size_t>(length) + 2);
            return true;
        }
    }
    out.push('"');
    if (!write_chars<true>(text, out)) {
        return false;
    }
    out.push('"');
    return out.ok();
}

class Writer {
public:
    Writer(Buffer &out, int depth_limit) : out_(out), depth_limit_(depth_limit) {}

    bool value(PyObject *obj) {
        if (obj == Py_None) {
            out_.append("null", 4);
        } else if (obj == Py_True) {
            out_.append("true", 4);
        } else if (obj == Py_False) {
            out_.append("false", 5);
        } else if (PyUnicode_CheckExact(obj)) {
            return write_string(obj, out_);
        } else if (PyLong_CheckExact(obj)) {
            return write_int(obj, out_);
        } else if (PyFloat_CheckExact(obj)) {
            return write_float(obj, out_);
        } else if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
            return sequence(obj);
        } else if (PyDict_CheckExact(obj)) {
            return mapping(obj);
        } else {
            return false;
        }
        return out_.ok();
    }

private:
    // Enters a container; false for a cycle or nesting too deep.
    bool enter(PyObject *container) {
        if (depth_ >= depth_limit_) {
            return false;
        }
        for (int i = 0; i < depth_; ++i) {
            if (path_[i] == container) {
                return false;
            }
        }
        path_[depth_++] = container;
        return true;
    }

    bool sequence(PyObject *seq) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        if (n == 0) {
            out_.append("[]", 2);
            return out_.ok();
        }
        if (!enter(seq)) {
            return false;
        }
        PyObject **items = PySequence_Fast_ITEMS(seq);
        out_.push('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) {
                out_.append(", ", 2);
            }
            if (!value(items[i])) {
                return false;
            }
        }
        out_.push(']');
        --depth_;
        return out_.ok();
    }

    bool key(PyObject *obj) {
        if (PyUnicode_CheckExact(obj)) {
            return write_string(obj, out_);
        }
        out_.push('"');
        if (obj == Py_True) {
            out_.append("true", 4);
        } else if (obj == Py_False) {
            out_.append("false", 5);
        } else if (obj == Py_None) {
            out_.append("null", 4);
        } else if (PyLong_CheckExact(obj)) {
            if (!write_int(obj, out_)) {
                return false;
            }
        } else if (PyFloat_CheckExact(obj)) {
            if (!write_float(obj, out_)) {
                return false;
            }
        } else {
            return false;
        }
        out_.push('"');
        return out_.ok();
    }

    bool mapping(PyObject *dict) {
        if (PyDict_GET_SIZE(dict) == 0) {
            out_.append("{}", 2);
            return out_.ok();
        }
        if (!enter(dict)) {
            return false;
        }
        out_.push('{');
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            if (!first) {
                out_.append(", ", 2);
            }
            first = false;
            if (!key(k)) {
                return false;
            }
            out_.append(": ", 2);
            if (!value(v)) {
                return false;
            }
        }
        out_.push('}');
        --depth_;
        return out_.ok();
    }

    Buffer &out_;
    int depth_limit_;
    int depth_ = 0;
    PyObject *path_[max_depth];
};

}  // namespace

bool write_float_repr(double value, Buffer &out) noexcept {
    if (!std::isfinite(value)) {
        out.append(std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
        return out.ok();
    }
    // An integral value below 1e16 is written as its digits and ".0", the
    // shortest repr.
    if (value == std::floor(value) && std::fabs(value) < 1e16) {
        if (value == 0.0 && std::signbit(value)) {
            out.append("-0.0", 4);
        } else {
            write_int64(static_cast<long long>(value), out);
            out.append(".0", 2);
        }
        return out.ok();
    }
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
    // A value with a few decimals, from 1e-4 up (where the repr is
    // positional): the first scale 10**k at which the nearest integer m
    // reads back as the value gives the shortest digits, m with k of them
    // after the point.  Below 2**50 the scaled product is within 1/16 of
    // the exact one, and a decimal that reads back lies within 1/8 of it,
    // so m is the only candidate at that scale.
    double magnitude = std::fabs(value);
    if (magnitude >= 1e-4 && magnitude < 1e15) {
        static const double scales[] = {1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
        for (int k = 1; k <= 10; ++k) {
            double scaled = magnitude * scales[k - 1];
            if (scaled >= 1125899906842624.0) {  // 2**50
                break;
            }
            double m = std::nearbyint(scaled);
            if (m / scales[k - 1] != magnitude) {
                continue;
            }
            // The digits of m, least significant first, with zeros up to
            // one digit before the point.
            char digits[24];
            int n = 0;
            long long whole = static_cast<long long>(m);
            do {
                digits[n++] = static_cast<char>('0' + whole % 10);
                whole /= 10;
            } while (whole != 0);
            while (n < k + 1) {
                digits[n++] = '0';
            }
            char text[32];
            char *p = text;
            if (value < 0) {
                *p++ = '-';
            }
            for (int i = n - 1; i >= 0; --i) {
                *p++ = digits[i];
                if (i == k) {
                    *p++ = '.';
                }
            }
            out.append(text, static_cast<std::size_t>(p - text));
            return out.ok();
        }
    }
#endif
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    // The shortest digits that read back as the same double, laid out as
    // the interpreter's repr lays them out: positional notation for a
    // decimal exponent from -4 to 16, scientific notation otherwise.
    char sci[32];
    std::to_chars_result done = std::to_chars(sci, sci + sizeof sci - 1, value, std::chars_format::scientific);
    if (done.ec == std::errc()) {
        *done.ptr = '\0';
        const char *p = sci;
        bool negative = *p == '-';
        p += negative;
        char digits[20];
        int n = 0;
        for (; *p != 'e' && *p != '\0' && n < static_cast<int>(sizeof digits); ++p) {
            if (*p != '.') {
                digits[n++] = *p;
            }
        }
        if (*p != 'e') {
            return false;  // not the layout asked for: never expected
        }
        // The exponent: a sign and decimal digits.
        bool below = p[1] == '-';
        int exponent = 0;
        for (const char *e = p + 2; *e >= '0' && *e <= '9'; ++e) {
            exponent = exponent * 10 + (*e - '0');
        }
        if (below) {
            exponent = -exponent;
        }
        int point = exponent + 1;  // digits[0..point) before the decimal point
        char text[40];
        char *q = text;
        if (negative) {
            *q++ = '-';
        }
        if (point <= -4 || point > 16) {
            *q++ = digits[0];
            if (n > 1) {
                *q++ = '.';
                for (int i = 1; i < n; ++i) {
                    *q++ = digits[i];
                }
            }
            q += std::snprintf(q, sizeof text - static_cast<std::size_t>(q - text), "e%+.02d", exponent);
        } else if (point <= 0) {
            *q++ = '0';
            *q++ = '.';
            for (int i = point; i < 0; ++i) {
                *q++ = '0';
            }
            for (int i = 0; i < n; ++i) {
                *q++ = digits[i];
            }
        } else {
            for (int i = 0; i < n || i < point; ++i) {
                if (i == point) {
                    *q++ = '.';
                }
                *q++ = i < n ? digits[i] : '0';
            }
            if (point >= n) {
                *q++ = '.';
                *q++ = '0';
            }
        }
        out.append(text, static_cast<std::size_t>(q - text));
        return out.ok();
    }
#endif
    char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.append(text);
    PyMem_Free(text);
    return out.ok();
}

bool write_utf8(PyObject *text, Buffer &out) noexcept { return write_chars<false>(text, out); }

bool write_json(PyObject *value, Buffer &out) noexcept {
    int limit = recursion_headroom() - serialiser_frames;
    if (limit <= 0) {
        return false;
    }
    Writer writer(out, limit < max_depth ? limit : max_depth);
    return writer.value(value) && out.ok();
}

}  // namespace quillon::native
