// The AES-NI kernel: key expansion, CBC encryption a block at a time, CBC
// decryption with many blocks in flight.  Each path is compiled for its own
// instructions through function attributes, so that the rest of the module
// stays baseline x86 and a processor without them never meets them; the
// helpers are inlined into each path and take its instructions there.
//
// The round keys are read from the schedule afresh for each group of
// blocks, never carried in registers from one group to the next, which
// leaves the registers to the blocks.  Whatever the compiler still keeps on
// the stack (a block in mid-round, a temporary of the key expansion) is
// zeroed with the rest of the entry's stack frame after each call
// (`scrub`), and the vector registers are zeroed before it returns;
// tests/aes_driver.cpp looks at both after calls that differ in their key
// alone.
#include "kernels/aes_ni.h"

#ifdef QUILLON_AES_NI

#include <cstdint>
#include <cstring>

#include "kernels/cpu.h"

#define QUILLON_AES_TARGET QUILLON_TARGET("aes,sse2")
#define QUILLON_VAES256_TARGET QUILLON_TARGET("aes,avx2,vaes")
#define QUILLON_VAES512_TARGET QUILLON_TARGET("aes,avx2,avx512f,vaes")
#define QUILLON_INLINE inline __attribute__((always_inline))
// Rounds and blocks are template constants: every loop over them is laid
// out in full.
#define QUILLON_UNROLL _Pragma("GCC unroll 16")

namespace quillon::kernels::aes_ni {

namespace {

// ---------------------------------------------------------------- wiping

// Zeroes the schedule where the compiler must believe that the zeros are
// read afterwards, so that it cannot drop the stores.
QUILLON_AES_TARGET QUILLON_INLINE void wipe(void *p, std::size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// The schedule's address, hidden from the compiler anew at every group of
// blocks: it cannot carry round keys in registers from one group to the
// next, which would crowd out the blocks and push them to the stack.
QUILLON_AES_TARGET QUILLON_INLINE const __m128i *fresh(const __m128i *k) {
    __asm__ __volatile__("" : "+r"(k));
    return k;
}

// The vector registers zeroed, for nothing of the key to stay in them.
#ifdef __x86_64__
#define QUILLON_XMM_LOW "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#define QUILLON_XMM_ALL QUILLON_XMM_LOW, "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
QUILLON_AES_TARGET QUILLON_INLINE void clear_sse_registers() {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
        : : : QUILLON_XMM_ALL);
}
QUILLON_VAES256_TARGET QUILLON_INLINE void clear_avx_registers() { __asm__ __volatile__("vzeroall" : : : QUILLON_XMM_ALL); }
QUILLON_VAES512_TARGET QUILLON_INLINE void clear_avx512_registers() {
    __asm__ __volatile__(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\tvzeroall"
        : : : QUILLON_XMM_ALL, "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
          "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#else  // 32 bits: eight vector registers
#define QUILLON_XMM_ALL "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
QUILLON_AES_TARGET QUILLON_INLINE void clear_sse_registers() {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7"
        : : : QUILLON_XMM_ALL);
}
QUILLON_VAES256_TARGET QUILLON_INLINE void clear_avx_registers() { __asm__ __volatile__("vzeroall" : : : QUILLON_XMM_ALL); }
QUILLON_VAES512_TARGET QUILLON_INLINE void clear_avx512_registers() {
    __asm__ __volatile__("vzeroall" : : : QUILLON_XMM_ALL);
}
#endif

// How many blocks each path keeps in flight: as many as the vector
// registers hold beside a round key and a block of the chain (sixteen
// registers on x86-64, thirty-two with AVX-512; eight on 32 bits).
#ifdef __x86_64__
constexpr int parallel_lanes = 8;  // of one block
constexpr int ymm_lanes = 8;       // of two
constexpr int zmm_lanes = 8;       // of four
constexpr int zmm_tail_lanes = 4;
#else
constexpr int parallel_lanes = 4;
constexpr int ymm_lanes = 4;
constexpr int zmm_lanes = 4;
constexpr int zmm_tail_lanes = 2;
#endif

// ---------------------------------------------------------------- key schedule

// The round keys: rounds + 1 of them (11, 13 or 15), for decryption in the
// order that the equivalent inverse cipher takes them.
struct Schedule {
    __m128i key[15];
};

QUILLON_AES_TARGET QUILLON_INLINE __m128i load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
QUILLON_AES_TARGET QUILLON_INLINE void store(unsigned char *p, __m128i x) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x);
}

// The four words of `k`, each XORed with every word before it.
QUILLON_AES_TARGET QUILLON_INLINE __m128i running_xor(__m128i k) {
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, _mm_slli_si128(k, 8));
}

