// Base64 (standard alphabet, `=` padding, no line breaks) of bytes XORed
// with a one-byte mask, in one pass.  Three bytes (one group) become four
// characters, six bits each, the most significant first.
//
// Paths by instruction set, chosen at run time (kernels/cpu.h), each
// compiled for its own set only, so that the module as a whole stays at the
// build's baseline: AVX-512 VBMI (48 bytes a step: bytes put in place, cut
// and looked up with byte permutes), AVX-512 BW and AVX2 (48 and 24 bytes:
// four and two lanes of the SSSE3 step), SSSE3 (12 bytes a step), and the
// scalar groups, which every other path leaves its last few bytes to
// unless it masks its loads and stores itself.  The vector paths share one
// loop, written once (kernels/base64_loop.h) and compiled inside each
// path's namespace for that path's set.
#include "kernels/base64.h"

#include <cstdint>
#include <cstring>

#include "kernels/checked_size.h"
#include "kernels/cpu.h"

namespace quillon::kernels {

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ------------------------------------------------------------ scalar

// Two output characters at a time: `pairs[v]` holds the characters of the
// 12-bit value v.
struct Base64Pairs {
    char pairs[4096][2];
    Base64Pairs() {
        for (int v = 0; v < 4096; ++v) {
            pairs[v][0] = alphabet[v >> 6];
            pairs[v][1] = alphabet[v & 0x3f];
        }
    }
};
const Base64Pairs base64_pairs;

// Masks and encodes `n` bytes at `in` into `out`, three bytes (four
// characters) at a time, the last group padded with `=`.  `out` has room
// for (n + 2) / 3 * 4 characters.
void mask_encode_groups(const unsigned char *in, std::size_t n, unsigned char record_mask, char *out) {
    const unsigned int mask3 = record_mask * 0x010101u;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        unsigned int group = (static_cast<unsigned int>(in[i]) << 16 | static_cast<unsigned int>(in[i + 1]) << 8 |
                              static_cast<unsigned int>(in[i + 2])) ^ mask3;
        std::memcpy(out, base64_pairs.pairs[group >> 12], 2);
        std::memcpy(out + 2, base64_pairs.pairs[group & 0xfff], 2);
    }
    if (i < n) {
        unsigned int group = static_cast<unsigned int>(in[i] ^ record_mask) << 16;
        if (i + 1 < n) {
            group |= static_cast<unsigned int>(in[i + 1] ^ record_mask) << 8;
        }
        std::memcpy(out, base64_pairs.pairs[group >> 12], 2);
        out[2] = i + 1 < n ? base64_pairs.pairs[group & 0xfff][0] : '=';
        out[3] = '=';
    }
}

#if QUILLON_X86

// The constants of the vector paths, 64 bytes each so that every width
// loads its own part.
struct alignas(64) Table {
    unsigned char bytes[64];
};

// Within each 16-byte lane that holds four groups: lane k of four bytes
// takes bytes 3k+1, 3k, 3k+2, 3k+1, the group as two big-endian halves.
const Table spread_in_lanes = {{1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10}};

// The offset that turns a 6-bit value into its character, by the value's
// range (found as below): 0 for a-z, 1 to 10 for the digits, 11 for '+', 12
// for '/', 13 for A-Z.
#define QUILLON_OFFSETS                                                                                        \
    static_cast<unsigned char>('a' - 26), static_cast<unsigned char>('0' - 52),                                \
        static_cast<unsigned char>('0' - 52), static_cast<unsigned char>('0' - 52),                            \
        static_cast<unsigned char>('0' - 52), static_cast<unsigned char>('0' - 52),                            \
        static_cast<unsigned char>('0' - 52), static_cast<unsigned char>('0' - 52),                            \
        static_cast<unsigned char>('0' - 52), static_cast<unsigned char>('0' - 52),                            \
        static_cast<unsigned char>('0' - 52), static_cast<unsigned char>('+' - 62),                            \
        static_cast<unsigned char>('/' - 63), static_cast<unsigned char>('A'), 0, 0
const Table range_offsets = {{QUILLON_OFFSETS, QUILLON_OFFSETS, QUILLON_OFFSETS, QUILLON_OFFSETS}};
#undef QUILLON_OFFSETS

