/*
 * Converts between integers, packages or text and raw bytes, with range checks done before memory
 * is touched. The public overloads are thin: array writes go through WriteAt, reads through ReadAt
 * and the writers that advance an offset through WriteRef, and these share one pair of big-endian
 * routines. Text in both directions passes through WalkUtf8, which repairs malformed UTF-8 and
 * counts UTF-16 units in the same pass. The string writer runs that walk twice, first to measure
 * and then to copy, so both passes must see the same text.
 */
#include "Assets/script/Net/ByteHelper.h"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "Assets/script/Net/Kcp/NetPackage.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The high half of the byte goes first: 0xAF gives "AF" and 5 gives "05".
void AppendHex(std::string& out, uint8_t b) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
}

// [offset, offset + width) must lie inside a buffer of `size` bytes.
void CheckRange(std::size_t size, int64_t offset, int64_t width, const char* what) {
    // Both numbers are 64-bit, so adding two values that came from int32_t cannot overflow. An end
    // equal to the size is accepted: offset 4 and width 4 fit 8 bytes, offset 5 does not.
    if (offset < 0 || width < 0 || offset + width > static_cast<int64_t>(size))
        throw std::out_of_range(fmt::format("{}: offset {} and count {} outside a buffer of {} bytes", what,
                                            offset, width, size));
}

// Fills from the last byte backwards, so 0x01020304 becomes 01 02 03 04. Working on the unsigned
// type keeps the bit pattern of negative numbers. The caller must have checked that sizeof(T)
// bytes are there.
template <class T>
void PutBigEndian(uint8_t* p, T value) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(value);
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(u & 0xFF);
        u = static_cast<U>(u >> 8);
    }
}

// The inverse of PutBigEndian: each byte pushes the earlier ones up by eight bits, and the final
// cast restores the sign, so FF FF FF FE read as int32_t is -2.
template <class T>
T GetBigEndian(const uint8_t* p) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | p[i]);
    return static_cast<T>(u);
}

template <class T>
void WriteAt(std::vector<uint8_t>& bytes, T num, int32_t offset) {
    CheckRange(bytes.size(), offset, sizeof(T), "ByteHelper.Write");
    PutBigEndian(bytes.data() + offset, num);
}

template <class T>
T ReadAt(std::span<const uint8_t> bytes, int32_t offset, const char* what) {
    CheckRange(bytes.size(), offset, sizeof(T), what);
    return GetBigEndian<T>(bytes.data() + offset);
}

// The upper end is tested before the sign, so a negative offset whose end still passes the buffer
// reports invalid_argument, not out_of_range. The offset moves only after the bytes are written.
template <class T>
void WriteRef(std::span<uint8_t> buffer, T value, int32_t& offset) {
    const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(sizeof(T));
    if (end > static_cast<int64_t>(buffer.size()))
        throw std::invalid_argument(fmt::format("Write out of index {}, {}", end, buffer.size()));
    if (offset < 0) throw std::out_of_range(fmt::format("ByteHelper.Write: negative offset {}", offset));
    PutBigEndian(buffer.data() + offset, value);
    offset += static_cast<int32_t>(sizeof(T));
}

// Walks UTF-8 text; calls emit(bytes) for each well-formed sequence and emit of U+FFFD for each
// maximal ill-formed subpart, as the Unicode standard recommends. Returns UTF-16 code units.
template <class Emit>
std::size_t WalkUtf8(std::string_view s, Emit&& emit) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::size_t units = 0;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
    while (i < s.size()) {
        const uint8_t b0 = byte(i);
        std::size_t need = 0;
        // These bounds apply to the second byte alone; later bytes may be anything from 0x80 to
        // 0xBF.
        uint8_t lo = 0x80, hi = 0xBF;
        if (b0 < 0x80) {
            emit(s.substr(i, 1));
            ++units;
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms of
            // ASCII.
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            // A smaller second byte would be an overlong form of a two-byte character; 0xF0 below
            // has the same rule for three-byte ones.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            emit(kReplacement);
            ++units;
            ++i;
            continue;
        }
        std::size_t got = 0;
        // Stops at the first byte that cannot continue the sequence, or at the end of the text.
        while (got < need && i + 1 + got < s.size()) {
            const uint8_t c = byte(i + 1 + got);
            const uint8_t l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++got;
        }
        if (got == need) {
            emit(s.substr(i, need + 1));
            // A four-byte sequence lies above U+FFFF and takes a surrogate pair in UTF-16, hence
            // two units.
            units += need == 3 ? 2 : 1;
        } else {
            emit(kReplacement);
            ++units;
        }
        // Skips the lead and the accepted bytes only, so the byte that broke the sequence is
        // looked at again as a new lead: E2 82 41 gives one U+FFFD and then "A".
        i += got + 1;
    }
    return units;
}

