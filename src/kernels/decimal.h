// Decimal text of 64-bit integers: one writer for every kernel that writes
// numbers (JSON ints, the digits of floats, duration counts).  Digits go two
// at a time, from a table of the hundred pairs "00" to "99", with the
// number of digits found by comparisons rather than counted out.  Wider
// magnitudes, held in 64-bit words (the duration's large counts), go by
// blocks of nineteen digits, each the remainder of one division of the
// words by 10**19.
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

// Writes the nineteen digits of `block` (below 10**19, leading zeros
// included) at `p`.
inline void write_nineteen_digits(std::uint64_t block, unsigned char *p) noexcept {
    constexpr std::uint64_t ten_to_8 = 100000000;
    std::uint64_t low = block % (ten_to_8 * ten_to_8);
    std::uint32_t high = static_cast<std::uint32_t>(block / (ten_to_8 * ten_to_8));  // below 1000
    *p = static_cast<unsigned char>('0' + high / 100);
    write_pair(high % 100, p + 1);
    write_eight_digits(static_cast<std::uint32_t>(low / ten_to_8), p + 3);
    write_eight_digits(static_cast<std::uint32_t>(low % ten_to_8), p + 11);
}

// The high and low words of the full product of two 64-bit words.
struct WideProduct {
    std::uint64_t high;
    std::uint64_t low;
};
inline WideProduct multiply_wide(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 Wide;
    Wide product = static_cast<Wide>(a) * b;
    return {static_cast<std::uint64_t>(product >> 64), static_cast<std::uint64_t>(product)};
#else
    // Four products of 32-bit halves, where the compiler has no 128-bit type.
    std::uint64_t a_low = a & 0xffffffffU, a_high = a >> 32;
    std::uint64_t b_low = b & 0xffffffffU, b_high = b >> 32;
    std::uint64_t low_low = a_low * b_low;
    std::uint64_t high_low = a_high * b_low;
    std::uint64_t low_high = a_low * b_high;
    std::uint64_t middle = (low_low >> 32) + (high_low & 0xffffffffU) + (low_high & 0xffffffffU);
    return {a_high * b_high + (high_low >> 32) + (low_high >> 32) + (middle >> 32),
            (middle << 32) | (low_low & 0xffffffffU)};
#endif
}

// The reciprocal of a normalised divisor (its top bit set) for
// divide_two_words: floor((2**128 - 1) / divisor) - 2**64, found bit by bit
// (for constants, when compiling).
constexpr std::uint64_t reciprocal_of(std::uint64_t divisor) noexcept {
    // (2**128 - 1) - 2**64 * divisor, as two words, divided by the divisor.
    std::uint64_t remainder = ~divisor;
    std::uint64_t low = ~std::uint64_t{0};
    std::uint64_t quotient = 0;
    for (int bit = 63; bit >= 0; --bit) {
        bool carry = (remainder >> 63) != 0;
        remainder = (remainder << 1) | ((low >> bit) & 1U);
        quotient <<= 1;
        if (carry || remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1U;
        }
    }
    return quotient;
}

// The two-word number `high`:`low` (`high` below `divisor`) divided by a
// normalised `divisor` (its top bit set) through its reciprocal: the
// quotient, and the remainder in `remainder`.  Two multiplications and two
// corrections at most, with no division instruction (the two-by-one
// division of Moller and Granlund, "Improved division by invariant
// integers", 2011).
inline std::uint64_t divide_two_words(std::uint64_t high, std::uint64_t low, std::uint64_t divisor,
                                      std::uint64_t reciprocal, std::uint64_t &remainder) noexcept {
    WideProduct product = multiply_wide(reciprocal, high);
    std::uint64_t quotient_low = product.low + low;
    std::uint64_t quotient = product.high + high + (quotient_low < product.low ? 1 : 0) + 1;
    std::uint64_t rest = low - quotient * divisor;
    if (rest > quotient_low) {
        --quotient;
        rest += divisor;
    }
    if (rest >= divisor) {
        ++quotient;
        rest -= divisor;
    }
    remainder = rest;
    return quotient;
}

// The two-word number `high`:`low` (`high` below 10**19) divided by 10**19,
// which has its top bit set: the quotient, and the remainder in
// `remainder`.
inline std::uint64_t divide_by_ten_to_19(std::uint64_t high, std::uint64_t low, std::uint64_t &remainder) noexcept {
    constexpr std::uint64_t divisor = 10000000000000000000ULL;
    constexpr std::uint64_t reciprocal = reciprocal_of(divisor);
    static_assert(reciprocal == 15581492618384294730ULL, "floor((2**128 - 1) / 10**19) - 2**64");
    return divide_two_words(high, low, divisor, reciprocal, remainder);
}

// The most 64-bit words that write_word_digits takes: room for what a
// duration count may be (640 digits, 2127 bits) and a little more.
inline constexpr std::size_t longest_word_count = 36;

// Writes the decimal digits of the magnitude held in `words[0]` (lowest)
// to `words[count - 1]`, `count` at most longest_word_count, at `p` (room
// for 20 characters a word; as many as the digits are written) and returns
// their end.  The words are used up:
// each division by 10**19 leaves its quotient in them and gives a block of
// nineteen digits, lowest first, until the magnitude fits one word.  Four
// divisions go down the words together, each taking the quotient words of
// the one before as they come: their chains of remainders do not wait for
// one another.
inline unsigned char *write_word_digits(std::uint64_t *words, std::size_t count, unsigned char *p) noexcept {
    constexpr std::size_t in_flight = 4;
    while (count > 0 && words[count - 1] == 0) {
        --count;
    }
    if (count <= 1) {
        return write_digits(count == 0 ? std::uint64_t{0} : words[0], p);
    }
    // Each block takes more than 63 bits off, so there are at most as many
    // blocks as words and one more, and the last sweep's few beyond.
    std::uint64_t blocks[longest_word_count + in_flight + 1];
    std::size_t block_count = 0;
    while (count > 1) {
        std::uint64_t remainders[in_flight] = {};
        for (std::size_t i = count; i-- > 0;) {
            std::uint64_t word = words[i];
            for (std::size_t k = 0; k < in_flight; ++k) {
                word = divide_by_ten_to_19(remainders[k], word, remainders[k]);
            }
            words[i] = word;
        }
        for (std::size_t k = 0; k < in_flight; ++k) {
            blocks[block_count++] = remainders[k];
        }
        while (count > 0 && words[count - 1] == 0) {
            --count;
        }
    }
    if (count == 1) {
        p = write_digits(words[0], p);
    } else {
        // The last sweep went past the top: its highest blocks are zero,
        // and the highest that is not is written without leading zeros.
        while (blocks[block_count - 1] == 0) {
            --block_count;
        }
        p = write_digits(blocks[--block_count], p);
    }
    while (block_count > 0) {
        write_nineteen_digits(blocks[--block_count], p);
        p += 19;
    }
    return p;
}

}  // namespace quillon::kernels
