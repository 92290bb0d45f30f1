// The native JSON writer.  It mirrors the interpreter's C encoder under the
// settings that the module uses: no indentation, separators ", " and ": ",
// keys in the mapping's order, non-ASCII characters written as themselves,
// NaN and the infinities allowed, circular references refused.
#include "kernels/json_writer.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "compat.h"
#include "kernels/checked_size.h"
#include "kernels/decimal.h"
#include "kernels/float_repr.h"
#include "kernels/json_text.h"

namespace quillon::kernels {

namespace {

// How deep a value may nest before the writer leaves it to the serialiser.
constexpr int max_depth = 200;
// Python frames and C levels that the serialiser spends besides one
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
    if (Escape && c < 0x80 && escaped(c)) {
        p = write_escape(c, p);
        return true;
    }
    return put_utf8(c, false, p);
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

// The decimal text of an exact int, as `int.__repr__` gives it, for an int
// that needs more than 64 bits.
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
bool write_long_int(PyObject *value, Buffer &out) {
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

// The most bytes that one number or literal takes in the writer's room,
// with the separator before it: ", " and a float's repr (with what it
// overwrites past its end), or the longest int of 64 bits.
constexpr std::size_t item_room = 2 + float_repr_room;
static_assert(float_repr_room >= 20 && float_repr_room >= sizeof "-Infinity", "room for any number");

class Writer {
public:
    Writer(Buffer &out, int depth_limit) : out_(out), depth_limit_(depth_limit) {}

    // The value's text, then everything written handed to the buffer.
    bool write(PyObject *obj) {
        if (!room(item_room) || !value(obj)) {
            return false;
        }
        hand_over();
        return out_.ok();
    }

private:
    // ------------------------------------------------------------ room
    //
    // Numbers, literals, brackets, separators and short ASCII texts go
    // straight to `at_`, inside room reserved in the buffer ahead of them
    // and handed over to it (committed) only when something else is to
    // write there: any other text, an int of more than 64 bits, the end.
    // So the common items cost no call and no reservation of their own.

    // Room for `n` bytes at `at_` (at most `chunk`); false when the buffer
    // cannot give it.
    bool room(std::size_t n) {
        return static_cast<std::size_t>(room_end_ - at_) >= n || more_room(n);
    }

    // The room ends `n` bytes past where the buffer will hand its next step
    // on, should it have a drain (a cipher, say, that the text then keeps
    // busy): the first item to pass that point finds no room, and the step
    // goes as soon as its text is written.
    QUILLON_NOINLINE bool more_room(std::size_t n) {
        hand_over();
        unsigned char *start = out_.reserve(chunk);
        if (start == nullptr) {
            return false;
        }
        assert(n <= chunk);
        std::size_t until = out_.until_drain();
        std::size_t window = until < chunk - n ? until + n : chunk;
        reserved_ = at_ = start;
        room_end_ = start + window;
        return true;
    }

    // Commits what was written at `at_` to the buffer, which is then free
    // to write to directly.
    void hand_over() {
        out_.commit(static_cast<std::size_t>(at_ - reserved_));
        reserved_ = at_ = room_end_ = nullptr;
    }

    // Writes the `N - 1` characters of a literal at `at_`, which has room
    // for them.
    template <std::size_t N>
    void put(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }

    // ---------------------------------------------------------- values

    // The text of `obj`, which has `item_room` bytes of room at `at_`.
    bool value(PyObject *obj) {
        if (PyLong_CheckExact(obj)) {
            return integer(obj);
        }
        if (PyUnicode_CheckExact(obj)) {
            return text(obj);
        }
        if (PyFloat_CheckExact(obj)) {
            return real(obj);
        }
        if (obj == Py_None) {
            put("null");
        } else if (obj == Py_True) {
            put("true");
        } else if (obj == Py_False) {
            put("false");
        } else if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
            return sequence(obj);
        } else if (PyDict_CheckExact(obj)) {
            return mapping(obj);
        } else {
            return false;
        }
        return true;
    }

    // An exact text as a JSON string.  A short ASCII one that JSON writes
    // as it is (most keys and many values) goes straight to `at_`, like a
    // number; any other is handed to the text writer.
    bool text(PyObject *obj) {
        if (compat::unicode_ready(obj) < 0) {
            PyErr_Clear();
            return false;
        }
        if (PyUnicode_IS_ASCII(obj)) {
            auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj));
            const auto *chars = static_cast<const unsigned char *>(PyUnicode_DATA(obj));
            if (n <= short_text && room(n + 2)) {
                std::size_t run = n < 16 ? (short_run_is_clean(chars, n) ? n : 0) : copy_ascii_run(chars, n, at_ + 1);
                if (run == n) {
                    if (n < 16) {
                        copy_bytes(at_ + 1, chars, n);
                    }
                    *at_ = '"';
                    at_[n + 1] = '"';
                    at_ += n + 2;
                    return true;
                }
            }
        }
        hand_over();
        return write_string(obj, out_);
    }

    // An exact int: one of a single digit (below 2**30 in magnitude)
    // written here, in place.
    bool integer(PyObject *obj) {
        long long small = 0;
        if (!compat::compact_int(obj, &small)) {
            return wide_integer(obj);
        }
        *at_ = '-';
        at_ = write_digits(static_cast<std::uint32_t>(decimal_magnitude(small)), at_ + (small < 0));
        return true;
    }

