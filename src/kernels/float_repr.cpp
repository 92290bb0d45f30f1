// The repr of a double: the shortest decimal digits that read back as the
// same double (the closest to it when several are that short), laid out as
// the interpreter lays them out.  Where the build has dragonbox, the digits
// come straight from the double's bits, in integer arithmetic; elsewhere
// from a few decimals scaled out of the value, then from the standard
// library's shortest form, then from the interpreter's own conversion.
#include "kernels/float_repr.h"

#include <cassert>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef QUILLON_HAVE_DRAGONBOX
#include <dragonbox/dragonbox.h>
#endif

#include "kernels/decimal.h"

namespace quillon::kernels {

namespace {

// A decimal number: `significand` * 10**`exponent`.
struct Decimal {
    std::uint64_t significand;
    int exponent;
};

// Writes the repr of `decimal` (the shortest digits, at most seventeen,
// with no trailing zero), with a minus sign when `negative`, at `p` (room
// for `float_repr_room` bytes) and returns the end of the text.  Positional
// notation when the decimal point falls from three places before the
// first digit to sixteen after it (1e-4 <= |x| < 1e16), scientific
// notation otherwise, with at least two digits of exponent.  Each layout
// is a few copies of a fixed size (past the text's end where it is
// shorter), out of the digits and the '0's after them.
unsigned char *lay_out(Decimal decimal, bool negative, unsigned char *p) {
    assert(decimal.significand != 0 && decimal.significand % 10 != 0 && decimal.significand < 100000000000000000ULL);
    unsigned char digits[48];
    std::memset(digits, '0', sizeof digits);
    int n = static_cast<int>(write_digits(decimal.significand, digits) - digits);
    // The number of digits before the decimal point (zero or negative when
    // the point comes first).
    int point = decimal.exponent + n;
    *p = '-';
    p += negative;
    if (point < -3 || point > 16) {
        // d.ddde-XX: the first digit, the point and the others (no point
        // when there are none), then the exponent of the first digit.
        p[0] = digits[0];
        p[1] = '.';
        std::memcpy(p + 2, digits + 1, 16);
        p += n > 1 ? n + 1 : 1;
        int exponent = point - 1;
        p[0] = 'e';
        p[1] = exponent < 0 ? '-' : '+';
        p += 2;
        unsigned shown = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
        if (shown >= 100) {
            *p++ = static_cast<unsigned char>('0' + shown / 100);
            shown %= 100;
        }
        write_pair(shown, p);
        return p + 2;
    }
    if (point <= 0) {
        // 0.000ddd: "0.", up to three zeros, the digits.
        std::memcpy(p, "0.000", 5);
        std::memcpy(p + 2 - point, digits, 24);
        return p + 2 - point + n;
    }
    // The digits (then '0's, up to the sixteenth place)...
    std::memcpy(p, digits, 16);
    if (point < n) {
        // ... with the point among them: ddd.ddd.
        p[point] = '.';
        std::memcpy(p + point + 1, digits + point, 16);
        return p + n + 1;
    }
    // ... with the point after them: ddd000.0.
    p[point] = '.';
    p[point + 1] = '0';
    return p + point + 2;
}

#ifdef QUILLON_HAVE_DRAGONBOX

// The shortest decimal of a positive finite double, from its bits.
bool shortest_decimal(double magnitude, Decimal *decimal) {
    auto shortest = jkj::dragonbox::to_decimal(magnitude, jkj::dragonbox::policy::sign::ignore);
    *decimal = Decimal{shortest.significand, shortest.exponent};
    return true;
}

#else

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
// A value with a few decimals, from 1e-4 up (where the repr is positional):
// the first scale 10**k at which the nearest integer m reads back as the
// value gives the shortest digits, m with k of them after the point.  Below
// 2**50 the scaled product is within 1/16 of the exact one, and a decimal
// that reads back lies within 1/8 of it, so m is the only candidate at that
// scale (and it ends in no zero, or k - 1 would have been the scale).  Only
// where doubles are evaluated as doubles.
bool short_decimal(double magnitude, Decimal *decimal) {
    if (magnitude < 1e-4 || magnitude >= 1e15) {
        return false;
    }
    static const double scales[] = {1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    for (int k = 1; k <= 10; ++k) {
        double scaled = magnitude * scales[k - 1];
        if (scaled >= 1125899906842624.0) {  // 2**50
            break;
        }
        // The nearest integer, ties to even, as nearbyint gives it but
        // without its call: below 2**52, adding 2**52 rounds the fraction
        // away and taking it off again is exact.
        double m = (scaled + 4503599627370496.0) - 4503599627370496.0;
        if (m / scales[k - 1] == magnitude) {
            *decimal = Decimal{static_cast<std::uint64_t>(m), -k};
            return true;
        }
    }
    return false;
}
#endif

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
// The shortest digits that read back as the same double, from the standard
// library's scientific form ("d.ddde-XX").
bool shortest_by_library(double magnitude, Decimal *decimal) {
    char sci[32];
    std::to_chars_result done = std::to_chars(sci, sci + sizeof sci - 1, magnitude, std::chars_format::scientific);
    if (done.ec != std::errc()) {
        return false;
    }
    *done.ptr = '\0';
    std::uint64_t significand = 0;
    int n = 0;
    const char *p = sci;
    for (; *p != 'e' && *p != '\0'; ++p) {
        if (*p != '.') {
            significand = significand * 10 + static_cast<unsigned>(*p - '0');
            ++n;
        }
    }
    if (*p != 'e' || n > 17) {
        return false;  // not the layout asked for: never expected
    }
    // The exponent: a sign and decimal digits.
    bool below = p[1] == '-';
    int exponent = 0;
    for (const char *e = p + 2; *e >= '0' && *e <= '9'; ++e) {
        exponent = exponent * 10 + (*e - '0');
    }
    *decimal = Decimal{significand, (below ? -exponent : exponent) - (n - 1)};
    return true;
}
#endif

// The shortest decimal of a positive finite double, by the first of the
// ways above that applies; false when none does.
bool shortest_decimal(double magnitude, Decimal *decimal) {
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
    if (short_decimal(magnitude, decimal)) {
        return true;
    }
#endif
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    return shortest_by_library(magnitude, decimal);
#else
    (void)magnitude;
    (void)decimal;
    return false;
#endif
}

#endif

// The interpreter's own repr of a double, where no way above applies, at
// `p`; null when the conversion fails.
unsigned char *write_repr_by_interpreter(double value, unsigned char *p) {
    char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    std::size_t length = std::strlen(text);
    if (length > float_repr_room) {
        p = nullptr;  // never expected: a repr is 24 characters at most
    } else {
        std::memcpy(p, text, length);
        p += length;
    }
    PyMem_Free(text);
    return p;
}

}  // namespace

unsigned char *write_float_repr(double value, unsigned char *p) noexcept {
    if (!std::isfinite(value)) {
        const char *text = std::isnan(value) ? "nan\0" : value > 0 ? "inf\0" : "-inf";
        std::memcpy(p, text, 4);
        return p + (std::isnan(value) || value > 0 ? 3 : 4);
    }
    double magnitude = std::fabs(value);
    // An integral value below 1e16 is written as its digits and ".0", the
    // shortest repr (zero keeps its sign).
    if (magnitude < 1e16) {
        auto whole = static_cast<long long>(value);
        if (static_cast<double>(whole) == value) {
            if (whole == 0 && std::signbit(value)) {
                *p++ = '-';
            }
            p = write_decimal(whole, p);
            p[0] = '.';
            p[1] = '0';
            return p + 2;
        }
    }
    Decimal decimal;
    if (!shortest_decimal(magnitude, &decimal)) {
        return write_repr_by_interpreter(value, p);
    }
    return lay_out(decimal, std::signbit(value), p);
}

bool write_float_repr(double value, Buffer &out) noexcept {
    unsigned char *start = out.reserve(float_repr_room);
    if (start == nullptr) {
        return false;
    }
    unsigned char *end = write_float_repr(value, start);
    if (end == nullptr) {
        return false;
    }
    out.commit(static_cast<std::size_t>(end - start));
    return true;
}

}  // namespace quillon::kernels
