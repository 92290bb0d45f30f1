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
// unless it masks its loads and stores itself.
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

// ------------------------------------------------------------ SSSE3

// The sixteen characters of the twelve bytes at the bottom of `bytes`
// (already masked): spread so that each 32-bit lane holds one group, cut
// into four 6-bit values by two multiplications, and each value moved to
// its character by the offset of its range, found with one byte shuffle.
QUILLON_TARGET("ssse3") inline __m128i characters_ssse3(__m128i bytes) {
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

// Masks and encodes whole steps of twelve bytes while sixteen can be read;
// returns the number of bytes done (a multiple of 12).
QUILLON_TARGET("ssse3")
std::size_t mask_encode_ssse3_steps(const unsigned char *in, std::size_t n, unsigned char record_mask, char *out) {
    const __m128i mask = _mm_set1_epi8(static_cast<char>(record_mask));
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24, out += 32) {
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), characters_ssse3(_mm_xor_si128(first, mask)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), characters_ssse3(_mm_xor_si128(second, mask)));
    }
    for (; i + 16 <= n; i += 12, out += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), characters_ssse3(_mm_xor_si128(bytes, mask)));
    }
    return i;
}

void mask_encode_ssse3(const unsigned char *in, std::size_t n, unsigned char record_mask, char *out) {
    std::size_t done = mask_encode_ssse3_steps(in, n, record_mask, out);
    mask_encode_groups(in + done, n - done, record_mask, out + done / 3 * 4);
}

// ------------------------------------------------------------ AVX2

// The SSSE3 step in each 16-byte lane: the 24 bytes at the bottom of
// `bytes` (masked), twelve to a lane, become 32 characters.
QUILLON_TARGET("avx2") inline __m256i characters_avx2(__m256i bytes) {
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

// Steps of 24 bytes while 32 can be read, two at a time while 56 can; the
// rest on the SSSE3 path.
QUILLON_TARGET("avx2")
void mask_encode_avx2(const unsigned char *in, std::size_t n, unsigned char record_mask, char *out) {
    const __m256i mask = _mm256_set1_epi8(static_cast<char>(record_mask));
    std::size_t i = 0;
    for (; i + 56 <= n; i += 48, out += 64) {
        __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), characters_avx2(_mm256_xor_si256(first, mask)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), characters_avx2(_mm256_xor_si256(second, mask)));
    }
    for (; i + 32 <= n; i += 24, out += 32) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), characters_avx2(_mm256_xor_si256(bytes, mask)));
    }
    mask_encode_ssse3(in + i, n - i, record_mask, out);
}

// ------------------------------------------------------------ AVX-512

// Both AVX-512 paths take 48 bytes a step and do the last step themselves
// with masked loads and stores, so they never read or write past either
// end: the bytes past the input are zero (not the mask), so that a last
// group of one or two bytes gets the right characters before its `=`.
constexpr __mmask64 low_bytes(unsigned n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }
constexpr __mmask64 step_bytes = low_bytes(48);

// The SSSE3 step in each of the four 16-byte lanes.
QUILLON_TARGET("avx512f,avx512bw") inline __m512i characters_avx512bw(__m512i bytes) {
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

// Sixteen groups with three byte permutes: the bytes of each group into
// their 32-bit lane as for SSSE3, the four values cut out by one
// multishift, and each value's character read from the alphabet.
QUILLON_TARGET("avx512f,avx512bw,avx512vbmi") inline __m512i characters_avx512vbmi(__m512i bytes) {
    __m512i lanes = _mm512_permutexvar_epi8(_mm512_load_si512(spread_groups.bytes), bytes);
    __m512i values = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(static_cast<long long>(value_offsets)), lanes);
    return _mm512_permutexvar_epi8(values, _mm512_loadu_si512(alphabet));
}

