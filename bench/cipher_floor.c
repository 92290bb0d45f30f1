/* Floors for the token cipher: the least work that does each job in one
 * call, for bench/run.py to time beside the module.  Built by the script on
 * demand against the running interpreter and the machine's libcrypto; not
 * part of the module and never shipped, and sharing none of its sources.
 *
 *   decrypt(data, key, iv)     AES-CBC decryption of `data`, no padding,
 *                              into a new bytes object, on the widest path
 *                              this processor runs (below).
 *   token(value, key, iv)      dumps(value) (the callable given to
 *                              use_dumps, orjson.dumps in the script),
 *                              filled with 1 to 64 spaces to a multiple of
 *                              64 bytes, then one EVP AES-CBC encryption in
 *                              place, keyed and given the IV afresh at
 *                              every call, as the module's call is.
 *   use_dumps(f)               the serialiser that token() calls.
 *   paths()                    the decryption paths this processor runs,
 *                              narrowest first; path() the one in use, and
 *                              use_path(name) chooses another of them.
 *   libcrypto()                the version text of the libcrypto linked.
 *
 * The decryption paths.  CBC decryption is parallel across blocks (each
 * plaintext block is the decryption of its ciphertext block XORed with the
 * ciphertext block before it), so the paths keep many blocks in flight:
 *
 *   "vaes512"   VAES on 512-bit registers, 32 blocks in flight (eight
 *               registers of four), then four at a time;
 *   "vaes256"   VAES on 256-bit registers, 16 blocks in flight (eight
 *               registers of two);
 *   "aesni"     AES-NI, eight blocks in flight;
 *   "evp"       one EVP update, where the processor has none of these.
 *
 * The widest that CPUID (and XGETBV, for the registers that the operating
 * system saves) allows is chosen at load.  The script checks every path
 * against "evp" and the peer before it times any.
 *
 * What a floor may do and the module may not: the decryption keeps its key
 * scheduled between calls for as long as the key stays the same (AES-NI
 * round keys, or an EVP context keyed once), so no decryption pays for a
 * key schedule; the EVP path does not even set the IV again: CBC chains
 * from the last ciphertext block, which the context holds after each
 * update, so the first block is corrected by XORing it with (that block ^
 * iv) after decryption.  The token pays for its key schedule and its IV at
 * every call.  The arguments must be bytes (the script passes nothing
 * else), the key 16, 24 or 32 bytes, the IV 16.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define FLOOR_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define FLOOR_X86 0
#endif

/* The loops over the blocks in flight are unrolled, so that each block
 * stays in its register through every round. */
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 8)
#define UNROLL_8 _Pragma("GCC unroll 8")
#else
#define UNROLL_8
#endif

#define BLOCK 16
#define FILL_UNIT 64

/* The decryption's EVP context, keyed with `key` (`key_size` bytes); its
 * chaining block is `chain` (the IV it was keyed with, then the last
 * ciphertext block it saw). */
typedef struct {
    EVP_CIPHER_CTX *ctx;
    Py_ssize_t key_size;
    unsigned char key[32];
    unsigned char chain[BLOCK];
} Kept;

static Kept decrypting = {NULL, 0, {0}, {0}};
/* The token's context: its cipher is set once per key size, its key and IV
 * at every call. */
static EVP_CIPHER_CTX *encrypting = NULL;
static Py_ssize_t encrypting_key_size = 0;
static PyObject *dumps = NULL;

static int fail_libcrypto(void) {
    PyErr_SetString(PyExc_RuntimeError, "libcrypto refused the AES-CBC context");
    return -1;
}

