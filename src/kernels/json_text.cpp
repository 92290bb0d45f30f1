// The JSON writer's text kernels, path by path (see kernels/json_text.h).
// Each path is compiled for its own instruction set only, and chosen at run
// time (kernels/cpu.h).
//
// The ASCII run is copied a block at a time while it is scanned (16, 32 or
// 64 bytes), each block stored whole before it is checked: the room past
// the run is the caller's.  The UTF-8 run on AVX-512 VBMI2 widens each
// character to a lane (16 bits for Latin-1, 32 for the others), writes its
// one to four bytes there, and packs the bytes that count together with one
// compress; text that is all ASCII in a wide kind is narrowed a block at a
// time, which is all that the AVX2 path does beside the scalar steps.
//
// Escapes do not end a step's work: the mask of a block's characters that
// JSON escapes gives the first, the block is kept up to it, its escape is
// written from the table (`put_escape`), and the next block starts after
// it.  Only a surrogate ends a UTF-8 run.
#include "kernels/json_text.h"

#include "kernels/cpu.h"

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace quillon::kernels {

namespace {

// The index of the lowest set bit of `bits`, which has one.
inline unsigned lowest_bit(std::uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    if (static_cast<std::uint32_t>(bits) != 0) {
        _BitScanForward(&index, static_cast<unsigned long>(bits));
        return static_cast<unsigned>(index);
    }
    _BitScanForward(&index, static_cast<unsigned long>(bits >> 32));
    return static_cast<unsigned>(index) + 32;
#else
    return static_cast<unsigned>(__builtin_ctzll(bits));
#endif
}

// The low `n` bits set, for `n` up to 64.
constexpr std::uint64_t low_ones(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// ------------------------------------------------------------ scalar

std::size_t copy_ascii_run_scalar(const unsigned char *chars, std::size_t n, unsigned char *out) {
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, chars + i, 8);
        if (needs_escape(word)) {
            break;
        }
        std::memcpy(out + i, &word, 8);
    }
    for (; i < n && !escaped(chars[i]); ++i) {
        out[i] = chars[i];
    }
    return i;
}

// Eight bytes a word while none is escaped; a word that holds one is
// stored whole, and its bytes up to the first escaped one are kept.
std::size_t escape_utf8_scalar(const unsigned char *bytes, std::size_t n, unsigned char *out) {
    unsigned char *p = out;
    std::size_t i = 0;
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        std::memcpy(p, &word, 8);
        if (!needs_escape(word)) {
            i += 8;
            p += 8;
            continue;
        }
        // The word holds one (in either byte order): found byte by byte.
        std::size_t k = 0;
        while (!escaped(bytes[i + k])) {
            ++k;
        }
        p = put_escape(bytes[i + k], p + k);
        i += k + 1;
    }
    for (; i < n; ++i) {
        unsigned c = bytes[i];
        if (escaped(c)) {
            p = put_escape(c, p);
        } else {
            *p++ = static_cast<unsigned char>(c);
        }
    }
    return static_cast<std::size_t>(p - out);
}

template <typename Char>
Utf8Run utf8_run_scalar(const Char *chars, std::size_t n, bool escape, unsigned char *out) {
    unsigned char *p = out;
    std::size_t i = 0;
    while (i < n) {
        if (sizeof(Char) == 1) {
            // Latin-1 text: one or two bytes a character, and no surrogates.
            // Eight characters at a time while none of them is escaped:
            // copied whole when all are ASCII, else written without a branch
            // for each.
            for (; n - i >= 8; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, chars + i, 8);
                if (escape && needs_escape(word)) {
                    break;
                }
                if ((word & high_bits) == 0) {
                    std::memcpy(p, &word, 8);
                    p += 8;
                } else {
                    for (int j = 0; j < 8; ++j) {
                        unsigned c = chars[i + j];
                        unsigned wide = c >> 7;
                        p[0] = static_cast<unsigned char>(wide ? 0xc0 | (c >> 6) : c);
                        p[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
                        p += 1 + wide;
                    }
                }
            }
        }
        // One at a time: the eight of a Latin-1 word that holds an escape,
        // or the rest of the text.
        std::size_t end = sizeof(Char) == 1 && n - i >= 8 ? i + 8 : n;
        for (; i < end; ++i) {
            if (!put_utf8(chars[i], escape, p)) {
                return {i, static_cast<std::size_t>(p - out)};
            }
        }
    }
    return {i, static_cast<std::size_t>(p - out)};
}

