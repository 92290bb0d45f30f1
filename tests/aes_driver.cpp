// Runs the AES-CBC kernel through a path chosen on the command line, for
// the tests (tests/test_aes_kernel.py builds it from the kernel's sources
// and libcrypto):
//
//   aes_driver paths
//       the paths that this processor runs, narrowest first, on one line
//   aes_driver run PATH encrypt|decrypt KEY IV DATA
//       the kernel's output for hex KEY, IV and DATA, in hex
//   aes_driver compare PATH SEED
//       the kernel held against libcrypto's EVP at every length from 0 to
//       64 blocks and at random lengths up to 1 MB, every key size, both
//       ways, with buffers at odd offsets, in place, and against pages that
//       cannot be touched before and after them; each output checked for
//       bytes written outside it.  Prints the count of cases, or the first
//       that differs (status 1).
//   aes_driver steps PATH SEED
//       the encryption in steps held against libcrypto's EVP at every
//       length from 0 to 64 blocks and at random lengths up to 64 KB, every
//       key size, cut into steps of random whole blocks (empty steps too),
//       each step written to a place of its own; after the end, nothing of
//       the schedule or the chain left in the stream.  Prints the count of
//       cases, or the first that differs (status 1).
//   aes_driver residue PATH
//       calls that differ in their key alone, each followed by a look at
//       the stack below the call and at the vector registers: what the
//       kernel leaves there must not depend on the key (status 1 if it
//       does); one-shot calls, and encryptions in three steps.
// The kernel is x86 code, and so is this driver's look at the registers
// and the stack: tests/test_aes_kernel.py builds it on x86 alone.
#if !defined(__x86_64__) && !defined(__i386__)
#error "the AES-NI kernel and its driver are x86 code"
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "kernels/aes_ni.h"

namespace aes = quillon::kernels::aes_ni;

namespace {

struct Named {
    const char *name;
    aes::Path path;
};
const Named paths[] = {{"serial", aes::Path::serial},
                       {"parallel", aes::Path::parallel},
                       {"vaes256", aes::Path::vaes256},
                       {"vaes512", aes::Path::vaes512}};

bool path_named(const char *name, aes::Path *path) {
    for (const Named &p : paths) {
        if (std::strcmp(p.name, name) == 0) {
            *path = p.path;
            return true;
        }
    }
    return false;
}

bool from_hex(const char *text, std::vector<unsigned char> &out) {
    std::size_t n = std::strlen(text);
    if (n % 2 != 0) {
        return false;
    }
    out.resize(n / 2);
    for (std::size_t i = 0; i < n / 2; ++i) {
        unsigned int byte = 0;
        if (std::sscanf(text + 2 * i, "%2x", &byte) != 1) {
            return false;
        }
        out[i] = static_cast<unsigned char>(byte);
    }
    return true;
}

// libcrypto's AES-CBC, no padding.
bool reference(bool encrypt, const unsigned char *key, std::size_t key_size, const unsigned char *iv,
               const unsigned char *in, std::size_t n, unsigned char *out) {
    const EVP_CIPHER *cipher = key_size == 16 ? EVP_aes_128_cbc() : key_size == 24 ? EVP_aes_192_cbc()
                                                                                    : EVP_aes_256_cbc();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) == 1 &&
              static_cast<std::size_t>(written) == n;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Memory mapped with a page that cannot be touched on each side; the
// buffer handed out either starts right after the first or ends right
// before the last.
class Guarded {
  public:
    Guarded(std::size_t n, bool at_end) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::size_t inner = (n + page_ - 1) / page_ * page_;
        if (inner == 0) {
            inner = page_;
        }
        size_ = inner + 2 * page_;
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("mmap");
            std::exit(2);
        }
        base_ = static_cast<unsigned char *>(p);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + inner, page_, PROT_NONE);
        data_ = at_end ? base_ + page_ + inner - n : base_ + page_;
    }
    ~Guarded() { munmap(base_, size_); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    unsigned char *data() { return data_; }

  private:
    std::size_t page_ = 0, size_ = 0;
    unsigned char *base_ = nullptr, *data_ = nullptr;
};

// The places of input and output in one case.
enum class Layout { apart, apart_odd, apart_far, in_place, in_place_odd, guard_after, guard_before };
const struct {
    Layout layout;
    const char *name;
} layouts[] = {
    {Layout::apart, "apart, aligned"},
    {Layout::apart_odd, "apart, input at offset 1 and output at 3"},
    {Layout::apart_far, "apart, input at offset 15 and output at 8"},
    {Layout::in_place, "in place"},
    {Layout::in_place_odd, "in place at offset 9"},
    {Layout::guard_after, "each right before a page that cannot be touched"},
    {Layout::guard_before, "each right after a page that cannot be touched"},
};

