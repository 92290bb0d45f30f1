// SHA-256 and AES-CBC for the native paths: the digest through OpenSSL's
// libcrypto (EVP interface), AES-CBC on the module's own kernel where the
// processor has AES-NI (kernels/aes_ni.h) and through libcrypto elsewhere.
// The algorithms are fetched, and the kernel's path chosen, once at load;
// when the build has no libcrypto, or fetching fails, `available()` is
// false and the bodies keep to the route through the interpreter.
#pragma once

#include <cstddef>

#include "frame/ref.h"
#include "kernels/aes_ni.h"

namespace quillon::kernels::openssl {

// Fetches the digest and the three AES-CBC ciphers, and asks the processor
// which of the kernel's paths it runs.  Never fails loading: without them
// the native digest and cipher are simply off.
void load() noexcept;
bool available() noexcept;

inline constexpr std::size_t sha256_size = 32;
inline constexpr std::size_t aes_block = 16;

// SHA-256 of `n` bytes.  False if libcrypto reports an error.
bool sha256(const void *data, std::size_t n, unsigned char out[sha256_size]) noexcept;

// AES-CBC without padding under a 16-, 24- or 32-byte key: `n` (a multiple
// of the block) bytes from `in` to `out` (which may be the same memory).
bool aes_cbc(bool encrypt, const unsigned char *key, std::size_t key_size, const unsigned char *iv,
             const unsigned char *in, std::size_t n, unsigned char *out) noexcept;

// The same into a new `bytes` of `n` bytes; an empty Ref, with no
// exception set, when it cannot be done (no libcrypto, no memory).
Ref aes_cbc_bytes(bool encrypt, const unsigned char *key, std::size_t key_size, const unsigned char *iv,
                  const unsigned char *in, std::size_t n) noexcept;

// AES-CBC encryption without padding in steps, on the kernel's widest path
// or through EVP (CipherUpdate a step at a time): for a text encrypted
// while it is written.  The key schedule is kept between the steps of one
// call and wiped at `end`, which the destructor calls on every way out.
class CbcEncryption {
public:
    CbcEncryption() noexcept = default;
    ~CbcEncryption() { end(); }
    CbcEncryption(const CbcEncryption &) = delete;
    CbcEncryption &operator=(const CbcEncryption &) = delete;

    // Starts under a 16-, 24- or 32-byte key and a 16-byte initialisation
    // vector.  False when it cannot (no libcrypto, another key size, EVP's
    // context already in use).
    bool start(const unsigned char *key, std::size_t key_size, const unsigned char *iv) noexcept;
    // Encrypts the next `n` bytes (a multiple of the block) from `in` to
    // `out`.  False if it cannot; the stream is then of no further use.
    bool step(const unsigned char *in, std::size_t n, unsigned char *out) noexcept;
    // Wipes the key schedule.
    void end() noexcept;

private:
    aes_ni::Encryption kernel_;
    bool on_kernel_ = false;
    bool on_evp_ = false;
};

}  // namespace quillon::kernels::openssl
