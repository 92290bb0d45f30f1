// Decimal text of 64-bit integers: one writer for every kernel that writes
// numbers (JSON ints, the digits of floats, duration counts).  Digits go two
// at a time, from a table of the hundred pairs "00" to "99", with the
// number of digits found by comparisons rather than counted out.  Wider
// magnitudes of any length, held in 64-bit words (the duration's large
// counts), go through limbs of 10**19, each written as a block of nineteen
// digits (the part below, "wide magnitudes").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Keeps a function out of its callers: the rare cases of code that runs for
// every number, so that the common ones stay small enough to inline.
// QUILLON_ALWAYS_INLINE, the other way: a step that must cost no call.
// QUILLON_UNLIKELY: a condition that is rarely true, so its branch is laid
// out of the way and foreseen as not taken.
#if defined(_MSC_VER) && !defined(__clang__)
#define QUILLON_NOINLINE __declspec(noinline)
#define QUILLON_ALWAYS_INLINE __forceinline
#define QUILLON_UNLIKELY(condition) (condition)
#else
#define QUILLON_NOINLINE __attribute__((noinline))
#define QUILLON_ALWAYS_INLINE inline __attribute__((always_inline))
#define QUILLON_UNLIKELY(condition) __builtin_expect(!!(condition), 0)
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
constexpr WideProduct multiply_wide(std::uint64_t a, std::uint64_t b) noexcept {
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
// integers", 2011).  The first correction, made about as often as not on
// changing numbers, is made by a conditional move where `masked`
// (divisions of many chains at once, whose mispredicted branches would
// stall them all), or by a branch (one chain of divisions, where a
// predicted branch lets the next division start before this one ends);
// the second is rare, so a branch that is foreseen as not taken: the next
// division need not wait for its comparison.
template <bool masked = true>
constexpr std::uint64_t divide_two_words(std::uint64_t high, std::uint64_t low, std::uint64_t divisor,
                                         std::uint64_t reciprocal, std::uint64_t &remainder) noexcept {
    WideProduct product = multiply_wide(reciprocal, high);
    std::uint64_t quotient_low = product.low + low;
    std::uint64_t quotient = product.high + high + (quotient_low < product.low ? 1 : 0) + 1;
    std::uint64_t rest = low - quotient * divisor;
    if constexpr (masked) {
        bool over = rest > quotient_low;
        std::uint64_t added = rest + divisor;
        quotient -= over ? 1 : 0;
        rest = over ? added : rest;
    } else {
        if (rest > quotient_low) {
            --quotient;
            rest += divisor;
        }
    }
    if (QUILLON_UNLIKELY(rest >= divisor)) {
        ++quotient;
        rest -= divisor;
    }
    remainder = rest;
    return quotient;
}

// The two-word number `high`:`low` (`high` below 10**19) divided by 10**19,
// which has its top bit set: the quotient, and the remainder in
// `remainder`.
constexpr std::uint64_t divide_by_ten_to_19(std::uint64_t high, std::uint64_t low, std::uint64_t &remainder) noexcept {
    constexpr std::uint64_t divisor = 10000000000000000000ULL;
    constexpr std::uint64_t reciprocal = reciprocal_of(divisor);
    static_assert(reciprocal == 15581492618384294730ULL, "floor((2**128 - 1) / 10**19) - 2**64");
    return divide_two_words(high, low, divisor, reciprocal, remainder);
}

// ------------------------------------------------------------ wide magnitudes
//
// A magnitude of any size, held in 64-bit words (lowest first), is written
// in decimal through its limbs in base 10**19, lowest first: each limb is
// a block of nineteen digits of the text.  Up to `leaf_words` words the
// limbs come from repeated divisions of the words by 10**19 (quadratic, but
// with no multiplication of limbs); above, the words are cut in two at a
// power of two words, each half converted on its own, and the limbs put
// together as low + high * 2**(64 * half), the power itself in limbs (to
// 2**4096 from a table squared when compiling, past it squared once per
// conversion).  Limbs are multiplied column
// by column below `karatsuba_limbs`, and by Karatsuba's three half-size
// products above, so that a magnitude of n words costs about n**1.6 limb
// products rather than n**2 divisions.
//
// The conversion takes its memory from a `LimbArena` that the caller
// provides (`conversion_scratch` limbs); it never allocates, and reports
// a want of room (which the bound rules out) as a failure.

inline constexpr std::uint64_t limb_base = 10000000000000000000ULL;  // 10**19
inline constexpr std::size_t leaf_words = 40;
inline constexpr std::size_t karatsuba_limbs = 96;

// The most limbs that `words` 64-bit words can need: 64 / log2(10**19) is
// below 1 + 1/64.
constexpr std::size_t limbs_for_words(std::size_t words) noexcept { return words + words / 64 + 2; }

// The limbs of scratch that words_to_limbs takes for `words` words: the
// powers, the halves' limbs and products, and Karatsuba's sums and middle
// products, with room to spare.
constexpr std::size_t conversion_scratch(std::size_t words) noexcept {
    return 8 * limbs_for_words(words) + 256;
}

// A stack of limbs taken from one block: `take` hands out the next `n`,
// or null when the block has no room left; `mark` and `release` give back
// everything taken since the mark.
class LimbArena {
public:
    LimbArena(std::uint64_t *base, std::size_t size) noexcept : base_(base), size_(size) {}
    std::uint64_t *take(std::size_t n) noexcept {
        if (n > size_ - used_) {
            return nullptr;
        }
        std::uint64_t *p = base_ + used_;
        used_ += n;
        return p;
    }
    std::size_t mark() const noexcept { return used_; }
    void release(std::size_t mark) noexcept { used_ = mark; }

private:
    std::uint64_t *base_;
    std::size_t size_;
    std::size_t used_ = 0;
};

// `count` with the zero limbs (or words) at the top left off.
constexpr std::size_t significant(const std::uint64_t *limbs, std::size_t count) noexcept {
    while (count > 0 && limbs[count - 1] == 0) {
        --count;
    }
    return count;
}

// r[0..n) += x[0..m) (m <= n) in base 10**19; the carry out of the top.
// Sums are found without passing 2**64: a limb and its carry reach the
// base at most.
inline std::uint64_t add_limbs(std::uint64_t *r, std::size_t n, const std::uint64_t *x, std::size_t m) noexcept {
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i < m; ++i) {
        std::uint64_t room = limb_base - x[i];  // what takes r[i] + carry to the base
        std::uint64_t v = r[i] + carry;
        carry = v >= room ? 1 : 0;
        r[i] = carry ? v - room : v + x[i];
    }
    for (; carry != 0 && i < n; ++i) {
        std::uint64_t v = r[i] + 1;
        carry = v == limb_base ? 1 : 0;
        r[i] = carry ? 0 : v;
    }
    return carry;
}