Utf8Run utf8_run_scalar_of(int width, const void *chars, std::size_t n, bool escape, unsigned char *out) {
    switch (width) {
    case 1: return utf8_run_scalar(static_cast<const std::uint8_t *>(chars), n, escape, out);
    case 2: return utf8_run_scalar(static_cast<const std::uint16_t *>(chars), n, escape, out);
    default: return utf8_run_scalar(static_cast<const std::uint32_t *>(chars), n, escape, out);
    }
}

#if QUILLON_X86

// ------------------------------------------------------------ SSE2

// One bit per byte of `block` that JSON escapes (ASCII text only: its
// bytes are below 0x80, so the signed comparison is the unsigned one).
QUILLON_TARGET("sse2") inline unsigned escape_bits_sse2(__m128i block) {
    __m128i control = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
    __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

// The same for bytes of UTF-8 text, whose bytes from 0x80 on are none that
// JSON escapes: an unsigned comparison (SSE2 has none: a byte is below
// 0x20 when the smaller of it and 0x1f is itself).
QUILLON_TARGET("sse2") inline unsigned escape_bits_utf8_sse2(__m128i block) {
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1f)), block);
    __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

// The block loops (kernels/json_text_loop.h) on sixteen bytes; runs and
// text shorter than a block by the scalar steps.
namespace sse2 {

#define QUILLON_TEXT_ISA "sse2"

using Vector = __m128i;
constexpr std::size_t block = 16;

QUILLON_TARGET(QUILLON_TEXT_ISA) inline Vector load(const unsigned char *in) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
}
QUILLON_TARGET(QUILLON_TEXT_ISA) inline void store(unsigned char *out, Vector v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
}
QUILLON_TARGET(QUILLON_TEXT_ISA) inline unsigned escape_bits(Vector v) { return escape_bits_sse2(v); }
QUILLON_TARGET(QUILLON_TEXT_ISA) inline unsigned escape_bits_utf8(Vector v) { return escape_bits_utf8_sse2(v); }
inline std::size_t copy_ascii_run_narrower(const unsigned char *chars, std::size_t n, unsigned char *out) {
    return copy_ascii_run_scalar(chars, n, out);
}
inline std::size_t escape_utf8_narrower(const unsigned char *bytes, std::size_t n, unsigned char *out) {
    return escape_utf8_scalar(bytes, n, out);
}

#include "kernels/json_text_loop.h"

#undef QUILLON_TEXT_ISA

}  // namespace sse2

// ------------------------------------------------------------ AVX2

QUILLON_TARGET("avx2") inline unsigned escape_bits_avx2(__m256i block) {
    __m256i control = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), block);
    __m256i quote = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('"'));
    __m256i backslash = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, _mm256_or_si256(quote, backslash))));
}

QUILLON_TARGET("avx2") inline unsigned escape_bits_utf8_avx2(__m256i block) {
    __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(block, _mm256_set1_epi8(0x1f)), block);
    __m256i quote = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('"'));
    __m256i backslash = _mm256_cmpeq_epi8(block, _mm256_set1_epi8('\\'));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, _mm256_or_si256(quote, backslash))));
}

// The block loops on 32 bytes; runs and text shorter than a block on the
// SSE2 path.
namespace avx2 {

#define QUILLON_TEXT_ISA "avx2"

using Vector = __m256i;
constexpr std::size_t block = 32;

QUILLON_TARGET(QUILLON_TEXT_ISA) inline Vector load(const unsigned char *in) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
}
QUILLON_TARGET(QUILLON_TEXT_ISA) inline void store(unsigned char *out, Vector v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
}
QUILLON_TARGET(QUILLON_TEXT_ISA) inline unsigned escape_bits(Vector v) { return escape_bits_avx2(v); }
QUILLON_TARGET(QUILLON_TEXT_ISA) inline unsigned escape_bits_utf8(Vector v) { return escape_bits_utf8_avx2(v); }
inline std::size_t copy_ascii_run_narrower(const unsigned char *chars, std::size_t n, unsigned char *out) {
    return sse2::copy_ascii_run_blocks(chars, n, out);
}
inline std::size_t escape_utf8_narrower(const unsigned char *bytes, std::size_t n, unsigned char *out) {
    return sse2::escape_utf8_blocks(bytes, n, out);
}