// What the last step writes for its 1 to 47 bytes: the number of
// characters, and the `=` that close a last group of one or two bytes.
inline std::size_t last_length(std::size_t n) { return (n + 2) / 3 * 4; }
inline void pad(std::size_t n, char *end) {
    if (n % 3 != 0) {
        end[-1] = '=';
        if (n % 3 == 1) {
            end[-2] = '=';
        }
    }
}

// The two AVX-512 loops differ only in the step they call, each compiled
// for its own instruction set (a template would give both the same one).
QUILLON_TARGET("avx512f,avx512bw")
void mask_encode_avx512bw(const unsigned char *in, std::size_t n, unsigned char record_mask, char *out) {
    const __m512i mask = _mm512_set1_epi8(static_cast<char>(record_mask));
    for (; n >= 96; n -= 96, in += 96, out += 128) {
        __m512i first = _mm512_maskz_loadu_epi8(step_bytes, in);
        __m512i second = _mm512_maskz_loadu_epi8(step_bytes, in + 48);
        _mm512_storeu_si512(out, characters_avx512bw(_mm512_xor_si512(first, mask)));
        _mm512_storeu_si512(out + 64, characters_avx512bw(_mm512_xor_si512(second, mask)));
    }
    if (n >= 48) {
        _mm512_storeu_si512(out, characters_avx512bw(_mm512_xor_si512(_mm512_maskz_loadu_epi8(step_bytes, in), mask)));
        n -= 48, in += 48, out += 64;
    }
    if (n > 0) {
        const __mmask64 present = low_bytes(static_cast<unsigned>(n));
        __m512i bytes = _mm512_maskz_mov_epi8(present, _mm512_xor_si512(_mm512_maskz_loadu_epi8(present, in), mask));
        std::size_t length = last_length(n);
        _mm512_mask_storeu_epi8(out, low_bytes(static_cast<unsigned>(length)), characters_avx512bw(bytes));
        pad(n, out + length);
    }
}

QUILLON_TARGET("avx512f,avx512bw,avx512vbmi")
void mask_encode_avx512vbmi(const unsigned char *in, std::size_t n, unsigned char record_mask, char *out) {
    const __m512i mask = _mm512_set1_epi8(static_cast<char>(record_mask));
    for (; n >= 96; n -= 96, in += 96, out += 128) {
        __m512i first = _mm512_maskz_loadu_epi8(step_bytes, in);
        __m512i second = _mm512_maskz_loadu_epi8(step_bytes, in + 48);
        _mm512_storeu_si512(out, characters_avx512vbmi(_mm512_xor_si512(first, mask)));
        _mm512_storeu_si512(out + 64, characters_avx512vbmi(_mm512_xor_si512(second, mask)));
    }
    if (n >= 48) {
        _mm512_storeu_si512(out, characters_avx512vbmi(_mm512_xor_si512(_mm512_maskz_loadu_epi8(step_bytes, in), mask)));
        n -= 48, in += 48, out += 64;
    }
    if (n > 0) {
        const __mmask64 present = low_bytes(static_cast<unsigned>(n));
        __m512i bytes = _mm512_maskz_mov_epi8(present, _mm512_xor_si512(_mm512_maskz_loadu_epi8(present, in), mask));
        std::size_t length = last_length(n);
        _mm512_mask_storeu_epi8(out, low_bytes(static_cast<unsigned>(length)), characters_avx512vbmi(bytes));
        pad(n, out + length);
    }
}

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
    case Base64Path::avx512vbmi: mask_encode_avx512vbmi(in, n, mask, out); return;
    case Base64Path::avx512bw: mask_encode_avx512bw(in, n, mask, out); return;
    case Base64Path::avx2: mask_encode_avx2(in, n, mask, out); return;
    case Base64Path::ssse3: mask_encode_ssse3(in, n, mask, out); return;
#endif
    default: mask_encode_groups(in, n, mask, out); return;
    }
}

void masked_base64(const unsigned char *in, std::size_t n, unsigned char mask, char *out) noexcept {
    masked_base64_on(base64_widest_path(), in, n, mask, out);
}

}  // namespace quillon::kernels
