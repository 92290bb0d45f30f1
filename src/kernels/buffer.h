// A growable byte buffer for the native paths: an inline store (room for
// a token of a few kilobytes without an allocation), then the interpreter's
// allocator.  Growth never throws; a failed allocation, or a size past what
// a `Py_ssize_t` counts, marks the buffer failed and every later append is
// ignored.  A buffer may hand its text on from the front as it is written
// (to a `Drain`: the token's cipher, the record's Base64), so that it holds
// a few tens of kilobytes at most, whatever the text's length; and
// `BytesOut` is the result that such a drain writes, a `bytes` object grown
// as it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "compat.h"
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

// Where a buffer's text goes as it is written: `take` is handed the text's
// next bytes, in order, and returns false if it cannot take them (the
// buffer is then failed).
class Drain {
public:
    virtual bool take(const unsigned char *text, std::size_t n) noexcept = 0;

protected:
    ~Drain() = default;
};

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
    // The bytes held: all that was written, unless a drain took some.
    std::size_t size() const noexcept { return size_; }
    // All that was written: the bytes held and those handed to the drain.
    std::size_t written() const noexcept { return handed_ + size_; }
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
    // Counts `n` bytes written in the room reserved.  With a drain, once
    // `batch` bytes are held, the text so far goes to it in whole steps
    // (the rest moved to the front): nothing that `reserve` gave out is
    // to be written after a commit.
    void commit(std::size_t n) noexcept {
        size_ += n;
        if (size_ >= drain_at_) {
            drain();
        }
    }

    // From now on, the text goes to `drain` as it is committed, `step`
    // bytes (or a multiple) at a time, once `batch` (a multiple of `step`)
    // are held; and before the buffer would hold more than `hold` bytes,
    // whatever whole steps it holds.  `hold` is the buffer's working size:
    // its inline store by default; a larger one (a little more than
    // `batch`) is allocated at once when the text outgrows the inline
    // store, so that a text of up to about `batch` bytes reaches the drain
    // in one step, and a longer one in steps of about `batch`.
    void drain_into(Drain &drain, std::size_t step, std::size_t batch, std::size_t hold = inline_size) noexcept {
        drain_ = &drain;
        step_ = step;
        drain_at_ = batch;
        hold_ = hold;
    }
    // How many bytes more the buffer takes before it hands a step on:
    // where a writer's text had best be committed for each step to go as
    // soon as it is complete (the most a size counts without a drain).
    std::size_t until_drain() const noexcept { return drain_at_ > size_ ? drain_at_ - size_ : 0; }
    // Hands all that the buffer holds to the drain, whatever its length:
    // the text's last step.  False if the buffer failed, now or before.
    bool drain_rest() noexcept {
        if (ok_ && size_ > 0) {
            if (drain_->take(data_, size_)) {
                handed_ += size_;
                size_ = 0;
            } else {
                ok_ = false;
            }
        }
        return ok_;
    }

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
    // The bytes that can be written past the end without the buffer
    // growing: at least what the last `reserve` asked for.
    std::size_t room() const noexcept { return capacity_ - size_; }

private:
    // The whole steps held, to the drain; the rest moved to the front.
    void drain() noexcept {
        std::size_t n = size_ - size_ % step_;
        if (!drain_->take(data_, n)) {
            ok_ = false;
            drain_at_ = SIZE_MAX;
            return;
        }
        handed_ += n;
        size_ -= n;
        std::memmove(data_, data_ + n, size_);
    }

    bool grow(std::size_t n) noexcept {
        if (drain_ != nullptr && size_ >= step_ && n > hold_ - (size_ < hold_ ? size_ : hold_)) {
            drain();
            if (!ok_ || n <= capacity_ - size_) {
                return ok_;
            }
        }
        std::size_t needed = 0;
        std::size_t want = 0;
        if (!add_sizes(size_, n, &needed) || !grown_capacity(capacity_, needed, &want)) {
            return false;
        }
        // Out of the inline store, with a drain: at its working size at once.
        if (drain_ != nullptr && data_ == inline_ && want < hold_) {
            want = hold_;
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
    std::size_t handed_ = 0;            // bytes the drain took
    Drain *drain_ = nullptr;
    std::size_t step_ = 1;
    std::size_t drain_at_ = SIZE_MAX;   // what the buffer holds when it drains
    std::size_t hold_ = inline_size;    // the most it holds before it drains, with a drain
    bool ok_ = true;
};

// A result of bytes written from the front as they come, whose size is
// known only at the end: a `bytes` object made as long as the first bytes
// (a result written in one step is allocated once, at its size), then grown
// by half as it fills and cut to its size at the end.  No byte is copied
// but by the allocator, where it cannot grow the object in place.
class BytesOut {
public:
    BytesOut() noexcept = default;
    BytesOut(const BytesOut &) = delete;
    BytesOut &operator=(const BytesOut &) = delete;

    // Room for the next `n` bytes (at least one), counted as written; null
    // when there is no memory for them (no exception set).
    unsigned char *extend(std::size_t n) noexcept {
        if (n > capacity_ - size_ && (failed_ || !grow(n))) {
            return nullptr;
        }
        unsigned char *at = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes_.get())) + size_;
        size_ += n;
        return at;
    }

    // The `bytes` of all that was written (at least one byte); empty, with
    // no exception set, when nothing was or there is no memory for it.
    Ref finish() noexcept {
        if (bytes_ && size_ != capacity_ && !resize(size_)) {
            return Ref();
        }
        return std::move(bytes_);
    }

private:
    bool grow(std::size_t n) noexcept {
        std::size_t needed = 0;
        if (!add_sizes(size_, n, &needed) || needed == 0) {
            return false;
        }
        if (!bytes_) {
            bytes_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(needed)));
            if (!bytes_) {
                PyErr_Clear();
                failed_ = true;
                return false;
            }
            capacity_ = needed;
            return true;
        }
        std::size_t want = capacity_ + capacity_ / 2;
        if (want < needed || want > size_limit<std::size_t>()) {
            want = needed;
        }
        return resize(want);
    }

    // The `bytes` object made `size` bytes long; on failure it is gone.
    bool resize(std::size_t size) noexcept {
        PyObject *bytes = bytes_.release();
        if (compat::resize_bytes(&bytes, static_cast<Py_ssize_t>(size)) < 0) {
            PyErr_Clear();
            capacity_ = size_ = 0;
            failed_ = true;
            return false;
        }
        bytes_ = Ref::steal(bytes);
        capacity_ = size;
        return true;
    }

    Ref bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;  // the object is gone: nothing more is written
};

}  // namespace quillon::kernels
