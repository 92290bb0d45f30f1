// Lowercase hexadecimal text of bytes, as `bytes.hex()` writes it.
#pragma once

#include <cstddef>
#include <cstring>

namespace quillon::kernels {

// The two hexadecimal digits of each byte value.
struct HexPairs {
    char text[256][2];
    constexpr HexPairs() : text() {
        constexpr char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            text[i][0] = digits[i >> 4];
            text[i][1] = digits[i & 0xf];
        }
    }
};
inline constexpr HexPairs hex_pairs;

// Writes the 2 * n digits of the `n` bytes at `bytes` at `out`, high nibble
// first.
inline void write_hex(const unsigned char *bytes, std::size_t n, unsigned char *out) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(out + 2 * i, hex_pairs.text[bytes[i]], 2);
    }
}

}  // namespace quillon::kernels
