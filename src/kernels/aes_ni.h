// AES-CBC on the processor's own AES instructions, for the token cipher
// and the payload's decryption: AES-NI, and VAES on 256- or 512-bit
// registers for decryption where the processor and its operating system
// offer them.  No tables: every step is an AES instruction, a shuffle or an
// XOR, so the time taken depends on the lengths alone, never on the key or
// the data.  The key schedule lives on the stack of one call and is wiped,
// with the vector registers, before the call returns; for an encryption in
// steps (`Encryption`), in the stream object of one call, wiped when it
// ends.  Free of the interpreter's headers, so that the tests can build it
// alone.
#pragma once

#include <cstddef>

// Built where the build asks for it and the compiler can aim single
// functions at these instructions (GCC and Clang on 32- and 64-bit x86);
// elsewhere `widest()` is `Path::none` and the cipher stays on libcrypto.
#if defined(QUILLON_AES_KERNEL) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUILLON_AES_NI 1
#endif

namespace quillon::kernels::aes_ni {

inline constexpr std::size_t block = 16;

// The ways through the kernel, each wider than the one before.  Encryption
// is serial on every one (each block needs the ciphertext of the one
// before); they differ in how many blocks decryption keeps in flight (on
// 32-bit x86, with its eight vector registers, half as many on each).
enum class Path : unsigned char {
    none,      // no AES instructions here, or no kernel in this build
    serial,    // AES-NI, one block at a time
    parallel,  // AES-NI, eight blocks in flight
    vaes256,   // VAES on 256-bit registers, sixteen blocks in flight
    vaes512,   // VAES on 512-bit registers, thirty-two blocks in flight
};
constexpr int path_count = 5;

// Whether this build holds `path` and this processor runs it (kernels/cpu.h:
// the instructions, and the registers they need saved by the operating
// system); `none`, libcrypto, runs everywhere.
bool path_runs(Path path) noexcept;
// The widest path that runs here: the one the module takes.
Path widest() noexcept;

// AES-CBC without padding under a 16-, 24- or 32-byte key and a 16-byte
// initialisation vector: `n` bytes (a multiple of the block) from `in` to
// `out`, which may be the same memory or apart, never partly overlapping.
// `path` is one that `widest()` allows, not `Path::none`.  False, with
// nothing written, for any other key size or a partial block.
bool cbc(Path path, bool encrypt, const unsigned char *key, std::size_t key_size, const unsigned char *iv,
         const unsigned char *in, std::size_t n, unsigned char *out) noexcept;

// AES-CBC encryption in steps, for a text encrypted while it is written.
// The first step makes the schedule (on the way, as `cbc` does: its first
// block's rounds start while the later round keys are made) into the
// object, which keeps it and the last ciphertext block between the steps
// of one call and wipes them at `end` (its destructor ends it too, on
// every way out).  Each step wipes the vector registers and the stack that
// it used, as `cbc` does.  The steps' ciphertext is the one that `cbc`
// gives for all their input at once.
class Encryption {
public:
    Encryption() noexcept = default;
    ~Encryption() { end(); }
    Encryption(const Encryption &) = delete;
    Encryption &operator=(const Encryption &) = delete;

    // Starts under a 16-, 24- or 32-byte key, whose schedule is made
    // here (the key is not read again), and a 16-byte initialisation
    // vector, on `path` (one that `widest()` allows, not `Path::none`).
    // False, with nothing kept, for another key size or `Path::none`.
    bool start(Path path, const unsigned char *key, std::size_t key_size, const unsigned char *iv) noexcept;
    // Encrypts the next `n` bytes (a multiple of the block) from `in` to
    // `out`, which may be the same memory or apart, never partly
    // overlapping.  False, with nothing written, for a partial block or a
    // stream not started.
    bool step(const unsigned char *in, std::size_t n, unsigned char *out) noexcept;
    // Wipes the schedule and the chain; the stream may be started again.
    void end() noexcept;

private:
    alignas(16) unsigned char schedule_[15 * block];
    alignas(16) unsigned char chain_[block];
    int rounds_ = 0;  // 0 while not started
};

}  // namespace quillon::kernels::aes_ni
