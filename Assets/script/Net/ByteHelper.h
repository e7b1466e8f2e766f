#pragma once
// Big-endian (network order) integer readers and writers at a given offset of a byte buffer, the
// length-prefixed UTF-8 string writer, the package writer, and hex / text conversions for
// diagnostics. Static operations only; no state, any thread.
//
// Failures (raised to the caller, nothing is caught or logged here):
// - std::out_of_range: an index or range outside the buffer;
// - std::invalid_argument: the by-reference writers' bounds check, "Write out of index {0}, {1}".
// Operations with an `int32_t& offset` advance it past what they wrote; a failed write leaves it
// where the failing step found it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct TempNetPackage;

class ByteHelper {
public:
    static constexpr int32_t IntSize = 4;
    static constexpr int32_t LongSize = 8;

    // Two upper-case hex digits per byte, no separator ("0AFF").
    static std::string ToHex(uint8_t b);
    static std::string ToHex(const std::vector<uint8_t>& bytes);
    // Every byte formatted with a numeric format, concatenated. Formats: "X"/"x" (hex, upper /
    // lower case) and "D"/"d" (decimal), each with an optional minimum width of digits ("X2",
    // "D3"); an empty format is "D". Anything else: std::invalid_argument.
    static std::string ToHex(const std::vector<uint8_t>& bytes, std::string_view format);
    // Bytes [offset, offset + count) as "X2"; count <= 0 gives "". Outside the array: out_of_range.
    static std::string ToHex(const std::vector<uint8_t>& bytes, int32_t offset, int32_t count);

    // Text from bytes. The default text encoding here is UTF-8, so ToStr and Utf8ToStr agree:
    // valid UTF-8 comes back unchanged, each invalid sequence becomes U+FFFD.
    static std::string ToStr(const std::vector<uint8_t>& bytes);
    static std::string ToStr(const std::vector<uint8_t>& bytes, int32_t index, int32_t count);
    static std::string Utf8ToStr(const std::vector<uint8_t>& bytes);
    static std::string Utf8ToStr(const std::vector<uint8_t>& bytes, int32_t index, int32_t count);

    // Fixed-width big-endian writes into an array at `offset` (by value). Too few bytes from
    // offset, or a negative offset: std::out_of_range, nothing written.
    static void Write(std::vector<uint8_t>& bytes, uint32_t num, int32_t offset);
    static void Write(std::vector<uint8_t>& bytes, int32_t num, int32_t offset);
    static void Write(std::vector<uint8_t>& bytes, uint8_t num, int32_t offset);
    static void Write(std::vector<uint8_t>& bytes, int16_t num, int32_t offset);
    static void Write(std::vector<uint8_t>& bytes, uint16_t num, int32_t offset);
    static void Write(std::vector<uint8_t>& bytes, int64_t num, int32_t offset);

    // Big-endian reads (two's complement). Too few bytes from offset: std::out_of_range.
    static int32_t ReadInt(const std::vector<uint8_t>& bytes, int32_t offset);
    static int64_t ReadLong(const std::vector<uint8_t>& bytes, int32_t offset);
    static int32_t ReadInt(std::span<uint8_t> bytes, int32_t offset);
    static int64_t ReadLong(std::span<uint8_t> bytes, int32_t offset);
    static int32_t ReadInt(std::span<const uint8_t> bytes, int32_t offset);
    static int64_t ReadLong(std::span<const uint8_t> bytes, int32_t offset);

    // By-reference writers into a writable view. offset + width > view length:
    // std::invalid_argument "Write out of index {offset + width}, {view length}"; a negative
    // offset: std::out_of_range.
    static void Write(std::span<uint8_t> buffer, int32_t value, int32_t& offset);
    static void Write(std::span<uint8_t> buffer, int64_t value, int32_t& offset);

    // The package writer: flag (1 byte), netId (8, big-endian), innerServerId (4, big-endian),
    // then the body. Fewer than package.Length() bytes from offset: std::invalid_argument
    // "Write out of index {view length}, {package.Length()}", nothing written.
    static void Write(std::span<uint8_t> buffer, const TempNetPackage& package, int32_t& offset);

    // The string writer: a 32-bit prefix holding the text's length in UTF-16 code units, then
    // its UTF-8 bytes (`str` is UTF-8; invalid sequences are written as U+FFFD). When the bytes
    // do not fit: std::invalid_argument "Write out of index {view length}, {byte count}", and the
    // prefix stays written.
    static void Write(std::span<uint8_t> buffer, std::string_view str, int32_t& offset);
    // Keeps string literals away from the integer overloads.
    static void Write(std::span<uint8_t> buffer, const char* str, int32_t& offset) {
        Write(buffer, std::string_view(str), offset);
    }
};