// The next four words of the schedule: those of `before` (the key a whole
// key length back), each XORed with the words before it, and with one word
// of the assist on `k` (the key just made) spread over all four: word 3,
// RotWord(SubWord(w)) ^ rcon of k's last word w, or word 2, SubWord(w)
// alone (AES-256's step between two of those).
template <int rcon, int word>
QUILLON_AES_TARGET QUILLON_INLINE __m128i next_words(__m128i before, __m128i k) {
    constexpr int spread = word * 0x55;
    return _mm_xor_si128(running_xor(before), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, rcon), spread));
}

QUILLON_AES_TARGET QUILLON_INLINE void expand_128(const unsigned char *key, __m128i *k) {
    k[0] = load(key);
    k[1] = next_words<0x01, 3>(k[0], k[0]);
    k[2] = next_words<0x02, 3>(k[1], k[1]);
    k[3] = next_words<0x04, 3>(k[2], k[2]);
    k[4] = next_words<0x08, 3>(k[3], k[3]);
    k[5] = next_words<0x10, 3>(k[4], k[4]);
    k[6] = next_words<0x20, 3>(k[5], k[5]);
    k[7] = next_words<0x40, 3>(k[6], k[6]);
    k[8] = next_words<0x80, 3>(k[7], k[7]);
    k[9] = next_words<0x1b, 3>(k[8], k[8]);
    k[10] = next_words<0x36, 3>(k[9], k[9]);
}

QUILLON_AES_TARGET QUILLON_INLINE void expand_256(const unsigned char *key, __m128i *k) {
    k[0] = load(key);
    k[1] = load(key + 16);
    k[2] = next_words<0x01, 3>(k[0], k[1]);
    k[3] = next_words<0x00, 2>(k[1], k[2]);
    k[4] = next_words<0x02, 3>(k[2], k[3]);
    k[5] = next_words<0x00, 2>(k[3], k[4]);
    k[6] = next_words<0x04, 3>(k[4], k[5]);
    k[7] = next_words<0x00, 2>(k[5], k[6]);
    k[8] = next_words<0x08, 3>(k[6], k[7]);
    k[9] = next_words<0x00, 2>(k[7], k[8]);
    k[10] = next_words<0x10, 3>(k[8], k[9]);
    k[11] = next_words<0x00, 2>(k[9], k[10]);
    k[12] = next_words<0x20, 3>(k[10], k[11]);
    k[13] = next_words<0x00, 2>(k[11], k[12]);
    k[14] = next_words<0x40, 3>(k[12], k[13]);
}

// AES-192 makes six words a step, which do not fall on round keys: four
// words in `a` and two in the low half of `b`, written one after the other
// into the schedule (eight steps give 54 words, of the 52 needed).
template <int rcon>
QUILLON_AES_TARGET QUILLON_INLINE void step_192(__m128i &a, __m128i &b, unsigned char *words) {
    a = _mm_xor_si128(running_xor(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0x55));
    b = _mm_xor_si128(_mm_xor_si128(b, _mm_slli_si128(b, 4)), _mm_shuffle_epi32(a, 0xff));
    store(words, a);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(words + 16), b);
}

QUILLON_AES_TARGET QUILLON_INLINE void expand_192(const unsigned char *key, __m128i *k) {
    auto *words = reinterpret_cast<unsigned char *>(k);
    __m128i a = load(key);
    __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(key + 16));
    store(words, a);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(words + 16), b);
    step_192<0x01>(a, b, words + 24);
    step_192<0x02>(a, b, words + 48);
    step_192<0x04>(a, b, words + 72);
    step_192<0x08>(a, b, words + 96);
    step_192<0x10>(a, b, words + 120);
    step_192<0x20>(a, b, words + 144);
    step_192<0x40>(a, b, words + 168);
    step_192<0x80>(a, b, words + 192);
}