std::string DecodeUtf8(std::span<const uint8_t> bytes) {
    const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    // Only a first guess: a lone bad byte grows to the three bytes of U+FFFD, so the result can be
    // longer than the input.
    out.reserve(s.size());
    WalkUtf8(s, [&](std::string_view part) { out.append(part); });
    return out;
}

std::span<const uint8_t> Range(const std::vector<uint8_t>& bytes, int32_t index, int32_t count, const char* what) {
    CheckRange(bytes.size(), index, count, what);
    return std::span<const uint8_t>(bytes).subspan(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
}

}  // namespace

std::string ByteHelper::ToHex(uint8_t b) {
    std::string out;
    AppendHex(out, b);
    return out;
}

std::string ByteHelper::ToHex(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) AppendHex(out, b);
    return out;
}

// The kind letter and width are parsed once and applied to each byte: 0x0A gives "0A" with "X2",
// "A" with "X" and "010" with "D3". A bad format throws even when there are no bytes.
std::string ByteHelper::ToHex(const std::vector<uint8_t>& bytes, std::string_view format) {
    char kind = 'D';
    unsigned width = 0;
    if (!format.empty()) {
        kind = format[0];
        if (kind != 'X' && kind != 'x' && kind != 'D' && kind != 'd')
            throw std::invalid_argument(fmt::format("Unsupported byte format: \"{}\"", format));
        for (char c : format.substr(1)) {
            // Testing the width before it is multiplied caps it at 999 and keeps a long run of
            // digits from overflowing.
            if (c < '0' || c > '9' || width > 99)
                throw std::invalid_argument(fmt::format("Unsupported byte format: \"{}\"", format));
            width = width * 10 + static_cast<unsigned>(c - '0');
        }
    }
    std::string out;
    for (uint8_t b : bytes) {
        switch (kind) {
            case 'X': fmt::format_to(std::back_inserter(out), "{:0{}X}", b, width); break;
            case 'x': fmt::format_to(std::back_inserter(out), "{:0{}x}", b, width); break;
            default: fmt::format_to(std::back_inserter(out), "{:0{}d}", b, width); break;
        }
    }
    return out;
}

std::string ByteHelper::ToHex(const std::vector<uint8_t>& bytes, int32_t offset, int32_t count) {
    // Comes before the range check, so a bad offset goes unreported when nothing is asked for.
    if (count <= 0) return {};
    std::string out;
    for (uint8_t b : Range(bytes, offset, count, "ByteHelper.ToHex")) AppendHex(out, b);
    return out;
}

std::string ByteHelper::ToStr(const std::vector<uint8_t>& bytes) { return DecodeUtf8(bytes); }

std::string ByteHelper::ToStr(const std::vector<uint8_t>& bytes, int32_t index, int32_t count) {
    return DecodeUtf8(Range(bytes, index, count, "ByteHelper.ToStr"));
}

std::string ByteHelper::Utf8ToStr(const std::vector<uint8_t>& bytes) { return DecodeUtf8(bytes); }

std::string ByteHelper::Utf8ToStr(const std::vector<uint8_t>& bytes, int32_t index, int32_t count) {
    return DecodeUtf8(Range(bytes, index, count, "ByteHelper.Utf8ToStr"));
}