static const EVP_CIPHER *cbc_of(Py_ssize_t key_size) {
    return key_size == 16 ? EVP_aes_128_cbc() : key_size == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

/* 0 when `key` and `iv` are bytes of the sizes AES-CBC takes, or -1 with an
 * exception set. */
static int check_key(PyObject *key, PyObject *iv) {
    if (!PyBytes_Check(key) || !PyBytes_Check(iv)) {
        PyErr_SetString(PyExc_TypeError, "key and iv must be bytes");
        return -1;
    }
    Py_ssize_t key_size = PyBytes_GET_SIZE(key);
    if (PyBytes_GET_SIZE(iv) != BLOCK || (key_size != 16 && key_size != 24 && key_size != 32)) {
        PyErr_SetString(PyExc_ValueError, "the key must be 16, 24 or 32 bytes and the iv 16");
        return -1;
    }
    return 0;
}

/* Makes `kept` ready for `key` and returns 0, or -1 with an exception set. */
static int keep(Kept *kept, PyObject *key, PyObject *iv) {
    Py_ssize_t key_size = PyBytes_GET_SIZE(key);
    if (kept->ctx != NULL && kept->key_size == key_size && memcmp(kept->key, PyBytes_AS_STRING(key), key_size) == 0) {
        return 0;
    }
    if (kept->ctx == NULL && (kept->ctx = EVP_CIPHER_CTX_new()) == NULL) {
        return fail_libcrypto();
    }
    const unsigned char *key_bytes = (const unsigned char *)PyBytes_AS_STRING(key);
    const unsigned char *iv_bytes = (const unsigned char *)PyBytes_AS_STRING(iv);
    if (EVP_CipherInit_ex(kept->ctx, cbc_of(key_size), NULL, key_bytes, iv_bytes, 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(kept->ctx, 0) != 1) {
        kept->key_size = 0;
        return fail_libcrypto();
    }
    kept->key_size = key_size;
    memcpy(kept->key, key_bytes, key_size);
    memcpy(kept->chain, iv_bytes, BLOCK);
    return 0;
}

/* block ^= chain ^ iv */
static void correct(unsigned char *block, const unsigned char *chain, const char *iv) {
    for (int i = 0; i < BLOCK; ++i) {
        block[i] ^= chain[i] ^ (unsigned char)iv[i];
    }
}

static int update(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, Py_ssize_t n) {
    int written = 0;
    if (n > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too long for one EVP update");
        return -1;
    }
    if (EVP_CipherUpdate(ctx, out, &written, in, (int)n) != 1 || written != n) {
        return fail_libcrypto();
    }
    return 0;
}

/* The "evp" path: one update on the kept context.  0, or -1 with an
 * exception set. */
static int decrypt_evp(PyObject *key, PyObject *iv, const unsigned char *in, unsigned char *out, Py_ssize_t n) {
    if (keep(&decrypting, key, iv) < 0 || update(decrypting.ctx, out, in, n) < 0) {
        return -1;
    }
    correct(out, decrypting.chain, PyBytes_AS_STRING(iv));
    memcpy(decrypting.chain, in + n - BLOCK, BLOCK);
    return 0;
}

/* ------------------------------------------------- the processor's paths */

enum { PATH_EVP, PATH_AESNI, PATH_VAES256, PATH_VAES512, PATH_COUNT };
static const char *const path_names[PATH_COUNT] = {"evp", "aesni", "vaes256", "vaes512"};
static int path_runs[PATH_COUNT] = {1, 0, 0, 0};
static int path_in_use = PATH_EVP;

#if FLOOR_X86

/* The decryption round keys of the equivalent inverse cipher, for the key
 * `key` (kept between calls while the key stays the same). */
static struct {
    Py_ssize_t key_size;
    unsigned char key[32];
    int rounds;
    __m128i round_keys[15];
} schedule = {0, {0}, 0, {{0}}};

/* SubWord(RotWord(word)), the key expansion's substitution of one word
 * (as it sits in memory, read little-endian) rotated by a byte, and
 * SubWord(word) alone: AESKEYGENASSIST gives both for its second word. */
__attribute__((target("aes,sse2"))) static void substitute(uint32_t word, uint32_t *rotated, uint32_t *plain) {
    __m128i assisted = _mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, (int)word, 0), 0);
    *plain = (uint32_t)_mm_cvtsi128_si32(assisted);
    *rotated = (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(assisted, 4));
}

/* The key expansion, word by word, for 4, 6 or 8 key words, then the
 * decryption keys: the last round key first, the inner ones through
 * InvMixColumns (AESIMC), the first last. */