// r[0..n) -= x[0..m) (m <= n) in base 10**19; the borrow out of the top.
inline std::uint64_t subtract_limbs(std::uint64_t *r, std::size_t n, const std::uint64_t *x, std::size_t m) noexcept {
    std::uint64_t borrow = 0;
    std::size_t i = 0;
    for (; i < m; ++i) {
        std::uint64_t y = x[i] + borrow;  // at most the base
        borrow = r[i] < y ? 1 : 0;
        r[i] = borrow ? r[i] + (limb_base - y) : r[i] - y;
    }
    for (; borrow != 0 && i < n; ++i) {
        borrow = r[i] == 0 ? 1 : 0;
        r[i] = borrow ? limb_base - 1 : r[i] - 1;
    }
    return borrow;
}

// r[0..na+nb) = a * b (na, nb at least 1), column by column: each column's
// products summed in three words, with the carry of the column below,
// then divided by 10**19 for the limb and the next carry.
constexpr void multiply_columns(const std::uint64_t *a, std::size_t na, const std::uint64_t *b, std::size_t nb,
                                std::uint64_t *r) noexcept {
    std::uint64_t carry_low = 0, carry_high = 0;
    for (std::size_t k = 0; k + 1 < na + nb; ++k) {
        std::size_t first = k >= nb ? k - nb + 1 : 0;
        std::size_t last = k < na ? k : na - 1;
#if defined(__SIZEOF_INT128__)
        __extension__ typedef unsigned __int128 Wide;
        // The products first, the carry last: the column's products do not
        // wait for the division of the column below.
        // Three products (each below 10**38) sum below 2**128: the
        // overflow into the third word is looked at once for each three.
        Wide sum = 0;
        std::uint64_t top = 0;
        std::size_t i = first;
        for (; i + 2 <= last; i += 3) {
            Wide three = static_cast<Wide>(a[i]) * b[k - i] + static_cast<Wide>(a[i + 1]) * b[k - i - 1] +
                         static_cast<Wide>(a[i + 2]) * b[k - i - 2];
            sum += three;
            top += sum < three ? 1 : 0;
        }
        for (; i <= last; ++i) {
            Wide product = static_cast<Wide>(a[i]) * b[k - i];
            sum += product;
            top += sum < product ? 1 : 0;
        }
        Wide carry = (static_cast<Wide>(carry_high) << 64) | carry_low;
        sum += carry;
        top += sum < carry ? 1 : 0;
        std::uint64_t high = static_cast<std::uint64_t>(sum >> 64), low = static_cast<std::uint64_t>(sum);
#else
        std::uint64_t low = carry_low, high = carry_high, top = 0;
        for (std::size_t i = first; i <= last; ++i) {
            WideProduct product = multiply_wide(a[i], b[k - i]);
            low += product.low;
            std::uint64_t c = low < product.low ? 1 : 0;
            high += c;
            top += high < c ? 1 : 0;
            high += product.high;
            top += high < product.high ? 1 : 0;
        }
#endif
        // top:high:low below 10**19 * 2**128, so top is below 10**19.
        std::uint64_t rest = 0;
        carry_high = divide_by_ten_to_19(top, high, rest);
        carry_low = divide_by_ten_to_19(rest, low, rest);
        r[k] = rest;
    }
    r[na + nb - 1] = carry_low;  // the product's top limb; carry_high is 0
}

