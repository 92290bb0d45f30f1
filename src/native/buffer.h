// A growable byte buffer for the native paths: an inline store (room for
// a token of a few kilobytes without an allocation), then the interpreter's
// allocator.  Growth never throws; a failed allocation marks the buffer
// failed and every later append is ignored.
#pragma once

#include <cstddef>
#include <cstring>

#include "ref.h"

namespace quillon::native {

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
    void commit(std::size_t n) noexcept { size_ += n; }

    void append(const void *bytes, std::size_t n) noexcept {
        if (unsigned char *p = reserve(n)) {
            std::memcpy(p, bytes, n);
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
        std::size_t want = capacity_ * 2;
        if (want - size_ < n) {
            want = size_ + n;
        }
        if (want > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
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

}  // namespace quillon::native