constexpr unsigned char canary = 0xa5;
constexpr std::size_t margin = 64;

struct Comparison {
    std::mt19937_64 random;
    aes::Path path;
    const char *path_name;
    unsigned long cases = 0;

    void fill(unsigned char *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = static_cast<unsigned char>(random());
        }
    }

    [[noreturn]] void differs(const char *what, std::size_t key_size, bool encrypt, std::size_t n,
                              const char *layout) {
        std::printf("%s: %s: AES-%zu %s, %zu bytes, %s\n", path_name, what, key_size * 8,
                    encrypt ? "encryption" : "decryption", n, layout);
        std::exit(1);
    }

    // One case: the kernel's output in the layout against libcrypto's.
    void one(std::size_t key_size, bool encrypt, std::size_t n, Layout layout, const char *layout_name) {
        unsigned char key[32], iv[16];
        fill(key, key_size);
        fill(iv, sizeof iv);
        std::vector<unsigned char> plain(n), expected(n);
        fill(plain.data(), n);
        if (!reference(encrypt, key, key_size, iv, plain.data(), n, expected.data())) {
            differs("libcrypto failed", key_size, encrypt, n, layout_name);
        }
        const unsigned char *in = nullptr;
        unsigned char *out = nullptr;
        std::vector<unsigned char> in_store, out_store;
        Guarded *in_guard = nullptr, *out_guard = nullptr;
        std::size_t in_at = 0, out_at = 0;
        bool in_place = false;
        switch (layout) {
        case Layout::apart: break;
        case Layout::apart_odd: in_at = 1, out_at = 3; break;
        case Layout::apart_far: in_at = 15, out_at = 8; break;
        case Layout::in_place: in_place = true; break;
        case Layout::in_place_odd: in_place = true, out_at = 9; break;
        case Layout::guard_after:
        case Layout::guard_before:
            in_guard = new Guarded(n, layout == Layout::guard_after);
            out_guard = new Guarded(n, layout == Layout::guard_after);
            break;
        }
        if (in_guard != nullptr) {
            std::memcpy(in_guard->data(), plain.data(), n);
            in = in_guard->data();
            out = out_guard->data();
        } else {
            // Sixteen-byte alignment comes from the allocator; the margins
            // take the canary, which must survive.
            out_store.assign(n + 2 * margin, canary);
            out = out_store.data() + margin + out_at;
            if (in_place) {
                std::memcpy(out, plain.data(), n);
                in = out;
            } else {
                in_store.assign(n + margin, 0);
                std::memcpy(in_store.data() + in_at, plain.data(), n);
                in = in_store.data() + in_at;
            }
        }
        if (!aes::cbc(path, encrypt, key, key_size, iv, in, n, out)) {
            differs("the kernel declined", key_size, encrypt, n, layout_name);
        }
        if (n > 0 && std::memcmp(out, expected.data(), n) != 0) {
            differs("another output than libcrypto's", key_size, encrypt, n, layout_name);
        }
        if (!out_store.empty()) {
            for (std::size_t i = 0; i < out_store.size(); ++i) {
                unsigned char *at = out_store.data() + i;
                if ((at < out || at >= out + n) && *at != canary) {
                    differs("a byte written outside the output", key_size, encrypt, n, layout_name);
                }
            }
        }
        delete in_guard;
        delete out_guard;
        ++cases;
    }

    void all() {
        for (std::size_t key_size : {16, 24, 32}) {
            for (bool encrypt : {true, false}) {
                for (const auto &l : layouts) {
                    for (std::size_t blocks = 0; blocks <= 64; ++blocks) {
                        one(key_size, encrypt, blocks * aes::block, l.layout, l.name);
                    }
                }
                // Random lengths up to 1 MB, and 1 MB itself.
                std::uniform_int_distribution<std::size_t> blocks(65, (1u << 20) / aes::block);
                for (int i = 0; i < 4; ++i) {
                    std::size_t n = i == 0 ? std::size_t{1} << 20 : blocks(random) * aes::block;
                    for (Layout layout : {Layout::apart_odd, Layout::in_place, Layout::guard_after}) {
                        one(key_size, encrypt, n, layout, layouts[static_cast<int>(layout)].name);
                    }
                }
            }
        }
    }
};