inline bool multiply_limbs(const std::uint64_t *a, std::size_t na, const std::uint64_t *b, std::size_t nb,
                    std::uint64_t *r, LimbArena &arena) noexcept;

// r[0..2n) = a * b, both n limbs long (n above karatsuba_limbs): with
// a = a0 + a1 X and b = b0 + b1 X (X = 10**(19 m)), the products a0 b0 and
// a1 b1 go to the low and high halves of r, and (a0 + a1)(b0 + b1) less
// both is added at X.
inline bool multiply_karatsuba(const std::uint64_t *a, const std::uint64_t *b, std::size_t n, std::uint64_t *r,
                               LimbArena &arena) noexcept {
    std::size_t m = (n + 1) / 2, h = n - m;
    std::size_t mark = arena.mark();
    std::uint64_t *sa = arena.take(m + 1);
    std::uint64_t *sb = arena.take(m + 1);
    std::uint64_t *middle = arena.take(2 * m + 2);
    if (middle == nullptr || !multiply_limbs(a, m, b, m, r, arena) ||
        !multiply_limbs(a + m, h, b + m, h, r + 2 * m, arena)) {
        return false;
    }
    std::memcpy(sa, a, m * sizeof *a);
    sa[m] = add_limbs(sa, m, a + m, h);
    std::memcpy(sb, b, m * sizeof *b);
    sb[m] = add_limbs(sb, m, b + m, h);
    if (!multiply_limbs(sa, m + 1, sb, m + 1, middle, arena)) {
        return false;
    }
    subtract_limbs(middle, 2 * m + 2, r, 2 * m);
    subtract_limbs(middle, 2 * m + 2, r + 2 * m, 2 * h);
    // a0 b1 + a1 b0 is below 2 * 10**(19 n): n + 1 limbs, which fit above X.
    std::size_t used = significant(middle, 2 * m + 2);
    add_limbs(r + m, 2 * n - m, middle, used);
    arena.release(mark);
    return true;
}

// r[0..na+nb) = a * b (na, nb at least 1): by columns when either is
// short, by Karatsuba when both are as long, and otherwise the longer cut
// into pieces as long as the shorter, each product added in at its place.
inline bool multiply_limbs(const std::uint64_t *a, std::size_t na, const std::uint64_t *b, std::size_t nb,
                           std::uint64_t *r, LimbArena &arena) noexcept {
    if (na < nb) {
        const std::uint64_t *t = a;
        a = b;
        b = t;
        std::size_t tn = na;
        na = nb;
        nb = tn;
    }
    if (nb <= karatsuba_limbs) {
        multiply_columns(a, na, b, nb, r);
        return true;
    }
    if (na == nb) {
        return multiply_karatsuba(a, b, nb, r, arena);
    }
    std::size_t mark = arena.mark();
    std::uint64_t *piece = arena.take(2 * nb);
    if (piece == nullptr) {
        return false;
    }
    std::memset(r, 0, (na + nb) * sizeof *r);
    for (std::size_t at = 0; at < na; at += nb) {
        std::size_t length = na - at < nb ? na - at : nb;
        if (!multiply_limbs(a + at, length, b, nb, piece, arena)) {
            return false;
        }
        add_limbs(r + at, na + nb - at, piece, length + nb);
    }
    arena.release(mark);
    return true;
}