#include "kernels/json_text_loop.h"

#undef QUILLON_TEXT_ISA

}  // namespace avx2

// The next 32 characters narrowed to bytes, and whether all of them are
// ASCII (the bytes are only of use when they are).
template <typename Char>
QUILLON_TARGET("avx2") inline __m256i narrow_avx2(const Char *chars, bool *ascii) {
    if (sizeof(Char) == 1) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chars));
        *ascii = _mm256_movemask_epi8(bytes) == 0;
        return bytes;
    }
    if (sizeof(Char) == 2) {
        __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chars));
        __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chars + 16));
        *ascii = _mm256_testz_si256(_mm256_or_si256(low, high), _mm256_set1_epi16(static_cast<short>(0xff80))) != 0;
        // The pack works within 128-bit lanes: its quarters come out as
        // 0-7, 16-23, 8-15, 24-31.
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xd8);
    }
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chars));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chars + 8));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chars + 16));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(chars + 24));
    *ascii = _mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)),
                                _mm256_set1_epi32(static_cast<int>(0xffffff80))) != 0;
    // Two packs within lanes leave the groups of four as a0 b0 c0 d0 a1 b1
    // c1 d1 (each letter's first four, then its second four).
    __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Blocks of 32 characters that are all ASCII, and none escaped, are stored
// narrowed; any other block goes by the scalar steps, which stop where the
// run does.
template <typename Char>
QUILLON_TARGET("avx2")
Utf8Run utf8_run_avx2(const Char *chars, std::size_t n, bool escape, unsigned char *out) {
    unsigned char *p = out;
    std::size_t i = 0;
    while (n - i >= 32) {
        bool ascii = false;
        __m256i bytes = narrow_avx2(chars + i, &ascii);
        if (ascii && (!escape || escape_bits_avx2(bytes) == 0)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), bytes);
            p += 32;
            i += 32;
            continue;
        }
        Utf8Run run = utf8_run_scalar(chars + i, 32, escape, p);
        p += run.bytes;
        i += run.chars;
        if (run.chars < 32) {
            return {i, static_cast<std::size_t>(p - out)};
        }
    }
    Utf8Run rest = utf8_run_scalar(chars + i, n - i, escape, p);
    return {i + rest.chars, static_cast<std::size_t>(p - out) + rest.bytes};
}

Utf8Run utf8_run_avx2_of(int width, const void *chars, std::size_t n, bool escape, unsigned char *out) {
    switch (width) {
    case 1: return utf8_run_avx2(static_cast<const std::uint8_t *>(chars), n, escape, out);
    case 2: return utf8_run_avx2(static_cast<const std::uint16_t *>(chars), n, escape, out);
    default: return utf8_run_avx2(static_cast<const std::uint32_t *>(chars), n, escape, out);
    }
}

// ------------------------------------------------------------ AVX-512 BW

// The bytes of `block` that JSON escapes (ASCII or Latin-1 text).
QUILLON_TARGET("avx512f,avx512bw") inline __mmask64 escape_bits_avx512(__m512i block) {
    return _mm512_cmplt_epu8_mask(block, _mm512_set1_epi8(0x20)) |
           _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('"')) |
           _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('\\'));
}

