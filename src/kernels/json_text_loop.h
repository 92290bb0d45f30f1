// The JSON text kernels' block loops, written once and compiled inside the
// namespace of each of the SSE2 and AVX2 paths of kernels/json_text.cpp,
// for that path's instruction set alone: json_text.cpp includes it once per
// path, inside the path's namespace (so it has no include guard, and
// includes nothing).  Before that, the namespace defines QUILLON_TEXT_ISA,
// the instruction set given to QUILLON_TARGET, and these, each compiled for
// that set:
//
//   Vector       the register type
//   block        the bytes of one Vector
//   load(in), store(out, v)
//   escape_bits(v)        a bit for each byte of ASCII text that JSON
//                         escapes, the lowest for the first byte
//   escape_bits_utf8(v)   the same for bytes of UTF-8 text
//   copy_ascii_run_narrower(chars, n, out)
//                the run of fewer than `block` characters, on a narrower
//                path
//   escape_utf8_narrower(bytes, n, out)
//                the last bytes, fewer than `block`, on a narrower path

// Copies the run of the `n` ASCII characters at `chars` that JSON writes as
// they are to `out` and returns its length (see copy_ascii_run): a block at
// a time (two a step while two are left), each stored before it is
// checked; the last block overlaps the one before it, whose characters are
// known not to be escaped; a run shorter than a block on the narrower path.
QUILLON_TARGET(QUILLON_TEXT_ISA)
std::size_t copy_ascii_run_blocks(const unsigned char *chars, std::size_t n, unsigned char *out) {
    if (n < block) {
        return copy_ascii_run_narrower(chars, n, out);
    }
    std::size_t i = 0;
    for (; n - i >= 2 * block; i += 2 * block) {
        Vector first = load(chars + i);
        Vector second = load(chars + i + block);
        store(out + i, first);
        store(out + i + block, second);
        std::uint64_t bits = escape_bits(first) | static_cast<std::uint64_t>(escape_bits(second)) << block;
        if (bits != 0) {
            return i + lowest_bit(bits);
        }
    }
    for (; n - i >= block; i += block) {
        Vector one = load(chars + i);
        store(out + i, one);
        if (std::uint64_t bits = escape_bits(one)) {
            return i + lowest_bit(bits);
        }
    }
    if (i < n) {
        std::size_t last = n - block;
        Vector one = load(chars + last);
        store(out + last, one);
        std::uint64_t bits = escape_bits(one);
        return bits != 0 ? last + lowest_bit(bits) : n;
    }
    return n;
}

// Writes the `n` bytes of UTF-8 text at `bytes` with JSON's escapes (see
// escape_utf8): a block at a time, each stored whole, and when it holds
// escaped bytes, kept up to the first, whose escape follows; the next block
// starts after it.  The last bytes, fewer than a block, on the narrower
// path.
QUILLON_TARGET(QUILLON_TEXT_ISA)
std::size_t escape_utf8_blocks(const unsigned char *bytes, std::size_t n, unsigned char *out) {
    unsigned char *p = out;
    std::size_t i = 0;
    while (n - i >= block) {
        Vector one = load(bytes + i);
        store(p, one);
        std::uint64_t bits = escape_bits_utf8(one);
        if (bits == 0) {
            i += block;
            p += block;
            continue;
        }
        std::size_t k = lowest_bit(bits);
        p = put_escape(bytes[i + k], p + k);
        i += k + 1;
    }
    return static_cast<std::size_t>(p - out) + escape_utf8_narrower(bytes + i, n - i, p);
}
