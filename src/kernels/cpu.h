// What the processor offers the kernels: the x86 instruction sets that they
// choose between at run time, each counted only when the operating system
// also saves the registers it uses.  Free of the interpreter's headers, so
// that the tests can build the kernels alone.
#pragma once

// Whether this compiler targets x86 and can compile code for instruction
// sets past the build's own baseline, function by function: GCC and Clang
// with target attributes, MSVC with any intrinsic at any time.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QUILLON_X86 1
#define QUILLON_TARGET(isa) __attribute__((target(isa)))
#elif (defined(_M_X64) || defined(_M_IX86)) && defined(_MSC_VER)
#define QUILLON_X86 1
#define QUILLON_TARGET(isa)
#else
#define QUILLON_X86 0
#endif

#if QUILLON_X86
// GCC 12 takes the deliberately undefined start value inside some AVX-512
// intrinsics for a variable used before it is set (its bug 105593, mended
// in GCC 13): not a fault of ours, and silenced for those headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif
#endif

namespace quillon::kernels::cpu {

struct Features {
    bool sse2;
    bool ssse3;
    bool popcnt;
    bool aes;          // AES-NI
    bool avx2;         // and the YMM state saved
    bool vaes;         // VAES besides AVX2
    bool avx512f;      // AVX-512 F besides AVX2, and the opmask and ZMM state saved
    bool avx512bw;     // AVX-512 BW besides AVX-512 F
    bool avx512vbmi;   // VBMI besides the above
    bool avx512vbmi2;  // VBMI2 besides the above
};

// This processor's features, found on the first call (CPUID, then XGETBV
// for the state the operating system saves) and the same for the process's
// life.  All false off x86.
const Features &features() noexcept;

// The widest of a kernel's `count` paths that this processor runs: the
// paths numbered from the narrowest, 0, which runs everywhere, and `runs`
// the kernel's own test of one path against `features()`.  Each kernel
// keeps the answer for the process.
template <typename Path>
Path widest_path(int count, bool (*runs)(Path) noexcept) noexcept {
    int path = count - 1;
    while (!runs(static_cast<Path>(path))) {
        --path;
    }
    return static_cast<Path>(path);
}

}  // namespace quillon::kernels::cpu