// 64 at a time (two blocks a step while more than 256 are left), the last
// block the text's last 64 bytes, over some already checked (a text's
// length then costs one branch that the processor may not foresee, at the
// end of the loop); a text shorter than a block loaded and stored under a
// mask, so that nothing past the text or the room is touched.
QUILLON_TARGET("avx512f,avx512bw")
std::size_t copy_ascii_run_avx512bw(const unsigned char *chars, std::size_t n, unsigned char *out) {
    if (n < 64) {
        const __mmask64 present = low_ones(n);
        __m512i block = _mm512_maskz_loadu_epi8(present, chars);
        _mm512_mask_storeu_epi8(out, present, block);
        __mmask64 bits = escape_bits_avx512(block) & present;
        return bits != 0 ? lowest_bit(bits) : n;
    }
    std::size_t i = 0;
    if (n > 256) {
        for (; n - i > 128; i += 128) {
            __m512i first = _mm512_loadu_si512(chars + i);
            __m512i second = _mm512_loadu_si512(chars + i + 64);
            _mm512_storeu_si512(out + i, first);
            _mm512_storeu_si512(out + i + 64, second);
            __mmask64 a = escape_bits_avx512(first), b = escape_bits_avx512(second);
            if ((a | b) != 0) {
                return i + (a != 0 ? lowest_bit(a) : 64 + lowest_bit(b));
            }
        }
    }
    for (; n - i > 64; i += 64) {
        __m512i block = _mm512_loadu_si512(chars + i);
        _mm512_storeu_si512(out + i, block);
        if (__mmask64 bits = escape_bits_avx512(block)) {
            return i + lowest_bit(bits);
        }
    }
    // The last 64 bytes: those before `i` were found clean, so the first
    // escaped byte among them, if any, is at `i` or after.
    std::size_t last = n - 64;
    __m512i block = _mm512_loadu_si512(chars + last);
    _mm512_storeu_si512(out + last, block);
    if (__mmask64 bits = escape_bits_avx512(block)) {
        return last + lowest_bit(bits);
    }
    return n;
}

// The bytes `present` of `block`, loaded from `from`, at `p`, each
// escaped byte of `bits` as its escape, without loading the block again:
// it is stored under a mask once, then once more after each escape for the
// bytes past it, shifted on by what the escape adds.  Returns where the
// block's first byte would have to be for its end to be the end written.
QUILLON_TARGET("avx512f,avx512bw")
inline unsigned char *put_escaped_block(__m512i block, const unsigned char *from, __mmask64 present,
                                        std::uint64_t bits, unsigned char *p) {
    _mm512_mask_storeu_epi8(p, present, block);
    while (bits != 0) {
        unsigned k = lowest_bit(bits);
        bits &= bits - 1;
        const EscapeText &e = escape_table.entries[from[k]];
        std::memcpy(p + k, e.text, 6);
        p += e.length - 1;
        // The bytes after this one, moved on by the escape.
        _mm512_mask_storeu_epi8(p, present & ~low_ones(k + 1), block);
    }
    return p;
}

// 64 at a time (two blocks a step while 128 are left and neither holds an
// escaped byte); the last block loaded and stored under a mask.
QUILLON_TARGET("avx512f,avx512bw")
std::size_t escape_utf8_avx512bw(const unsigned char *bytes, std::size_t n, unsigned char *out) {
    unsigned char *p = out;
    std::size_t i = 0;
    for (; n - i >= 128; i += 128) {
        __m512i first = _mm512_loadu_si512(bytes + i);
        __m512i second = _mm512_loadu_si512(bytes + i + 64);
        __mmask64 a = escape_bits_avx512(first), b = escape_bits_avx512(second);
        if ((a | b) == 0) {
            _mm512_storeu_si512(p, first);
            _mm512_storeu_si512(p + 64, second);
            p += 128;
            continue;
        }
        p = put_escaped_block(first, bytes + i, ~__mmask64{0}, a, p) + 64;
        p = put_escaped_block(second, bytes + i + 64, ~__mmask64{0}, b, p) + 64;
    }
    for (; i < n; i += 64) {
        std::size_t step = n - i < 64 ? n - i : 64;
        const __mmask64 present = low_ones(step);
        __m512i block = _mm512_maskz_loadu_epi8(present, bytes + i);
        p = put_escaped_block(block, bytes + i, present, escape_bits_avx512(block) & present, p) + step;
    }
    return static_cast<std::size_t>(p - out);
}

// ------------------------------------------------------------ AVX-512 VBMI2

#define QUILLON_VBMI2 "avx512f,avx512bw,avx512vbmi2,popcnt"

