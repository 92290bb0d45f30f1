// Decimal text of 64-bit integers: one writer for every kernel that writes
// numbers (JSON ints, the digits of floats, duration counts).  Digits go two
// at a time, from a table of the hundred pairs "00" to "99", with the
// number of digits found by comparisons rather than counted out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Keeps a function out of its callers: the rare cases of code that runs for
// every number, so that the common ones stay small enough to inline.
#if defined(_MSC_VER) && !defined(__clang__)
#define QUILLON_NOINLINE __declspec(noinline)
#else
#define QUILLON_NOINLINE __attribute__((noinline))
#endif

namespace quillon::kernels {

// The pairs "00", "01", ... "99", 200 characters with no terminator.
struct DigitPairs {
    char text[200];
};
constexpr DigitPairs make_digit_pairs() {
    DigitPairs pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs.text[2 * i] = static_cast<char>('0' + i / 10);
        pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}
inline constexpr DigitPairs digit_pairs = make_digit_pairs();

// Writes the two digits of `pair` (below 100) at `p`.
inline void write_pair(std::uint32_t pair, unsigned char *p) noexcept {
    std::memcpy(p, digit_pairs.text + 2 * pair, 2);
}

// Writes `value` (below 100) at `p` with one digit or two, and returns the
// end.
inline unsigned char *write_one_or_two(std::uint32_t value, unsigned char *p) noexcept {
    if (value < 10) {
        *p = static_cast<unsigned char>('0' + value);
        return p + 1;
    }
    write_pair(value, p);
    return p + 2;
}

// Writes `value` (below 10000) at `p` with one to four digits, and returns
// the end.
inline unsigned char *write_up_to_four(std::uint32_t value, unsigned char *p) noexcept {
    if (value < 100) {
        return write_one_or_two(value, p);
    }
    p = write_one_or_two(value / 100, p);
    write_pair(value % 100, p);
    return p + 2;
}

// Writes the four digits of `block` (below 10000, leading zeros included)
// at `p`.
inline void write_four_digits(std::uint32_t block, unsigned char *p) noexcept {
    write_pair(block / 100, p);
    write_pair(block % 100, p + 2);
}

// Writes the eight digits of `block` (below 10**8, leading zeros included)
// at `p`.  Its two halves do not depend on each other, so their divisions
// overlap.
inline void write_eight_digits(std::uint32_t block, unsigned char *p) noexcept {
    write_four_digits(block / 10000, p);
    write_four_digits(block % 10000, p + 4);
}

// Writes the decimal digits of `magnitude` (below 2**32) at `p` and returns
// their end.
inline unsigned char *write_digits(std::uint32_t magnitude, unsigned char *p) noexcept {
    if (magnitude < 10000) {
        return write_up_to_four(magnitude, p);
    }
    if (magnitude < 100000000) {
        p = write_up_to_four(magnitude / 10000, p);
        write_four_digits(magnitude % 10000, p);
        return p + 4;
    }
    p = write_one_or_two(magnitude / 100000000, p);
    write_eight_digits(magnitude % 100000000, p);
    return p + 8;
}

// Writes the decimal digits of `magnitude` (2**32 or more) at `p` and
// returns their end: blocks of eight in 32-bit arithmetic below the first
// one.  Out of line: most counts are smaller.
QUILLON_NOINLINE inline unsigned char *write_long_digits(std::uint64_t magnitude, unsigned char *p) noexcept {
    constexpr std::uint64_t ten_to_8 = 100000000;
    if (magnitude < ten_to_8 * ten_to_8) {
        p = write_digits(static_cast<std::uint32_t>(magnitude / ten_to_8), p);
        write_eight_digits(static_cast<std::uint32_t>(magnitude % ten_to_8), p);
        return p + 8;
    }
    std::uint64_t low = magnitude % (ten_to_8 * ten_to_8);
    p = write_up_to_four(static_cast<std::uint32_t>(magnitude / (ten_to_8 * ten_to_8)), p);
    write_eight_digits(static_cast<std::uint32_t>(low / ten_to_8), p);
    write_eight_digits(static_cast<std::uint32_t>(low % ten_to_8), p + 8);
    return p + 16;
}

// Writes the decimal digits of `magnitude` at `p` (20 at most) and returns
// their end.
inline unsigned char *write_digits(std::uint64_t magnitude, unsigned char *p) noexcept {
    if (magnitude <= UINT32_MAX) {
        return write_digits(static_cast<std::uint32_t>(magnitude), p);
    }
    return write_long_digits(magnitude, p);
}

// The magnitude of `value` as unsigned, the lowest value included.
inline std::uint64_t decimal_magnitude(long long value) noexcept {
    return value < 0 ? 0ULL - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// Writes the decimal text of `value` at `p` (room for 20 characters, the
// sign included) and returns its end.
inline unsigned char *write_decimal(long long value, unsigned char *p) noexcept {
    *p = '-';
    return write_digits(decimal_magnitude(value), p + (value < 0));
}

inline char *write_decimal(long long value, char *p) noexcept {
    return reinterpret_cast<char *>(write_decimal(value, reinterpret_cast<unsigned char *>(p)));
}

}  // namespace quillon::kernels