__attribute__((target("aes,sse2"))) static void expand(const unsigned char *key, Py_ssize_t key_size) {
    static const uint32_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    int nk = (int)(key_size / 4), rounds = nk + 6, total = 4 * (rounds + 1);
    uint32_t words[60];
    memcpy(words, key, (size_t)key_size);
    for (int i = nk; i < total; ++i) {
        uint32_t temp = words[i - 1], rotated, plain;
        if (i % nk == 0) {
            substitute(temp, &rotated, &plain);
            temp = rotated ^ rcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            substitute(temp, &rotated, &plain);
            temp = plain;
        }
        words[i] = words[i - nk] ^ temp;
    }
    __m128i encryption[15];
    memset(encryption, 0, sizeof encryption);
    for (int r = 0; r <= rounds; ++r) {
        encryption[r] = _mm_loadu_si128((const __m128i *)(words + 4 * r));
    }
    schedule.round_keys[0] = encryption[rounds];
    for (int r = 1; r < rounds; ++r) {
        schedule.round_keys[r] = _mm_aesimc_si128(encryption[rounds - r]);
    }
    schedule.round_keys[rounds] = encryption[0];
    schedule.rounds = rounds;
    schedule.key_size = key_size;
    memcpy(schedule.key, key, (size_t)key_size);
}

static void schedule_for(PyObject *key) {
    Py_ssize_t key_size = PyBytes_GET_SIZE(key);
    const unsigned char *bytes = (const unsigned char *)PyBytes_AS_STRING(key);
    if (schedule.key_size != key_size || memcmp(schedule.key, bytes, (size_t)key_size) != 0) {
        expand(bytes, key_size);
    }
}

/* One block: the decryption of `block`, XORed with `before`. */
__attribute__((target("aes,sse2"))) static inline __m128i one_block(__m128i block, __m128i before) {
    const __m128i *k = schedule.round_keys;
    int rounds = schedule.rounds;
    block = _mm_xor_si128(block, k[0]);
    for (int r = 1; r < rounds; ++r) {
        block = _mm_aesdec_si128(block, k[r]);
    }
    return _mm_xor_si128(_mm_aesdeclast_si128(block, k[rounds]), before);
}

/* Blocks `from` to `n` one at a time (each after the first block has the
 * one before it in `in`). */
__attribute__((target("aes,sse2"))) static void blocks_one_by_one(const unsigned char *in, unsigned char *out,
                                                                 size_t from, size_t n) {
    for (size_t i = from; i < n; ++i) {
        __m128i block = _mm_loadu_si128((const __m128i *)(in + BLOCK * i));
        __m128i before = _mm_loadu_si128((const __m128i *)(in + BLOCK * (i - 1)));
        _mm_storeu_si128((__m128i *)(out + BLOCK * i), one_block(block, before));
    }
}

/* The first block, from the IV. */
__attribute__((target("aes,sse2"))) static void first_block(const unsigned char *in, unsigned char *out,
                                                           const unsigned char *iv) {
    __m128i block = _mm_loadu_si128((const __m128i *)in);
    _mm_storeu_si128((__m128i *)out, one_block(block, _mm_loadu_si128((const __m128i *)iv)));
}

/* "aesni": eight blocks in flight. */
__attribute__((target("aes,sse2"))) static void decrypt_aesni(const unsigned char *in, unsigned char *out, size_t n,
                                                             const unsigned char *iv) {
    const __m128i *k = schedule.round_keys;
    int rounds = schedule.rounds;
    first_block(in, out, iv);
    size_t i = 1;
    for (; i + 8 <= n; i += 8) {
        __m128i x[8];
        UNROLL_8
        for (int j = 0; j < 8; ++j) {
            x[j] = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(in + BLOCK * (i + j))), k[0]);
        }
        for (int r = 1; r < rounds; ++r) {
            UNROLL_8
        for (int j = 0; j < 8; ++j) {
                x[j] = _mm_aesdec_si128(x[j], k[r]);
            }
        }
        UNROLL_8
        for (int j = 0; j < 8; ++j) {
            __m128i before = _mm_loadu_si128((const __m128i *)(in + BLOCK * (i + j - 1)));
            _mm_storeu_si128((__m128i *)(out + BLOCK * (i + j)),
                             _mm_xor_si128(_mm_aesdeclast_si128(x[j], k[rounds]), before));
        }
    }
    blocks_one_by_one(in, out, i, n);
}