// The decryption keys from the encryption keys, in place: reversed, and
// the middle ones through InvMixColumns.
template <int rounds>
QUILLON_AES_TARGET QUILLON_INLINE void invert(__m128i *k) {
    QUILLON_UNROLL
    for (int i = 0; i < rounds / 2; ++i) {
        __m128i t = k[i];
        k[i] = k[rounds - i];
        k[rounds - i] = t;
    }
    QUILLON_UNROLL
    for (int i = 1; i < rounds; ++i) {
        k[i] = _mm_aesimc_si128(k[i]);
    }
}

// Fills the schedule for the key; returns the number of rounds.
QUILLON_AES_TARGET QUILLON_INLINE int expand(const unsigned char *key, std::size_t key_size, bool encrypt,
                                             __m128i *k) {
    switch (key_size) {
    case 16:
        expand_128(key, k);
        if (!encrypt) {
            invert<10>(k);
        }
        return 10;
    case 24:
        expand_192(key, k);
        if (!encrypt) {
            invert<12>(k);
        }
        return 12;
    default:
        expand_256(key, k);
        if (!encrypt) {
            invert<14>(k);
        }
        return 14;
    }
}

// ---------------------------------------------------------------- encryption

// CBC encryption, a block at a time: each block waits for the one before.
// Its XOR with the first round key is taken off that chain.  Returns the
// last ciphertext block (the chain's next link).
template <int rounds>
QUILLON_AES_TARGET QUILLON_INLINE __m128i encrypt_cbc(const __m128i *k, const unsigned char *iv,
                                                      const unsigned char *in, std::size_t n, unsigned char *out) {
    __m128i chain = load(iv);
    for (std::size_t at = 0; at < n; at += block) {
        k = fresh(k);
        __m128i x = _mm_xor_si128(chain, _mm_xor_si128(load(in + at), k[0]));
        QUILLON_UNROLL
        for (int r = 1; r < rounds; ++r) {
            x = _mm_aesenc_si128(x, k[r]);
        }
        chain = _mm_aesenclast_si128(x, k[rounds]);
        store(out + at, chain);
    }
    return chain;
}

// ---------------------------------------------------------------- decryption, 128 bits

// Decrypts `count` blocks (1 to `lanes`) from `in` to `out` with `lanes`
// in flight; lanes past `count` run on zeros and go nowhere.  `chain` holds
// the ciphertext block before `in`, and on return the last one read.  Every
// ciphertext block is read before any plaintext is written, so `out` may
// be `in`.
template <int rounds, int lanes>
QUILLON_AES_TARGET QUILLON_INLINE void decrypt_group(const __m128i *k, const unsigned char *in, unsigned char *out,
                                                     int count, __m128i &chain) {
    k = fresh(k);
    __m128i x[lanes];
    QUILLON_UNROLL
    for (int i = 0; i < lanes; ++i) {
        x[i] = i < count ? _mm_xor_si128(load(in + i * block), k[0]) : _mm_setzero_si128();
    }
    QUILLON_UNROLL
    for (int r = 1; r < rounds; ++r) {
        QUILLON_UNROLL
        for (int i = 0; i < lanes; ++i) {
            x[i] = _mm_aesdec_si128(x[i], k[r]);
        }
    }
    __m128i before[lanes];
    before[0] = chain;
    QUILLON_UNROLL
    for (int i = 0; i < lanes; ++i) {
        x[i] = _mm_aesdeclast_si128(x[i], k[rounds]);
        if (i > 0) {
            before[i] = i < count ? load(in + (i - 1) * block) : _mm_setzero_si128();
        }
    }
    chain = load(in + (count - 1) * block);
    QUILLON_UNROLL
    for (int i = 0; i < lanes; ++i) {
        if (i < count) {
            store(out + i * block, _mm_xor_si128(x[i], before[i]));
        }
    }
}