// Which 32-bit words of the input each 16-byte lane takes: three words
// (four groups) per lane, the fourth word unused.
alignas(64) const std::int32_t words_to_lanes[16] = {0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0};

// For the AVX-512 VBMI step: which input byte each output byte takes (lane
// k of four: 3k+1, 3k, 3k+2, 3k+1, for the sixteen groups of 48 bytes) ...
constexpr Table spread_groups = [] {
    Table t{};
    for (int k = 0; k < 16; ++k) {
        t.bytes[4 * k] = static_cast<unsigned char>(3 * k + 1);
        t.bytes[4 * k + 1] = static_cast<unsigned char>(3 * k);
        t.bytes[4 * k + 2] = static_cast<unsigned char>(3 * k + 2);
        t.bytes[4 * k + 3] = static_cast<unsigned char>(3 * k + 1);
    }
    return t;
}();
// ... and where each 6-bit value starts in its 64-bit word: the first two
// in the low half of each group (bits 10 and 4), the other two in the
// high half (bits 22 and 16); a value's top two bits are left over, and
// the alphabet's permute reads only the low six.
constexpr std::uint64_t value_offsets = 0x3036242a1016040aULL;

// Each vector path is a namespace of its own: the step (`characters`), the
// loads and stores of its width, and what it does with the last bytes
// (`finish`), each function compiled for the path's instruction set; then
// the loop of kernels/base64_loop.h, included into the namespace, which
// compiles it for that set alone.  (A template over the paths could not do
// this: it would be compiled for one set, or fail to inline the steps.)

// ------------------------------------------------------------ SSSE3

namespace ssse3 {

#define QUILLON_BASE64_ISA "ssse3"

using Vector = __m128i;
constexpr std::size_t step = 12;
constexpr std::size_t span = 16;

QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector splat(unsigned char m) { return _mm_set1_epi8(static_cast<char>(m)); }
QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector load(const unsigned char *in) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
}
QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector masked(Vector bytes, Vector mask) { return _mm_xor_si128(bytes, mask); }
QUILLON_TARGET(QUILLON_BASE64_ISA) inline void store(char *out, Vector chars) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), chars);
}

// The sixteen characters of the twelve bytes at the bottom of `bytes`
// (already masked): spread so that each 32-bit lane holds one group, cut
// into four 6-bit values by two multiplications, and each value moved to
// its character by the offset of its range, found with one byte shuffle.
QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector characters(Vector bytes) {
    __m128i lanes = _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i *>(spread_in_lanes.bytes)));
    // The first and third values, shifted down to bytes 0 and 2 ...
    __m128i high = _mm_mulhi_epu16(_mm_and_si128(lanes, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    // ... the second and fourth shifted up to bytes 1 and 3.
    __m128i low = _mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    __m128i values = _mm_or_si128(high, low);
    // Range of each value: 0 for a-z (26..51), 1 to 10 for the digits,
    // 11 for '+', 12 for '/', 13 for A-Z (0..25).
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i *>(range_offsets.bytes));
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
}

// The last bytes in scalar groups.
QUILLON_TARGET(QUILLON_BASE64_ISA)
inline void finish(const unsigned char *in, std::size_t n, unsigned char record_mask, Vector, char *out) {
    mask_encode_groups(in, n, record_mask, out);
}

#include "kernels/base64_loop.h"

#undef QUILLON_BASE64_ISA

}  // namespace ssse3

// ------------------------------------------------------------ AVX2

namespace avx2 {

#define QUILLON_BASE64_ISA "avx2"

using Vector = __m256i;
constexpr std::size_t step = 24;
constexpr std::size_t span = 32;

QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector splat(unsigned char m) { return _mm256_set1_epi8(static_cast<char>(m)); }
QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector load(const unsigned char *in) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
}
QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector masked(Vector bytes, Vector mask) { return _mm256_xor_si256(bytes, mask); }
QUILLON_TARGET(QUILLON_BASE64_ISA) inline void store(char *out, Vector chars) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), chars);
}