void ByteHelper::Write(std::vector<uint8_t>& bytes, uint32_t num, int32_t offset) { WriteAt(bytes, num, offset); }
void ByteHelper::Write(std::vector<uint8_t>& bytes, int32_t num, int32_t offset) { WriteAt(bytes, num, offset); }
void ByteHelper::Write(std::vector<uint8_t>& bytes, uint8_t num, int32_t offset) { WriteAt(bytes, num, offset); }
void ByteHelper::Write(std::vector<uint8_t>& bytes, int16_t num, int32_t offset) { WriteAt(bytes, num, offset); }
void ByteHelper::Write(std::vector<uint8_t>& bytes, uint16_t num, int32_t offset) { WriteAt(bytes, num, offset); }
void ByteHelper::Write(std::vector<uint8_t>& bytes, int64_t num, int32_t offset) { WriteAt(bytes, num, offset); }

int32_t ByteHelper::ReadInt(const std::vector<uint8_t>& bytes, int32_t offset) {
    return ReadAt<int32_t>(bytes, offset, "ByteHelper.ReadInt");
}
int64_t ByteHelper::ReadLong(const std::vector<uint8_t>& bytes, int32_t offset) {
    return ReadAt<int64_t>(bytes, offset, "ByteHelper.ReadLong");
}
int32_t ByteHelper::ReadInt(std::span<uint8_t> bytes, int32_t offset) {
    return ReadAt<int32_t>(bytes, offset, "ByteHelper.ReadInt");
}
int64_t ByteHelper::ReadLong(std::span<uint8_t> bytes, int32_t offset) {
    return ReadAt<int64_t>(bytes, offset, "ByteHelper.ReadLong");
}
int32_t ByteHelper::ReadInt(std::span<const uint8_t> bytes, int32_t offset) {
    return ReadAt<int32_t>(bytes, offset, "ByteHelper.ReadInt");
}
int64_t ByteHelper::ReadLong(std::span<const uint8_t> bytes, int32_t offset) {
    return ReadAt<int64_t>(bytes, offset, "ByteHelper.ReadLong");
}

void ByteHelper::Write(std::span<uint8_t> buffer, int32_t value, int32_t& offset) { WriteRef(buffer, value, offset); }
void ByteHelper::Write(std::span<uint8_t> buffer, int64_t value, int32_t& offset) { WriteRef(buffer, value, offset); }

void ByteHelper::Write(std::span<uint8_t> buffer, const TempNetPackage& package, int32_t& offset) {
    const int64_t need = static_cast<int64_t>(package.body.size()) + TempNetPackage::headLen;
    // A negative offset enlarges the left side and can pass this test, which is why the sign is
    // tested before the pointer is formed.
    if (static_cast<int64_t>(buffer.size()) - offset < need)
        throw std::invalid_argument(fmt::format("Write out of index {}, {}", buffer.size(), need));
    if (offset < 0) throw std::out_of_range(fmt::format("ByteHelper.Write: negative offset {}", offset));
    uint8_t* p = buffer.data() + offset;
    p[0] = package.flag;
    PutBigEndian(p + 1, package.netId);
    PutBigEndian(p + 9, package.innerServerId);
    // An empty body may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!package.body.empty()) std::memcpy(p + TempNetPackage::headLen, package.body.data(), package.body.size());
    offset += static_cast<int32_t>(need);
}

// Prefix and payload use different units: "é€" followed by one emoji is 1 + 1 + 2 = 4 UTF-16 units
// but 2 + 3 + 4 = 9 bytes, so the prefix cannot be used as a byte count.
void ByteHelper::Write(std::span<uint8_t> buffer, std::string_view str, int32_t& offset) {
    std::size_t bytes = 0;
    const std::size_t units = WalkUtf8(str, [&](std::string_view part) { bytes += part.size(); });
    // Moves offset past the prefix, so if the text then does not fit, offset stays 4 further on
    // than the caller left it.
    Write(buffer, static_cast<int32_t>(units), offset);
    const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(bytes);
    if (end > static_cast<int64_t>(buffer.size()))
        throw std::invalid_argument(fmt::format("Write out of index {}, {}", buffer.size(), bytes));
    uint8_t* p = buffer.data() + offset;
    WalkUtf8(str, [&](std::string_view part) {
        std::memcpy(p, part.data(), part.size());
        p += part.size();
    });
    offset += static_cast<int32_t>(bytes);
}