// ---------------------------------------------------------------- steps

int steps(aes::Path path, const char *name, unsigned long long seed) {
    std::mt19937_64 random(seed);
    unsigned long cases = 0;
    for (std::size_t key_size : {16, 24, 32}) {
        std::vector<std::size_t> lengths;
        for (std::size_t blocks = 0; blocks <= 64; ++blocks) {
            lengths.push_back(blocks * aes::block);
        }
        std::uniform_int_distribution<std::size_t> long_blocks(65, 4096);
        for (int i = 0; i < 8; ++i) {
            lengths.push_back(long_blocks(random) * aes::block);
        }
        for (std::size_t n : lengths) {
            unsigned char key[32], iv[16];
            for (unsigned char &byte : key) byte = static_cast<unsigned char>(random());
            for (unsigned char &byte : iv) byte = static_cast<unsigned char>(random());
            std::vector<unsigned char> plain(n), expected(n), got;
            for (unsigned char &byte : plain) byte = static_cast<unsigned char>(random());
            if (!reference(true, key, key_size, iv, plain.data(), n, expected.data())) {
                std::printf("%s: libcrypto failed\n", name);
                return 1;
            }
            aes::Encryption stream;
            if (!stream.start(path, key, key_size, iv)) {
                std::printf("%s: the stream declined AES-%zu\n", name, key_size * 8);
                return 1;
            }
            // Each step into a buffer of its own, at an odd offset, with
            // canaries around it: the stream keeps its chain, not a place.
            std::size_t at = 0;
            while (at < n || at == 0) {
                std::size_t most = (n - at) / aes::block;
                std::size_t blocks = std::uniform_int_distribution<std::size_t>(0, most < 9 ? most : 9)(random);
                std::size_t part = blocks * aes::block;
                std::vector<unsigned char> out(part + 2 * margin + 1, canary);
                unsigned char *to = out.data() + margin + 1;
                if (!stream.step(plain.data() + at, part, to)) {
                    std::printf("%s: a step declined\n", name);
                    return 1;
                }
                for (std::size_t i = 0; i < out.size(); ++i) {
                    if ((out.data() + i < to || out.data() + i >= to + part) && out[i] != canary) {
                        std::printf("%s: a byte written outside a step's output\n", name);
                        return 1;
                    }
                }
                got.insert(got.end(), to, to + part);
                at += part;
                if (n == 0) {
                    break;
                }
            }
            if (stream.step(plain.data(), aes::block - 1, plain.data())) {
                std::printf("%s: a partial block was taken\n", name);
                return 1;
            }
            stream.end();
            if (got != expected) {
                std::printf("%s: another output than libcrypto's: AES-%zu, %zu bytes\n", name, key_size * 8, n);
                return 1;
            }
            // What the stream holds once ended: zeros, but for its
            // bookkeeping (a null key pointer, sizes of 0).
            unsigned char bytes[sizeof stream];
            std::memcpy(bytes, static_cast<const void *>(&stream), sizeof stream);
            for (unsigned char byte : bytes) {
                if (byte != 0) {
                    std::printf("%s: the stream keeps something once ended: AES-%zu, %zu bytes\n", name,
                                key_size * 8, n);
                    return 1;
                }
            }
            if (stream.step(plain.data(), n, got.data())) {
                std::printf("%s: an ended stream took a step\n", name);
                return 1;
            }
            ++cases;
        }
    }
    std::printf("%s: %lu encryptions in steps match libcrypto\n", name, cases);
    return 0;
}

// ---------------------------------------------------------------- residue

// The stack below a call of the kernel is painted, the call made, and the
// stack read back: one function does both, called from the same place, so
// that both times its array is the very same memory, where the kernel's
// stack frames lay in between.  What lies there below the stack pointer at the
// call of the kernel was written by the kernel alone.
constexpr std::size_t stack_depth = 16384;
volatile std::uintptr_t area_low = 0;
volatile std::uintptr_t kernel_top = 0;

// Paints the array (copy null), or copies out what the call before left
// in it (the array is left unset on purpose).
__attribute__((noinline)) void stack_area(unsigned char *copy) {
    volatile unsigned char area[stack_depth];
    area_low = reinterpret_cast<std::uintptr_t>(&area[0]);
    for (std::size_t i = 0; i < stack_depth; ++i) {
        if (copy == nullptr) {
            area[i] = 0x5a;
        } else {
            copy[i] = area[i];
        }
    }
}

