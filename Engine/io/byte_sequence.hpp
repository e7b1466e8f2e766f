#pragma once
// A read-only view over bytes that may lie in several separate memory blocks, in order: what a
// byte pipe's reader yields and what the frame reader consumes.
//
// The view owns nothing. It refers to an array of segments (spans) that the producer keeps alive
// and unchanged for as long as the view and its slices are used (for a pipe: until the next
// read or advance). A view made from one span keeps that span inside itself, so it needs no
// external array. Copying and slicing are cheap: no heap allocation, only a walk over the
// segments that a slice skips.
//
// Any thread; a view is a value, the bytes it shows must not change while it is read.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace eng {

class ByteSequence {
public:
    using Segment = std::span<const std::uint8_t>;

    ByteSequence() noexcept = default;

    // One contiguous block.
    explicit ByteSequence(Segment bytes) noexcept : single_(bytes), length_(bytes.size()) {}

    // Several blocks in order. `segments` must outlive the view and every slice of it. Empty
    // segments are allowed anywhere.
    explicit ByteSequence(std::span<const Segment> segments) noexcept
        : segs_(segments.data()), segCount_(segments.size()) {
        for (const Segment& s : segments) length_ += s.size();
        SkipEmptyFront();
    }

    std::size_t Length() const noexcept { return length_; }
    bool Empty() const noexcept { return length_ == 0; }

    // True when all bytes lie in one block; First() then returns all of them.
    bool IsSingleSegment() const noexcept { return length_ == 0 || FirstSpan().size() >= length_; }
    // The bytes of the first block that belong to the view (never more than Length()).
    Segment First() const noexcept {
        Segment f = FirstSpan();
        return f.first(std::min(f.size(), length_));
    }

    // The bytes from `start` to the end. start > Length(): std::out_of_range.
    ByteSequence Slice(std::size_t start) const {
        if (start > length_) throw std::out_of_range("ByteSequence::Slice: start past the end");
        return SliceUnchecked(start, length_ - start);
    }

    // `count` bytes from `start`. A range past the end: std::out_of_range.
    ByteSequence Slice(std::size_t start, std::size_t count) const {
        if (start > length_ || count > length_ - start)
            throw std::out_of_range("ByteSequence::Slice: range past the end");
        return SliceUnchecked(start, count);
    }

    // Copies dst.size() bytes beginning at `start` into dst. A range past the end:
    // std::out_of_range, and nothing is copied.
    void CopyTo(std::size_t start, std::span<std::uint8_t> dst) const {
        if (start > length_ || dst.size() > length_ - start)
            throw std::out_of_range("ByteSequence::CopyTo: range past the end");
        CopyUnchecked(start, dst);
    }

    // The byte at index i. i >= Length(): std::out_of_range.
    std::uint8_t At(std::size_t i) const {
        if (i >= length_) throw std::out_of_range("ByteSequence::At: index past the end");
        Segment f = FirstSpan();
        if (i < f.size()) return f[i];
        std::uint8_t b = 0;
        CopyUnchecked(i, std::span<std::uint8_t>(&b, 1));
        return b;
    }

    // Calls fn(Segment) for each non-empty block of the view, in order.
    template <class Fn>
    void ForEachSegment(Fn&& fn) const {
        std::size_t left = length_;
        if (left == 0) return;
        if (segs_ == nullptr) {
            fn(single_.first(left));
            return;
        }
        std::size_t skip = firstOffset_;
        for (std::size_t i = 0; i < segCount_ && left > 0; ++i) {
            Segment s = segs_[i].subspan(skip);
            skip = 0;
            if (s.empty()) continue;
            s = s.first(std::min(s.size(), left));
            left -= s.size();
            fn(s);
        }
    }

    // Copies the first dst.size() bytes, or returns false when fewer are present. Meant for
    // small fixed headers read on every frame.
    bool TryPeek(std::span<std::uint8_t> dst) const noexcept {
        if (dst.size() > length_) return false;
        CopyUnchecked(0, dst);
        return true;
    }

private:
    Segment FirstSpan() const noexcept {
        if (segs_ == nullptr) return single_;
        if (segCount_ == 0) return {};
        return segs_[0].subspan(firstOffset_);
    }

    // Moves past used-up leading segments, always keeping the last one so the pointer stays
    // inside the producer's array.
    void SkipEmptyFront() noexcept {
        while (segCount_ > 1 && firstOffset_ >= segs_[0].size()) {
            firstOffset_ -= segs_[0].size();
            ++segs_;
            --segCount_;
        }
    }

    ByteSequence SliceUnchecked(std::size_t start, std::size_t count) const noexcept {
        ByteSequence r;
        r.length_ = count;
        if (segs_ == nullptr) {
            r.single_ = single_.subspan(start, count);
            return r;
        }
        r.segs_ = segs_;
        r.segCount_ = segCount_;
        r.firstOffset_ = firstOffset_ + start;
        r.SkipEmptyFront();
        return r;
    }

    void CopyUnchecked(std::size_t start, std::span<std::uint8_t> dst) const noexcept {
        if (dst.empty()) return;
        if (segs_ == nullptr) {
            std::memcpy(dst.data(), single_.data() + start, dst.size());
            return;
        }
        std::size_t off = firstOffset_ + start;
        std::size_t i = 0;
        while (off >= segs_[i].size()) {
            off -= segs_[i].size();
            ++i;
        }
        std::size_t done = 0;
        while (done < dst.size()) {
            assert(i < segCount_ && "byte sequence shorter than its length: segments changed?");
            const Segment s = segs_[i].subspan(off);
            const std::size_t n = std::min(s.size(), dst.size() - done);
            if (n > 0) std::memcpy(dst.data() + done, s.data(), n);  // empty pieces may have no data
            done += n;
            off = 0;
            ++i;
        }
    }

    Segment single_{};               // the one block, when segs_ is null
    const Segment* segs_ = nullptr;  // first segment still in the view (producer-owned)
    std::size_t segCount_ = 0;       // segments from segs_ to the end of the producer's array
    std::size_t firstOffset_ = 0;    // bytes of segs_[0] before the view starts
    std::size_t length_ = 0;         // bytes in the view
};

}  // namespace eng
