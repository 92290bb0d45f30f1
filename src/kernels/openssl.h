// SHA-256 and AES-CBC for the native paths: the digest through OpenSSL's
// libcrypto (EVP interface), AES-CBC on the module's own kernel where the
// processor has AES-NI (kernels/aes_ni.h) and through libcrypto elsewhere.
// The algorithms are fetched, and the kernel's path chosen, once at load;
// when the build has no libcrypto, or fetching fails, `available()` is
// false and the bodies keep to the route through the interpreter.
#pragma once

#include <cstddef>

#include "frame/ref.h"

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

}  // namespace quillon::kernels::openssl
