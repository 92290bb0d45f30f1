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

// How many characters of a text are written at a time, each with room for
// its worst case: the room for a step stays small (a few kilobytes)
// whatever the text's length, so no reservation is ever a multiple of it.
constexpr std::size_t chunk_chars = 1024;

// The strict UTF-8 of a text's characters, which is not ASCII, from the
// kernel's runs a chunk at a time.  False for a lone surrogate or a failed
// reservation.
bool write_wide_utf8(int kind, const void *data, std::size_t length, Buffer &out) {
    // The kinds are the widths of their characters (1, 2 or 4 bytes).
    static_assert(PyUnicode_1BYTE_KIND == 1 && PyUnicode_2BYTE_KIND == 2 && PyUnicode_4BYTE_KIND == 4,
                  "a text's kind is its character width");
    const auto *chars = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < length;) {
        std::size_t take = length - i > chunk_chars ? chunk_chars : length - i;
        unsigned char *start = out.reserve(take, utf8_most(kind));
        if (start == nullptr) {
            return false;
        }
        Utf8Run run = utf8_run(kind, chars + i * static_cast<std::size_t>(kind), take, false, start);
        out.commit(run.bytes);
        if (run.chars < take) {
            return false;  // a surrogate, which has no encoding
        }
        i += take;
    }
    return true;
}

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
    // Numbers, literals, brackets, separators and texts go straight to
    // `at_`, inside room reserved in the buffer ahead of them and handed
    // over to it (committed) only when something else is to write there:
    // an int of more than 64 bits, the end.
    // So the common items cost no call and no reservation of their own.

    // Room for `n` bytes at `at_` (at most `chunk`); false when the buffer
    // cannot give it.
    bool room(std::size_t n) {
        return static_cast<std::size_t>(room_end_ - at_) >= n || more_room(n);
    }

    // The room is all that the buffer has free (a chunk at least), up to
    // `n` bytes past where it will hand its next step on, should it have a
    // drain (a cipher, say, that the text then keeps busy): the first item
    // to pass that point finds no room, and the step goes as soon as its
    // text is written.  Until then the items cost no call.
    QUILLON_NOINLINE bool more_room(std::size_t n) {
        assert(n <= chunk);
        return reserve_room(chunk, n);
    }

    // Room for `want` bytes (at least `n`) reserved, and the room set as
    // above.
    bool reserve_room(std::size_t want, std::size_t n) {
        hand_over();
        unsigned char *start = out_.reserve(want);
        if (start == nullptr) {
            return false;
        }
        std::size_t free = out_.room();
        std::size_t until = out_.until_drain();
        std::size_t window = until < free - n ? until + n : free;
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
    // `InList`: an item of a list or tuple, whose texts are written in
    // place whatever their length (a list of texts is often a list of
    // long ones); elsewhere a long text costs a call, which keeps the
    // mappings' loop small.
    template <bool InList = false>
    bool value(PyObject *obj) {
        if (PyLong_CheckExact(obj)) {
            return integer(obj);
        }
        if (PyUnicode_CheckExact(obj)) {
            return text<InList>(obj);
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

    // An exact text as a JSON string, written here, in place, whatever its
    // length.  A short ASCII one that JSON writes as it is (most keys and
    // many values) is copied like a number; any other is escaped by the
    // text kernel: the bytes of an ASCII text, or the UTF-8 that the
    // interpreter already holds for a wider one, else its characters.
    template <bool InList = false>
    bool text(PyObject *obj) {
        if (compat::unicode_ready(obj) < 0) {
            PyErr_Clear();
            return false;
        }
        auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj));
        if (PyUnicode_IS_ASCII(obj)) {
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
            } else if (InList && n > short_text && text_room(n + 2)) {
                // A longer one, in room for it and its quotes (a size
                // that counts characters is far below the most a size
                // holds).
                return copied_ascii(chars, n);
            }
            return ascii_text(chars, n);
        }
        const unsigned char *utf8 = nullptr;
        std::size_t size = 0;
        if (compat::held_utf8(obj, &utf8, &size)) {
            return escaped_bytes(utf8, size);
        }
        return escaped_chars(PyUnicode_KIND(obj), PyUnicode_DATA(obj), n);
    }

    // Room for `n` bytes at `at_`, for a text: any number, a reservation of
    // its own, with a chunk beyond it for what follows, when more than is
    // left.
    bool text_room(std::size_t n) {
        return static_cast<std::size_t>(room_end_ - at_) >= n || more_text_room(n);
    }

    QUILLON_NOINLINE bool more_text_room(std::size_t n) {
        std::size_t want = 0;
        if (!add_sizes(n, chunk, &want)) {
            out_.fail();
            return false;
        }
        return reserve_room(want, n);
    }

    // An ASCII text longer than a short one, or one with escapes.  A text
    // of more than a short one's length is first copied as it is by the
    // text kernel, in room for it and its quotes, which reserves for it
    // once; the rest, from the first escape on, is escaped.
    QUILLON_NOINLINE bool ascii_text(const unsigned char *chars, std::size_t n) {
        std::size_t whole = 0;
        if (n <= short_text) {
            return escaped_bytes(chars, n);
        }
        if (!add_sizes(n, std::size_t{2}, &whole) || !text_room(whole)) {
            out_.fail();
            return false;
        }
        return copied_ascii(chars, n);
    }

    // An ASCII text at `at_`, which has room for it and its quotes: copied
    // as it is by the text kernel up to its first escape, the rest escaped.
    // Inline in each caller: a list's texts are copied with no call of the
    // writer's own.
    QUILLON_ALWAYS_INLINE bool copied_ascii(const unsigned char *chars, std::size_t n) {
        std::size_t run = copy_ascii_run(chars, n, at_ + 1);
        *at_ = '"';
        if (run == n) {
            at_[n + 1] = '"';
            at_ += n + 2;
            return true;
        }
        at_ += run + 1;
        return escaped_rest(chars + run, n - run);
    }

    // The `n` bytes of UTF-8 text (or ASCII) at `bytes`, quoted, with
    // JSON's escapes, a chunk at a time with room for its worst case.  A
    // text of more than a chunk first gets room for all of its bytes as
    // they are, so that one without escapes grows the buffer once.
    QUILLON_NOINLINE bool escaped_bytes(const unsigned char *bytes, std::size_t n) {
        std::size_t whole = 0;
        if (n > chunk_chars &&
            (!add_sizes(n, 2 + chunk_chars * escaped_most, &whole) || !text_room(whole))) {
            out_.fail();
            return false;
        }
        if (!text_room(1)) {
            return false;
        }
        *at_++ = '"';
        return escaped_rest(bytes, n);
    }

    // The `n` bytes at `bytes`, after the opening quote, and the closing
    // quote.
    bool escaped_rest(const unsigned char *bytes, std::size_t n) {
        for (std::size_t i = 0; i < n;) {
            std::size_t take = n - i > chunk_chars ? chunk_chars : n - i;
            // The closing quote too.
            if (!text_room(take * escaped_most + 1)) {
                return false;
            }
            at_ += escape_utf8(bytes + i, take, at_);
            i += take;
        }
        if (!text_room(1)) {
            return false;
        }
        *at_++ = '"';
        return true;
    }

    // The `n` characters of a text that is not ASCII, of width `kind`,
    // quoted, with JSON's escapes, as UTF-8, a chunk at a time.  False for
    // a lone surrogate, which has no encoding (the serialiser's text then
    // fails to encode).
    QUILLON_NOINLINE bool escaped_chars(int kind, const void *data, std::size_t n) {
        static_assert(PyUnicode_1BYTE_KIND == 1 && PyUnicode_2BYTE_KIND == 2 && PyUnicode_4BYTE_KIND == 4,
                      "a text's kind is its character width");
        const auto *chars = static_cast<const unsigned char *>(data);
        std::size_t i = 0;
        do {
            std::size_t take = n - i > chunk_chars ? chunk_chars : n - i;
            if (!text_room(take * escaped_most + 2)) {
                return false;
            }
            if (i == 0) {
                *at_++ = '"';
            }
            Utf8Run run = utf8_run(kind, chars + i * static_cast<std::size_t>(kind), take, true, at_);
            at_ += run.bytes;
            if (run.chars < take) {
                return false;
            }
            i += take;
        } while (i < n);
        *at_++ = '"';
        return true;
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
            if (!value<true>(items[i])) {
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

    // The `i`th item of a mapping, with the separator before it.
    bool item(Py_ssize_t i, PyObject *k, PyObject *v) {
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
        return value(v);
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
        // at the table.  Read from the table's entries in place where the
        // interpreter's layout is known (no call per item), else through
        // PyDict_Next.
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        compat::DictEntries entries;
        if (compat::dict_entries(dict, &entries)) {
            PyObject *const *entry = entries.first;
            PyObject *const *end = entry + entries.count * entries.stride;
            for (Py_ssize_t i = 0; i < size; entry += entries.stride) {
                if (entry == end) {
                    assert(false);  // a table of `size` items holds them all
                    return false;
                }
                if (entry[1] != nullptr) {
                    if (!item(i, entry[0], entry[1])) {
                        return false;
                    }
                    ++i;
                }
            }
        } else {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            for (Py_ssize_t i = 0; i < size; ++i) {
                if (!PyDict_Next(dict, &pos, &k, &v)) {
                    assert(false);  // a table of `size` items holds them all
                    return false;
                }
                if (!item(i, k, v)) {
                    return false;
                }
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
    // The longest ASCII text copied as it is, like a number, when it has
    // nothing to escape: with its quotes, well inside a chunk.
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

bool write_utf8(PyObject *text, Buffer &out) noexcept {
    if (compat::unicode_ready(text) < 0) {
        PyErr_Clear();
        return false;
    }
    auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const unsigned char *utf8 = nullptr;
    std::size_t size = 0;
    if (PyUnicode_IS_ASCII(text)) {
        out.append(PyUnicode_DATA(text), length);
    } else if (compat::held_utf8(text, &utf8, &size)) {
        out.append(utf8, size);
    } else if (!write_wide_utf8(PyUnicode_KIND(text), PyUnicode_DATA(text), length, out)) {
        return false;
    }
    return out.ok();
}

bool write_json(PyObject *value, Buffer &out) noexcept {
    int limit = recursion_headroom() - serialiser_frames;
    if (limit <= 0) {
        return false;
    }
    Writer writer(out, limit < max_depth ? limit : max_depth);
    return writer.write(value);
}

}  // namespace quillon::kernels
