// SHA-256 through libcrypto's EVP interface, and AES-CBC on the kernel's
// widest path or, where it has none, through EVP.  One digest and one
// cipher context are kept for the process and reused: the interpreter lock
// is held throughout, and no interpreter code runs while they are in use.
#include "kernels/openssl.h"

#ifdef QUILLON_HAVE_OPENSSL

#include <climits>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "kernels/aes_ni.h"

namespace quillon::kernels::openssl {

namespace {

const EVP_MD *sha256_md = nullptr;
const EVP_CIPHER *aes_cbc_ciphers[3] = {nullptr, nullptr, nullptr};  // 128, 192, 256
EVP_MD_CTX *md_ctx = nullptr;  // kept started, between digests
bool md_ready = false;
EVP_CIPHER_CTX *cipher_ctx = nullptr;
// Whether an encryption in steps holds the cipher context (between two of
// its steps the JSON writer runs, which never reaches libcrypto).
bool cipher_ctx_streaming = false;
// The kernel's widest path on this processor, chosen at load; none where
// it has no AES-NI or the build has no kernel, and EVP does the work.
aes_ni::Path aes_path = aes_ni::Path::none;
bool loaded = false;

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
const EVP_MD *fetch_md(const char *name) { return EVP_MD_fetch(nullptr, name, nullptr); }
const EVP_CIPHER *fetch_cipher(const char *name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }
#else
const EVP_MD *fetch_md(const char *) { return EVP_sha256(); }
const EVP_CIPHER *fetch_cipher(const char *name) { return EVP_get_cipherbyname(name); }
#endif

// A failure leaves nothing behind in libcrypto's error queue, which the
// interpreter's own `ssl` and `hashlib` modules may share.
bool checked(bool ok) {
    if (!ok) {
        ERR_clear_error();
    }
    return ok;
}

}  // namespace

void load() noexcept {
    if (loaded) {
        return;
    }
    sha256_md = fetch_md("SHA256");
    aes_cbc_ciphers[0] = fetch_cipher("AES-128-CBC");
    aes_cbc_ciphers[1] = fetch_cipher("AES-192-CBC");
    aes_cbc_ciphers[2] = fetch_cipher("AES-256-CBC");
    md_ctx = EVP_MD_CTX_new();
    cipher_ctx = EVP_CIPHER_CTX_new();
    loaded = checked(sha256_md && aes_cbc_ciphers[0] && aes_cbc_ciphers[1] && aes_cbc_ciphers[2] && md_ctx &&
                     cipher_ctx);
    aes_path = aes_ni::widest();
}

bool available() noexcept { return loaded; }

bool sha256(const void *data, std::size_t n, unsigned char out[sha256_size]) noexcept {
    if (!md_ready && !checked(EVP_DigestInit_ex(md_ctx, sha256_md, nullptr) == 1)) {
        return false;
    }
    unsigned int size = 0;
    bool ok = checked(EVP_DigestUpdate(md_ctx, data, n) == 1 && EVP_DigestFinal_ex(md_ctx, out, &size) == 1 &&
                      size == sha256_size);
    // Started again at once: nothing of the password stays behind in the
    // context (finishing wipes the last block; starting resets the state
    // and the length), and the next digest finds it ready.
    md_ready = checked(EVP_DigestInit_ex(md_ctx, sha256_md, nullptr) == 1);
    if (!md_ready) {
        EVP_MD_CTX_reset(md_ctx);
    }
    return ok;
}

namespace {

const EVP_CIPHER *cbc_cipher(std::size_t key_size) {
    return key_size == 16 ? aes_cbc_ciphers[0]
           : key_size == 24 ? aes_cbc_ciphers[1]
           : key_size == 32 ? aes_cbc_ciphers[2]
                            : nullptr;
}

}  // namespace

bool aes_cbc(bool encrypt, const unsigned char *key, std::size_t key_size, const unsigned char *iv,
             const unsigned char *in, std::size_t n, unsigned char *out) noexcept {
    if (aes_path != aes_ni::Path::none) {
        return aes_ni::cbc(aes_path, encrypt, key, key_size, iv, in, n, out);
    }
    if (n % aes_block != 0 || n > static_cast<std::size_t>(INT_MAX) - aes_block || cipher_ctx_streaming) {
        return false;
    }
    const EVP_CIPHER *cipher = cbc_cipher(key_size);
    if (cipher == nullptr) {
        return false;
    }
    // Without padding, whole blocks come out of the update in full and
    // finishing would add nothing: the count written is the check.
    int written = 0;
    bool ok = checked(EVP_CipherInit_ex(cipher_ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                      EVP_CIPHER_CTX_set_padding(cipher_ctx, 0) == 1 &&
                      EVP_CipherUpdate(cipher_ctx, out, &written, in, static_cast<int>(n)) == 1 &&
                      static_cast<std::size_t>(written) == n);
    // The key schedule does not outlive the call (resetting also makes the
    // next initialisation cheaper than initialising a used context).
    EVP_CIPHER_CTX_reset(cipher_ctx);
    return ok;
}

bool CbcEncryption::start(const unsigned char *key, std::size_t key_size, const unsigned char *iv) noexcept {
    end();
    if (!loaded) {
        return false;
    }
    if (aes_path != aes_ni::Path::none) {
        on_kernel_ = kernel_.start(aes_path, key, key_size, iv);
        return on_kernel_;
    }
    const EVP_CIPHER *cipher = cbc_cipher(key_size);
    if (cipher == nullptr || cipher_ctx_streaming) {
        return false;
    }
    if (!checked(EVP_CipherInit_ex(cipher_ctx, cipher, nullptr, key, iv, 1) == 1 &&
                 EVP_CIPHER_CTX_set_padding(cipher_ctx, 0) == 1)) {
        EVP_CIPHER_CTX_reset(cipher_ctx);
        return false;
    }
    on_evp_ = cipher_ctx_streaming = true;
    return true;
}

bool CbcEncryption::step(const unsigned char *in, std::size_t n, unsigned char *out) noexcept {
    if (on_kernel_) {
        return kernel_.step(in, n, out);
    }
    if (!on_evp_ || n % aes_block != 0) {
        return false;
    }
    // An update takes an int's count: a long step goes in parts.
    constexpr std::size_t most = std::size_t{1} << 30;
    while (n > 0) {
        std::size_t part = n < most ? n : most;
        int written = 0;
        if (!checked(EVP_CipherUpdate(cipher_ctx, out, &written, in, static_cast<int>(part)) == 1 &&
                     static_cast<std::size_t>(written) == part)) {
            end();
            return false;
        }
        in += part;
        out += part;
        n -= part;
    }
    return true;
}

void CbcEncryption::end() noexcept {
    if (on_kernel_) {
        kernel_.end();
        on_kernel_ = false;
    }
    if (on_evp_) {
        // Resetting the context wipes its key schedule.
        EVP_CIPHER_CTX_reset(cipher_ctx);
        on_evp_ = cipher_ctx_streaming = false;
    }
}

}  // namespace quillon::kernels::openssl

#else  // no libcrypto in this build

namespace quillon::kernels::openssl {
void load() noexcept {}
bool available() noexcept { return false; }
bool sha256(const void *, std::size_t, unsigned char *) noexcept { return false; }
bool aes_cbc(bool, const unsigned char *, std::size_t, const unsigned char *, const unsigned char *, std::size_t,
             unsigned char *) noexcept {
    return false;
}
bool CbcEncryption::start(const unsigned char *, std::size_t, const unsigned char *) noexcept { return false; }
bool CbcEncryption::step(const unsigned char *, std::size_t, unsigned char *) noexcept { return false; }
void CbcEncryption::end() noexcept {}
}  // namespace quillon::kernels::openssl

#endif

namespace quillon::kernels::openssl {

Ref aes_cbc_bytes(bool encrypt, const unsigned char *key, std::size_t key_size, const unsigned char *iv,
                  const unsigned char *in, std::size_t n) noexcept {
    if (!available() || n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        return Ref();
    }
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    if (!out) {
        PyErr_Clear();
        return out;
    }
    auto *bytes = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out.get()));
    if (!aes_cbc(encrypt, key, key_size, iv, in, n, bytes)) {
        return Ref();
    }
    return out;
}

}  // namespace quillon::kernels::openssl
