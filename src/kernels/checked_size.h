// Checked size arithmetic for the kernels: every size that a kernel
// computes (a buffer's growth, room for the text of a value) goes through
// these, so that no sum or product wraps, on 32 bits least of all, where a
// text of 715,827,883 characters times six escapes already passes 2**32.
// A size is valid up to `size_limit`, the most that a `Py_ssize_t` counts
// (what the interpreter can allocate or hand back as `bytes` or `str`);
// past it the kernel declines and the call takes the interpreter route,
// which raises what it raises.  Header-only and free of the interpreter's
// headers, so that the tests can build it alone at any width.
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

namespace quillon::kernels {

// The largest valid size: the largest signed value of the same width.
template <typename Size = std::size_t>
constexpr Size size_limit() noexcept {
    static_assert(std::is_unsigned<Size>::value, "sizes are unsigned");
    return static_cast<Size>(std::numeric_limits<typename std::make_signed<Size>::type>::max());
}

// `*sum = a + b` and true, or false (with `*sum` untouched) when the sum
// passes the limit.  The operands may be any unsigned values.
template <typename Size>
constexpr bool add_sizes(Size a, Size b, Size *sum) noexcept {
    constexpr Size limit = size_limit<Size>();
    if (a > limit || b > limit - a) {
        return false;
    }
    *sum = static_cast<Size>(a + b);
    return true;
}

// `*product = count * each` and true, or false (with `*product` untouched)
// when the product passes the limit.
template <typename Size>
constexpr bool multiply_sizes(Size count, Size each, Size *product) noexcept {
    constexpr Size limit = size_limit<Size>();
    if (each != 0 && count > limit / each) {
        return false;
    }
    *product = static_cast<Size>(count * each);
    return true;
}

// The capacity to grow to from `capacity` for at least `needed` bytes:
// double the old one (so that appends cost amortised constant time),
// never less than `needed`, never past the limit.  False when `needed`
// itself passes the limit.
template <typename Size>
constexpr bool grown_capacity(Size capacity, Size needed, Size *grown) noexcept {
    constexpr Size limit = size_limit<Size>();
    if (needed > limit) {
        return false;
    }
    Size doubled = capacity > limit / 2 ? limit : static_cast<Size>(capacity * 2);
    *grown = doubled > needed ? doubled : needed;
    return true;
}

}  // namespace quillon::kernels
