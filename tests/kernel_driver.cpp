// Runs the kernels that have instruction-set paths on a path that the
// command line forces, for tests/test_kernel_paths.py.
//
//     kernel_driver paths
//         one line per path of each kernel, "base64 NAME runs|absent", then
//         "base64 widest NAME": what this processor runs and what the
//         module takes.
//     kernel_driver base64 PATH
//         reads cases from standard input, each a line "MASK SLACK LENGTH"
//         and then LENGTH bytes, and writes for each the masked Base64 of
//         those bytes on PATH ("widest" for the module's own choice) and a
//         line break, or "overrun" when the kernel wrote outside its text.
//     kernel_driver text PATH
//         the same for the JSON writer's text runs: each case a line "MODE
//         ESCAPE SLACK LENGTH" and then LENGTH characters, MODE being
//         "ascii" (copy_ascii_run), "utf8" (escape_utf8: LENGTH bytes of
//         UTF-8, ESCAPE ignored) or the width of the characters in bytes,
//         1, 2 or 4 (utf8_run, native byte order), ESCAPE 0 or 1, SLACK in
//         characters; the output of each is a line "CHARS BYTES", then
//         the BYTES bytes of the run and a line break.  The output has
//         exactly the room that the kernel is promised, then guard bytes.
//     kernel_driver time
//         prints, for each path that runs here, the median nanoseconds per
//         input byte of the masked Base64 at sizes from 1 KB to 1 MB, and
//         per character of the text runs over texts of 64K characters (a
//         benchmark, for reading by people; no test reads it).
//
// Each input is placed so that it ends SLACK bytes before a page that
// cannot be read: a kernel that reads past its input's end crashes the
// driver.  The output has guard bytes on both sides, checked after each
// case.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernels/base64.h"
#include "kernels/json_text.h"

namespace {

using namespace quillon::kernels;

// A buffer whose end is followed by a page that faults on any access.
class GuardedInput {
public:
    unsigned char *place(std::size_t length, std::size_t slack) {
        std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::size_t room = (length + slack + page - 1) / page * page;
        if (room + page > size_) {
            release();
            size_ = room + page;
            void *map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED) {
                std::perror("mmap");
                std::exit(2);
            }
            base_ = static_cast<unsigned char *>(map);
            if (mprotect(base_ + size_ - page, page, PROT_NONE) != 0) {
                std::perror("mprotect");
                std::exit(2);
            }
        }
        return base_ + (size_ - page) - slack - length;
    }
    ~GuardedInput() { release(); }

private:
    void release() {
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
        base_ = nullptr;
    }
    unsigned char *base_ = nullptr;
    std::size_t size_ = 0;
};

constexpr std::size_t guard = 64;
constexpr unsigned char guard_byte = 0xa5;  // no Base64 character

// The path of `names` called `name` into `path`, if `runs` says that this
// processor runs it, or "widest" for the module's own choice; false, said
// on standard error, for any other name.
template <typename Path, int count>
bool path_named(const char *name, const char *const (&names)[count], bool (*runs)(Path) noexcept, Path *path,
                bool *widest) {
    *widest = std::strcmp(name, "widest") == 0;
    if (*widest) {
        return true;
    }
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(name, names[i]) == 0 && runs(static_cast<Path>(i))) {
            *path = static_cast<Path>(i);
            return true;
        }
    }
    std::fprintf(stderr, "no path %s here\n", name);
    return false;
}

// Whether the guard bytes before `offset` and from `end` on are intact.
bool guards_intact(const std::vector<unsigned char> &output, std::size_t offset, std::size_t end) {
    bool intact = true;
    for (std::size_t i = 0; i < offset; ++i) {
        intact = intact && output[i] == guard_byte;
    }
    for (std::size_t i = end; i < output.size(); ++i) {
        intact = intact && output[i] == guard_byte;
    }
    return intact;
}