// The SSSE3 step in each 16-byte lane: the 24 bytes at the bottom of
// `bytes` (masked), twelve to a lane, become 32 characters.
QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector characters(Vector bytes) {
    __m256i words = _mm256_permutevar8x32_epi32(
        bytes, _mm256_load_si256(reinterpret_cast<const __m256i *>(words_to_lanes)));
    __m256i lanes = _mm256_shuffle_epi8(words, _mm256_load_si256(reinterpret_cast<const __m256i *>(spread_in_lanes.bytes)));
    __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x0fc0fc00)),
                                      _mm256_set1_epi32(0x04000040));
    __m256i low = _mm256_mullo_epi16(_mm256_and_si256(lanes, _mm256_set1_epi32(0x003f03f0)),
                                     _mm256_set1_epi32(0x01000010));
    __m256i values = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    __m256i offsets = _mm256_load_si256(reinterpret_cast<const __m256i *>(range_offsets.bytes));
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
}

// The last bytes on the SSSE3 path.
QUILLON_TARGET(QUILLON_BASE64_ISA)
inline void finish(const unsigned char *in, std::size_t n, unsigned char record_mask, Vector, char *out) {
    ssse3::mask_encode(in, n, record_mask, out);
}

#include "kernels/base64_loop.h"

#undef QUILLON_BASE64_ISA

}  // namespace avx2

// ------------------------------------------------------------ AVX-512

// Both AVX-512 paths take 48 bytes a step, loaded and stored under masks,
// and do the last step themselves the same way, so they never read or write
// past either end.  What they share is compiled for AVX-512 BW, which both
// have.
namespace avx512 {

using Vector = __m512i;
constexpr std::size_t step = 48;
constexpr std::size_t span = 48;

constexpr __mmask64 low_bytes(std::size_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }
constexpr __mmask64 step_bytes = low_bytes(step);

QUILLON_TARGET("avx512f,avx512bw") inline Vector splat(unsigned char m) {
    return _mm512_set1_epi8(static_cast<char>(m));
}
QUILLON_TARGET("avx512f,avx512bw") inline Vector load(const unsigned char *in) {
    return _mm512_maskz_loadu_epi8(step_bytes, in);
}
QUILLON_TARGET("avx512f,avx512bw") inline Vector masked(Vector bytes, Vector mask) {
    return _mm512_xor_si512(bytes, mask);
}
QUILLON_TARGET("avx512f,avx512bw") inline void store(char *out, Vector chars) { _mm512_storeu_si512(out, chars); }

// The last step's 1 to 47 bytes, masked; the bytes past the input are zero
// (not the mask), so that a last group of one or two bytes gets the right
// characters before its `=`.
QUILLON_TARGET("avx512f,avx512bw")
inline Vector load_last(const unsigned char *in, std::size_t n, Vector mask) {
    const __mmask64 present = low_bytes(n);
    return _mm512_maskz_mov_epi8(present, _mm512_xor_si512(_mm512_maskz_loadu_epi8(present, in), mask));
}

// The last step's characters for its `n` bytes, and the `=` that close a
// last group of one or two bytes.
QUILLON_TARGET("avx512f,avx512bw") inline void store_last(char *out, std::size_t n, Vector chars) {
    std::size_t length = (n + 2) / 3 * 4;
    _mm512_mask_storeu_epi8(out, low_bytes(length), chars);
    if (n % 3 != 0) {
        out[length - 1] = '=';
        if (n % 3 == 1) {
            out[length - 2] = '=';
        }
    }
}

}  // namespace avx512