QUILLON_TARGET(QUILLON_VBMI2) inline std::size_t count_bits(std::uint64_t bits) {
#if defined(_MSC_VER) && !defined(__clang__)
    return __popcnt(static_cast<unsigned>(bits)) + __popcnt(static_cast<unsigned>(bits >> 32));
#else
    return static_cast<std::size_t>(__builtin_popcountll(bits));
#endif
}

// The characters of `lanes` (16-bit) that JSON escapes.
QUILLON_TARGET(QUILLON_VBMI2) inline __mmask32 escape_bits_16(__m512i lanes) {
    return _mm512_cmplt_epu16_mask(lanes, _mm512_set1_epi16(0x20)) |
           _mm512_cmpeq_epi16_mask(lanes, _mm512_set1_epi16('"')) |
           _mm512_cmpeq_epi16_mask(lanes, _mm512_set1_epi16('\\'));
}

// The characters of `lanes` (32-bit) that JSON escapes, when `escape`, and
// the surrogates.
QUILLON_TARGET(QUILLON_VBMI2) inline __mmask16 stop_bits_32(__m512i lanes, bool escape) {
    // 0xd800 to 0xdfff exactly: the bits above count too (not U+1D800).
    __mmask16 stops = _mm512_cmpeq_epi32_mask(
        _mm512_and_si512(lanes, _mm512_set1_epi32(static_cast<int>(0xfffff800))), _mm512_set1_epi32(0xd800));
    if (escape) {
        stops |= _mm512_cmplt_epu32_mask(lanes, _mm512_set1_epi32(0x20)) |
                 _mm512_cmpeq_epi32_mask(lanes, _mm512_set1_epi32('"')) |
                 _mm512_cmpeq_epi32_mask(lanes, _mm512_set1_epi32('\\'));
    }
    return stops;
}

// The surrogates among the characters of `lanes` (16-bit).
QUILLON_TARGET(QUILLON_VBMI2) inline __mmask32 surrogate_bits_16(__m512i lanes) {
    return _mm512_cmpeq_epi16_mask(_mm512_and_si512(lanes, _mm512_set1_epi16(static_cast<short>(0xf800))),
                                   _mm512_set1_epi16(static_cast<short>(0xd800)));
}

// Characters below 0x800 in 16-bit lanes, as UTF-8 packed at the bottom of
// the result: each of those marked `wide` as 110xxxxx 10xxxxxx (the first
// in the lane's low byte), the others as themselves, and then only the
// bytes that count kept (every low byte, a NUL too; a high byte when set).
QUILLON_TARGET(QUILLON_VBMI2) inline __m512i utf8_pairs(__m512i lanes, __mmask32 wide) {
    __m512i two = _mm512_or_si512(
        _mm512_or_si512(_mm512_srli_epi16(lanes, 6), _mm512_set1_epi16(0xc0)),
        _mm512_slli_epi16(_mm512_or_si512(_mm512_and_si512(lanes, _mm512_set1_epi16(0x3f)), _mm512_set1_epi16(0x80)),
                          8));
    __m512i encoded = _mm512_mask_mov_epi16(lanes, wide, two);
    __mmask64 keep = _mm512_test_epi8_mask(encoded, encoded) | 0x5555555555555555ULL;
    return _mm512_maskz_compress_epi8(keep, encoded);
}

// Sixteen characters in 32-bit lanes, as UTF-8 packed at the bottom of the
// result: each as its one to four bytes (three at most unless `Four`), the
// first in the lane's lowest byte, then only the bytes that count kept.
// `two`, `three` and `four` mark the characters of at least that many.
template <bool Four>
QUILLON_TARGET(QUILLON_VBMI2)
inline __m512i utf8_lanes(__m512i c, __mmask16 two_up, __mmask16 three_up, __mmask16 four_up) {
    const __m512i six = _mm512_set1_epi32(0x3f), follow = _mm512_set1_epi32(0x80);
    __m512i last = _mm512_or_si512(_mm512_and_si512(c, six), follow);                          // 10xxxxxx
    __m512i middle = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(c, 6), six), follow);  // 10xxxxxx
    __m512i two = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(c, 6), _mm512_set1_epi32(0xc0)),
                                  _mm512_slli_epi32(last, 8));
    __m512i three = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(c, 12), _mm512_set1_epi32(0xe0)),
                                    _mm512_or_si512(_mm512_slli_epi32(middle, 8), _mm512_slli_epi32(last, 16)));
    __m512i encoded = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(c, two_up, two), three_up, three);
    if (Four) {
        __m512i third = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(c, 12), six), follow);  // 10xxxxxx
        __m512i four = _mm512_or_si512(
            _mm512_or_si512(_mm512_srli_epi32(c, 18), _mm512_set1_epi32(0xf0)),
            _mm512_or_si512(_mm512_slli_epi32(third, 8),
                            _mm512_or_si512(_mm512_slli_epi32(middle, 16), _mm512_slli_epi32(last, 24))));
        encoded = _mm512_mask_mov_epi32(encoded, four_up, four);
    }
    __mmask64 keep = _mm512_test_epi8_mask(encoded, encoded) | 0x1111111111111111ULL;
    return _mm512_maskz_compress_epi8(keep, encoded);
}

