/* Floors for the token cipher: the least work that does each job in one
 * call, for bench/run.py to time beside the module.  Built by the script on
 * demand against the running interpreter and the machine's libcrypto; not
 * part of the module and never shipped.
 *
 *   decrypt(data, key, iv)     AES-CBC decryption of `data`, no padding: one
 *                              EVP update into a new bytes object.
 *   token(value, key, iv)      dumps(value) (the callable given to
 *                              use_dumps, orjson.dumps in the script),
 *                              filled with 1 to 64 spaces to a multiple of
 *                              64 bytes, then one EVP AES-CBC encryption in
 *                              place.
 *   use_dumps(f)               the serialiser that token() calls.
 *   libcrypto()                the version text of the libcrypto linked.
 *
 * What a floor may do and the module may not: each direction keeps one EVP
 * context keyed once and reused for as long as the key stays the same, so
 * no call pays for a key schedule or an EVP initialisation.  Not even the
 * IV is set again: CBC chains from the last ciphertext block, which the
 * context holds after each update, so the first block is corrected by
 * XORing it with (that block ^ iv), after decryption or before encryption.
 * The arguments must be bytes (the script passes nothing else), the key 16,
 * 24 or 32 bytes, the IV 16.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#define BLOCK 16
#define FILL_UNIT 64

/* One direction's kept context: keyed with `key` (`key_size` bytes), its
 * chaining block is `chain` (the IV it was keyed with, then the last
 * ciphertext block it saw). */
typedef struct {
    EVP_CIPHER_CTX *ctx;
    int encrypt;
    Py_ssize_t key_size;
    unsigned char key[32];
    unsigned char chain[BLOCK];
} Kept;

static Kept decrypting = {NULL, 0, 0, {0}, {0}};
static Kept encrypting = {NULL, 1, 0, {0}, {0}};
static PyObject *dumps = NULL;

static int fail_libcrypto(void) {
    PyErr_SetString(PyExc_RuntimeError, "libcrypto refused the AES-CBC context");
    return -1;
}

/* Makes `kept` ready for `key` and returns 0, or -1 with an exception set. */
static int keep(Kept *kept, PyObject *key, PyObject *iv) {
    if (!PyBytes_Check(key) || !PyBytes_Check(iv)) {
        PyErr_SetString(PyExc_TypeError, "key and iv must be bytes");
        return -1;
    }
    Py_ssize_t key_size = PyBytes_GET_SIZE(key);
    if (PyBytes_GET_SIZE(iv) != BLOCK || (key_size != 16 && key_size != 24 && key_size != 32)) {
        PyErr_SetString(PyExc_ValueError, "the key must be 16, 24 or 32 bytes and the iv 16");
        return -1;
    }
    if (kept->ctx != NULL && kept->key_size == key_size && memcmp(kept->key, PyBytes_AS_STRING(key), key_size) == 0) {
        return 0;
    }
    if (kept->ctx == NULL && (kept->ctx = EVP_CIPHER_CTX_new()) == NULL) {
        return fail_libcrypto();
    }
    const EVP_CIPHER *cipher = key_size == 16 ? EVP_aes_128_cbc() : key_size == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    const unsigned char *key_bytes = (const unsigned char *)PyBytes_AS_STRING(key);
    const unsigned char *iv_bytes = (const unsigned char *)PyBytes_AS_STRING(iv);
    if (EVP_CipherInit_ex(kept->ctx, cipher, NULL, key_bytes, iv_bytes, kept->encrypt) != 1 ||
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

static int update(Kept *kept, unsigned char *out, const unsigned char *in, Py_ssize_t n) {
    int written = 0;
    if (n > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too long for one EVP update");
        return -1;
    }
    if (EVP_CipherUpdate(kept->ctx, out, &written, in, (int)n) != 1 || written != n) {
        return fail_libcrypto();
    }
    return 0;
}

static PyObject *floor_decrypt(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 3 || !PyBytes_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "decrypt(data: bytes, key, iv)");
        return NULL;
    }
    if (keep(&decrypting, args[1], args[2]) < 0) {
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
    if (update(&decrypting, out, in, n) < 0) {
        Py_DECREF(result);
        return NULL;
    }
    correct(out, decrypting.chain, PyBytes_AS_STRING(args[2]));
    memcpy(decrypting.chain, in + n - BLOCK, BLOCK);
    return result;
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
    if (keep(&encrypting, args[1], args[2]) < 0) {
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
    correct(out, encrypting.chain, PyBytes_AS_STRING(args[2]));
    if (update(&encrypting, out, out, total) < 0) {
        Py_DECREF(result);
        return NULL;
    }
    memcpy(encrypting.chain, out + total - BLOCK, BLOCK);
    return result;
}

static PyObject *floor_use_dumps(PyObject *self, PyObject *f) {
    (void)self;
    Py_INCREF(f);
    Py_XSETREF(dumps, f);
    Py_RETURN_NONE;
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
    {"decrypt", (PyCFunction)(void (*)(void))floor_decrypt, METH_FASTCALL, "AES-CBC decryption, one EVP update."},
    {"token", (PyCFunction)(void (*)(void))floor_token, METH_FASTCALL,
     "dumps(value), filled to a multiple of 64 bytes, AES-CBC encrypted in one EVP update."},
    {"use_dumps", floor_use_dumps, METH_O, "The serialiser that token() calls."},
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

PyMODINIT_FUNC PyInit_cipher_floor(void) { return PyModule_Create(&floor_module); }