// CBC decryption `lanes` blocks at a time; the last few blocks as one
// shorter group.
template <int rounds, int lanes>
QUILLON_AES_TARGET QUILLON_INLINE void decrypt_cbc(const __m128i *k, __m128i &chain, const unsigned char *in,
                                                   std::size_t n, unsigned char *out) {
    std::size_t at = 0;
    for (; n - at >= lanes * block; at += lanes * block) {
        decrypt_group<rounds, lanes>(k, in + at, out + at, lanes, chain);
    }
    if (at < n) {
        decrypt_group<rounds, lanes>(k, in + at, out + at, static_cast<int>((n - at) / block), chain);
    }
}

// ---------------------------------------------------------------- decryption, VAES

// Blocks in flight two to a 256-bit register; what is left goes on 128
// bits.
template <int rounds>
QUILLON_VAES256_TARGET QUILLON_INLINE void decrypt_cbc_256(const __m128i *k, __m128i &chain,
                                                           const unsigned char *in, std::size_t n,
                                                           unsigned char *out) {
    constexpr std::size_t step = ymm_lanes * 2 * block;
    std::size_t at = 0;
    for (; n - at >= step; at += step) {
        const unsigned char *src = in + at;
        k = fresh(k);
        __m256i x[ymm_lanes];
        __m256i key = _mm256_broadcastsi128_si256(k[0]);
        QUILLON_UNROLL
        for (int i = 0; i < ymm_lanes; ++i) {
            x[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 32 * i)), key);
        }
        QUILLON_UNROLL
        for (int r = 1; r < rounds; ++r) {
            key = _mm256_broadcastsi128_si256(k[r]);
            QUILLON_UNROLL
            for (int i = 0; i < ymm_lanes; ++i) {
                x[i] = _mm256_aesdec_epi128(x[i], key);
            }
        }
        key = _mm256_broadcastsi128_si256(k[rounds]);
        __m256i before[ymm_lanes];
        before[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(chain), load(src), 1);
        QUILLON_UNROLL
        for (int i = 0; i < ymm_lanes; ++i) {
            x[i] = _mm256_aesdeclast_epi128(x[i], key);
            if (i > 0) {
                before[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 32 * i - block));
            }
        }
        chain = load(src + step - block);
        QUILLON_UNROLL
        for (int i = 0; i < ymm_lanes; ++i) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + at + 32 * i), _mm256_xor_si256(x[i], before[i]));
        }
    }
    decrypt_cbc<rounds, parallel_lanes>(k, chain, in + at, n - at, out + at);
}

// Blocks in flight four to a 512-bit register; what is left as masked
// groups (of up to sixteen on x86-64), which read and write no byte past
// the end.

// One block in all four places.  (This and `shifted_in` take the
// zero-masking forms, with every lane kept: the plain ones trip GCC 12's
// uninitialised-value warning inside its own header.)
QUILLON_VAES512_TARGET QUILLON_INLINE __m512i spread(__m128i x) {
    return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xffff), x);
}

// The ciphertext blocks that come before the four of `x`: the last block
// of `before`, then the first three of `x`.
QUILLON_VAES512_TARGET QUILLON_INLINE __m512i shifted_in(__m512i x, __m512i before) {
    return _mm512_maskz_alignr_epi64(static_cast<__mmask8>(0xff), x, before, 6);
}

template <int rounds>
QUILLON_VAES512_TARGET QUILLON_INLINE void decrypt_tail_512(const __m128i *k, __m128i &chain,
                                                            const unsigned char *in, int count,
                                                            unsigned char *out) {
    k = fresh(k);
    __mmask8 mask[zmm_tail_lanes];
    __m512i cipher[zmm_tail_lanes];
    __m512i x[zmm_tail_lanes];
    __m512i key = spread(k[0]);
    QUILLON_UNROLL
    for (int i = 0; i < zmm_tail_lanes; ++i) {
        int blocks = count - 4 * i;
        blocks = blocks < 0 ? 0 : blocks > 4 ? 4 : blocks;
        mask[i] = static_cast<__mmask8>((1u << (2 * blocks)) - 1);
        cipher[i] = blocks > 0 ? _mm512_maskz_loadu_epi64(mask[i], in + 64 * i) : _mm512_setzero_si512();
        x[i] = _mm512_xor_si512(cipher[i], key);
    }
    QUILLON_UNROLL
    for (int r = 1; r < rounds; ++r) {
        key = spread(k[r]);
        QUILLON_UNROLL
        for (int i = 0; i < zmm_tail_lanes; ++i) {
            x[i] = _mm512_aesdec_epi128(x[i], key);
        }
    }
    key = spread(k[rounds]);
    __m512i before = spread(chain);
    chain = load(in + (count - 1) * block);
    QUILLON_UNROLL
    for (int i = 0; i < zmm_tail_lanes; ++i) {
        x[i] = _mm512_xor_si512(_mm512_aesdeclast_epi128(x[i], key), shifted_in(cipher[i], before));
        before = cipher[i];
        if (mask[i] != 0) {
            _mm512_mask_storeu_epi64(out + 64 * i, mask[i], x[i]);
        }
    }
}