// The divisions that leaf_limbs has in flight, and the room it needs for
// the limbs of `words` words: the last sweep goes past the top by as many
// limbs at most.
inline constexpr std::size_t leaf_in_flight = 4;
constexpr std::size_t leaf_limb_room(std::size_t words) noexcept { return limbs_for_words(words) + leaf_in_flight; }

// The limbs of words[0..count) (count at most leaf_words), lowest first, at
// `limbs` (room for leaf_limb_room(count)), and their number, the top one
// not zero (0 limbs for zero).  The words are used up: each division by
// 10**19 leaves its quotient in them and gives a limb, until the magnitude
// fits one word.  Four divisions go down the words together, each taking
// the quotient words of the one before as they come: their chains of
// remainders do not wait for one another.
inline std::size_t leaf_limbs(std::uint64_t *words, std::size_t count, std::uint64_t *limbs) noexcept {
    static_assert(leaf_in_flight == 4, "the sweep below keeps four remainders");
    count = significant(words, count);
    std::size_t n = 0;
    while (count > 1) {
        // Written out, so that the remainders stay in registers.
        std::uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
        for (std::size_t i = count; i-- > 0;) {
            std::uint64_t word = divide_by_ten_to_19(r0, words[i], r0);
            word = divide_by_ten_to_19(r1, word, r1);
            word = divide_by_ten_to_19(r2, word, r2);
            words[i] = divide_by_ten_to_19(r3, word, r3);
        }
        limbs[n] = r0;
        limbs[n + 1] = r1;
        limbs[n + 2] = r2;
        limbs[n + 3] = r3;
        n += 4;
        count = significant(words, count);
    }
    if (count == 1) {
        // The last sweep stopped short of the top: the word is the rest.
        limbs[n++] = words[0] % limb_base;
        limbs[n++] = words[0] / limb_base;
    }
    return significant(limbs, n);
}

// The limbs of 2**(64 * 2**j) for j = 0, 1, ..., each the square of the one
// before: the weights of the halves that words_to_limbs puts together.
struct LimbPowers {
    const std::uint64_t *limbs[64];
    std::size_t count[64];
};

// The first seven of them, to 2**4096 (134 limbs in all), squared when
// compiling: the weights of the halves of magnitudes of up to 128 words,
// which would otherwise cost a short conversion as much as its halves.
inline constexpr int table_powers = 7;
struct PowerTable {
    std::uint64_t limbs[134];
    std::size_t start[table_powers];
    std::size_t count[table_powers];
};
constexpr PowerTable make_power_table() noexcept {
    PowerTable table{};
    table.limbs[0] = 8446744073709551616ULL;  // 2**64 = 1 * 10**19 + 8446744073709551616
    table.limbs[1] = 1;
    table.count[0] = 2;
    std::size_t at = 2;
    for (int j = 1; j < table_powers; ++j) {
        std::size_t n = table.count[j - 1];
        std::uint64_t square[2 * 66] = {};
        const std::uint64_t *below = table.limbs + table.start[j - 1];
        multiply_columns(below, n, below, n, square);
        std::size_t count = significant(square, 2 * n);
        for (std::size_t i = 0; i < count; ++i) {
            table.limbs[at + i] = square[i];
        }
        table.start[j] = at;
        table.count[j] = count;
        at += count;
    }
    return table;
}
inline constexpr PowerTable power_table = make_power_table();
static_assert(power_table.start[table_powers - 1] + power_table.count[table_powers - 1] == 134,
              "the table holds the seven powers");

// The limbs of words[0..count) (not changed) at `limbs` (room for
// limbs_for_words(count)), the powers up to that size already in `powers`;
// their number, or SIZE_MAX where the arena had no room.
inline std::size_t convert_words(const std::uint64_t *words, std::size_t count, std::uint64_t *limbs,
                                 const LimbPowers &powers, LimbArena &arena) noexcept {
    constexpr std::size_t failed = ~std::size_t{0};
    count = significant(words, count);
    if (count == 0) {
        return 0;
    }
    std::size_t mark = arena.mark();
    if (count <= leaf_words) {
        std::uint64_t copy[leaf_words];
        std::uint64_t out[leaf_limb_room(leaf_words)];
        std::memcpy(copy, words, count * sizeof *words);
        std::size_t n = leaf_limbs(copy, count, out);
        std::memcpy(limbs, out, n * sizeof *out);
        return n;
    }
    // The low half: 2**j words, the largest power of two below count; or,
    // where that power was not squared (the top one, for a high part much
    // shorter than the low), the one below, which leaves the high part
    // longer than the low.
    int j = 0;
    while ((std::size_t{2} << j) < count) {
        ++j;
    }
    if (powers.limbs[j] == nullptr) {
        --j;
    }
    std::size_t half = std::size_t{1} << j;
    std::size_t low = convert_words(words, half, limbs, powers, arena);
    std::uint64_t *high = arena.take(limbs_for_words(count - half));
    if (low == failed || high == nullptr) {
        return failed;
    }
    std::size_t high_count = convert_words(words + half, count - half, high, powers, arena);
    if (high_count == failed) {
        return failed;
    }
    std::size_t product_count = high_count + powers.count[j];
    std::uint64_t *product = arena.take(product_count);
    if (product == nullptr || !multiply_limbs(high, high_count, powers.limbs[j], powers.count[j], product, arena)) {
        return failed;
    }
    add_limbs(product, product_count, limbs, low);
    std::size_t n = significant(product, product_count);
    std::memcpy(limbs, product, n * sizeof *product);
    arena.release(mark);
    return n;
}

