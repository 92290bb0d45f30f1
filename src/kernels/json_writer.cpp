// The native JSON writer.  It mirrors the interpreter's C encoder under the
// settings that the module uses: no indentation, separators ", " and ": ",
// keys in the mapping's order, non-ASCII characters written as themselves,
// NaN and the infinities allowed, circular references refused.
#include "kernels/json_writer.h"

#include <cassert>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "compat.h"
#include "kernels/checked_size.h"
#include "kernels/decimal.h"
#include "kernels/json_text.h"

namespace quillon::kernels {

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

// Writes JSON's escape of the ASCII character `c` (at most six bytes) at
// `p` and returns the end.
inline unsigned char *write_escape(unsigned c, unsigned char *p) {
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
    return p;
}

// Writes one character as UTF-8 at `p` (escaped when `Escape` and JSON
// escapes it) and advances `p`: at most six bytes.  False for a lone
// surrogate, which has no encoding.
template <bool Escape>
inline bool write_char(Py_UCS4 c, unsigned char *&p) {
    if (c < 0x80) {
        if (Escape && escaped(c)) {
            p = write_escape(c, p);
        } else {
            *p++ = static_cast<unsigned char>(c);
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
    return true;
}

// An ASCII text as a JSON string: each run of characters written as they
// are is copied whole (short runs here, longer ones by the text kernel),
// with room for the rest of the text and the escape (or closing quote)
// after the run reserved before it.
bool write_ascii_string(const unsigned char *chars, std::size_t n, Buffer &out) {
    // The opening quote goes with the first run.
    std::size_t open = 1;
    std::size_t i = 0;
    for (;;) {
        std::size_t left = n - i;
        std::size_t room = 0;
        if (!add_sizes(left, std::size_t{7}, &room)) {
            return false;
        }
        unsigned char *start = out.reserve(room);
        if (start == nullptr) {
            return false;
        }
        if (open != 0) {
            *start = '"';
        }
        unsigned char *p = start + open;
        std::size_t run;
        if (left < 16) {
            run = short_clean_run(chars + i, left);
            copy_bytes(p, chars + i, run);
        } else {
            run = copy_ascii_run(chars + i, left, p);
        }
        p += run;
        i += run;
        open = 0;
        if (i == n) {
            *p++ = '"';
            out.commit(static_cast<std::size_t>(p - start));
            return true;
        }
        p = write_escape(chars[i++], p);
        out.commit(static_cast<std::size_t>(p - start));
    }
}

// How many characters get room reserved at a time: the room for the worst
// case of a chunk stays small (a few kilobytes) whatever the text's length,
// so no reservation is ever a multiple of the length.
constexpr std::size_t chunk_chars = 1024;

// The characters of a text that is not ASCII as UTF-8, from index `i` on,
// with JSON's escapes when `Escape`: runs of characters written as they
// are by the text kernel, and the character that ends each run here.
// False for a lone surrogate or a failed reservation.
template <bool Escape>
bool write_wide(int kind, const void *data, std::size_t i, std::size_t length, Buffer &out) {
    // The kinds are the widths of their characters (1, 2 or 4 bytes).
    static_assert(PyUnicode_1BYTE_KIND == 1 && PyUnicode_2BYTE_KIND == 2 && PyUnicode_4BYTE_KIND == 4,
                  "a text's kind is its character width");
    // The most bytes that one character can take.
    const std::size_t most = Escape ? 6 : utf8_most(kind);
    const auto *chars = static_cast<const unsigned char *>(data);
    while (i < length) {
        std::size_t stop = length - i > chunk_chars ? i + chunk_chars : length;
        unsigned char *start = out.reserve(stop - i, most);
        if (start == nullptr) {
            return false;
        }
        unsigned char *p = start;
        while (i < stop) {
            Utf8Run run = utf8_run(kind, chars + i * static_cast<std::size_t>(kind), stop - i, Escape, p);
            p += run.bytes;
            i += run.chars;
            if (i < stop) {
                // An escape, or a surrogate, which has no encoding.
                if (!write_char<Escape>(PyUnicode_READ(kind, data, i), p)) {
                    return false;
                }
                ++i;
            }
        }
        out.commit(static_cast<std::size_t>(p - start));
    }
    return true;
}

// The characters of a text as UTF-8, as a JSON string (quoted, with JSON's
// escapes) when `Escape`.  False for a lone surrogate, which cannot be
// encoded, or a failed reservation.
template <bool Escape>
bool write_text(PyObject *text, Buffer &out) {
    if (compat::unicode_ready(text) < 0) {
        PyErr_Clear();
        return false;
    }
    std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const void *data = PyUnicode_DATA(text);
    if (PyUnicode_IS_ASCII(text)) {
        const auto *chars = static_cast<const unsigned char *>(data);
        if (Escape) {
            return write_ascii_string(chars, length, out);
        }
        out.append(chars, length);
        return out.ok();
    }
    if (Escape) {
        out.push('"');
    }
    if (!write_wide<Escape>(PyUnicode_KIND(text), data, 0, length, out)) {
        return false;
    }
    if (Escape) {
        out.push('"');
    }
    return out.ok();
}

// A text as a JSON string.
bool write_string(PyObject *text, Buffer &out) { return write_text<true>(text, out); }

// The decimal text of a 64-bit integer, written straight into the buffer
// (digits go in place, never through a copy), followed by `suffix`.
void write_int64(long long value, Buffer &out, const char *suffix = "", std::size_t suffix_size = 0) {
    std::size_t length = decimal_length(value);
    unsigned char *p = out.reserve(length + suffix_size);
    if (p == nullptr) {
        return;
    }
    std::memcpy(write_decimal(value, p), suffix, suffix_size);
    out.commit(length + suffix_size);
}

// The decimal text of an exact int, as `int.__repr__` gives it.
//
// Nothing outside the writer may run while it writes: it keeps borrowed
// items, item arrays and sizes of the containers it is inside, which a
// finaliser, a garbage collection or another thread could change or free.
// For an int that a float can hold (below 2**1024 - 2**970 in magnitude,
// at most 309 digits) the interpreter's own conversion is plain C on every
// version: no Python code, no collection, no thread switch, and no limit
// on digits to raise.  Larger ints are declined: from 3.12 the interpreter
// converts very large ones with Python code (`_pylong`), and it may raise
// for too many digits.
bool write_int(PyObject *value, Buffer &out) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        write_int64(small, out);
        return out.ok();
    }
    // Whether a float can hold the int.  A failure here returns at once,
    // touching nothing more.
    if (PyLong_AsDouble(value) == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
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
        // Borrowed: the item array and its length stay valid because
        // nothing outside the writer runs while it writes (see write_int).
        PyObject **items = PySequence_Fast_ITEMS(seq);
        out_.push('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i > 0) {
                out_.append(", ", 2);
            }
            if (!value(items[i])) {
                return false;
            }
            assert(PySequence_Fast_GET_SIZE(seq) == n && PySequence_Fast_ITEMS(seq) == items);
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
        // Borrowed keys and values, and a position in the table: all stay
        // valid because nothing outside the writer runs while it writes.
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(dict, &pos, &k, &v)) {
            assert(PyDict_GET_SIZE(dict) == size);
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
        assert(PyDict_GET_SIZE(dict) == size);
        (void)size;
        out_.push('}');
        --depth_;
        return out_.ok();
    }

    Buffer &out_;
    int depth_limit_;
    int depth_ = 0;
    PyObject *path_[max_depth];
};

// The ways to a float's repr, each tried in turn by `write_float_repr`:
// 1 when it wrote the text, 0 when the value is not one it writes, -1 when
// the buffer failed.

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
// A value with a few decimals, from 1e-4 up (where the repr is positional):
// the first scale 10**k at which the nearest integer m reads back as the
// value gives the shortest digits, m with k of them after the point.  Below
// 2**50 the scaled product is within 1/16 of the exact one, and a decimal
// that reads back lies within 1/8 of it, so m is the only candidate at that
// scale.  Only where doubles are evaluated as doubles.
int write_short_decimal(double value, Buffer &out) {
    double magnitude = std::fabs(value);
    if (magnitude < 1e-4 || magnitude >= 1e15) {
        return 0;
    }
    static const double scales[] = {1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    for (int k = 1; k <= 10; ++k) {
        double scaled = magnitude * scales[k - 1];
        if (scaled >= 1125899906842624.0) {  // 2**50
            break;
        }
        // The nearest integer, ties to even, as nearbyint gives it but
        // without its call: below 2**52, adding 2**52 rounds the fraction
        // away and taking it off again is exact.
        double m = (scaled + 4503599627370496.0) - 4503599627370496.0;
        if (m / scales[k - 1] != magnitude) {
            continue;
        }
        // Written in place, from the last digit back: k digits, the point,
        // then the rest (at least one digit, zero if none).
        unsigned long long digits = static_cast<unsigned long long>(m);
        int n = decimal_digits(digits);
        if (n < k + 1) {
            n = k + 1;
        }
        std::size_t size = static_cast<std::size_t>(n) + 1 + (value < 0);
        unsigned char *start = out.reserve(size);
        if (start == nullptr) {
            return -1;
        }
        unsigned char *p = start + size;
        for (int i = 0; i < k; ++i) {
            *--p = static_cast<unsigned char>('0' + digits % 10);
            digits /= 10;
        }
        *--p = '.';
        p = write_digits_backwards(digits, p);
        if (value < 0) {
            *--p = '-';
        }
        assert(p == start);
        out.commit(size);
        return 1;
    }
    return 0;
}
#endif

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
// Lays out `n` significant digits with a decimal exponent as the
// interpreter's repr does: positional notation for an exponent from -4 to
// 16, scientific notation otherwise.  Writes at `q` (room for 40) and
// returns the end.
char *lay_out_repr(const char *digits, int n, int exponent, bool negative, char *q) {
    if (negative) {
        *q++ = '-';
    }
    int point = exponent + 1;  // digits[0..point) before the decimal point
    if (point <= -4 || point > 16) {
        *q++ = digits[0];
        if (n > 1) {
            *q++ = '.';
            for (int i = 1; i < n; ++i) {
                *q++ = digits[i];
            }
        }
        // "e", the exponent's sign, and at least two of its digits.
        *q++ = 'e';
        *q++ = exponent < 0 ? '-' : '+';
        int shown = exponent < 0 ? -exponent : exponent;
        if (shown >= 100) {
            *q++ = static_cast<char>('0' + shown / 100);
        }
        *q++ = static_cast<char>('0' + shown / 10 % 10);
        *q++ = static_cast<char>('0' + shown % 10);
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
    return q;
}

// The shortest digits that read back as the same double, from the standard
// library's scientific form, laid out as the interpreter lays them out.
int write_shortest(double value, Buffer &out) {
    char sci[32];
    std::to_chars_result done = std::to_chars(sci, sci + sizeof sci - 1, value, std::chars_format::scientific);
    if (done.ec != std::errc()) {
        return 0;
    }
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
        return -1;  // not the layout asked for: never expected
    }
    // The exponent: a sign and decimal digits.
    bool below = p[1] == '-';
    int exponent = 0;
    for (const char *e = p + 2; *e >= '0' && *e <= '9'; ++e) {
        exponent = exponent * 10 + (*e - '0');
    }
    char text[40];
    char *end = lay_out_repr(digits, n, below ? -exponent : exponent, negative, text);
    out.append(text, static_cast<std::size_t>(end - text));
    return out.ok() ? 1 : -1;
}
#endif

// The interpreter's own repr of a double, where nothing above applies.
bool write_repr_by_interpreter(double value, Buffer &out) {
    char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.append(text);
    PyMem_Free(text);
    return out.ok();
}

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
            write_int64(static_cast<long long>(value), out, ".0", 2);
        }
        return out.ok();
    }
    int written = 0;
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
    written = write_short_decimal(value, out);
#endif
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    if (written == 0) {
        written = write_shortest(value, out);
    }
#endif
    if (written != 0) {
        return written > 0;
    }
    return write_repr_by_interpreter(value, out);
}

bool write_utf8(PyObject *text, Buffer &out) noexcept { return write_text<false>(text, out); }

bool write_json(PyObject *value, Buffer &out) noexcept {
    int limit = recursion_headroom() - serialiser_frames;
    if (limit <= 0) {
        return false;
    }
    Writer writer(out, limit < max_depth ? limit : max_depth);
    return writer.value(value) && out.ok();
}

}  // namespace quillon::kernels