template <int rounds>
QUILLON_VAES512_TARGET QUILLON_INLINE void decrypt_cbc_512(const __m128i *k, __m128i &chain,
                                                           const unsigned char *in, std::size_t n,
                                                           unsigned char *out) {
    constexpr std::size_t step = zmm_lanes * 4 * block;
    std::size_t at = 0;
    for (; n - at >= step; at += step) {
        const unsigned char *src = in + at;
        k = fresh(k);
        __m512i x[zmm_lanes];
        __m512i key = spread(k[0]);
        QUILLON_UNROLL
        for (int i = 0; i < zmm_lanes; ++i) {
            x[i] = _mm512_xor_si512(_mm512_loadu_si512(src + 64 * i), key);
        }
        QUILLON_UNROLL
        for (int r = 1; r < rounds; ++r) {
            key = spread(k[r]);
            QUILLON_UNROLL
            for (int i = 0; i < zmm_lanes; ++i) {
                x[i] = _mm512_aesdec_epi128(x[i], key);
            }
        }
        key = spread(k[rounds]);
        __m512i before[zmm_lanes];
        before[0] = shifted_in(_mm512_loadu_si512(src), spread(chain));
        QUILLON_UNROLL
        for (int i = 0; i < zmm_lanes; ++i) {
            x[i] = _mm512_aesdeclast_epi128(x[i], key);
            if (i > 0) {
                before[i] = _mm512_loadu_si512(src + 64 * i - block);
            }
        }
        chain = load(src + step - block);
        QUILLON_UNROLL
        for (int i = 0; i < zmm_lanes; ++i) {
            _mm512_storeu_si512(out + at + 64 * i, _mm512_xor_si512(x[i], before[i]));
        }
    }
    constexpr std::size_t tail_step = zmm_tail_lanes * 4 * block;
    for (; at < n; at += tail_step) {
        std::size_t left = n - at < tail_step ? n - at : tail_step;
        decrypt_tail_512<rounds>(k, chain, in + at, static_cast<int>(left / block), out + at);
    }
}

// ---------------------------------------------------------------- the paths

// Each path's entry: the schedule made on its own stack, the work, the
// schedule and the registers wiped.  What the compiler put on the stack
// besides (blocks in mid-round, a key-expansion temporary: the blocks
// outnumber the registers on 32 bits, and on 64 bits the compiler still
// spills where it sees fit) is wiped by `scrub` once the entry returns:
// each entry gives back the lowest address that its stack frame may have
// used.  The three entries differ only in the code of their path and the
// registers they clear, each compiled for its own instruction set (a
// template would give all three the same one).

// The lowest address that the running function's stack frame may use: the
// stack pointer, less the 128 bytes below it that a function calling
// nothing may use on x86-64 (none of it is used on 32 bits).
QUILLON_AES_TARGET QUILLON_INLINE std::uintptr_t stack_floor() {
    std::uintptr_t sp = 0;
#ifdef __x86_64__
    __asm__ __volatile__("movq %%rsp, %0" : "=r"(sp));
#else
    __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
#endif
    return sp - 128;
}