int run_base64(const char *name) {
    Base64Path path = Base64Path::scalar;
    bool widest = false;
    if (!path_named(name, base64_path_names, base64_path_runs, &path, &widest)) {
        return 2;
    }
    GuardedInput input;
    std::vector<unsigned char> output;
    unsigned mask;
    std::size_t slack, length;
    while (std::scanf("%u %zu %zu", &mask, &slack, &length) == 3 && std::getchar() == '\n') {
        unsigned char *in = input.place(length, slack);
        if (length > 0 && std::fread(in, 1, length, stdin) != length) {
            return 2;
        }
        std::size_t encoded = 0;
        if (!base64_length(length, &encoded)) {
            return 2;
        }
        // The text starts at an offset that changes with the slack, so that
        // its alignment varies as the input's does.
        std::size_t offset = guard + slack % 64;
        output.assign(offset + encoded + guard, guard_byte);
        char *out = reinterpret_cast<char *>(output.data() + offset);
        if (widest) {
            masked_base64(in, length, static_cast<unsigned char>(mask), out);
        } else {
            masked_base64_on(path, in, length, static_cast<unsigned char>(mask), out);
        }
        if (guards_intact(output, offset, offset + encoded)) {
            std::fwrite(out, 1, encoded, stdout);
            std::putchar('\n');
        } else {
            std::puts("overrun");
        }
    }
    return std::ferror(stdin) ? 2 : 0;
}

int run_text(const char *name) {
    TextPath path = TextPath::scalar;
    bool widest = false;
    if (!path_named(name, text_path_names, text_path_runs, &path, &widest)) {
        return 2;
    }
    GuardedInput input;
    std::vector<unsigned char> output;
    char mode[8];
    int escape;
    std::size_t slack, length;
    while (std::scanf("%7s %d %zu %zu", mode, &escape, &slack, &length) == 4 && std::getchar() == '\n') {
        bool ascii = std::strcmp(mode, "ascii") == 0;
        bool utf8 = std::strcmp(mode, "utf8") == 0;
        int width = ascii || utf8 ? 1 : std::atoi(mode);
        if (width != 1 && width != 2 && width != 4) {
            return 2;
        }
        std::size_t size = length * static_cast<std::size_t>(width);
        unsigned char *in = input.place(size, slack * static_cast<std::size_t>(width));
        if (size > 0 && std::fread(in, 1, size, stdin) != size) {
            return 2;
        }
        std::size_t room = ascii ? length
                           : utf8 || escape != 0 ? length * escaped_most
                                                 : length * utf8_most(width);
        std::size_t offset = guard + slack % 64;
        output.assign(offset + room + guard, guard_byte);
        unsigned char *out = output.data() + offset;
        Utf8Run run{0, 0};
        if (ascii) {
            run.chars = widest ? copy_ascii_run(in, length, out) : copy_ascii_run_on(path, in, length, out);
            run.bytes = run.chars;
        } else if (utf8) {
            run.chars = length;
            run.bytes = widest ? escape_utf8(in, length, out) : escape_utf8_on(path, in, length, out);
        } else {
            run = widest ? utf8_run(width, in, length, escape != 0, out)
                         : utf8_run_on(path, width, in, length, escape != 0, out);
        }
        if (guards_intact(output, offset, offset + room) && run.bytes <= room) {
            std::printf("%zu %zu\n", run.chars, run.bytes);
            std::fwrite(out, 1, run.bytes, stdout);
            std::putchar('\n');
        } else {
            std::puts("overrun");
        }
    }
    return std::ferror(stdin) ? 2 : 0;
}

// The median of seven rounds of `call()`, each about 20 ms, in ns per
// call.
template <typename Call>
double median_ns(Call call) {
    using clock = std::chrono::steady_clock;
    auto round = [&](long calls) {
        auto start = clock::now();
        for (long c = 0; c < calls; ++c) {
            call();
        }
        return std::chrono::duration<double, std::nano>(clock::now() - start).count();
    };
    long calls = 1;
    while (round(calls) < 2e6) {
        calls *= 2;
    }
    calls *= 10;
    std::vector<double> seen;
    for (int r = 0; r < 7; ++r) {
        seen.push_back(round(calls) / static_cast<double>(calls));
    }
    std::sort(seen.begin(), seen.end());
    return seen[seen.size() / 2];
}

// Keeps the calls from being folded into one.
inline void keep(const void *p) { __asm__ volatile("" : : "r"(p) : "memory"); }

// `pattern` repeated to `n` characters.
template <typename Char>
std::vector<Char> repeated(const Char *pattern, std::size_t n) {
    std::size_t length = 0;
    while (pattern[length] != 0) {
        ++length;
    }
    std::vector<Char> text(n);
    for (std::size_t i = 0; i < n; ++i) {
        text[i] = pattern[i % length];
    }
    return text;
}

