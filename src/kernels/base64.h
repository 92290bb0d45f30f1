// Base64 (standard alphabet, `=` padding, no line breaks) of bytes XORed
// with a one-byte mask, in one pass: the encoded record's last two layers.
#pragma once

#include <cstddef>

namespace quillon::kernels {

// The length of the Base64 text of `n` bytes into `length`; false when it
// would pass what a size can count.
bool base64_length(std::size_t n, std::size_t *length) noexcept;

// Writes the Base64 text of the `n` bytes at `in`, each XOR `mask`, at `out`
// (room for `base64_length(n)` characters).
void masked_base64(const unsigned char *in, std::size_t n, unsigned char mask, char *out) noexcept;

}  // namespace quillon::kernels
