// Base64 (standard alphabet, `=` padding, no line breaks) of bytes XORed
// with a one-byte mask, in one pass: the encoded record's last two layers.
// Free of the interpreter's headers, so that the tests can build it alone.
#pragma once

#include <cstddef>

namespace quillon::kernels {

// The length of the Base64 text of `n` bytes into `length`; false when it
// would pass what a size can count.
bool base64_length(std::size_t n, std::size_t *length) noexcept;

// Writes the Base64 text of the `n` bytes at `in`, each XOR `mask`, at `out`
// (room for `base64_length(n)` characters), on the widest path that this
// processor runs.  Reads no byte past `in + n` and writes none past the text.
void masked_base64(const unsigned char *in, std::size_t n, unsigned char mask, char *out) noexcept;

// The instruction-set paths of the masked Base64, narrowest first.  Every
// path gives the same text; the tests force each in turn.
enum class Base64Path { scalar, ssse3, avx2, avx512bw, avx512vbmi };
constexpr int base64_path_count = 5;
constexpr const char *base64_path_names[base64_path_count] = {"scalar", "ssse3", "avx2", "avx512bw", "avx512vbmi"};

// Whether this build holds `path` and this processor runs it.
bool base64_path_runs(Base64Path path) noexcept;
// The path that `masked_base64` takes.
Base64Path base64_widest_path() noexcept;
// `masked_base64` on the given path, which must be one that runs here.
void masked_base64_on(Base64Path path, const unsigned char *in, std::size_t n, unsigned char mask,
                      char *out) noexcept;

}  // namespace quillon::kernels