/* "vaes256": eight registers of two blocks, 16 blocks in flight. */
__attribute__((target("avx2,vaes,aes"))) static void decrypt_vaes256(const unsigned char *in, unsigned char *out,
                                                                    size_t n, const unsigned char *iv) {
    int rounds = schedule.rounds;
    __m256i k[15];
    for (int r = 0; r <= rounds; ++r) {
        k[r] = _mm256_broadcastsi128_si256(schedule.round_keys[r]);
    }
    first_block(in, out, iv);
    size_t i = 1;
    for (; i + 16 <= n; i += 16) {
        __m256i x[8];
        UNROLL_8
        for (int j = 0; j < 8; ++j) {
            x[j] = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(in + BLOCK * (i + 2 * j))), k[0]);
        }
        for (int r = 1; r < rounds; ++r) {
            UNROLL_8
        for (int j = 0; j < 8; ++j) {
                x[j] = _mm256_aesdec_epi128(x[j], k[r]);
            }
        }
        UNROLL_8
        for (int j = 0; j < 8; ++j) {
            __m256i before = _mm256_loadu_si256((const __m256i *)(in + BLOCK * (i + 2 * j - 1)));
            _mm256_storeu_si256((__m256i *)(out + BLOCK * (i + 2 * j)),
                                _mm256_xor_si256(_mm256_aesdeclast_epi128(x[j], k[rounds]), before));
        }
    }
    for (; i + 2 <= n; i += 2) {
        __m256i x = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *)(in + BLOCK * i)), k[0]);
        for (int r = 1; r < rounds; ++r) {
            x = _mm256_aesdec_epi128(x, k[r]);
        }
        __m256i before = _mm256_loadu_si256((const __m256i *)(in + BLOCK * (i - 1)));
        _mm256_storeu_si256((__m256i *)(out + BLOCK * i), _mm256_xor_si256(_mm256_aesdeclast_epi128(x, k[rounds]), before));
    }
    blocks_one_by_one(in, out, i, n);
}

/* "vaes512": eight registers of four blocks, 32 blocks in flight, then
 * four at a time. */
__attribute__((target("avx512f,vaes,aes"))) static void decrypt_vaes512(const unsigned char *in, unsigned char *out,
                                                                       size_t n, const unsigned char *iv) {
    int rounds = schedule.rounds;
    __m512i k[15];
    for (int r = 0; r <= rounds; ++r) {
        k[r] = _mm512_broadcast_i32x4(schedule.round_keys[r]);
    }
    first_block(in, out, iv);
    size_t i = 1;
    for (; i + 32 <= n; i += 32) {
        __m512i x[8];
        UNROLL_8
        for (int j = 0; j < 8; ++j) {
            x[j] = _mm512_xor_si512(_mm512_loadu_si512((const void *)(in + BLOCK * (i + 4 * j))), k[0]);
        }
        for (int r = 1; r < rounds; ++r) {
            UNROLL_8
        for (int j = 0; j < 8; ++j) {
                x[j] = _mm512_aesdec_epi128(x[j], k[r]);
            }
        }
        UNROLL_8
        for (int j = 0; j < 8; ++j) {
            __m512i before = _mm512_loadu_si512((const void *)(in + BLOCK * (i + 4 * j - 1)));
            _mm512_storeu_si512((void *)(out + BLOCK * (i + 4 * j)),
                                _mm512_xor_si512(_mm512_aesdeclast_epi128(x[j], k[rounds]), before));
        }
    }
    for (; i + 4 <= n; i += 4) {
        __m512i x = _mm512_xor_si512(_mm512_loadu_si512((const void *)(in + BLOCK * i)), k[0]);
        for (int r = 1; r < rounds; ++r) {
            x = _mm512_aesdec_epi128(x, k[r]);
        }
        __m512i before = _mm512_loadu_si512((const void *)(in + BLOCK * (i - 1)));
        _mm512_storeu_si512((void *)(out + BLOCK * i), _mm512_xor_si512(_mm512_aesdeclast_epi128(x, k[rounds]), before));
    }
    blocks_one_by_one(in, out, i, n);
}