// In each of the loops below, a whole step with nothing that ends the run
// goes on at once; only the step that holds the run's end (or the text's)
// works out how far it goes, and writes under a mask.

// The UTF-8 of the first `take` of 32 characters below 0x800 in 16-bit
// lanes, `wide` marking those of two bytes, at `p` under a mask.
QUILLON_TARGET(QUILLON_VBMI2)
inline void put_pairs(__m512i lanes, std::uint32_t wide, std::size_t take, unsigned char *&p) {
    std::size_t bytes = take + count_bits(wide & low_ones(take));
    _mm512_mask_storeu_epi8(p, low_ones(bytes), utf8_pairs(lanes, wide));
    p += bytes;
}

// The same for the first `take` of sixteen characters in 32-bit lanes.
QUILLON_TARGET(QUILLON_VBMI2)
inline void put_lanes(__m512i c, __mmask16 two_up, __mmask16 three_up, std::size_t take, unsigned char *&p) {
    std::uint64_t counted = low_ones(take);
    std::size_t bytes = take + count_bits(two_up & counted) + count_bits(three_up & counted);
    _mm512_mask_storeu_epi8(p, low_ones(bytes), utf8_lanes<false>(c, two_up, three_up, 0));
    p += bytes;
}

// Latin-1: 64 characters a step, stored as they are when all are ASCII,
// else widened to 16-bit lanes, 32 at a time.
QUILLON_TARGET(QUILLON_VBMI2)
Utf8Run utf8_run_latin1_avx512(const std::uint8_t *chars, std::size_t n, bool escape, unsigned char *out) {
    unsigned char *p = out;
    std::size_t i = 0;
    while (i < n) {
        std::size_t step = n - i < 64 ? n - i : 64;
        const __mmask64 present = low_ones(step);
        __m512i block = _mm512_maskz_loadu_epi8(present, chars + i);
        std::uint64_t wide = _mm512_movepi8_mask(block);
        std::uint64_t stops = escape ? escape_bits_avx512(block) & present : 0;
        __m512i low = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(block));
        __m512i high = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(block, 1));
        std::uint32_t low_wide = static_cast<std::uint32_t>(wide), high_wide = static_cast<std::uint32_t>(wide >> 32);
        if (stops == 0 && step == 64) {
            if (wide == 0) {
                _mm512_storeu_si512(p, block);
                p += 64;
            } else {
                // 64 characters have room for 128 bytes.
                _mm512_storeu_si512(p, utf8_pairs(low, low_wide));
                p += 32 + count_bits(low_wide);
                _mm512_storeu_si512(p, utf8_pairs(high, high_wide));
                p += 32 + count_bits(high_wide);
            }
            i += 64;
            continue;
        }
        std::size_t count = stops != 0 ? lowest_bit(stops) : step;
        put_pairs(low, low_wide, count < 32 ? count : 32, p);
        if (count > 32) {
            put_pairs(high, high_wide, count - 32, p);
        }
        i += count;
        if (stops == 0) {
            break;  // the text's end
        }
        // An escape (Latin-1 has no surrogates); the next step follows it.
        p = put_escape(chars[i++], p);
    }
    return {i, static_cast<std::size_t>(p - out)};
}