    // An exact int of more than one digit: written in place when it fits
    // 64 bits.  Out of line, so that the common ints cost no call.
    QUILLON_NOINLINE bool wide_integer(PyObject *obj) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0) {
            hand_over();
            return write_long_int(obj, out_);
        }
        at_ = write_decimal(value, at_);
        return true;
    }

    // An exact float, as repr writes it, but for JSON's own spelling of
    // NaN and the infinities.
    bool real(PyObject *obj) {
        double v = PyFloat_AS_DOUBLE(obj);
        if (!std::isfinite(v)) {
            if (std::isnan(v)) {
                put("NaN");
            } else if (v > 0) {
                put("Infinity");
            } else {
                put("-Infinity");
            }
            return true;
        }
        unsigned char *end = write_float_repr(v, at_);
        if (end == nullptr) {
            return false;
        }
        at_ = end;
        return true;
    }

    // Enters a container; false for a cycle or nesting too deep.
    //
    // The open containers each hold the next, so meeting one of them again
    // is a cycle.  Rather than scan them all, a container entered at depth
    // d is compared with one only: the open one at depth 2**k - 1, for the
    // largest 2**k <= d.  That finds every cycle.  Were the writer to go on
    // into a cycle, entering at depth c + p a container that it entered at
    // depth c, it would write the same containers over again: the open ones
    // would repeat with period p from depth c.  Once 2**k - 1 >= c and
    // 2**k >= p, the container at depth 2**k - 1 + p (below 2**(k+1)) is
    // the one at 2**k - 1.  The writer thus declines within three times the
    // depth c + p, or at the depth limit, whichever comes first; either way
    // the serialiser then reports the cycle itself.
    bool enter(PyObject *container) {
        if (depth_ >= depth_limit_) {
            return false;
        }
        if (depth_ > 0 && path_[anchor_of(depth_)] == container) {
            return false;
        }
        path_[depth_++] = container;
        return true;
    }

    // 2**k - 1 for the largest 2**k <= `depth` (1 to 255): the depth's bits
    // below its highest one all set, then shifted down by one.
    static int anchor_of(int depth) {
        static_assert(max_depth < 256, "three shifts cover eight bits");
        auto bits = static_cast<unsigned>(depth);
        bits |= bits >> 1;
        bits |= bits >> 2;
        bits |= bits >> 4;
        return static_cast<int>(bits >> 1);
    }

    QUILLON_NOINLINE bool sequence(PyObject *seq) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        if (n == 0) {
            put("[]");
            return true;
        }
        if (!enter(seq)) {
            return false;
        }
        // Borrowed: the item array and its length stay valid because
        // nothing outside the writer runs while it writes (see
        // write_long_int).
        PyObject **items = PySequence_Fast_ITEMS(seq);
        put("[");
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!room(item_room)) {
                return false;
            }
            if (i > 0) {
                put(", ");
            }
            if (!value(items[i])) {
                return false;
            }
            assert(PySequence_Fast_GET_SIZE(seq) == n && PySequence_Fast_ITEMS(seq) == items);
        }
        if (!room(1)) {
            return false;
        }
        put("]");
        --depth_;
        return true;
    }

    // A key, which has `item_room` bytes of room at `at_`: a text as it
    // is, the other kinds that JSON takes as keys in quotes.
    bool key(PyObject *obj) {
        if (PyUnicode_CheckExact(obj)) {
            return text(obj);
        }
        put("\"");
        if (obj == Py_True) {
            put("true");
        } else if (obj == Py_False) {
            put("false");
        } else if (obj == Py_None) {
            put("null");
        } else if (PyLong_CheckExact(obj)) {
            if (!integer(obj)) {
                return false;
            }
        } else if (PyFloat_CheckExact(obj)) {
            if (!real(obj)) {
                return false;
            }
        } else {
            return false;
        }
        if (!room(1)) {
            return false;
        }
        put("\"");
        return true;
    }

    QUILLON_NOINLINE bool mapping(PyObject *dict) {
        if (PyDict_GET_SIZE(dict) == 0) {
            put("{}");
            return true;
        }
        if (!enter(dict)) {
            return false;
        }
        put("{");
        // Borrowed keys and values, and a position in the table: all stay
        // valid because nothing outside the writer runs while it writes,
        // and so does the size, which ends the walk without a last look
        // at the table.
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!PyDict_Next(dict, &pos, &k, &v)) {
                assert(false);  // a table of `size` items holds them all
                return false;
            }
            assert(PyDict_GET_SIZE(dict) == size);
            // The separator, and a key in quotes (a number's room and one).
            if (!room(item_room + 1)) {
                return false;
            }
            if (i > 0) {
                put(", ");
            }
            if (!key(k) || !room(item_room)) {
                return false;
            }
            put(": ");
            if (!value(v)) {
                return false;
            }
        }
        assert(PyDict_GET_SIZE(dict) == size);
        if (!room(1)) {
            return false;
        }
        put("}");
        --depth_;
        return true;
    }

    // How much room is reserved at a time.
    static constexpr std::size_t chunk = 256;
    // The longest text written in place: with its quotes, well inside a chunk.
    static constexpr std::size_t short_text = 64;
    static_assert(short_text + 2 <= chunk, "a short text fits one chunk");

    Buffer &out_;
    unsigned char *reserved_ = nullptr;  // the start of the room reserved
    unsigned char *at_ = nullptr;        // where the next byte goes in it
    unsigned char *room_end_ = nullptr;  // its end
    int depth_limit_;
    int depth_ = 0;
    PyObject *path_[max_depth];
};

}  // namespace

bool write_utf8(PyObject *text, Buffer &out) noexcept { return write_text<false>(text, out); }

bool write_json(PyObject *value, Buffer &out) noexcept {
    int limit = recursion_headroom() - serialiser_frames;
    if (limit <= 0) {
        return false;
    }
    Writer writer(out, limit < max_depth ? limit : max_depth);
    return writer.write(value);
}

}  // namespace quillon::kernels
