// The masked Base64's vector loop, written once and compiled inside the
// namespace of each vector path of kernels/base64.cpp, for that path's
// instruction set alone: base64.cpp includes it once per path, inside the
// path's namespace (so it has no include guard, and includes nothing).
// Before that, the namespace defines QUILLON_BASE64_ISA, the instruction
// set given to QUILLON_TARGET, and these, each compiled for that set:
//
//   Vector       the register type
//   step         the bytes that one step encodes, into step / 3 * 4
//                characters: one Vector
//   span         the bytes that a step's load reads (step or more)
//   splat(m)     the mask `m` in every byte
//   load(in)     a step's bytes; masked(bytes, mask) XORs them
//   characters   the step itself: masked bytes to characters
//   store(out, chars)
//   finish(in, n, record_mask, mask, out)
//                the last n bytes, fewer than `span` (`mask` is
//                splat(record_mask)): on a narrower path, or with masked
//                loads and stores

// Masks and encodes `n` bytes at `in` into `out` (room for (n + 2) / 3 * 4
// characters): whole steps while a step's load stays inside the input, two
// at a time while two steps' loads do, then the rest by `finish`.
QUILLON_TARGET(QUILLON_BASE64_ISA)
void mask_encode(const unsigned char *in, std::size_t n, unsigned char record_mask, char *out) {
    constexpr std::size_t step_characters = step / 3 * 4;
    const Vector mask = splat(record_mask);
    for (; n >= step + span; n -= 2 * step, in += 2 * step, out += 2 * step_characters) {
        Vector first = load(in);
        Vector second = load(in + step);
        store(out, characters(masked(first, mask)));
        store(out + step_characters, characters(masked(second, mask)));
    }
    for (; n >= span; n -= step, in += step, out += step_characters) {
        store(out, characters(masked(load(in), mask)));
    }
    finish(in, n, record_mask, mask, out);
}
