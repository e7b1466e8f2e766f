#pragma once
// Writers into writable byte views with by-reference offsets, and access to the array behind a
// read-only memory block. Static operations only; no state, any thread.
//
// Failures: std::invalid_argument "xbuffer write out of index {0}, {1}" for a write past the end
// of the view; std::out_of_range for a negative offset; InvalidOperationError from GetArray.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

// A failure caused by the state of an object rather than by an argument.
class InvalidOperationError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// (array, start, count): a range of a shared byte array.
struct ArraySegment {
    std::shared_ptr<const std::vector<uint8_t>> array;
    int32_t offset = 0;
    int32_t count = 0;
};

// A read-only block of bytes that is either backed by a shared byte array (and can hand it out)
// or a plain view of memory owned elsewhere. The default block is empty and not array-backed.
class ReadOnlyMemory {
public:
    ReadOnlyMemory() noexcept = default;
    // All of `array` (null: an empty, array-less block).
    explicit ReadOnlyMemory(std::shared_ptr<const std::vector<uint8_t>> array);
    // `count` bytes of `array` from `start`; outside the array: std::out_of_range.
    ReadOnlyMemory(std::shared_ptr<const std::vector<uint8_t>> array, int32_t start, int32_t count);
    // A view of memory that someone else owns and keeps alive; not array-backed.
    static ReadOnlyMemory FromView(std::span<const uint8_t> bytes) noexcept;

    std::span<const uint8_t> Span() const noexcept { return view_; }
    int32_t Length() const noexcept { return static_cast<int32_t>(view_.size()); }
    bool IsEmpty() const noexcept { return view_.empty(); }
    // A block of `count` bytes from `start` of this one, backed the same way; out_of_range.
    ReadOnlyMemory Slice(int32_t start, int32_t count) const;

private:
    friend class SpanExtension;
    std::shared_ptr<const std::vector<uint8_t>> array_;  // null when not array-backed
    int32_t start_ = 0;                                  // offset of view_ in *array_
    std::span<const uint8_t> view_;
};

class SpanExtension {
public:
    static constexpr int32_t IntSize = 4;
    static constexpr int32_t LongSize = 8;

    // 4 / 8 bytes big-endian at offset; offset += width.
    static void WriteInt(std::span<uint8_t> buffer, int32_t value, int32_t& offset);
    static void WriteLong(std::span<uint8_t> buffer, int64_t value, int32_t& offset);
    // The bytes of *value at offset, no length before them; offset += their count. With no
    // array (nullptr) a 32-bit zero is written instead through WriteInt (offset += 4).
    static void WriteBytesWithoutLength(std::span<uint8_t> buffer, const std::vector<uint8_t>* value,
                                        int32_t& offset);
    // The array segment behind `memory`. Not array-backed: InvalidOperationError
    // "Buffer backed by array was expected".
    static ArraySegment GetArray(const ReadOnlyMemory& memory);
};
