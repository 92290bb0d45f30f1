// A growable byte buffer for the native paths: an inline store (room for
// a token of a few kilobytes without an allocation), then the interpreter's
// allocator.  Growth never throws; a failed allocation, or a size past what
// a `Py_ssize_t` counts, marks the buffer failed and every later append is
// ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/ref.h"
#include "kernels/checked_size.h"

namespace quillon::kernels {

static_assert(size_limit<std::size_t>() == static_cast<std::size_t>(PY_SSIZE_T_MAX),
              "a buffer's size must fit a Py_ssize_t");

// Copies `n` bytes that do not overlap.  Short copies (the keys, numbers
// and literals of JSON text) are done inline, with two loads that may
// overlap each other but never leave the source, rather than by a call.
inline void copy_bytes(unsigned char *to, const unsigned char *from, std::size_t n) noexcept {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

class Buffer {
public:
    Buffer() noexcept = default;
    ~Buffer() {
        if (data_ != inline_) {
            PyMem_Free(data_);
        }
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    bool ok() const noexcept { return ok_; }
    std::size_t size() const noexcept { return size_; }
    const unsigned char *data() const noexcept { return data_; }
    unsigned char *data() noexcept { return data_; }

    // Room for `n` more bytes, or null (the buffer is then failed).
    unsigned char *reserve(std::size_t n) noexcept {
        if (!ok_) {
            return nullptr;
        }
        if (n > capacity_ - size_ && !grow(n)) {
            ok_ = false;
            return nullptr;
        }
        return data_ + size_;
    }
    // Room for `count` items of at most `each` bytes, or null.
    unsigned char *reserve(std::size_t count, std::size_t each) noexcept {
        std::size_t n = 0;
        if (!multiply_sizes(count, each, &n)) {
            ok_ = false;
            return nullptr;
        }
        return reserve(n);
    }
    void commit(std::size_t n) noexcept { size_ += n; }

    void append(const void *bytes, std::size_t n) noexcept {
        if (unsigned char *p = reserve(n)) {
            copy_bytes(p, static_cast<const unsigned char *>(bytes), n);
            size_ += n;
        }
    }
    void append(const char *text) noexcept { append(text, std::strlen(text)); }
    void push(unsigned char byte) noexcept {
        if (size_ < capacity_) {
            data_[size_++] = byte;
        } else {
            append(&byte, 1);
        }
    }
    void fail() noexcept { ok_ = false; }

private:
    bool grow(std::size_t n) noexcept {
        std::size_t needed = 0;
        std::size_t want = 0;
        if (!add_sizes(size_, n, &needed) || !grown_capacity(capacity_, needed, &want)) {
            return false;
        }
        unsigned char *fresh = static_cast<unsigned char *>(
            data_ == inline_ ? PyMem_Malloc(want) : PyMem_Realloc(data_, want));
        if (fresh == nullptr) {
            return false;
        }
        if (data_ == inline_) {
            std::memcpy(fresh, inline_, size_);
        }
        data_ = fresh;
        capacity_ = want;
        return true;
    }

    static constexpr std::size_t inline_size = 4096;
    unsigned char inline_[inline_size];
    unsigned char *data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = inline_size;
    bool ok_ = true;
};

}  // namespace quillon::kernels
