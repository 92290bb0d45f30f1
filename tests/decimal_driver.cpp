// Runs the decimal kernel's conversion of wide magnitudes
// (src/kernels/decimal.h) on its own, for tests/test_decimal_kernel.py.
//
//     decimal_driver digits SHIFT
//         reads magnitudes from standard input, one a line in lowercase
//         hexadecimal, cuts each into digits of SHIFT bits (15 or 30, as
//         the interpreter keeps an int), gathers them into 64-bit words
//         and writes the magnitude's decimal digits on a line of their
//         own, or "overrun" when the conversion wrote outside its limbs or
//         its scratch, "failed" when it found no room, "count" when the
//         digits it counted are not the digits it wrote.
//     decimal_driver time
//         prints the median nanoseconds of the conversion of 10**k - 1 for
//         k from 100 to 1000000 (a benchmark, for reading by people; no
//         test reads it).
//
// The limbs and the scratch have exactly the room that the kernel asks
// for, then guard words, checked after each magnitude.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "kernels/decimal.h"

using namespace quillon::kernels;

namespace {

constexpr std::uint64_t guard = 0x5a5a5a5a5a5a5a5aULL;
constexpr std::size_t guard_words = 16;

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The digits of SHIFT bits of the magnitude written in hexadecimal, lowest
// first, one bit at a time (the slow way, unlike gather_words).
std::vector<std::uint32_t> cut_digits(const std::string &hex, unsigned shift) {
    std::vector<std::uint32_t> digits;
    std::uint32_t digit = 0;
    unsigned bits = 0;
    for (std::size_t i = hex.size(); i-- > 0;) {
        int v = hex_value(hex[i]);
        for (int b = 0; b < 4; ++b) {
            digit |= static_cast<std::uint32_t>((v >> b) & 1) << bits;
            if (++bits == shift) {
                digits.push_back(digit);
                digit = 0;
                bits = 0;
            }
        }
    }
    if (bits > 0) {
        digits.push_back(digit);
    }
    while (!digits.empty() && digits.back() == 0) {
        digits.pop_back();
    }
    return digits;
}

bool guarded(const std::vector<std::uint64_t> &v, std::size_t room) {
    return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(room), v.end(),
                       [](std::uint64_t w) { return w == guard; });
}

// The decimal text of the words, or a word of what went wrong.
std::string convert(const std::vector<std::uint64_t> &words) {
    std::size_t n = words.size();
    std::vector<std::uint64_t> input(words);
    std::vector<std::uint64_t> limbs(limbs_for_words(n) + guard_words, guard);
    std::vector<std::uint64_t> scratch(conversion_scratch(n) + guard_words, guard);
    std::size_t count = words_to_limbs(input.data(), n, limbs.data(), scratch.data(), conversion_scratch(n));
    if (input != words || !guarded(limbs, limbs_for_words(n)) || !guarded(scratch, conversion_scratch(n))) {
        return "overrun";
    }
    if (count == ~std::size_t{0}) {
        return "failed";
    }
    std::string text(20 + 19 * count, '\0');
    auto *p = reinterpret_cast<unsigned char *>(&text[0]);
    std::size_t length = static_cast<std::size_t>(write_limb_digits(limbs.data(), count, p) - p);
    if (count > 0 && limb_digit_count(limbs.data(), count) != length) {
        return "count";
    }
    text.resize(length);
    return text;
}

template <class Digit>
std::vector<std::uint64_t> gathered(const std::vector<std::uint32_t> &digits, unsigned shift) {
    std::vector<Digit> narrow(digits.begin(), digits.end());
    std::vector<std::uint64_t> words((digits.size() * shift + 63) / 64 + 1, guard);
    std::size_t n = gather_words(narrow.data(), narrow.size(), shift, words.data());
    if (n != words.size() - 1 || words[n] != guard) {
        std::fputs("gather_words gave the wrong number of words\n", stderr);
        std::exit(1);
    }
    words.resize(n);
    return words;
}

int run_digits(unsigned shift) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::uint32_t> digits = cut_digits(line, shift);
        std::vector<std::uint64_t> words =
            shift == 15 ? gathered<std::uint16_t>(digits, shift) : gathered<std::uint32_t>(digits, shift);
        std::string text = convert(words);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}

int run_time() {
    for (std::size_t k : {100, 400, 1000, 2000, 5000, 10000, 20000, 60000, 200000, 1000000}) {
        // 10**k - 1 in words, by repeated multiplication by 10**19 and 10.
        std::vector<std::uint64_t> words{1};
        auto times = [&](std::uint64_t factor) {
            std::uint64_t carry = 0;
            for (std::uint64_t &w : words) {
                WideProduct p = multiply_wide(w, factor);
                w = p.low + carry;
                carry = p.high + (w < p.low ? 1 : 0);
            }
            if (carry) {
                words.push_back(carry);
            }
        };
        for (std::size_t i = 0; i < k / 19; ++i) {
            times(limb_base);
        }
        for (std::size_t i = 0; i < k % 19; ++i) {
            times(10);
        }
        --words[0];  // 10**k ends in zero bits, so no borrow
        std::size_t n = words.size();
        std::vector<std::uint64_t> limbs(limbs_for_words(n)), scratch(conversion_scratch(n));
        std::vector<double> seen;
        for (int round = 0; round < 7; ++round) {
            int calls = 0;
            auto start = std::chrono::steady_clock::now();
            std::chrono::duration<double, std::nano> spent{};
            do {
                words_to_limbs(words.data(), n, limbs.data(), scratch.data(), scratch.size());
                ++calls;
                spent = std::chrono::steady_clock::now() - start;
            } while (spent.count() < 2e7);
            seen.push_back(spent.count() / calls);
        }
        std::sort(seen.begin(), seen.end());
        std::printf("10**%-8zu %6zu words %14.0f ns\n", k, n, seen[seen.size() / 2]);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "digits") == 0) {
        return run_digits(static_cast<unsigned>(std::atoi(argv[2])));
    }
    if (argc == 2 && std::strcmp(argv[1], "time") == 0) {
        return run_time();
    }
    std::fputs("usage: decimal_driver digits SHIFT | time\n", stderr);
    return 2;
}
