// Decimal text of 64-bit integers: one writer for every kernel that writes
// numbers (JSON ints, the integral part of floats, duration counts).
#pragma once

#include <cstddef>

namespace quillon::kernels {

// The number of decimal digits of `magnitude` (1 for 0).
inline int decimal_digits(unsigned long long magnitude) noexcept {
    int n = 1;
    for (unsigned long long bound = 10; n < 20 && magnitude >= bound; bound *= 10) {
        ++n;
    }
    return n;
}

// Writes the decimal digits of `magnitude` so that they end at `end` (from
// the last one back, two at a time) and returns where they start.
inline unsigned char *write_digits_backwards(unsigned long long magnitude, unsigned char *end) noexcept {
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    unsigned char *p = end;
    while (magnitude >= 100) {
        unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
        magnitude /= 100;
        *--p = static_cast<unsigned char>(pairs[pair + 1]);
        *--p = static_cast<unsigned char>(pairs[pair]);
    }
    if (magnitude >= 10) {
        unsigned pair = static_cast<unsigned>(magnitude) * 2;
        *--p = static_cast<unsigned char>(pairs[pair + 1]);
        *--p = static_cast<unsigned char>(pairs[pair]);
    } else {
        *--p = static_cast<unsigned char>('0' + magnitude);
    }
    return p;
}

// The magnitude of `value` as unsigned, the lowest value included.
inline unsigned long long decimal_magnitude(long long value) noexcept {
    return value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
}

// The length of the decimal text of `value`, its sign included (at most 20).
inline std::size_t decimal_length(long long value) noexcept {
    return static_cast<std::size_t>(decimal_digits(decimal_magnitude(value))) + (value < 0 ? 1 : 0);
}

// Writes the decimal text of `value` at `p` (room for `decimal_length`
// characters, 20 at most) and returns its end.
inline unsigned char *write_decimal(long long value, unsigned char *p) noexcept {
    std::size_t length = decimal_length(value);
    if (value < 0) {
        *p = '-';
    }
    write_digits_backwards(decimal_magnitude(value), p + length);
    return p + length;
}

inline char *write_decimal(long long value, char *p) noexcept {
    return reinterpret_cast<char *>(write_decimal(value, reinterpret_cast<unsigned char *>(p)));
}

}  // namespace quillon::kernels