// The limbs of words[0..count) (not changed), lowest first, at `limbs`
// (room for limbs_for_words(count)), the top one not zero; their number
// (0 for zero), or SIZE_MAX where `scratch` (conversion_scratch(count)
// limbs) had no room.
inline std::size_t words_to_limbs(const std::uint64_t *words, std::size_t count, std::uint64_t *limbs,
                                  std::uint64_t *scratch, std::size_t scratch_size) noexcept {
    constexpr std::size_t failed = ~std::size_t{0};
    LimbArena arena(scratch, scratch_size);
    LimbPowers powers{};
    count = significant(words, count);
    // The powers of the table, then squares while the halves need them.
    for (int j = 0; j < table_powers; ++j) {
        powers.limbs[j] = power_table.limbs + power_table.start[j];
        powers.count[j] = power_table.count[j];
    }
    // The top one weighs the high part of the whole magnitude alone; it is
    // left out where that part is shorter than half the power below it
    // (convert_words then cuts lower).
    int top = 0;
    while ((std::size_t{2} << top) < count) {
        ++top;
    }
    bool short_top = count - (std::size_t{1} << top) < (std::size_t{1} << top) / 2;
    if (short_top && top < table_powers) {
        powers.limbs[top] = nullptr;
    }
    for (int j = table_powers - 1; (std::size_t{2} << j) < count && count > leaf_words; ++j) {
        if (j + 1 == top && short_top) {
            break;
        }
        std::size_t n = powers.count[j];
        std::uint64_t *square = arena.take(2 * n);
        if (square == nullptr || !multiply_limbs(powers.limbs[j], n, powers.limbs[j], n, square, arena)) {
            return failed;
        }
        powers.limbs[j + 1] = square;
        powers.count[j + 1] = significant(square, 2 * n);
    }
    return convert_words(words, count, limbs, powers, arena);
}

// The number of decimal digits of the limbs (`count` at least 1, the top
// one not zero).
inline std::size_t limb_digit_count(const std::uint64_t *limbs, std::size_t count) noexcept {
    unsigned char top[20];
    return static_cast<std::size_t>(write_digits(limbs[count - 1], top) - top) + 19 * (count - 1);
}

// Writes the decimal digits of the limbs at `p` (`count` limbs, the top one
// not zero; zero for no limbs) and returns their end.
inline unsigned char *write_limb_digits(const std::uint64_t *limbs, std::size_t count, unsigned char *p) noexcept {
    if (count == 0) {
        *p = '0';
        return p + 1;
    }
    p = write_digits(limbs[count - 1], p);
    for (std::size_t i = count - 1; i-- > 0;) {
        write_nineteen_digits(limbs[i], p);
        p += 19;
    }
    return p;
}

// Gathers `count` digits of `shift` bits each (lowest first, as the
// interpreter keeps an int's magnitude) into 64-bit words, lowest first;
// returns the number of words, (count * shift + 63) / 64.
template <class Digit>
std::size_t gather_words(const Digit *digits, std::size_t count, unsigned shift, std::uint64_t *words) noexcept {
    std::uint64_t word = 0;
    unsigned bits = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t digit = digits[i];
        word |= digit << bits;
        bits += shift;
        if (bits >= 64) {
            words[n++] = word;
            bits -= 64;
            // The digit's bits that did not fit (none when it ended the word).
            word = bits == 0 ? 0 : digit >> (shift - bits);
        }
    }
    if (bits > 0) {
        words[n++] = word;
    }
    return n;
}

}  // namespace quillon::kernels
