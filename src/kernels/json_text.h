// The JSON writer's text kernels: a string's characters as JSON writes
// them, copied (ASCII text, or UTF-8 that the interpreter already holds)
// or encoded as UTF-8 (the wider kinds), with JSON's escapes, in the
// widest steps that the processor runs.  Each step finds the characters
// to escape with one mask and writes their escapes from a table, and goes
// on; the writer refuses the surrogate that ends a run.  Free of the
// interpreter's headers, so that the tests can build it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillon::kernels {

// ------------------------------------------------------------ eight at a time

constexpr std::uint64_t low_bits = 0x0101010101010101ULL;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// The high bit of each of the eight characters in `word` (one byte each)
// that JSON escapes: a control character, the quote or the backslash.
// Exact for the word as a whole: a borrow may mark the wrong byte of a
// word that has a match, never a word that has none.
inline std::uint64_t escape_mask(std::uint64_t word) {
    auto zero_byte = [](std::uint64_t w) { return (w - low_bits) & ~w & high_bits; };
    std::uint64_t control = (word - 0x20 * low_bits) & ~word & high_bits;
    return control | zero_byte(word ^ ('"' * low_bits)) | zero_byte(word ^ ('\\' * low_bits));
}
inline bool needs_escape(std::uint64_t word) { return escape_mask(word) != 0; }

// Whether JSON escapes this character.
inline bool escaped(std::uint32_t c) { return c < 0x20 || c == '"' || c == '\\'; }

// JSON's escape of each ASCII character that it escapes (`escaped`), as
// the interpreter's encoder writes it: a backslash and a letter for the
// quote, the backslash and five control characters, \u00XX with lowercase
// hex digits for the other control characters.  Six bytes of text each,
// `length` of them counting.
struct EscapeText {
    char text[6];
    std::uint8_t length;
};

constexpr EscapeText escape_text_of(unsigned c) {
    const char *hex = "0123456789abcdef";
    char letter = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n'
                : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
    if (letter != 0) {
        return {{'\\', letter, 0, 0, 0, 0}, 2};
    }
    return {{'\\', 'u', '0', '0', hex[(c >> 4) & 0xf], hex[c & 0xf]}, 6};
}

// Indexed by the character, up to the backslash (the highest it escapes).
struct EscapeTable {
    EscapeText entries['\\' + 1];
};

constexpr EscapeTable make_escape_table() {
    EscapeTable table{};
    for (unsigned c = 0; c <= '\\'; ++c) {
        table.entries[c] = escape_text_of(c);
    }
    return table;
}

inline constexpr EscapeTable escape_table = make_escape_table();

// Writes JSON's escape of `c`, which JSON escapes, at `p` and returns the
// end: six bytes stored (room for them is the caller's), two or six kept.
inline unsigned char *put_escape(unsigned c, unsigned char *p) {
    const EscapeText &e = escape_table.entries[c];
    std::memcpy(p, e.text, 6);
    return p + e.length;
}

// Writes `c` as UTF-8 at `p` and advances it, or, when `escape` and JSON
// escapes it, its escape; false, with nothing written, for a surrogate.
inline bool put_utf8(std::uint32_t c, bool escape, unsigned char *&p) {
    if (c < 0x80) {
        if (escape && escaped(c)) {
            p = put_escape(c, p);
            return true;
        }
        *p++ = static_cast<unsigned char>(c);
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

// Whether none of `n` ASCII characters (fewer than sixteen) is one that
// JSON escapes, without a branch for each: two loads that may overlap,
// never past the text, and a byte that JSON writes as it is ('a') in any
// place of the word that the text does not fill.
inline bool short_run_is_clean(const unsigned char *chars, std::size_t n) {
    std::uint64_t word;
    if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, chars, 8);
        std::memcpy(&tail, chars + n - 8, 8);
        return (escape_mask(head) | escape_mask(tail)) == 0;
    }
    if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, chars, 4);
        std::memcpy(&tail, chars + n - 4, 4);
        word = head | static_cast<std::uint64_t>(tail) << 32;
    } else if (n > 0) {
        word = 0x6161616161000000ULL | chars[0] | static_cast<std::uint64_t>(chars[n / 2]) << 8 |
               static_cast<std::uint64_t>(chars[n - 1]) << 16;
    } else {
        return true;
    }
    return escape_mask(word) == 0;
}