static uint64_t saved_registers(void) {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return ((uint64_t)edx << 32) | eax;
}

/* Which paths this processor runs: CPUID for the instructions, XGETBV for
 * the registers the operating system saves. */
static void find_paths(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return;
    }
    int aes = (c >> 25) & 1, sse2 = (d >> 26) & 1, osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    path_runs[PATH_AESNI] = aes && sse2;
    if (!path_runs[PATH_AESNI] || !osxsave || !avx || __get_cpuid_max(0, NULL) < 7) {
        return;
    }
    uint64_t saved = saved_registers();
    __cpuid_count(7, 0, a, b, c, d);
    int avx2 = (b >> 5) & 1, avx512f = (b >> 16) & 1, vaes = (c >> 9) & 1;
    int ymm = (saved & 0x6) == 0x6, zmm = (saved & 0xe6) == 0xe6;
    path_runs[PATH_VAES256] = vaes && avx2 && ymm;
    path_runs[PATH_VAES512] = vaes && avx512f && zmm;
}

#else
static void find_paths(void) {}
#endif

static PyObject *floor_decrypt(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 3 || !PyBytes_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "decrypt(data: bytes, key, iv)");
        return NULL;
    }
    if (check_key(args[1], args[2]) < 0) {
        return NULL;
    }
    Py_ssize_t n = PyBytes_GET_SIZE(args[0]);
    if (n % BLOCK != 0) {
        PyErr_SetString(PyExc_ValueError, "the data is not a whole number of blocks");
        return NULL;
    }
    PyObject *result = PyBytes_FromStringAndSize(NULL, n);
    if (result == NULL || n == 0) {
        return result;
    }
    const unsigned char *in = (const unsigned char *)PyBytes_AS_STRING(args[0]);
    unsigned char *out = (unsigned char *)PyBytes_AS_STRING(result);
    const unsigned char *iv = (const unsigned char *)PyBytes_AS_STRING(args[2]);
    size_t blocks = (size_t)n / BLOCK;
    switch (path_in_use) {
#if FLOOR_X86
    case PATH_VAES512:
        schedule_for(args[1]);
        decrypt_vaes512(in, out, blocks, iv);
        return result;
    case PATH_VAES256:
        schedule_for(args[1]);
        decrypt_vaes256(in, out, blocks, iv);
        return result;
    case PATH_AESNI:
        schedule_for(args[1]);
        decrypt_aesni(in, out, blocks, iv);
        return result;
#endif
    default:
        (void)iv;
        (void)blocks;
        if (decrypt_evp(args[1], args[2], in, out, n) < 0) {
            Py_DECREF(result);
            return NULL;
        }
        return result;
    }
}

static PyObject *call_dumps(PyObject *value) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(dumps, &value, 1, NULL);
#else
    return PyObject_CallFunctionObjArgs(dumps, value, NULL);
#endif
}

static PyObject *floor_token(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "token(value, key, iv)");
        return NULL;
    }
    if (dumps == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "use_dumps() first");
        return NULL;
    }
    if (check_key(args[1], args[2]) < 0) {
        return NULL;
    }
    PyObject *text = call_dumps(args[0]);
    if (text == NULL) {
        return NULL;
    }
    if (!PyBytes_Check(text)) {
        Py_DECREF(text);
        PyErr_SetString(PyExc_TypeError, "dumps() did not return bytes");
        return NULL;
    }
    Py_ssize_t n = PyBytes_GET_SIZE(text);
    Py_ssize_t total = n + FILL_UNIT - n % FILL_UNIT;
    PyObject *result = PyBytes_FromStringAndSize(NULL, total);
    if (result == NULL) {
        Py_DECREF(text);
        return NULL;
    }
    unsigned char *out = (unsigned char *)PyBytes_AS_STRING(result);
    memcpy(out, PyBytes_AS_STRING(text), n);
    Py_DECREF(text);
    memset(out + n, ' ', total - n);
    /* The cipher is set once per key size; the key schedule and the IV are
     * the call's own. */
    Py_ssize_t key_size = PyBytes_GET_SIZE(args[1]);
    const EVP_CIPHER *cipher = NULL;
    if (encrypting == NULL && (encrypting = EVP_CIPHER_CTX_new()) == NULL) {
        Py_DECREF(result);
        fail_libcrypto();
        return NULL;
    }
    if (encrypting_key_size != key_size) {
        cipher = cbc_of(key_size);
        encrypting_key_size = 0;
    }
    const unsigned char *key = (const unsigned char *)PyBytes_AS_STRING(args[1]);
    const unsigned char *iv = (const unsigned char *)PyBytes_AS_STRING(args[2]);
    if (EVP_CipherInit_ex(encrypting, cipher, NULL, key, iv, 1) != 1 ||
        (cipher != NULL && EVP_CIPHER_CTX_set_padding(encrypting, 0) != 1)) {
        Py_DECREF(result);
        fail_libcrypto();
        return NULL;
    }
    encrypting_key_size = key_size;
    if (update(encrypting, out, out, total) < 0) {
        Py_DECREF(result);
        return NULL;
    }
    return result;
}