QUILLON_AES_TARGET __attribute__((noinline)) std::uintptr_t cbc_aes_ni(bool wide, bool encrypt,
                                                                      const unsigned char *key, std::size_t key_size,
                                                                      const unsigned char *iv,
                                                                      const unsigned char *in, std::size_t n,
                                                                      unsigned char *out) {
    Schedule s;
    int rounds = expand(key, key_size, encrypt, s.key);
    __m128i chain = load(iv);
    if (encrypt) {
        switch (rounds) {
        case 10: encrypt_cbc<10>(s.key, iv, in, n, out); break;
        case 12: encrypt_cbc<12>(s.key, iv, in, n, out); break;
        default: encrypt_cbc<14>(s.key, iv, in, n, out); break;
        }
    } else if (wide) {
        switch (rounds) {
        case 10: decrypt_cbc<10, parallel_lanes>(s.key, chain, in, n, out); break;
        case 12: decrypt_cbc<12, parallel_lanes>(s.key, chain, in, n, out); break;
        default: decrypt_cbc<14, parallel_lanes>(s.key, chain, in, n, out); break;
        }
    } else {
        switch (rounds) {
        case 10: decrypt_cbc<10, 1>(s.key, chain, in, n, out); break;
        case 12: decrypt_cbc<12, 1>(s.key, chain, in, n, out); break;
        default: decrypt_cbc<14, 1>(s.key, chain, in, n, out); break;
        }
    }
    wipe(&s, sizeof s);
    clear_sse_registers();
    return stack_floor();
}

QUILLON_VAES256_TARGET __attribute__((noinline)) std::uintptr_t decrypt_vaes256(
    const unsigned char *key, std::size_t key_size, const unsigned char *iv, const unsigned char *in, std::size_t n,
    unsigned char *out) {
    Schedule s;
    int rounds = expand(key, key_size, false, s.key);
    __m128i chain = load(iv);
    switch (rounds) {
    case 10: decrypt_cbc_256<10>(s.key, chain, in, n, out); break;
    case 12: decrypt_cbc_256<12>(s.key, chain, in, n, out); break;
    default: decrypt_cbc_256<14>(s.key, chain, in, n, out); break;
    }
    wipe(&s, sizeof s);
    clear_avx_registers();
    return stack_floor();
}

QUILLON_VAES512_TARGET __attribute__((noinline)) std::uintptr_t decrypt_vaes512(
    const unsigned char *key, std::size_t key_size, const unsigned char *iv, const unsigned char *in, std::size_t n,
    unsigned char *out) {
    Schedule s;
    int rounds = expand(key, key_size, false, s.key);
    __m128i chain = load(iv);
    switch (rounds) {
    case 10: decrypt_cbc_512<10>(s.key, chain, in, n, out); break;
    case 12: decrypt_cbc_512<12>(s.key, chain, in, n, out); break;
    default: decrypt_cbc_512<14>(s.key, chain, in, n, out); break;
    }
    wipe(&s, sizeof s);
    clear_avx512_registers();
    return stack_floor();
}

// The entries of an encryption in steps: the start makes the schedule
// into the stream's memory, so that its chain of key expansions runs while
// the caller goes on to make the first plaintext (it does not wait on the
// expansion); each step encrypts under it, taking the chain from the stream
// and putting it back.  Both wipe as the entries above do, but for the
// schedule, which the stream wipes at its end.
template <int rounds>
QUILLON_AES_TARGET QUILLON_INLINE void encryption_blocks(const __m128i *k, unsigned char *chain,
                                                         const unsigned char *in, std::size_t n,
                                                         unsigned char *out) {
    store(chain, encrypt_cbc<rounds>(k, chain, in, n, out));
}

QUILLON_AES_TARGET __attribute__((noinline)) std::uintptr_t encryption_schedule(const unsigned char *key,
                                                                               std::size_t key_size,
                                                                               unsigned char *schedule,
                                                                               int *rounds) {
    *rounds = expand(key, key_size, true, reinterpret_cast<__m128i *>(schedule));
    clear_sse_registers();
    return stack_floor();
}

QUILLON_AES_TARGET __attribute__((noinline)) std::uintptr_t encryption_step(const unsigned char *schedule,
                                                                           int rounds, unsigned char *chain,
                                                                           const unsigned char *in, std::size_t n,
                                                                           unsigned char *out) {
    const auto *k = reinterpret_cast<const __m128i *>(schedule);
    switch (rounds) {
    case 10: encryption_blocks<10>(k, chain, in, n, out); break;
    case 12: encryption_blocks<12>(k, chain, in, n, out); break;
    default: encryption_blocks<14>(k, chain, in, n, out); break;
    }
    clear_sse_registers();
    return stack_floor();
}

