// The processor's features, from CPUID and XGETBV.
#include "kernels/cpu.h"

#if QUILLON_X86
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace quillon::kernels::cpu {

namespace {

#if QUILLON_X86
struct Registers {
    unsigned eax, ebx, ecx, edx;
};

// CPUID of `leaf` and `subleaf`: all zero past the processor's last leaf.
Registers cpuid(unsigned leaf, unsigned subleaf) {
    Registers r{0, 0, 0, 0};
#if defined(_MSC_VER) && !defined(__clang__)
    int words[4];
    __cpuid(words, 0);
    if (static_cast<unsigned>(words[0]) >= leaf) {
        __cpuidex(words, static_cast<int>(leaf), static_cast<int>(subleaf));
        r = {static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]),
             static_cast<unsigned>(words[3])};
    }
#else
    if (__get_cpuid_max(0, nullptr) >= leaf) {
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    }
#endif
    return r;
}

// The register state that the operating system saves and restores (XCR0);
// only to be read where CPUID says OSXSAVE.
unsigned long long enabled_state() {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return static_cast<unsigned long long>(hi) << 32 | lo;
#endif
}

bool bit(unsigned word, int n) { return (word >> n & 1u) != 0; }

// A processor can offer AVX or AVX-512 while the operating system does not
// save their registers across a switch of threads: then they count as
// absent.  (macOS enables the AVX-512 state only once a thread first uses
// it, so there XCR0 says no and the kernels take AVX2 at most.)
Features detect() {
    Features f{};
    Registers one = cpuid(1, 0);
    f.sse2 = bit(one.edx, 26);
    f.ssse3 = bit(one.ecx, 9);
    f.popcnt = bit(one.ecx, 23);
    f.aes = bit(one.ecx, 25);
    if (!bit(one.ecx, 27) || !bit(one.ecx, 28)) {  // OSXSAVE, AVX
        return f;
    }
    unsigned long long state = enabled_state();
    constexpr unsigned long long sse_avx_state = 0x6;    // XMM, YMM
    constexpr unsigned long long avx512_state = 0xe6;    // and opmask, ZMM_Hi256, Hi16_ZMM
    Registers seven = cpuid(7, 0);
    f.avx2 = (state & sse_avx_state) == sse_avx_state && bit(seven.ebx, 5);
    f.vaes = f.avx2 && bit(seven.ecx, 9);
    f.avx512f = f.avx2 && (state & avx512_state) == avx512_state && bit(seven.ebx, 16);
    f.avx512bw = f.avx512f && bit(seven.ebx, 30);
    f.avx512vbmi = f.avx512bw && bit(seven.ecx, 1);
    f.avx512vbmi2 = f.avx512bw && bit(seven.ecx, 6);
    return f;
}
#else
Features detect() { return Features{}; }
#endif

}  // namespace

const Features &features() noexcept {
    static const Features found = detect();
    return found;
}

}  // namespace quillon::kernels::cpu
