/*
 * Writes integers and raw bytes into caller-owned buffers, and wraps read-only bytes that may
 * share ownership of their array. Each writer checks the range first and moves the offset last, so
 * a failed write leaves both buffer and offset untouched. A memory block carries its view together
 * with the array and start position, which lets slices share the array and GetArray hand it out
 * without copying.
 */
#include "Assets/script/Net/SpanExtension.h"

#include <fmt/format.h>

#include <cstring>

namespace {

// Fills the slots from the last to the first, taking the low byte each time, so the result is
// big-endian on any host: the 32-bit value 258 becomes 0, 0, 1, 2.
template <class T>
void WriteBig(std::span<uint8_t> buffer, T value, int32_t& offset) {
    // The sum is made in 64 bits so that an offset near the int32_t limit cannot overflow and pass
    // the check.
    const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(sizeof(T));
    if (end > static_cast<int64_t>(buffer.size()))
        throw std::invalid_argument(fmt::format("xbuffer write out of index {}, {}", end, buffer.size()));
    // A negative offset can still give an end inside the buffer, so it needs its own test before
    // indexing.
    if (offset < 0) throw std::out_of_range(fmt::format("SpanExtension: negative offset {}", offset));
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
        buffer[static_cast<std::size_t>(offset + i)] = static_cast<uint8_t>(u & 0xFF);
        u = static_cast<U>(u >> 8);
    }
    offset += static_cast<int32_t>(sizeof(T));
}

}  // namespace

ReadOnlyMemory::ReadOnlyMemory(std::shared_ptr<const std::vector<uint8_t>> array) : array_(std::move(array)) {
    // Reads the member because the parameter has already been moved from.
    if (array_) view_ = std::span<const uint8_t>(*array_);
}

ReadOnlyMemory::ReadOnlyMemory(std::shared_ptr<const std::vector<uint8_t>> array, int32_t start, int32_t count)
    : array_(std::move(array)), start_(start) {
    // A null array counts as size 0, so only start 0 with count 0 is accepted for it.
    const std::size_t size = array_ ? array_->size() : 0;
    if (start < 0 || count < 0 || static_cast<int64_t>(start) + count > static_cast<int64_t>(size))
        throw std::out_of_range(
            fmt::format("ReadOnlyMemory: start {} and count {} outside an array of {} bytes", start, count, size));
    if (array_) view_ = std::span<const uint8_t>(*array_).subspan(static_cast<std::size_t>(start),
                                                                   static_cast<std::size_t>(count));
}

ReadOnlyMemory ReadOnlyMemory::FromView(std::span<const uint8_t> bytes) noexcept {
    ReadOnlyMemory m;
    m.view_ = bytes;
    return m;
}

ReadOnlyMemory ReadOnlyMemory::Slice(int32_t start, int32_t count) const {
    if (start < 0 || count < 0 || static_cast<int64_t>(start) + count > static_cast<int64_t>(view_.size()))
        throw std::out_of_range(fmt::format("ReadOnlyMemory.Slice: start {} and count {} outside a block of {} bytes",
                                            start, count, view_.size()));
    ReadOnlyMemory m;
    m.array_ = array_;
    // Positions are relative to this block, so they add up: Slice(2, 3) of a block starting at 4
    // starts at 6 in the array. Without an array the start stays 0.
    m.start_ = array_ ? start_ + start : 0;
    m.view_ = view_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count));
    return m;
}

void SpanExtension::WriteInt(std::span<uint8_t> buffer, int32_t value, int32_t& offset) {
    WriteBig(buffer, value, offset);
}

void SpanExtension::WriteLong(std::span<uint8_t> buffer, int64_t value, int32_t& offset) {
    WriteBig(buffer, value, offset);
}

void SpanExtension::WriteBytesWithoutLength(std::span<uint8_t> buffer, const std::vector<uint8_t>* value,
                                            int32_t& offset) {
    // Null and empty differ: null advances the offset by 4, an empty array by 0.
    if (value == nullptr) {
        WriteInt(buffer, 0, offset);
        return;
    }
    const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(value->size());
    if (end > static_cast<int64_t>(buffer.size()))
        throw std::invalid_argument(fmt::format("xbuffer write out of index {}, {}", end, buffer.size()));
    if (offset < 0) throw std::out_of_range(fmt::format("SpanExtension: negative offset {}", offset));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!value->empty()) std::memcpy(buffer.data() + offset, value->data(), value->size());
    offset += static_cast<int32_t>(value->size());
}

ArraySegment SpanExtension::GetArray(const ReadOnlyMemory& memory) {
    // The test is on the array, not the length, so an empty block backed by an array still
    // succeeds.
    if (!memory.array_) throw InvalidOperationError("Buffer backed by array was expected");
    return ArraySegment{memory.array_, memory.start_, memory.Length()};
}