namespace avx512bw {

#define QUILLON_BASE64_ISA "avx512f,avx512bw"

using avx512::load;
using avx512::masked;
using avx512::span;
using avx512::splat;
using avx512::step;
using avx512::store;
using avx512::Vector;

// The SSSE3 step in each of the four 16-byte lanes.
QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector characters(Vector bytes) {
    __m512i words = _mm512_permutexvar_epi32(_mm512_load_si512(words_to_lanes), bytes);
    __m512i lanes = _mm512_shuffle_epi8(words, _mm512_load_si512(spread_in_lanes.bytes));
    __m512i high = _mm512_mulhi_epu16(_mm512_and_si512(lanes, _mm512_set1_epi32(0x0fc0fc00)),
                                      _mm512_set1_epi32(0x04000040));
    __m512i low = _mm512_mullo_epi16(_mm512_and_si512(lanes, _mm512_set1_epi32(0x003f03f0)),
                                     _mm512_set1_epi32(0x01000010));
    __m512i values = _mm512_or_si512(high, low);
    __m512i range = _mm512_subs_epu8(values, _mm512_set1_epi8(51));
    range = _mm512_mask_mov_epi8(range, _mm512_cmplt_epu8_mask(values, _mm512_set1_epi8(26)), _mm512_set1_epi8(13));
    return _mm512_add_epi8(_mm512_shuffle_epi8(_mm512_load_si512(range_offsets.bytes), range), values);
}

QUILLON_TARGET(QUILLON_BASE64_ISA)
inline void finish(const unsigned char *in, std::size_t n, unsigned char, Vector mask, char *out) {
    if (n > 0) {
        avx512::store_last(out, n, characters(avx512::load_last(in, n, mask)));
    }
}

#include "kernels/base64_loop.h"

#undef QUILLON_BASE64_ISA

}  // namespace avx512bw

namespace avx512vbmi {

#define QUILLON_BASE64_ISA "avx512f,avx512bw,avx512vbmi"

using avx512::load;
using avx512::masked;
using avx512::span;
using avx512::splat;
using avx512::step;
using avx512::store;
using avx512::Vector;

// Sixteen groups with three byte permutes: the bytes of each group into
// their 32-bit lane as for SSSE3, the four values cut out by one
// multishift, and each value's character read from the alphabet.
QUILLON_TARGET(QUILLON_BASE64_ISA) inline Vector characters(Vector bytes) {
    __m512i lanes = _mm512_permutexvar_epi8(_mm512_load_si512(spread_groups.bytes), bytes);
    __m512i values = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(static_cast<long long>(value_offsets)), lanes);
    return _mm512_permutexvar_epi8(values, _mm512_loadu_si512(alphabet));
}

QUILLON_TARGET(QUILLON_BASE64_ISA)
inline void finish(const unsigned char *in, std::size_t n, unsigned char, Vector mask, char *out) {
    if (n > 0) {
        avx512::store_last(out, n, characters(avx512::load_last(in, n, mask)));
    }
}

#include "kernels/base64_loop.h"

#undef QUILLON_BASE64_ISA

}  // namespace avx512vbmi

#endif  // QUILLON_X86

}  // namespace

bool base64_length(std::size_t n, std::size_t *length) noexcept {
    return multiply_sizes((n + 2) / 3, std::size_t{4}, length);
}

bool base64_path_runs(Base64Path path) noexcept {
    const cpu::Features &cpu = cpu::features();
    switch (path) {
    case Base64Path::scalar: return true;
    case Base64Path::ssse3: return cpu.ssse3;
    case Base64Path::avx2: return cpu.avx2 && cpu.ssse3;
    case Base64Path::avx512bw: return cpu.avx512bw;
    case Base64Path::avx512vbmi: return cpu.avx512vbmi;
    }
    return false;
}

Base64Path base64_widest_path() noexcept {
    static const Base64Path widest = cpu::widest_path(base64_path_count, base64_path_runs);
    return widest;
}

void masked_base64_on(Base64Path path, const unsigned char *in, std::size_t n, unsigned char mask,
                      char *out) noexcept {
    switch (path) {
#if QUILLON_X86
    case Base64Path::avx512vbmi: avx512vbmi::mask_encode(in, n, mask, out); return;
    case Base64Path::avx512bw: avx512bw::mask_encode(in, n, mask, out); return;
    case Base64Path::avx2: avx2::mask_encode(in, n, mask, out); return;
    case Base64Path::ssse3: ssse3::mask_encode(in, n, mask, out); return;
#endif
    default: mask_encode_groups(in, n, mask, out); return;
    }
}

void masked_base64(const unsigned char *in, std::size_t n, unsigned char mask, char *out) noexcept {
    masked_base64_on(base64_widest_path(), in, n, mask, out);
}

}  // namespace quillon::kernels