static PyObject *floor_use_dumps(PyObject *self, PyObject *f) {
    (void)self;
    Py_INCREF(f);
    Py_XSETREF(dumps, f);
    Py_RETURN_NONE;
}

static PyObject *floor_paths(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    PyObject *names = PyList_New(0);
    for (int i = 0; names != NULL && i < PATH_COUNT; ++i) {
        if (!path_runs[i]) {
            continue;
        }
        PyObject *name = PyUnicode_FromString(path_names[i]);
        if (name == NULL || PyList_Append(names, name) < 0) {
            Py_XDECREF(name);
            Py_CLEAR(names);
            break;
        }
        Py_DECREF(name);
    }
    return names;
}

static PyObject *floor_path(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyUnicode_FromString(path_names[path_in_use]);
}

static PyObject *floor_use_path(PyObject *self, PyObject *name) {
    (void)self;
    for (int i = 0; i < PATH_COUNT; ++i) {
        if (path_runs[i] && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, path_names[i]) == 0) {
            path_in_use = i;
            Py_RETURN_NONE;
        }
    }
    PyErr_Format(PyExc_ValueError, "no decryption path %R on this processor", name);
    return NULL;
}

static PyObject *floor_libcrypto(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
#if OPENSSL_VERSION_NUMBER >= 0x10100000L
    return PyUnicode_FromString(OpenSSL_version(OPENSSL_VERSION));
#else
    return PyUnicode_FromString(SSLeay_version(SSLEAY_VERSION));
#endif
}

static PyMethodDef floor_methods[] = {
    {"decrypt", (PyCFunction)(void (*)(void))floor_decrypt, METH_FASTCALL,
     "AES-CBC decryption on the path in use."},
    {"token", (PyCFunction)(void (*)(void))floor_token, METH_FASTCALL,
     "dumps(value), filled to a multiple of 64 bytes, AES-CBC encrypted in one EVP update, keyed afresh."},
    {"use_dumps", floor_use_dumps, METH_O, "The serialiser that token() calls."},
    {"paths", floor_paths, METH_NOARGS, "The decryption paths this processor runs, narrowest first."},
    {"path", floor_path, METH_NOARGS, "The decryption path in use."},
    {"use_path", floor_use_path, METH_O, "Chooses the decryption path."},
    {"libcrypto", floor_libcrypto, METH_NOARGS, "The version text of the libcrypto linked."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT,
    "cipher_floor", /* m_name */
    NULL,           /* m_doc */
    -1,             /* m_size: the kept contexts are process-wide */
    floor_methods,  /* m_methods */
    NULL,           /* m_slots */
    NULL,           /* m_traverse */
    NULL,           /* m_clear */
    NULL,           /* m_free */
};

PyMODINIT_FUNC PyInit_cipher_floor(void) {
    find_paths();
    path_in_use = PATH_EVP;
    for (int i = 0; i < PATH_COUNT; ++i) {
        if (path_runs[i]) {
            path_in_use = i;
        }
    }
    return PyModule_Create(&floor_module);
}