// Two-byte text: 32 characters a step, narrowed when all are ASCII, as for
// Latin-1 when none takes three bytes, else widened to 32-bit lanes,
// sixteen at a time.
QUILLON_TARGET(QUILLON_VBMI2)
Utf8Run utf8_run_ucs2_avx512(const std::uint16_t *chars, std::size_t n, bool escape, unsigned char *out) {
    unsigned char *p = out;
    std::size_t i = 0;
    while (i < n) {
        std::size_t step = n - i < 32 ? n - i : 32;
        const __mmask32 present = static_cast<__mmask32>(low_ones(step));
        __m512i block = _mm512_maskz_loadu_epi16(present, chars + i);
        __mmask32 wide = _mm512_cmpge_epu16_mask(block, _mm512_set1_epi16(0x80));
        __mmask32 three = _mm512_cmpge_epu16_mask(block, _mm512_set1_epi16(0x800));
        __mmask32 stops = (surrogate_bits_16(block) | (escape ? escape_bits_16(block) : 0)) & present;
        if (stops == 0 && step == 32 && three == 0) {
            if (wide == 0) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_cvtepi16_epi8(block));
                p += 32;
            } else {
                // 32 characters have room for 96 bytes.
                _mm512_storeu_si512(p, utf8_pairs(block, wide));
                p += 32 + count_bits(wide);
            }
            i += 32;
            continue;
        }
        __m512i low = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(block));
        __m512i high = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(block, 1));
        __mmask16 low_two = static_cast<__mmask16>(wide), high_two = static_cast<__mmask16>(wide >> 16);
        __mmask16 low_three = static_cast<__mmask16>(three), high_three = static_cast<__mmask16>(three >> 16);
        if (stops == 0 && step == 32) {
            // The first half has room for 96 bytes, the second (past at
            // most 48) for 48 at least: written under a mask.
            _mm512_storeu_si512(p, utf8_lanes<false>(low, low_two, low_three, 0));
            p += 16 + count_bits(low_two) + count_bits(low_three);
            put_lanes(high, high_two, high_three, 16, p);
            i += 32;
            continue;
        }
        std::size_t count = stops != 0 ? lowest_bit(stops) : step;
        put_lanes(low, low_two, low_three, count < 16 ? count : 16, p);
        if (count > 16) {
            put_lanes(high, high_two, high_three, count - 16, p);
        }
        i += count;
        if (stops == 0 || chars[i] >= 0x80) {
            break;  // the text's end, or a surrogate
        }
        p = put_escape(chars[i++], p);
    }
    return {i, static_cast<std::size_t>(p - out)};
}

// Four-byte text: sixteen characters a step.
QUILLON_TARGET(QUILLON_VBMI2)
Utf8Run utf8_run_ucs4_avx512(const std::uint32_t *chars, std::size_t n, bool escape, unsigned char *out) {
    unsigned char *p = out;
    std::size_t i = 0;
    while (i < n) {
        std::size_t step = n - i < 16 ? n - i : 16;
        const __mmask16 present = static_cast<__mmask16>(low_ones(step));
        __m512i c = _mm512_maskz_loadu_epi32(present, chars + i);
        __mmask16 stops = stop_bits_32(c, escape) & present;
        __mmask16 two_up = _mm512_cmpge_epu32_mask(c, _mm512_set1_epi32(0x80));
        __mmask16 three_up = _mm512_cmpge_epu32_mask(c, _mm512_set1_epi32(0x800));
        __mmask16 four_up = _mm512_cmpge_epu32_mask(c, _mm512_set1_epi32(0x10000));
        __m512i packed = utf8_lanes<true>(c, two_up, three_up, four_up);
        if (stops == 0 && step == 16) {
            // Sixteen characters have room for 64 bytes.
            _mm512_storeu_si512(p, packed);
            p += 16 + count_bits(two_up) + count_bits(three_up) + count_bits(four_up);
            i += 16;
            continue;
        }
        std::size_t count = stops != 0 ? lowest_bit(stops) : step;
        std::uint64_t counted = low_ones(count);
        std::size_t bytes =
            count + count_bits(two_up & counted) + count_bits(three_up & counted) + count_bits(four_up & counted);
        _mm512_mask_storeu_epi8(p, low_ones(bytes), packed);
        p += bytes;
        i += count;
        if (stops == 0 || chars[i] >= 0x80) {
            break;  // the text's end, or a surrogate
        }
        p = put_escape(chars[i++], p);
    }
    return {i, static_cast<std::size_t>(p - out)};
}