// The vector registers as the kernel left them, copied out right after it
// returns: the 512-, 256- or 128-bit registers, as wide as the code that
// ran writes them (encryption is the 128-bit code on every path).
struct Registers {
    unsigned char bytes[32][64];
};

__attribute__((noinline)) bool call_and_copy_registers(aes::Path path, bool encrypt, bool stepped,
                                                       const unsigned char *key,
                                                       std::size_t key_size, const unsigned char *iv,
                                                       const unsigned char *in, std::size_t n, unsigned char *out,
                                                       Registers *r) {
    std::uintptr_t sp = 0;
#ifdef __x86_64__
    __asm__ __volatile__("movq %%rsp, %0" : "=r"(sp));
#else
    __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
#endif
    kernel_top = sp;
    bool ok = false;
    if (stepped) {
        // Three steps (the middle one empty); the stream ends as it goes.
        aes::Encryption stream;
        std::size_t first = n / aes::block / 2 * aes::block;
        ok = stream.start(path, key, key_size, iv) && stream.step(in, first, out) &&
             stream.step(in + first, 0, out + first) && stream.step(in + first, n - first, out + first);
    } else {
        ok = aes::cbc(path, encrypt, key, key_size, iv, in, n, out);
    }
#define QUILLON_COPY(i, op, reg) __asm__ __volatile__(op " %%" reg #i ", (%0)" : : "r"(r->bytes[i]) : "memory")
#define QUILLON_COPY8(op, reg, a, b, c, d, e, f, g, h)                                                             \
    QUILLON_COPY(a, op, reg); QUILLON_COPY(b, op, reg); QUILLON_COPY(c, op, reg); QUILLON_COPY(d, op, reg);        \
    QUILLON_COPY(e, op, reg); QUILLON_COPY(f, op, reg); QUILLON_COPY(g, op, reg); QUILLON_COPY(h, op, reg)
    if (path == aes::Path::vaes512 && !encrypt) {
        QUILLON_COPY8("vmovdqu64", "zmm", 0, 1, 2, 3, 4, 5, 6, 7);
#ifdef __x86_64__
        QUILLON_COPY8("vmovdqu64", "zmm", 8, 9, 10, 11, 12, 13, 14, 15);
        QUILLON_COPY8("vmovdqu64", "zmm", 16, 17, 18, 19, 20, 21, 22, 23);
        QUILLON_COPY8("vmovdqu64", "zmm", 24, 25, 26, 27, 28, 29, 30, 31);
#endif
    } else if (path == aes::Path::vaes256 && !encrypt) {
        QUILLON_COPY8("vmovdqu", "ymm", 0, 1, 2, 3, 4, 5, 6, 7);
#ifdef __x86_64__
        QUILLON_COPY8("vmovdqu", "ymm", 8, 9, 10, 11, 12, 13, 14, 15);
#endif
    } else {
        QUILLON_COPY8("movdqu", "xmm", 0, 1, 2, 3, 4, 5, 6, 7);
#ifdef __x86_64__
        QUILLON_COPY8("movdqu", "xmm", 8, 9, 10, 11, 12, 13, 14, 15);
#endif
    }
    return ok;
}

// One call: the stack painted, the kernel run, the registers and the
// stack below the call copied out (`*below` bytes of it).  The registers
// that a callee saves on its stack are zeroed first, so that the values
// of the callers (which differ from call to call) are not among what the
// kernel's stack frames show.
__attribute__((noinline)) void residue_call(aes::Path path, bool encrypt, bool stepped, const unsigned char *key,
                                            std::size_t key_size, const unsigned char *iv, const unsigned char *in,
                                            std::size_t n, unsigned char *out, unsigned char *stack,
                                            std::size_t *below, Registers *r) {
#ifdef __x86_64__
    __asm__ __volatile__("xorl %%ebx, %%ebx\n\txorl %%r12d, %%r12d\n\txorl %%r13d, %%r13d\n\t"
                         "xorl %%r14d, %%r14d\n\txorl %%r15d, %%r15d"
                         : : : "rbx", "r12", "r13", "r14", "r15");
#else
    __asm__ __volatile__("xorl %%esi, %%esi\n\txorl %%edi, %%edi" : : : "esi", "edi");
#endif
    std::memset(r, 0, sizeof *r);
    stack_area(nullptr);
    if (!call_and_copy_registers(path, encrypt, stepped, key, key_size, iv, in, n, out, r)) {
        std::puts("the kernel declined");
        std::exit(1);
    }
    stack_area(stack);
    *below = kernel_top - area_low;
    if (kernel_top <= area_low || *below > stack_depth) {
        std::puts("the kernel's stack frames are not where the painted stack is");
        std::exit(2);
    }
}