// Zeroes the stack where the entry that just returned had its stack frame,
// from `floor` up: called from the same place as the entry, its own array
// lies over that frame.  The entries' frames take a few hundred bytes; should
// one ever reach below the array, the whole array is zeroed all the same
// (and the kernel's tests, which look at the stack after each call, fail).
constexpr std::size_t scrub_room = 4096;

__attribute__((noinline)) void scrub(std::uintptr_t floor) {
    unsigned char area[scrub_room];
    auto low = reinterpret_cast<std::uintptr_t>(area);
    std::size_t skip = floor > low ? static_cast<std::size_t>(floor - low) : 0;
    if (skip > scrub_room) {
        skip = scrub_room;
    }
    std::memset(area + skip, 0, scrub_room - skip);
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace

bool path_runs(Path path) noexcept {
    const cpu::Features &cpu = cpu::features();
    switch (path) {
    case Path::none: return true;
    case Path::serial:
    case Path::parallel: return cpu.aes && cpu.sse2;
    case Path::vaes256: return cpu.aes && cpu.sse2 && cpu.vaes;
    case Path::vaes512: return cpu.aes && cpu.sse2 && cpu.vaes && cpu.avx512f;
    }
    return false;
}

Path widest() noexcept {
    static const Path widest = cpu::widest_path(path_count, path_runs);
    return widest;
}

bool cbc(Path path, bool encrypt, const unsigned char *key, std::size_t key_size, const unsigned char *iv,
         const unsigned char *in, std::size_t n, unsigned char *out) noexcept {
    if (path == Path::none || n % block != 0 || (key_size != 16 && key_size != 24 && key_size != 32)) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    std::uintptr_t floor = 0;
    if (encrypt || path == Path::serial || path == Path::parallel) {
        floor = cbc_aes_ni(path != Path::serial, encrypt, key, key_size, iv, in, n, out);
    } else if (path == Path::vaes256) {
        floor = decrypt_vaes256(key, key_size, iv, in, n, out);
    } else {
        floor = decrypt_vaes512(key, key_size, iv, in, n, out);
    }
    scrub(floor);
    return true;
}

bool Encryption::start(Path path, const unsigned char *key, std::size_t key_size, const unsigned char *iv) noexcept {
    end();
    if (path == Path::none || (key_size != 16 && key_size != 24 && key_size != 32)) {
        return false;
    }
    int rounds = 0;
    scrub(encryption_schedule(key, key_size, schedule_, &rounds));
    rounds_ = rounds;
    std::memcpy(chain_, iv, block);
    return true;
}

bool Encryption::step(const unsigned char *in, std::size_t n, unsigned char *out) noexcept {
    if (rounds_ == 0 || n % block != 0) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    scrub(encryption_step(schedule_, rounds_, chain_, in, n, out));
    return true;
}

void Encryption::end() noexcept {
    if (rounds_ == 0) {
        return;
    }
    // As `wipe` zeroes, but in code of the build's baseline.
    std::memset(schedule_, 0, sizeof schedule_);
    std::memset(chain_, 0, sizeof chain_);
    __asm__ __volatile__("" : : "r"(schedule_), "r"(chain_) : "memory");
    rounds_ = 0;
}

}  // namespace quillon::kernels::aes_ni

#else  // no kernel in this build, or no compiler that can aim a function at AES-NI

namespace quillon::kernels::aes_ni {
bool path_runs(Path path) noexcept { return path == Path::none; }
Path widest() noexcept { return Path::none; }
bool cbc(Path, bool, const unsigned char *, std::size_t, const unsigned char *, const unsigned char *, std::size_t,
         unsigned char *) noexcept {
    return false;
}
bool Encryption::start(Path, const unsigned char *, std::size_t, const unsigned char *) noexcept { return false; }
bool Encryption::step(const unsigned char *, std::size_t, unsigned char *) noexcept { return false; }
void Encryption::end() noexcept {}
}  // namespace quillon::kernels::aes_ni

#endif
