// Base64 (standard alphabet, `=` padding, no line breaks) of bytes XORed
// with a one-byte mask, in one pass.
#include "kernels/base64.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <tmmintrin.h>
#endif

#include "kernels/checked_size.h"

namespace quillon::kernels {

namespace {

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

// On x86 with SSSE3 (looked up at run time), twelve bytes become sixteen
// characters per step: the bytes are masked, spread so that each 32-bit
// lane holds one group, cut into four 6-bit values by two multiplications,
// and each value moved to its character by the offset of its range (A-Z,
// a-z, 0-9, + and /), found with one byte shuffle.  Elsewhere, and for
// what is left at the end, the groups above.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QUILLON_BASE64_SSSE3 1

__attribute__((target("ssse3"))) inline __m128i base64_characters(__m128i bytes) {
    // Lane k takes bytes 3k+1, 3k, 3k+2, 3k+1: the group as two
    // big-endian halves, ready for the cuts.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    __m128i lanes = _mm_shuffle_epi8(bytes, spread);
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
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
}

// Masks and encodes whole steps of twelve bytes while sixteen can be read;
// returns the number of bytes done (a multiple of 12).
__attribute__((target("ssse3"))) std::size_t mask_encode_ssse3(const unsigned char *in, std::size_t n,
                                                                unsigned char record_mask, char *out) {
    const __m128i mask = _mm_set1_epi8(static_cast<char>(record_mask));
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24, out += 32) {
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), base64_characters(_mm_xor_si128(first, mask)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), base64_characters(_mm_xor_si128(second, mask)));
    }
    for (; i + 16 <= n; i += 12, out += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), base64_characters(_mm_xor_si128(bytes, mask)));
    }
    return i;
}

bool has_ssse3() { return __builtin_cpu_supports("ssse3"); }
#endif

}  // namespace

bool base64_length(std::size_t n, std::size_t *length) noexcept {
    return multiply_sizes((n + 2) / 3, std::size_t{4}, length);
}

void masked_base64(const unsigned char *in, std::size_t n, unsigned char mask, char *out) noexcept {
    std::size_t done = 0;
#ifdef QUILLON_BASE64_SSSE3
    if (has_ssse3()) {
        done = mask_encode_ssse3(in, n, mask, out);
    }
#endif
    mask_encode_groups(in + done, n - done, mask, out + done / 3 * 4);
}


}  // namespace quillon::kernels