int residue(aes::Path path, const char *name) {
    std::mt19937_64 random(7);
    std::vector<unsigned char> in(70 * aes::block), out(in.size()), stack(stack_depth), first, second;
    for (unsigned char &byte : in) {
        byte = static_cast<unsigned char>(random());
    }
    unsigned char iv[16] = {};
    unsigned long calls = 0;
    for (std::size_t key_size : {16, 24, 32}) {
        for (int way : {0, 1, 2}) {  // encryption, decryption, encryption in steps
            bool encrypt = way != 1, stepped = way == 2;
            for (std::size_t blocks : {1, 3, 4, 7, 8, 12, 15, 16, 17, 31, 32, 33, 70}) {
                // The same buffers for both calls, so that only the key
                // differs (a pointer left behind is no residue).
                unsigned char key[32];
                Registers r[2], now;
                std::size_t n = blocks * aes::block;
                // A first call, whose look is dropped, leaves the stack
                // frames above the painted stack as the two that count
                // find them.
                for (int i = -1; i < 2; ++i) {
                    for (unsigned char &byte : key) {
                        byte = static_cast<unsigned char>(random());
                    }
                    std::size_t below = 0;
                    residue_call(path, encrypt, stepped, key, key_size, iv, in.data(), n, out.data(), stack.data(),
                                 &below, &now);
                    if (i >= 0) {
                        (i == 0 ? first : second).assign(stack.begin(), stack.begin() + below);
                        r[i] = now;
                    }
                }
                calls += 2;
                const char *what = nullptr;
                if (first != second) {
                    what = "the stack below the call holds";
                } else if (std::memcmp(&r[0], &r[1], sizeof r[0]) != 0) {
                    what = "the vector registers hold";
                }
                if (what != nullptr) {
                    std::printf("%s: %s what the key made: AES-%zu %s, %zu bytes\n", name, what, key_size * 8,
                                stepped ? "encryption in steps" : encrypt ? "encryption" : "decryption", n);
                    return 1;
                }
            }
        }
    }
    std::printf("%s: nothing of the key on the stack or in the registers after %lu calls\n", name, calls);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "paths") == 0) {
        std::string line;
        for (const Named &p : paths) {
            if (aes::path_runs(p.path)) {
                line += line.empty() ? "" : " ";
                line += p.name;
            }
        }
        std::puts(line.c_str());
        return 0;
    }
    aes::Path path = aes::Path::none;
    if (argc < 3 || !path_named(argv[2], &path)) {
        std::fputs("usage: aes_driver paths | run PATH encrypt|decrypt KEY IV DATA | compare PATH SEED | steps PATH SEED | residue PATH\n",
                   stderr);
        return 2;
    }
    if (!aes::path_runs(path)) {
        std::fprintf(stderr, "this processor does not run %s\n", argv[2]);
        return 3;
    }
    if (argc == 7 && std::strcmp(argv[1], "run") == 0) {
        bool encrypt = std::strcmp(argv[3], "encrypt") == 0;
        std::vector<unsigned char> key, iv, data;
        if (!from_hex(argv[4], key) || !from_hex(argv[5], iv) || iv.size() != 16 || !from_hex(argv[6], data)) {
            std::fputs("key, iv and data are hex; the iv is 16 bytes\n", stderr);
            return 2;
        }
        std::vector<unsigned char> out(data.size());
        if (!aes::cbc(path, encrypt, key.data(), key.size(), iv.data(), data.data(), data.size(), out.data())) {
            std::puts("declined");
            return 0;
        }
        for (unsigned char byte : out) {
            std::printf("%02x", byte);
        }
        std::puts("");
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "compare") == 0) {
        Comparison c{std::mt19937_64(std::strtoull(argv[3], nullptr, 10)), path, argv[2]};
        c.all();
        std::printf("%s: %lu cases match libcrypto\n", argv[2], c.cases);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "steps") == 0) {
        return steps(path, argv[2], std::strtoull(argv[3], nullptr, 10));
    }
    if (argc == 3 && std::strcmp(argv[1], "residue") == 0) {
        return residue(path, argv[2]);
    }
    std::fputs("usage: aes_driver paths | run PATH encrypt|decrypt KEY IV DATA | compare PATH SEED | steps PATH SEED | residue PATH\n",
               stderr);
    return 2;
}
