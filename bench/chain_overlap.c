/* How much of a token's JSON writing this processor can hide behind its
 * AES-CBC chain.
 *
 *     cc -O2 -maes -msse4.1 bench/chain_overlap.c -o /tmp/chain_overlap && /tmp/chain_overlap
 *
 * A token is its JSON text, encrypted block after block: each block waits
 * for the ciphertext of the one before (AES-256: 14 dependent rounds a
 * block).  Written first and encrypted after, the two costs add up; written
 * in steps, each step encrypted as soon as it is complete, the out-of-order
 * core could write the next step while the chain of the last one runs.
 * This measures that bound with nothing of the module in the way: a text
 * of JSON-like pieces (quoted keys, digits of ints, short strings), about 2
 * KB, written into a buffer, and the chain over it, first one after the
 * other, then interleaved in steps of 16 to 1024 bytes.  The best of many
 * runs, in nanoseconds for the whole token; "hidden" is the share of the
 * smaller of the two costs that the interleaving saved. */
#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

static __m128i round_keys[15];
static unsigned char text_buf[1 << 14], token[1 << 14];

/* One JSON-like piece: "key": 1234567, "name": "text", into `at`. */
static __attribute__((noinline)) size_t piece(size_t at, uint64_t v) {
    static const char *names[] = {"sub", "name", "roles", "iat", "exp", "active", "org", "scope"};
    const char *name = names[v & 7];
    size_t n = strlen(name);
    text_buf[at++] = '"';
    memcpy(text_buf + at, name, n);
    at += n;
    memcpy(text_buf + at, "\": ", 3);
    at += 3;
    if (v & 8) {
        char digits[24];
        int d = 0;
        uint64_t x = v * 2654435761u % 100000000;
        do {
            digits[d++] = (char)('0' + x % 10);
            x /= 10;
        } while (x);
        while (d) text_buf[at++] = (unsigned char)digits[--d];
    } else {
        memcpy(text_buf + at, "\"user-4821\"", 11);
        at += 11;
    }
    memcpy(text_buf + at, ", ", 2);
    return at + 2;
}

static __attribute__((noinline)) __m128i chain(__m128i c, const unsigned char *in, unsigned char *out, size_t blocks) {
    for (size_t b = 0; b < blocks; b++) {
        c = _mm_xor_si128(c, _mm_loadu_si128((const __m128i *)(in + 16 * b)));
        c = _mm_xor_si128(c, round_keys[0]);
        for (int r = 1; r < 14; r++) c = _mm_aesenc_si128(c, round_keys[r]);
        c = _mm_aesenclast_si128(c, round_keys[14]);
        _mm_storeu_si128((__m128i *)(out + 16 * b), c);
    }
    return c;
}

enum { pieces = 100, runs = 4000 };

int main(void) {
    for (int i = 0; i < 15; i++) round_keys[i] = _mm_set1_epi32(i * 0x1234567);
    volatile int sink = 0;
    double text_best = 1e30, chain_best = 1e30, both_best = 1e30;
    size_t length = 0;
    for (int run = 0; run < runs; run++) {
        double t0 = now();
        size_t at = 0;
        for (int p = 0; p < pieces; p++) at = piece(at, (uint64_t)p * 7919 + run);
        double t1 = now();
        length = at - at % 16;
        __m128i c = chain(_mm_setzero_si128(), text_buf, token, length / 16);
        double t2 = now();
        sink += _mm_cvtsi128_si32(c);
        if (t1 - t0 < text_best) text_best = t1 - t0;
        if (t2 - t1 < chain_best) chain_best = t2 - t1;
        if (t2 - t0 < both_best) both_best = t2 - t0;
    }
    printf("token of %zu bytes, AES-256-CBC, best of %d runs (ns)\n", length, runs);
    printf("text alone %.0f, chain alone %.0f, one after the other %.0f\n", text_best, chain_best, both_best);
    printf("| step (B) | interleaved (ns) | hidden |\n|---:|---:|---:|\n");
    static const size_t steps[] = {16, 32, 64, 128, 256, 1024};
    for (size_t s = 0; s < sizeof steps / sizeof steps[0]; s++) {
        double best = 1e30;
        for (int run = 0; run < runs; run++) {
            double t0 = now();
            size_t at = 0, done = 0;
            __m128i c = _mm_setzero_si128();
            for (int p = 0; p < pieces; p++) {
                at = piece(at, (uint64_t)p * 7919 + run);
                if (at - done >= steps[s]) {
                    size_t blocks = (at - done) / 16;
                    c = chain(c, text_buf + done, token + done, blocks);
                    done += blocks * 16;
                }
            }
            if (done < length) c = chain(c, text_buf + done, token + done, (length - done) / 16);
            double t = now() - t0;
            sink += _mm_cvtsi128_si32(c);
            if (t < best) best = t;
        }
        double smaller = text_best < chain_best ? text_best : chain_best;
        printf("| %zu | %.0f | %.0f%% |\n", steps[s], best, 100.0 * (both_best - best) / smaller);
    }
    return sink == 42;
}