// The length of the run of `n` ASCII characters (fewer than sixteen) that
// JSON writes as they are: `n`, or the index of the first it escapes.
inline std::size_t short_clean_run(const unsigned char *chars, std::size_t n) {
    if (short_run_is_clean(chars, n)) {
        return n;
    }
    std::size_t i = 0;
    while (!escaped(chars[i])) {
        ++i;
    }
    return i;
}

// ------------------------------------------------------------ the runs

// Copies the run of the `n` ASCII characters at `chars` that JSON writes as
// they are to `out` and returns its length: `n`, or the index of the first
// character that JSON escapes.  `out` has room for `n` bytes, and bytes of
// it past the run may be written too.
std::size_t copy_ascii_run(const unsigned char *chars, std::size_t n, unsigned char *out) noexcept;

// The most bytes that one character takes in JSON text: its escape.
constexpr std::size_t escaped_most = 6;

// Writes at `out` the `n` bytes of UTF-8 text (ASCII text among them) at
// `bytes` as JSON writes them in a string, with JSON's escape for each
// character that it escapes, and returns the bytes written.  Only ASCII
// characters are escaped, and no byte of a longer character is below
// 0x80, so the bytes are read one by one whatever their text.  `out` has
// room for `n * escaped_most` bytes, and bytes of it past the text written
// may be written too.
std::size_t escape_utf8(const unsigned char *bytes, std::size_t n, unsigned char *out) noexcept;

// How far a run of UTF-8 went: the characters read and the bytes written.
struct Utf8Run {
    std::size_t chars;
    std::size_t bytes;
};

// The most bytes of UTF-8 for one character of `width` bytes (1, 2 or 4).
constexpr std::size_t utf8_most(int width) { return width == 1 ? 2 : width == 2 ? 3 : 4; }

// Writes at `out` the UTF-8 of the `n` characters at `chars`, each of
// `width` bytes (1, 2 or 4: the interpreter's text kinds), up to the first
// that has no encoding of its own (a surrogate); when `escape`, each that
// JSON escapes as its escape.  `out` has room for `n * escaped_most` bytes
// when `escape`, else for `n * utf8_most(width)`, and bytes of it past the
// run may be written too.
Utf8Run utf8_run(int width, const void *chars, std::size_t n, bool escape, unsigned char *out) noexcept;

// ------------------------------------------------------------ paths

// The instruction-set paths of the runs and the escaped text, narrowest
// first.  Every path gives
// the same result; the tests force each in turn.  The UTF-8 runs have steps
// of their own on AVX2 (ASCII text in wide kinds) and AVX-512 VBMI2 (every
// character); the SSE2 and AVX-512 BW paths take the next narrower ones.
enum class TextPath { scalar, sse2, avx2, avx512bw, avx512vbmi2 };
constexpr int text_path_count = 5;
constexpr const char *text_path_names[text_path_count] = {"scalar", "sse2", "avx2", "avx512bw", "avx512vbmi2"};

bool text_path_runs(TextPath path) noexcept;
TextPath text_widest_path() noexcept;
std::size_t copy_ascii_run_on(TextPath path, const unsigned char *chars, std::size_t n, unsigned char *out) noexcept;
std::size_t escape_utf8_on(TextPath path, const unsigned char *bytes, std::size_t n, unsigned char *out) noexcept;
Utf8Run utf8_run_on(TextPath path, int width, const void *chars, std::size_t n, bool escape,
                    unsigned char *out) noexcept;

}  // namespace quillon::kernels