int run_time() {
    const std::size_t sizes[] = {1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20};
    std::printf("masked Base64, ns per input byte\n%-12s", "path");
    for (std::size_t size : sizes) {
        std::printf(" %7zuK", size >> 10);
    }
    std::putchar('\n');
    for (int i = 0; i < base64_path_count; ++i) {
        Base64Path path = static_cast<Base64Path>(i);
        if (!base64_path_runs(path)) {
            continue;
        }
        std::printf("%-12s", base64_path_names[i]);
        for (std::size_t size : sizes) {
            std::vector<unsigned char> in(size);
            for (std::size_t j = 0; j < size; ++j) {
                in[j] = static_cast<unsigned char>(j * 2654435761u >> 13);
            }
            std::size_t encoded = 0;
            base64_length(size, &encoded);
            std::vector<char> out(encoded + 1);
            double ns = median_ns([&] {
                masked_base64_on(path, in.data(), size, 90, out.data());
                keep(out.data());
            });
            std::printf(" %8.4f", ns / static_cast<double>(size));
        }
        std::putchar('\n');
    }
    // Texts of 64K characters: ASCII, ASCII with escapes, and three kinds of
    // mixed text.
    const std::size_t n = 1 << 16;
    std::vector<unsigned char> ascii = repeated(reinterpret_cast<const unsigned char *>(
                                                    "The quick brown fox jumps over the lazy dog; "), n);
    std::vector<unsigned char> escaped = repeated(reinterpret_cast<const unsigned char *>(
                                                      "say \"3\"\n\tto\\ xxx; "), n);
    std::vector<std::uint8_t> latin1 = repeated(reinterpret_cast<const std::uint8_t *>(
                                                    "\xdc" "n\xef" "c\xf8" "d\xe9" " fa\xe7" "ade na\xef" "ve "), n);
    std::vector<std::uint16_t> bmp = repeated(reinterpret_cast<const std::uint16_t *>(
                                                  u"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440, "
                                                  u"\u00fcn\u00efcode \u20ac text "), n);
    std::vector<std::uint32_t> wide = repeated(reinterpret_cast<const std::uint32_t *>(
                                                   U"smile \U0001f600 \u00e9t\u00e9 \u20ac "), n);
    std::vector<unsigned char> out(escaped_most * n);
    std::printf("\ntext runs of 64K characters, ns per character\n%-12s %8s %8s %8s %8s %8s\n", "path", "ascii",
                "escaped", "latin-1", "bmp", "ucs-4");
    for (int i = 0; i < text_path_count; ++i) {
        TextPath path = static_cast<TextPath>(i);
        if (!text_path_runs(path)) {
            continue;
        }
        double times[5] = {
            median_ns([&] { keep(out.data() + copy_ascii_run_on(path, ascii.data(), n, out.data())); }),
            median_ns([&] { keep(out.data() + escape_utf8_on(path, escaped.data(), n, out.data())); }),
            median_ns([&] { keep(out.data() + utf8_run_on(path, 1, latin1.data(), n, true, out.data()).bytes); }),
            median_ns([&] { keep(out.data() + utf8_run_on(path, 2, bmp.data(), n, true, out.data()).bytes); }),
            median_ns([&] { keep(out.data() + utf8_run_on(path, 4, wide.data(), n, true, out.data()).bytes); }),
        };
        std::printf("%-12s", text_path_names[i]);
        for (double t : times) {
            std::printf(" %8.4f", t / static_cast<double>(n));
        }
        std::putchar('\n');
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "paths") == 0) {
        for (int i = 0; i < base64_path_count; ++i) {
            std::printf("base64 %s %s\n", base64_path_names[i],
                        base64_path_runs(static_cast<Base64Path>(i)) ? "runs" : "absent");
        }
        std::printf("base64 widest %s\n", base64_path_names[static_cast<int>(base64_widest_path())]);
        for (int i = 0; i < text_path_count; ++i) {
            std::printf("text %s %s\n", text_path_names[i], text_path_runs(static_cast<TextPath>(i)) ? "runs" : "absent");
        }
        std::printf("text widest %s\n", text_path_names[static_cast<int>(text_widest_path())]);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "time") == 0) {
        return run_time();
    }
    if (argc == 3 && std::strcmp(argv[1], "base64") == 0) {
        return run_base64(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "text") == 0) {
        return run_text(argv[2]);
    }
    std::fputs("usage: kernel_driver paths | base64 PATH | text PATH | time\n", stderr);
    return 2;
}