Utf8Run utf8_run_avx512_of(int width, const void *chars, std::size_t n, bool escape, unsigned char *out) {
    switch (width) {
    case 1: return utf8_run_latin1_avx512(static_cast<const std::uint8_t *>(chars), n, escape, out);
    case 2: return utf8_run_ucs2_avx512(static_cast<const std::uint16_t *>(chars), n, escape, out);
    default: return utf8_run_ucs4_avx512(static_cast<const std::uint32_t *>(chars), n, escape, out);
    }
}

#undef QUILLON_VBMI2

#endif  // QUILLON_X86

// Each kernel of a path, as a function that the writer calls through a
// pointer.
struct TextKernels {
    std::size_t (*copy_ascii)(const unsigned char *, std::size_t, unsigned char *);
    std::size_t (*escape)(const unsigned char *, std::size_t, unsigned char *);
    Utf8Run (*utf8)(int, const void *, std::size_t, bool, unsigned char *);
};

TextKernels kernels_of(TextPath path) {
    switch (path) {
#if QUILLON_X86
    case TextPath::avx512vbmi2: return {copy_ascii_run_avx512bw, escape_utf8_avx512bw, utf8_run_avx512_of};
    case TextPath::avx512bw: return {copy_ascii_run_avx512bw, escape_utf8_avx512bw, utf8_run_avx2_of};
    case TextPath::avx2: return {avx2::copy_ascii_run_blocks, avx2::escape_utf8_blocks, utf8_run_avx2_of};
    case TextPath::sse2: return {sse2::copy_ascii_run_blocks, sse2::escape_utf8_blocks, utf8_run_scalar_of};
#endif
    default: return {copy_ascii_run_scalar, escape_utf8_scalar, utf8_run_scalar_of};
    }
}

}  // namespace

bool text_path_runs(TextPath path) noexcept {
#if QUILLON_X86
    const cpu::Features &cpu = cpu::features();
    switch (path) {
    case TextPath::scalar: return true;
    case TextPath::sse2: return cpu.sse2;
    case TextPath::avx2: return cpu.avx2 && cpu.sse2;
    case TextPath::avx512bw: return cpu.avx512bw && cpu.sse2;
    case TextPath::avx512vbmi2: return cpu.avx512vbmi2 && cpu.popcnt && cpu.sse2;
    }
    return false;
#else
    return path == TextPath::scalar;
#endif
}

TextPath text_widest_path() noexcept {
    static const TextPath widest = cpu::widest_path(text_path_count, text_path_runs);
    return widest;
}

std::size_t escape_utf8_on(TextPath path, const unsigned char *bytes, std::size_t n, unsigned char *out) noexcept {
    return kernels_of(path).escape(bytes, n, out);
}

std::size_t copy_ascii_run_on(TextPath path, const unsigned char *chars, std::size_t n, unsigned char *out) noexcept {
    return kernels_of(path).copy_ascii(chars, n, out);
}

Utf8Run utf8_run_on(TextPath path, int width, const void *chars, std::size_t n, bool escape,
                    unsigned char *out) noexcept {
    return kernels_of(path).utf8(width, chars, n, escape, out);
}

namespace {

// The widest path's kernels, chosen as the module loads, so that a call
// pays no check of its own for the choice (the features are found by a
// function of their own, whatever the order in which the files' objects
// are made).
const TextKernels widest_kernels = kernels_of(text_widest_path());

}  // namespace

std::size_t escape_utf8(const unsigned char *bytes, std::size_t n, unsigned char *out) noexcept {
    return widest_kernels.escape(bytes, n, out);
}

std::size_t copy_ascii_run(const unsigned char *chars, std::size_t n, unsigned char *out) noexcept {
    return widest_kernels.copy_ascii(chars, n, out);
}

Utf8Run utf8_run(int width, const void *chars, std::size_t n, bool escape, unsigned char *out) noexcept {
    return widest_kernels.utf8(width, chars, n, escape, out);
}

}  // namespace quillon::kernels
